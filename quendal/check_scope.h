// One unit of work (a submission) on a thread checks each settings file for changes, makes the
// data root and looks for a missing account file at most once, instead of at every settings
// read, data-root lookup and account-file use.
// Outside a scope every read checks again, as before; the next unit sees any change.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_io.h"

namespace quendal {

// Nests: the outermost scope on the thread forgets what was checked when it ends.
class FileCheckScope {
 public:
  FileCheckScope();
  ~FileCheckScope();
  FileCheckScope(const FileCheckScope&) = delete;
  FileCheckScope& operator=(const FileCheckScope&) = delete;
};

// While one lives, the thread's units may take a settings file's identity from an earlier
// unit's look at it when that look is at most max_age_ms old: for a thread working through a
// run of small units, such as the files of one queue listing. Its end, and any forget below,
// makes the next unit look again. Does not nest.
class SettingsReuse {
 public:
  explicit SettingsReuse(uint32_t max_age_ms);
  ~SettingsReuse();
  SettingsReuse(const SettingsReuse&) = delete;
  SettingsReuse& operator=(const SettingsReuse&) = delete;
};

namespace check_scope {

// The stat of path: taken once per scope while one is active, else every call.
platform::FileInfo StatSettingsFile(const std::string& path);
// After a write (or a cache flush) the next read within the scope looks again.
void ForgetSettingsFile(const std::string& path);
void ForgetAllSettingsFiles();

// True when root was already made within the active scope; Mark remembers it for the rest of
// the scope (outside a scope nothing is remembered).
bool DataRootMade(const std::string& root);
void MarkDataRootMade(const std::string& root);

// A file found missing within the active scope (an account without a credit file, say) is
// taken as missing for the rest of it instead of being looked for again.
bool KnownMissing(const std::string& path);
void RememberMissing(const std::string& path);
// After the thread made the file itself, the next use within the scope looks for it again.
void ForgetMissing(const std::string& path);

}  // namespace check_scope
}  // namespace quendal
