/*
 * Maps a store id to its record file and reads one recipient's status there. An id refused by the
 * path check gives an empty path, then an empty status, which in turn counts as final.
 */
#include "relay/core/recipient_status.h"

#include "quendal/ini_file.h"
#include "runtime/data_directories.h"
#include "text/text_compare.h"

std::string StoredMessageRecordPath(std::string_view store_id) {
  if (store_id.empty() || store_id.front() == '/' ||
      store_id.find("..") != std::string_view::npos) {
    return {};
  }
  // A dot fails here as well, so an id cannot bring its own extension.
  for (char c : store_id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '/' || c == '-' || c == '_';
    if (!ok) return {};
  }
  return GetTolvexDataDirectory() + std::string(store_id) + ".INI";
}

std::string ReadStoredRecipientStatus(std::string_view store_id, std::string_view recipient) {
  std::string path = StoredMessageRecordPath(store_id);
  if (path.empty() || recipient.empty()) return {};
  return quendal::IniGetString(path, "Recipient Status", recipient, "", 500);
}

bool IsRecipientStatusFinal(std::string_view recipient, std::string_view store_id) {
  return !EqualsNoCase(ReadStoredRecipientStatus(store_id, recipient), "Pending");
}
