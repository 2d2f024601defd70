// The settings edits of one Apply, gathered from every page and written as one locked rewrite per
// file, so a service never reads half an Apply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quendal/ini_file.h"

namespace control {

class SettingsBatch {
 public:
  // Sets (nullopt deletes) key of section in file.
  void Set(const std::string& file, const std::string& section, const std::string& key,
           std::optional<std::string> value);
  // Removes the whole section from file before the edits gathered after this call.
  void RemoveSection(const std::string& file, const std::string& section);

  bool empty() const { return files_.empty(); }
  // Files in the order first named.
  std::vector<std::string> Files() const;
  // Writes each file once, in order. False at the first file that cannot be written (its path
  // in *failed_file); the files before it are written.
  bool Commit(std::string* failed_file);

 private:
  struct FileEdits {
    std::string file;
    std::vector<quendal::IniSectionEdit> edits;
  };
  FileEdits& For(const std::string& file);

  std::vector<FileEdits> files_;
};

}  // namespace control
