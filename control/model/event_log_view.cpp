/*
 * Keeps a list of one program's events taken from a shared, tab-separated log file. Refresh reads
 * the file on from a stored byte offset, passes each complete line through FormatEventLine and
 * appends what it accepts, so the list is oldest first inside and reversed for display. The offset
 * and the list belong together: Open, Clear and a file that shrank or vanished reset both, since
 * resetting one alone would repeat or lose lines. A file that cannot be opened is reported through
 * the prompter and leaves the list as it was.
 */
#include "control/model/event_log_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"

namespace control {

namespace {

constexpr char kSource[] = "DaviziVOV";
constexpr char kOpenFailed[] = "Unable to open event log";

// "YYYY-MM-DD hh:mm:ss" with digits where digits belong.
bool IsEventTime(std::string_view t) {
  // Only the shape is tested: each d stands for one digit and the rest must match exactly, so
  // "2024-99-99 99:99:99" passes.
  static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
  if (t.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(t[i])) != 0;
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

// Splits at the first three tabs into time, type, source and text; later tabs stay in the text. An
// Error line of 2024-05-01 08:00:00 with the text "disk full" becomes "2024-05-01 08:00:00 -
// Error: disk full". Types other than Error and Warning count as Info.
std::optional<std::string> FormatEventLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return std::nullopt;
  const size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return std::nullopt;
  const size_t tab3 = line.find('\t', tab2 + 1);
  if (tab3 == std::string_view::npos) return std::nullopt;
  if (!EqualsNoCase(line.substr(tab2 + 1, tab3 - tab2 - 1), kSource)) return std::nullopt;
  const std::string_view time = line.substr(0, tab1);
  const std::string_view type = line.substr(tab1 + 1, tab2 - tab1 - 1);
  std::string out;
  // A time of another shape is dropped, but the line is still shown.
  if (IsEventTime(time)) out.append(time).append(" - ");
  if (EqualsNoCase(type, "Error"))
    out += "Error: ";
  else if (EqualsNoCase(type, "Warning"))
    out += "Warning: ";
  else
    out += "Info: ";
  out.append(line.substr(tab3 + 1));
  // The limit covers the time and type prefix as well as the text.
  return std::string(CutUtf8(out, EventLogViewer::kMaxLineBytes));
}

EventLogViewer::EventLogViewer(Prompter& prompter) : prompter_(prompter) {}

std::string EventLogViewer::LogPath() {
  return GetLogDirectory() + "EVENTLOG.LOG";
}

std::vector<std::string> EventLogViewer::Lines() const {
  return std::vector<std::string>(lines_.rbegin(), lines_.rend());
}

void EventLogViewer::Open() {
  next_offset_ = 0;
  lines_.clear();
  Refresh();
}

void EventLogViewer::Refresh() {
  const std::string path = LogPath();
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // No service has written an event yet: an empty log, not a failure.
    if (errno == ENOENT) {
      if (next_offset_ != 0 || !lines_.empty()) {
        next_offset_ = 0;
        lines_.clear();
        Changed();
      }
      return;
    }
    DebugLog("EventLogViewer", "open " + path + ": " + std::strerror(errno));
    prompter_.Ask(kOpenFailed, PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    DebugLog("EventLogViewer", path + " is not a readable file");
    prompter_.Ask(kOpenFailed, PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  bool changed = false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Shorter than what was read: the log was cleared, by this viewer or another.
  if (size < next_offset_) {
    next_offset_ = 0;
    changed = !lines_.empty();
    lines_.clear();
  }
  // Lines are taken whole up to the last line end; one still being written waits for the next
  // refresh. Of an overlong line only its head is held.
  std::string buffer(kReadBlockBytes, '\0');
  std::string head;
  // pos runs over the bytes read, while next_offset_ moves only past complete lines. If 100 new
  // bytes hold one line of 80 and the start of another, the next refresh begins at byte 80 of
  // them.
  uint64_t pos = next_offset_;
  bool full = false;
  while (!full && pos < size) {
    const ssize_t got = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(pos));
    if (got <= 0) break;
    const std::string_view chunk(buffer.data(), static_cast<size_t>(got));
    for (size_t start = 0; start < chunk.size();) {
      const size_t nl = chunk.find('\n', start);
      const size_t end = nl == std::string_view::npos ? chunk.size() : nl;
      // Past the cap the bytes are skipped but the search for the line end goes on, so the next
      // line still starts in the right place.
      if (head.size() < kReadBlockBytes)
        head.append(chunk.substr(start, std::min(end - start, kReadBlockBytes - head.size())));
      if (nl == std::string_view::npos) break;
      std::optional<std::string> shown = FormatEventLine(head);
      if (shown) {
        // The offset is not moved past the line that found no room, so the next refresh meets it
        // again.
        if (lines_.size() >= kMaxLines) {
          full = true;
          break;
        }
        lines_.push_back(std::move(*shown));
        changed = true;
      }
      // Rejected lines move the offset too, so they are not read a second time.
      next_offset_ = pos + nl + 1;
      head.clear();
      start = nl + 1;
    }
    pos += static_cast<uint64_t>(got);
  }
  if (full)
    prompter_.Ask("Too many events.  Please use Windows Event Log viewer to view all events.",
                  PromptButtons::kOk, PromptIcon::kWarning);
  if (changed) Changed();
}

void EventLogViewer::Clear() {
  const PromptAnswer answer = prompter_.Ask(
      "This will clear all events from the application event log for this system, which "
      "includes events from applications other than DaviziVOV.\r\n\r\nContinue?",
      PromptButtons::kYesNo, PromptIcon::kQuestion);
  if (answer != PromptAnswer::kYes) return;
  const std::string path = LogPath();
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  // A missing file counts as already empty and goes on to reset the list.
  if (!fd && errno != ENOENT) {
    DebugLog("EventLogViewer", "open " + path + ": " + std::strerror(errno));
    prompter_.Ask(kOpenFailed, PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  // The services append under the same lock, so no line is cut in half.
  if (fd && (!platform::LockFile(fd.get(), /*exclusive=*/true, /*blocking=*/true) ||
             ::ftruncate(fd.get(), 0) != 0)) {
    DebugLog("EventLogViewer", "clear " + path + ": " + std::strerror(errno));
    prompter_.Ask(kOpenFailed, PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  lines_.clear();
  next_offset_ = 0;
  Changed();
  // Picks up lines that services appended since the file was emptied.
  Refresh();
}

void EventLogViewer::Changed() {
  if (on_refresh) on_refresh();
}

}  // namespace control
