// INI reader with the private-profile rules, its process-wide read cache, and the locked writer.
#include "quendal/ini_file.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "quendal/check_scope.h"

namespace quendal {
namespace {

// Files larger than this are not settings files; they read as missing.
constexpr size_t kMaxIniBytes = 64u << 20;
// Distinct files kept before the cache starts over (sidecar INI files come and go).
constexpr size_t kMaxCachedFiles = 512;
// A file changed this recently may change again within the file system's timestamp granularity
// without its modification time moving; such an entry is parsed again on the next read.
constexpr int64_t kRacyWindowNs = 50'000'000;
// A file looked at this recently is taken as unchanged without a new look: writes through this
// layer forget it at once, and a change made by another process shows within this time.
constexpr uint64_t kRecheckMs = 1000;
// Only the programs' settings files are trusted that long. Records kept in INI form (stored
// messages, queue entries) are rewritten whole by other code of this process, outside this layer,
// and must be read as they are now.
constexpr std::string_view kSettingsNames[] = {"TOLVEX.INI", "PARLEN.INI", "VASP.INI",
                                               "WENDRAL.INI"};
// Writers that keep losing the race to a renamed-in file give up after this many reopenings.
constexpr int kMaxReopen = 1000;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Hash and equality without case, usable with string_view lookups (no allocation per read).
struct NoCaseHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 1469598103934665603ULL;
    for (char c : s) {
      h ^= static_cast<unsigned char>(Lower(c));
      h *= 1099511628211ULL;
    }
    return static_cast<size_t>(h);
  }
};
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return EqualNoCase(a, b); }
};
template <typename V>
using NoCaseMap = std::unordered_map<std::string, V, NoCaseHash, NoCaseEqual>;

// What one line of an INI file is.
enum class LineKind { kOther, kSection, kKey };

struct LineInfo {
  LineKind kind = LineKind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, quotes kept
};

// Classifies one line (without its "\n"). Lines before the first section, comments, blank lines
// and lines without "=" are kOther. A "[" line without "]" is read as a key line, as Windows does.
LineInfo ClassifyLine(std::string_view line) {
  LineInfo info;
  std::string_view s = Trim(line);
  if (s.empty() || s.front() == ';') return info;
  if (s.front() == '[') {
    size_t close = s.rfind(']');
    if (close != std::string_view::npos) {
      info.kind = LineKind::kSection;
      info.name = Trim(s.substr(1, close - 1));
      return info;
    }
  }
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return info;
  info.kind = LineKind::kKey;
  info.name = Trim(s.substr(0, eq));
  info.value = Trim(s.substr(eq + 1));
  return info;
}

// One line of a file with its terminator ("\n", "\r\n" or none on the last line).
struct RawLine {
  std::string_view text;  // without terminator
  std::string_view eol;
};

std::vector<RawLine> SplitLines(std::string_view content) {
  std::vector<RawLine> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({content.substr(pos), {}});
      break;
    }
    size_t end = nl;
    if (end > pos && content[end - 1] == '\r') --end;
    lines.push_back({content.substr(pos, end - pos), content.substr(end, nl + 1 - end)});
    pos = nl + 1;
  }
  return lines;
}

// Line text as the classifier sees it: a byte-order mark on the first line is not content.
std::string_view ContentOf(const std::vector<RawLine>& lines, size_t i) {
  std::string_view t = lines[i].text;
  if (i == 0 && t.starts_with(kUtf8Bom)) t.remove_prefix(kUtf8Bom.size());
  return t;
}

struct ParsedSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // file order, raw values
  NoCaseMap<size_t> first_key;                               // key -> index in entries
};

struct ParsedFile {
  std::vector<ParsedSection> sections;  // file order, duplicates kept
  NoCaseMap<size_t> first_section;      // name -> index in sections
};

