// Kept lines of small files and kept listings of their folders, each trusted for kRecheckMs
// after a look that found it settled.
#include "gateway/common/kept_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/unique_fd.h"
#include "text/text_encodings.h"

namespace kept_files {
namespace {

constexpr size_t kMaxFiles = 1024;
constexpr size_t kMaxFolders = 256;
constexpr size_t kMaxKeptBytes = size_t{1} << 20;

// One look at a path. A stamp (the folder stamp serves files too: its change time moves with
// every write) taken too soon after a change is not trusted beyond that look.
struct Look {
  bool exists = false;
  bool settled = false;
  platform::DirectoryStamp stamp;
  uint64_t at_ms = 0;
};

Look TakeLook(const std::string& path) {
  Look look;
  look.exists = platform::StampDirectory(path, &look.stamp);
  look.settled = !look.exists || platform::IsSettled(look.stamp);
  look.at_ms = platform::SteadyMillis();
  return look;
}

bool Fresh(const Look& kept, uint64_t now_ms) {
  return kept.settled && now_ms - kept.at_ms < static_cast<uint64_t>(kRecheckMs);
}

// True when look shows the path as it was at the kept look.
bool Unchanged(const Look& kept, const Look& look) {
  return kept.settled && look.settled && kept.exists == look.exists &&
         (!look.exists || kept.stamp == look.stamp);
}

using Names = std::shared_ptr<const std::unordered_set<std::string>>;

struct KeptFile {
  Look look;
  Lines lines;
};

// names null: the folder is missing.
struct KeptFolder {
  Look look;
  Names names;
};

std::mutex g_mutex;
// Never destroyed: requests may still run during exit.
auto& g_files = *new std::unordered_map<std::string, KeptFile>();
auto& g_folders = *new std::unordered_map<std::string, KeptFolder>();

Lines Load(const std::string& path, const LineRules& rules) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  if (rules.skip_bom) {
    unsigned char bom[3];
    if (::read(fd.get(), bom, 3) != 3 || bom[0] != 0xEF || bom[1] != 0xBB || bom[2] != 0xBF)
      ::lseek(fd.get(), 0, SEEK_SET);
  }
  auto lines = std::make_shared<std::vector<std::string>>();
  std::string line;
  while (ReadFileLine(fd.get(), line, rules.line_size)) lines->push_back(line);
  return lines;
}

size_t BytesOf(const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  return bytes;
}

// Every name in dir; false when it cannot be read (or holds nothing, then read file by file).
bool ListNames(const std::string& dir, std::unordered_set<std::string>& names) {
  for (platform::DirEntry& entry : platform::ListDirectoryNames(dir, "*"))
    names.insert(std::move(entry.name));
  return !names.empty();
}

enum class FolderState { kMissing, kListed, kUnreadable };

FolderState FolderNames(const std::string& dir, Names& names) {
  const uint64_t now = platform::SteadyMillis();
  {
    std::lock_guard lock(g_mutex);
    auto it = g_folders.find(dir);
    if (it != g_folders.end() && Fresh(it->second.look, now)) {
      names = it->second.names;
      return names ? FolderState::kListed : FolderState::kMissing;
    }
  }
  Look look = TakeLook(dir);
  {
    std::lock_guard lock(g_mutex);
    auto it = g_folders.find(dir);
    if (it != g_folders.end() && Unchanged(it->second.look, look)) {
      it->second.look.at_ms = look.at_ms;
      names = it->second.names;
      return names ? FolderState::kListed : FolderState::kMissing;
    }
  }
  names = nullptr;
  if (look.exists) {
    auto listed = std::make_shared<std::unordered_set<std::string>>();
    if (!ListNames(dir, *listed)) return FolderState::kUnreadable;
    names = std::move(listed);
  }
  std::lock_guard lock(g_mutex);
  if (g_folders.size() >= kMaxFolders && !g_folders.contains(dir)) g_folders.clear();
  g_folders.insert_or_assign(dir, KeptFolder{look, names});
  return names ? FolderState::kListed : FolderState::kMissing;
}

}  // namespace

Lines ReadKeptLines(const std::string& path, const LineRules& rules) {
  const uint64_t now = platform::SteadyMillis();
  {
    std::lock_guard lock(g_mutex);
    auto it = g_files.find(path);
    if (it != g_files.end() && Fresh(it->second.look, now)) return it->second.lines;
  }
  // Stamped before the read: a change meanwhile moves the stamp away from the content kept.
  Look look = TakeLook(path);
  {
    std::lock_guard lock(g_mutex);
    auto it = g_files.find(path);
    if (it != g_files.end() && Unchanged(it->second.look, look)) {
      it->second.look.at_ms = look.at_ms;
      return it->second.lines;
    }
  }
  Lines lines = look.exists ? Load(path, rules) : nullptr;
  if (lines && BytesOf(*lines) > kMaxKeptBytes) return lines;
  std::lock_guard lock(g_mutex);
  if (g_files.size() >= kMaxFiles && !g_files.contains(path)) g_files.clear();
  g_files.insert_or_assign(path, KeptFile{look, lines});
  return lines;
}

Lines ReadKeptLinesIn(const std::string& dir, const std::string& name, const LineRules& rules) {
  if (name.empty() || name[0] == '.') return ReadKeptLines(dir + name, rules);
  Names names;
  switch (FolderNames(dir, names)) {
    case FolderState::kMissing:
      return nullptr;
    case FolderState::kListed:
      if (!names->contains(name)) return nullptr;
      break;
    case FolderState::kUnreadable:
      break;
  }
  return ReadKeptLines(dir + name, rules);
}

void ForgetKeptFile(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_files.erase(path);
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) g_folders.erase(path.substr(0, slash + 1));
}

}  // namespace kept_files
