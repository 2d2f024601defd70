// The event viewer: the services' lines of EVENTLOG.LOG, newest first, read on from where the
// last refresh stopped, and the clear action that empties the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/model/prompter.h"

namespace control {

// One line of the log file (without CR LF) as the viewer shows it, "YYYY-MM-DD hh:mm:ss - Error:
// text"; nullopt for a line of another source or one that is not an event line.
std::optional<std::string> FormatEventLine(std::string_view line);

class EventLogViewer {
 public:
  enum Control { kList = 101, kClear = 102 };
  // How often the list is read on while the viewer is open.
  static constexpr uint32_t kTimerMillis = 5000;
  // Longest line of the list, in bytes, cut on a character boundary.
  static constexpr size_t kMaxLineBytes = 2048;
  // Bytes read per step, so a large log never sits in memory whole.
  static constexpr size_t kReadBlockBytes = 131072;
  // The list's bound; the lines past it are left to a reader of the file itself.
  static constexpr size_t kMaxLines = 100000;

  explicit EventLogViewer(Prompter& prompter = ProgramPrompter());

  // The dialog opened: everything is read again from the start.
  void Open();
  // Adds the lines written since the last refresh at the top.
  void Refresh();
  // "Clear Event Log": asks, then empties the file under its lock and reads on at once.
  void Clear();

  size_t line_count() const { return lines_.size(); }
  // Line i of the list, 0 the newest.
  const std::string& line(size_t i) const { return lines_[lines_.size() - 1 - i]; }
  // The whole list, newest first.
  std::vector<std::string> Lines() const;
  uint64_t next_offset() const { return next_offset_; }
  static std::string LogPath();

  // Called after the list changed, for its window.
  std::function<void()> on_refresh;

 private:
  void Changed();

  Prompter& prompter_;
  // Byte offset of the next line to read; its lines are held oldest first, shown reversed.
  uint64_t next_offset_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace control