std::shared_ptr<ParsedFile> Parse(std::string_view content) {
  auto file = std::make_shared<ParsedFile>();
  std::vector<RawLine> lines = SplitLines(content);
  ParsedSection* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    LineInfo info = ClassifyLine(ContentOf(lines, i));
    if (info.kind == LineKind::kSection) {
      file->sections.push_back(ParsedSection{std::string(info.name), {}, {}});
      current = &file->sections.back();
      file->first_section.try_emplace(current->name, file->sections.size() - 1);
    } else if (info.kind == LineKind::kKey && current) {
      current->entries.emplace_back(std::string(info.name), std::string(info.value));
      current->first_key.try_emplace(current->entries.back().first, current->entries.size() - 1);
    }
  }
  return file;
}

// Strips one pair of matching enclosing quotes, as the profile read does.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

std::string CutToSize(std::string_view v, size_t size) {
  if (size > 0 && v.size() > size - 1) v = v.substr(0, size - 1);
  return std::string(v);
}

// Which version of a file an entry was parsed from.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const platform::FileInfo& info) {
  return FileIdentity{info.dev, info.ino, info.write_time_ns, info.size};
}

struct CacheEntry {
  CacheEntry(const FileIdentity& id, bool is_racy, std::shared_ptr<const ParsedFile> file,
             uint64_t now_ms)
      : identity(id), racy(is_racy), parsed(std::move(file)), checked_ms(now_ms) {}
  FileIdentity identity;
  bool settings = false;  // a settings file: a recent look may stand in for a new one
  bool racy = false;      // changed too recently to trust the identity alone
  // Null: the file was missing (or a folder) at the last look.
  std::shared_ptr<const ParsedFile> parsed;
  // When the identity was last confirmed by a look at the file (steady clock).
  std::atomic<uint64_t> checked_ms;
};

bool IsSettingsFile(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view settings : kSettingsNames) {
    if (name.size() != settings.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = Lower(name[i]) == Lower(settings[i]);
    if (same) return true;
  }
  return false;
}

class IniCache {
 public:
  // Runs fn on the cached parse while holding the shared lock, so hot reads copy only the result.
  template <typename Fn>
  auto With(const std::string& path, Fn fn)
      -> decltype(fn(static_cast<const ParsedFile*>(nullptr))) {
    const uint64_t now = platform::SteadyMillis();
    // A look taken before a write of this process must not be kept past it.
    const uint64_t seen = generation_.load();
    {
      std::shared_lock lock(mutex_);
      auto it = entries_.find(path);
      if (it != entries_.end() && !it->second->racy && it->second->settings &&
          now - it->second->checked_ms.load(std::memory_order_relaxed) < kRecheckMs)
        return fn(it->second->parsed.get());
    }
    platform::FileInfo info = check_scope::StatSettingsFile(path);
    if (!info.exists || info.is_dir) {
      Remember(path, std::make_shared<CacheEntry>(FileIdentity{}, false, nullptr, now), seen);
      return fn(nullptr);
    }
    FileIdentity id = IdentityOf(info);
    {
      std::shared_lock lock(mutex_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second->parsed && !it->second->racy &&
          it->second->identity == id) {
        it->second->checked_ms.store(now, std::memory_order_relaxed);
        return fn(it->second->parsed.get());
      }
    }
    std::shared_ptr<const ParsedFile> parsed = Load(path, now, seen);
    return fn(parsed.get());
  }

  void Forget(const std::string& path) {
    std::unique_lock lock(mutex_);
    ++generation_;
    entries_.erase(path);
  }

  void Clear() {
    std::unique_lock lock(mutex_);
    ++generation_;
    entries_.clear();
  }

 private:
  // A file that cannot be read is not remembered: the next read tries again.
  std::shared_ptr<const ParsedFile> Load(const std::string& path, uint64_t now_ms, uint64_t seen) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    // The identity is taken from the descriptor read, so the entry always matches its content.
    platform::FileInfo info = platform::StatFd(fd.get());
    if (!info.exists || info.is_dir || info.size > kMaxIniBytes) return nullptr;
    std::string content;
    content.reserve(static_cast<size_t>(info.size));
    char buf[65536];
    for (;;) {
      platform::IoResult r = platform::ReadWithRetry(fd.get(), buf, sizeof buf);
      if (!r.ok) return nullptr;
      if (content.size() + r.bytes > kMaxIniBytes) return nullptr;
      content.append(buf, r.bytes);
      if (r.bytes < sizeof buf) break;
    }
    std::shared_ptr<const ParsedFile> parsed = Parse(content);

