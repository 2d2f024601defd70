/*
 * Gathers ini edits per file in memory and hands them over in one go. Set and RemoveSection append
 * to the list that For finds or creates for the file, and Commit passes each list to a single
 * IniWriteSections call, so edits keep the order in which they were made.
 */
#include "control/model/settings_batch.h"

#include <cerrno>
#include <cstring>

#include "runtime/debug_log.h"

namespace control {

SettingsBatch::FileEdits& SettingsBatch::For(const std::string& file) {
  for (FileEdits& f : files_)
    if (f.file == file) return f;
  files_.push_back(FileEdits{file, {}});
  return files_.back();
}

void SettingsBatch::Set(const std::string& file, const std::string& section, const std::string& key,
                        std::optional<std::string> value) {
  FileEdits& f = For(file);
  // Consecutive keys of one section share an edit, so the section is found once.
  if (f.edits.empty() || f.edits.back().section != section)
    f.edits.push_back(quendal::IniSectionEdit{section, false, {}});
  // Setting A/x, A/y, B/z and A/w gives three edits: A with x and y, B with z, then A again with
  // w.
  f.edits.back().keys.emplace_back(key, std::move(value));
}

void SettingsBatch::RemoveSection(const std::string& file, const std::string& section) {
  For(file).edits.push_back(quendal::IniSectionEdit{section, true, {}});
}

std::vector<std::string> SettingsBatch::Files() const {
  std::vector<std::string> names;
  for (const FileEdits& f : files_) names.push_back(f.file);
  return names;
}

bool SettingsBatch::Commit(std::string* failed_file) {
  for (const FileEdits& f : files_) {
    if (!quendal::IniWriteSections(f.file, f.edits)) {
      DebugLogF("ApplySettings", "cannot write %s: %s", f.file.c_str(), std::strerror(errno));
      if (failed_file) *failed_file = f.file;
      return false;
    }
  }
  return true;
}

}  // namespace control
