// Per-thread memory of the file checks made within one unit of work.
#include "quendal/check_scope.h"

#include <utility>
#include <vector>

namespace quendal {
namespace {

struct ThreadChecks {
  int depth = 0;
  // A submission reads one or two settings files: a short list beats a map.
  std::vector<std::pair<std::string, platform::FileInfo>> stats;
  std::string made_root;
  std::vector<std::string> missing;
};

thread_local ThreadChecks t_checks;

void Reset() {
  t_checks.stats.clear();
  t_checks.made_root.clear();
  t_checks.missing.clear();
}

}  // namespace

FileCheckScope::FileCheckScope() {
  if (t_checks.depth++ == 0) Reset();
}

FileCheckScope::~FileCheckScope() {
  if (--t_checks.depth == 0) Reset();
}

namespace check_scope {

platform::FileInfo StatSettingsFile(const std::string& path) {
  if (t_checks.depth == 0) return platform::StatPath(path);
  for (const auto& [name, info] : t_checks.stats) {
    if (name == path) return info;
  }
  platform::FileInfo info = platform::StatPath(path);
  t_checks.stats.emplace_back(path, info);
  return info;
}

void ForgetSettingsFile(const std::string& path) {
  std::erase_if(t_checks.stats, [&](const auto& entry) { return entry.first == path; });
}

void ForgetAllSettingsFiles() {
  t_checks.stats.clear();
}

bool DataRootMade(const std::string& root) {
  return t_checks.depth > 0 && t_checks.made_root == root;
}

void MarkDataRootMade(const std::string& root) {
  if (t_checks.depth > 0) t_checks.made_root = root;
}

bool KnownMissing(const std::string& path) {
  if (t_checks.depth == 0) return false;
  for (const std::string& name : t_checks.missing) {
    if (name == path) return true;
  }
  return false;
}

void RememberMissing(const std::string& path) {
  if (t_checks.depth > 0 && !KnownMissing(path)) t_checks.missing.push_back(path);
}

void ForgetMissing(const std::string& path) {
  std::erase(t_checks.missing, path);
}

}  // namespace check_scope
}  // namespace quendal