    int64_t wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    int64_t age = wall_ns - info.write_time_ns;
    Remember(path,
             std::make_shared<CacheEntry>(
                 IdentityOf(info), age > -kRacyWindowNs && age < kRacyWindowNs, parsed, now_ms),
             seen);
    return parsed;
  }

  // Kept only while no forget came since seen was read.
  void Remember(const std::string& path, std::shared_ptr<CacheEntry> kept, uint64_t seen) {
    kept->settings = IsSettingsFile(path);
    std::unique_lock lock(mutex_);
    if (generation_.load() != seen) return;
    if (entries_.size() >= kMaxCachedFiles && !entries_.contains(path)) entries_.clear();
    entries_.insert_or_assign(path, std::move(kept));
  }

  std::shared_mutex mutex_;
  std::atomic<uint64_t> generation_{0};  // counts forgets
  std::unordered_map<std::string, std::shared_ptr<CacheEntry>> entries_;
};

IniCache& Cache() {
  static IniCache* cache = new IniCache();  // never destroyed: readers may run during exit
  return *cache;
}

const ParsedSection* FindSection(const ParsedFile* file, std::string_view section) {
  if (!file) return nullptr;
  auto it = file->first_section.find(Trim(section));
  return it == file->first_section.end() ? nullptr : &file->sections[it->second];
}

// ---- writing ----

// Texts a writer may not place in a file: they would split a line or change its meaning.
bool SafeSectionName(std::string_view s) {
  return !s.empty() && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}
bool SafeKeyName(std::string_view k) {
  return !k.empty() && k.front() != ';' && k.front() != '[' &&
         k.find_first_of(std::string_view("=\r\n\0", 4)) == std::string_view::npos;
}
bool SafeValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Line end new lines take: the file's own style, judged by its first line.
std::string_view EolOf(const std::vector<RawLine>& lines) {
  for (const RawLine& l : lines)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

// Extent [header, end) of each section in the line list.
struct SectionSpan {
  size_t header;
  size_t end;
};

std::vector<SectionSpan> FindSpans(const std::vector<RawLine>& lines, std::string_view section) {
  std::vector<SectionSpan> spans;
  std::string_view want = Trim(section);
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    LineInfo info = ClassifyLine(ContentOf(lines, i));
    if (info.kind != LineKind::kSection) continue;
    if (inside) {
      spans.back().end = i;
      inside = false;
    }
    if (EqualNoCase(info.name, want)) {
      spans.push_back({i, lines.size()});
      inside = true;
    }
  }
  return spans;
}

std::string Join(const std::vector<RawLine>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    out.append(lines[i].text);
    out.append(lines[i].eol);
  }
  return out;
}

// New content after setting (or, with nullopt, deleting) one key. Unchanged lines keep their bytes.
// eol: the line end new lines take when the content is only part of a file; empty: its own.
std::string EditKey(std::string_view content, std::string_view section, std::string_view key,
                    const std::optional<std::string>& value, std::string_view file_eol = {}) {
  std::vector<RawLine> lines = SplitLines(content);
  std::string eol(file_eol.empty() ? EolOf(lines) : file_eol);
  std::string_view want = Trim(key);
  std::vector<SectionSpan> spans = FindSpans(lines, section);

  if (spans.empty()) {
    if (!value) return std::string(content);
    std::string out(content);
    if (!out.empty()) {
      if (lines.back().eol.empty()) out += eol;
      out += eol;
    }
    out += "[" + std::string(Trim(section)) + "]" + eol + std::string(want) + "=" + *value + eol;
    return out;
  }

  const SectionSpan& span = spans.front();
  for (size_t i = span.header + 1; i < span.end; ++i) {
    LineInfo info = ClassifyLine(ContentOf(lines, i));
    if (info.kind != LineKind::kKey || !EqualNoCase(info.name, want)) continue;
    std::string out = Join(lines, 0, i);
    if (value) {
      out += std::string(info.name) + "=" + *value;
      out += lines[i].eol;
    }
    out += Join(lines, i + 1, lines.size());
    return out;
  }
  if (!value) return std::string(content);

  // After the last non-blank line of the section, so blank lines before the next one stay there.
  size_t last = span.header;
  for (size_t i = span.header + 1; i < span.end; ++i)
    if (!Trim(ContentOf(lines, i)).empty()) last = i;
  std::string out = Join(lines, 0, last + 1);
  if (lines[last].eol.empty()) out += eol;
  out += std::string(want) + "=" + *value + eol;
  out += Join(lines, last + 1, lines.size());
  return out;
}

