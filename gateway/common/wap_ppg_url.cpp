// The relay's push proxy gateway URL, read from TOLVEX.INI once per process.
#include "gateway/common/wap_ppg_url.h"

#include "quendal/ini_access.h"

const std::string& GetWapPpgUrl() {
  // A function-local static is initialised exactly once, even by concurrent first calls.
  static const std::string url = TolvexIniGetProfileString("WAPPPG", "URL", "", 151);
  return url;
}
