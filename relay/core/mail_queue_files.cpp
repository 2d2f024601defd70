// Mail queue files written whole through the durable queue-file commit, and the header rules
// their readers share.
#include "relay/core/mail_queue_files.h"

#include <cerrno>
#include <cstdio>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace {

// Limits the pieces MailHeaderLines returns; MailBodyOffset walks whole lines and does not depend
// on it.
constexpr size_t kMaxHeaderLine = 1023;

// The line at pos (without its end) and the offset of the next one; a line ends at CR LF, LF or
// CR.
std::string_view NextLine(std::string_view text, size_t pos, size_t* next) {
  size_t end = pos;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
  size_t after = end;
  if (after < text.size() && text[after] == '\r') ++after;
  // At most one CR and one LF are passed in each call, so an empty line is never swallowed with
  // the line before it: for "a\n\nb" the first call ends at offset 2, and the second returns an
  // empty line with next = 3.
  if (after < text.size() && text[after] == '\n' && (after == end || text[end] == '\r')) ++after;
  *next = after;
  return text.substr(pos, end - pos);
}

// An empty line counts as blank too, since nothing is found in it. A tab does not count as a blank
// here.
bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

bool Commit(PendingQueueFile& file, std::string_view content, std::string_view tag,
            std::string* name) {
  // Taken before the commit, so the debug lines and *name use the reserved path whatever the
  // commit leaves in file.
  const std::string path = file.path();
  if (!CommitQueueFile(file, content)) {
    DebugLogF(tag, "Unable to write mail file %s", path.c_str());
    return false;
  }
  DebugLogF(tag, "Mail file %s queued", path.c_str());
  // Without a "/" rfind gives npos, and npos + 1 is 0, so the whole path is the name. On failure
  // *name is left untouched.
  if (name) *name = path.substr(path.rfind('/') + 1);
  return true;
}

}  // namespace

std::string MailQueueDirectory(MailQueue queue) {
  const char* folder = queue == MailQueue::kIn    ? "TOLVEXIN/"
                       : queue == MailQueue::kOut ? "TOLVEXOUT/"
                                                  : "TOLVEXACK/";
  // Joined without a separator, so the program data directory must already end in "/".
  return GetProgramDataDirectory() + folder;
}

PendingQueueFile ReserveMailQueueFile(const std::string& folder, std::string_view tag) {
  platform::MakeDirectories(folder);
  PendingQueueFile file = CreateUniqueFile(folder, "RFC");
  if (!file.valid()) DebugLogF(tag, "Unable to create a mail file in %s", folder.c_str());
  return file;
}

bool WriteMailQueueFile(const std::string& folder, std::string_view content, std::string_view tag,
                        std::string* name) {
  PendingQueueFile file = ReserveMailQueueFile(folder, tag);
  if (!file.valid()) return false;
  return Commit(file, content, tag, name);
}

bool WriteNamedMailQueueFile(const std::string& folder, std::string_view wanted,
                             std::string_view content, std::string_view tag, std::string* name) {
  platform::MakeDirectories(folder);
  int error = 0;
  PendingQueueFile file =
      CreateNamedQueueFile(folder + std::string(wanted), /*replace=*/false, &error);
  // Whatever kept the wanted name from being reserved, the mail goes on to a unique name, so a
  // caller that needs the real name must read *name.
  if (file.valid()) {
    if (Commit(file, content, tag, name)) return true;
    // Taken between the reservation and the commit: fall back to a fresh name.
  }
  return WriteMailQueueFile(folder, content, tag, name);
}

std::vector<std::string> MailHeaderLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = 0;
    std::string_view line = NextLine(text, pos, &next);
    if (IsBlankLine(line)) break;
    // A line of 2500 characters becomes pieces of 1023, 1023 and 454; one of exactly 1023 stays
    // whole.
    while (line.size() > kMaxHeaderLine) {
      lines.emplace_back(line.substr(0, kMaxHeaderLine));
      line.remove_prefix(kMaxHeaderLine);
    }
    lines.emplace_back(line);
    pos = next;
  }
  return lines;
}

size_t MailBodyOffset(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = 0;
    // Uses the same line and blank rules as MailHeaderLines, so both agree on where the header
    // ends. For "A: 1\r\n\r\nHi" the blank line starts at 6 and the result is 8.
    if (IsBlankLine(NextLine(text, pos, &next))) return next;
    pos = next;
  }
  return text.size();
}

bool MailHeaderIs(std::string_view line, std::string_view name, std::string* value) {
  if (!StartsWithNoCase(line, name)) return false;
  if (value) {
    std::string_view rest = line.substr(name.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    value->assign(rest);
  }
  return true;
}

bool IsRelayEnvelopeLine(std::string_view line) {
  return StartsWithNoCase(line, "X-TOLVEX");
}

std::string DotStuffLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 1);
  bool line_start = true;
  for (char c : text) {
    // line_start begins as true, so a dot at the very start of the text is doubled as well:
    // ".a\r\n.b" becomes "..a\r\n..b".
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n' || c == '\r';
  }
  return out;
}