// A file split once into its sections, for edits of many keys: each edit works on its own
// section's lines instead of splitting and joining the whole text again. The result is the bytes
// one EditKey and one EditDeleteSection per edit would give.
struct DocLine {
  std::string text;
  std::string eol;
  bool key = false;  // a Key=Value line; name is its trimmed key
  std::string name;
  bool blank = true;
};
struct DocBlock {
  bool header = false;  // false only for the lines before the first section
  std::string name;
  std::vector<DocLine> lines;
};
using Doc = std::vector<DocBlock>;

DocLine MakeDocLine(std::string_view text, std::string_view eol, std::string_view content) {
  DocLine line;
  line.text = std::string(text);
  line.eol = std::string(eol);
  LineInfo info = ClassifyLine(content);
  line.key = info.kind == LineKind::kKey;
  if (line.key) line.name = std::string(info.name);
  line.blank = Trim(content).empty();
  return line;
}

Doc ParseDoc(std::string_view content) {
  std::vector<RawLine> lines = SplitLines(content);
  Doc doc(1);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view text = ContentOf(lines, i);
    LineInfo info = ClassifyLine(text);
    if (info.kind == LineKind::kSection) doc.push_back(DocBlock{true, std::string(info.name), {}});
    doc.back().lines.push_back(MakeDocLine(lines[i].text, lines[i].eol, text));
  }
  return doc;
}

std::string JoinDoc(const Doc& doc) {
  size_t size = 0;
  for (const DocBlock& b : doc)
    for (const DocLine& l : b.lines) size += l.text.size() + l.eol.size();
  std::string out;
  out.reserve(size);
  for (const DocBlock& b : doc)
    for (const DocLine& l : b.lines) {
      out += l.text;
      out += l.eol;
    }
  return out;
}

std::string DocEol(const Doc& doc) {
  for (const DocBlock& b : doc)
    for (const DocLine& l : b.lines)
      if (!l.eol.empty()) return l.eol;
  return "\n";
}

void DocDeleteSection(Doc& doc, std::string_view section) {
  std::erase_if(doc, [&](const DocBlock& b) { return b.header && EqualNoCase(b.name, section); });
}

