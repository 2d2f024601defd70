// The relay's push proxy gateway URL, read from TOLVEX.INI once per process.
#include "gateway/common/wap_ppg_url.h"

#include <mutex>

#include "quendal/ini_access.h"

namespace {

std::mutex g_lock;
bool g_loaded = false;
std::string g_url;  // one object for the process: callers keep references to it

}  // namespace

const std::string& GetWapPpgUrl() {
  std::lock_guard<std::mutex> held(g_lock);
  if (!g_loaded) {
    g_url = TolvexIniGetProfileString("WAPPPG", "URL", "", 151);
    g_loaded = true;
  }
  return g_url;
}

void ResetWapPpgUrlForTests() {
  std::lock_guard<std::mutex> held(g_lock);
  g_loaded = false;
  g_url.clear();
}
