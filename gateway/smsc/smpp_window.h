// The windowed mode of the SMPP link: up to WindowSize submits outstanding, each keeping its
// queue file claimed until the plug-in reports the answer, and throttled submits sent again
// ahead of the rest of the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "gateway/smsc/interface_thread.h"
#include "gateway/smsc/link_settings.h"
#include "gateway/smsc/smpp_interface.h"

// One outstanding submit: the block the plug-in completes and the claimed file it stands for.
struct SmppSubmitAsyncEntry {
  alignas(8) uint8_t block[MORDAX_ASYNC_ENTRY_SIZE] = {};
  ClaimedMessage message;
  std::string recipient;  // normalised
  uint32_t throttle_resubmits = 0;

  bool done() const;
  void Complete(int32_t status);  // the thread's own completion of a call that failed at once
  int32_t status() const;
  bool track() const;
  std::string smsc_message_id() const;
};

// A throttled file to send again at once.
struct ThrottleResubmitEntry {
  std::string directory;  // with trailing "/"
  std::string subdirectory;
  std::string file_name;
  uint32_t resubmits = 0;
};

// The window of one session. Used by the interface thread only: the plug-in completes entries
// inside SMPPYield on that thread, so the thread completes them too.
class SmppSubmitAsyncQ {
 public:
  SmppSubmitAsyncQ(const SmppLinkSettings& settings, SmppSession& session,
                   std::string interface_name);
  ~SmppSubmitAsyncQ();
  SmppSubmitAsyncQ(const SmppSubmitAsyncQ&) = delete;
  SmppSubmitAsyncQ& operator=(const SmppSubmitAsyncQ&) = delete;

  // Takes the claimed message and submits it once the window has room. The result is
  // leave_queued (the outcome comes at completion) or, when the link broke while waiting, the
  // file is left claimed in message for the caller to close.
  SendResult Submit(InterfaceThreadState& state, ClaimedMessage& message,
                    uint32_t throttle_resubmits = 0);
  // Completes at most n + 1 finished entries; the number completed.
  size_t Check(InterfaceThreadState& state, size_t n);
  // Sends the throttled files again (after each file of the scan).
  void ResubmitThrottled(InterfaceThreadState& state, const LinkRoutingSettings& routing);
  // Writes the submits held back for one write once the window is full or the first of them
  // has waited kHoldMs (after each file of the scan); a yield writes them too.
  void FlushIfDue(InterfaceThreadState& state);
  // Before the unbind: completes everything, cancelling what the plug-in still holds, so no
  // queue file stays claimed.
  void Drain(InterfaceThreadState& state);

  size_t depth() const { return entries_.size(); }
  // True while the queue file at path waits here for its answer, still claimed.
  bool Holds(const std::string& path) const;
  bool throttled() const { return throttled_; }
  // True while throttled files wait to be sent again.
  bool has_resubmits() const { return !resubmits_.empty(); }
  size_t max_depth_seen() const { return max_depth_seen_; }

 private:
  void Yield(InterfaceThreadState& state, unsigned wait_ms, bool write_held_lines = true);
  void Flush(InterfaceThreadState& state);
  bool LinkFine(InterfaceThreadState& state);
  // A zero-filled entry: a completed one again where there is one.
  std::unique_ptr<SmppSubmitAsyncEntry> NewEntry();
  void KeepForReuse(std::unique_ptr<SmppSubmitAsyncEntry> entry);

  const SmppLinkSettings& settings_;
  SmppSession& session_;
  std::string name_;
  std::list<std::unique_ptr<SmppSubmitAsyncEntry>> entries_;
  std::vector<std::unique_ptr<SmppSubmitAsyncEntry>> spare_;  // completed, zero-filled again
  std::deque<ThrottleResubmitEntry> resubmits_;
  bool throttled_ = false;
  size_t max_depth_seen_ = 0;
  // Submits the plug-in holds for one write (when it can), and since when.
  bool holding_ = false;
  size_t held_ = 0;
  uint32_t held_since_tick_ = 0;
};