// The keys in order into the first section of that name, as one EditKey each would: the first
// line of a key is set or removed, a new key goes after the section's last non-blank line, and a
// missing section is made at the end of the file by its first value.
void DocEditKeys(Doc& doc, std::string_view section,
                 const std::vector<std::pair<std::string, std::optional<std::string>>>& keys) {
  size_t i = 0;
  auto found = std::find_if(doc.begin(), doc.end(), [&](const DocBlock& b) {
    return b.header && EqualNoCase(b.name, section);
  });
  if (found == doc.end()) {
    while (i < keys.size() && !keys[i].second) ++i;
    if (i == keys.size()) return;
    const std::string eol = DocEol(doc);
    DocBlock* last = nullptr;
    for (DocBlock& b : doc)
      if (!b.lines.empty()) last = &b;
    if (last) {
      if (last->lines.back().eol.empty()) last->lines.back().eol = eol;
      last->lines.push_back(MakeDocLine("", eol, ""));
    }
    const std::string header = "[" + std::string(section) + "]";
    const std::string first = std::string(Trim(keys[i].first)) + "=" + *keys[i].second;
    DocBlock block{true, std::string(section), {}};
    block.lines.push_back(MakeDocLine(header, eol, header));
    block.lines.push_back(MakeDocLine(first, eol, first));
    doc.push_back(std::move(block));
    found = doc.end() - 1;
    ++i;
  }
  const std::string eol = DocEol(doc);
  std::vector<DocLine>& lines = found->lines;
  NoCaseMap<int> present;  // key lines per name, so a new key needs no search
  size_t last = 0;
  for (size_t j = 0; j < lines.size(); ++j) {
    if (j > 0 && lines[j].key) ++present[lines[j].name];
    if (!lines[j].blank) last = j;
  }
  for (; i < keys.size(); ++i) {
    const std::string_view want = Trim(keys[i].first);
    const std::optional<std::string>& value = keys[i].second;
    auto count = present.find(want);
    if (count != present.end() && count->second > 0) {
      size_t j = 1;
      while (!(lines[j].key && EqualNoCase(lines[j].name, want))) ++j;
      if (value) {
        lines[j].text = lines[j].name + "=" + *value;
        continue;
      }
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(j));
      --count->second;
      if (j < last) {
        --last;
      } else if (j == last) {
        while (last > 0 && lines[last - 1].blank) --last;
        --last;  // the header at 0 is never blank, so this stops there
      }
      continue;
    }
    if (!value) continue;
    if (lines[last].eol.empty()) lines[last].eol = eol;
    const std::string text = std::string(want) + "=" + *value;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1),
                 MakeDocLine(text, eol, text));
    ++present[std::string(want)];
    ++last;
  }
}

std::string EditSectionKeys(
    const std::string& content, std::string_view section,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& keys) {
  Doc doc = ParseDoc(content);
  DocEditKeys(doc, section, keys);
  return JoinDoc(doc);
}

std::string EditDeleteSection(std::string_view content, std::string_view section) {
  std::vector<RawLine> lines = SplitLines(content);
  std::vector<SectionSpan> spans = FindSpans(lines, section);
  if (spans.empty()) return std::string(content);
  std::string out;
  size_t from = 0;
  for (const SectionSpan& s : spans) {
    out += Join(lines, from, s.header);
    from = s.end;
  }
  out += Join(lines, from, lines.size());
  return out;
}

// Reads the rest of an open file.
bool ReadFd(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    platform::IoResult r = platform::ReadWithRetry(fd, buf, sizeof buf);
    if (!r.ok) {
      errno = r.error;
      return false;
    }
    if (out.size() + r.bytes > kMaxIniBytes) {
      errno = EFBIG;
      return false;
    }
    out.append(buf, r.bytes);
    if (r.bytes < sizeof buf) return true;
  }
}

// Applies edit to the file under an exclusive lock and replaces it whole when the content changed.
// create: make the file when missing (a delete from a missing file is simply done).
template <typename Edit>
bool ModifyLocked(const std::string& path, bool create, Edit edit) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    int flags = O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0);
    platform::UniqueFd fd(::open(path.c_str(), flags, platform::kIniMode));
    if (!fd) {
      if (errno == ENOENT && !create) return true;
      return false;
    }
    if (!platform::LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/true)) return false;
    // Another writer may have renamed a new file into place while we waited for the lock.
    platform::FileInfo by_fd = platform::StatFd(fd.get());
    platform::FileInfo by_path = platform::StatPath(path);
    if (!by_path.exists) {
      if (!create) return true;
      continue;
    }
    if (!by_fd.exists || by_fd.dev != by_path.dev || by_fd.ino != by_path.ino) continue;
    if (by_fd.is_dir) {
      errno = EISDIR;
      return false;
    }

    std::string content;
    if (!ReadFd(fd.get(), content)) return false;
    std::string updated = edit(content);
    if (updated == content) return true;
    platform::WholeFileOptions options;
    options.mode = platform::kIniMode;
    int error = 0;
    bool ok = platform::WriteWholeFile(path, updated, options, &error);
    Cache().Forget(path);
    check_scope::ForgetSettingsFile(path);
    if (!ok) errno = error;
    return ok;  // the lock goes with the descriptor
  }
  errno = EAGAIN;
  return false;
}

}  // namespace

std::string IniGetString(const std::string& file, std::string_view section, std::string_view key,
                         std::string_view def, size_t size) {
  return Cache().With(file, [&](const ParsedFile* parsed) {
    if (const ParsedSection* s = FindSection(parsed, section)) {
      auto it = s->first_key.find(Trim(key));
      if (it != s->first_key.end()) return CutToSize(Unquote(s->entries[it->second].second), size);
    }
    // The profile read drops trailing blanks of the default.
    while (!def.empty() && def.back() == ' ') def.remove_suffix(1);
    return CutToSize(def, size);
  });
}

std::vector<std::pair<std::string, std::string>> IniGetSection(const std::string& file,
                                                               std::string_view section) {
  return Cache().With(file, [&](const ParsedFile* parsed) {
    const ParsedSection* s = FindSection(parsed, section);
    return s ? s->entries : std::vector<std::pair<std::string, std::string>>{};
  });
}

std::vector<std::string> IniGetSectionNames(const std::string& file) {
  return Cache().With(file, [&](const ParsedFile* parsed) {
    std::vector<std::string> names;
    if (parsed)
      for (const ParsedSection& s : parsed->sections) names.push_back(s.name);
    return names;
  });
}

bool IniWriteString(const std::string& file, std::string_view section, std::string_view key,
                    const std::optional<std::string>& value) {
  std::string_view sec = Trim(section);
  std::string_view k = Trim(key);
  if (!SafeSectionName(sec) || !SafeKeyName(k) || (value && !SafeValue(*value))) {
    errno = EINVAL;
    return false;
  }
  return ModifyLocked(file, value.has_value(),
                      [&](const std::string& content) { return EditKey(content, sec, k, value); });
}

bool IniWriteStrings(const std::string& file, std::string_view section,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& keys) {
  std::string_view sec = Trim(section);
  bool create = false;
  for (const auto& [key, value] : keys) {
    if (!SafeSectionName(sec) || !SafeKeyName(Trim(key)) || (value && !SafeValue(*value))) {
      errno = EINVAL;
      return false;
    }
    create = create || value.has_value();
  }
  if (keys.empty()) return true;
  return ModifyLocked(file, create, [&](const std::string& content) {
    return EditSectionKeys(content, sec, keys);
  });
}

bool IniWriteSections(const std::string& file, const std::vector<IniSectionEdit>& edits) {
  bool create = false;
  for (const IniSectionEdit& edit : edits) {
    if (!SafeSectionName(Trim(edit.section))) {
      errno = EINVAL;
      return false;
    }
    for (const auto& [key, value] : edit.keys) {
      if (!SafeKeyName(Trim(key)) || (value && !SafeValue(*value))) {
        errno = EINVAL;
        return false;
      }
      create = create || value.has_value();
    }
  }
  if (edits.empty()) return true;
  return ModifyLocked(file, create, [&](const std::string& content) {
    Doc doc = ParseDoc(content);
    for (const IniSectionEdit& edit : edits) {
      const std::string_view sec = Trim(edit.section);
      if (edit.remove_section) DocDeleteSection(doc, sec);
      DocEditKeys(doc, sec, edit.keys);
    }
    return JoinDoc(doc);
  });
}

bool IniDeleteSection(const std::string& file, std::string_view section) {
  std::string_view sec = Trim(section);
  if (!SafeSectionName(sec)) {
    errno = EINVAL;
    return false;
  }
  return ModifyLocked(file, false,
                      [&](const std::string& content) { return EditDeleteSection(content, sec); });
}

void IniFlushCache() {
  Cache().Clear();
  check_scope::ForgetAllSettingsFiles();
}

}  // namespace quendal
