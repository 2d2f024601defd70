// The inbound MMS retrieval worker: fetches what the queued notifications announce (over HTTP,
// or through the WAP gateway plug-in), acknowledges each fetch and stores or forwards the MMS.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

// The m-notifyresp-ind of a notification: 8C 83, its transaction id as encoded (else
// 98 "unknown" 00), its version (else 8D 90), 95 81 (95 82 when rejected), 91 80.
std::vector<uint8_t> BuildNotifyRespPdu(std::span<const uint8_t> notification, bool rejected);

// The state one retrieval thread keeps across entries and scans: its queue folder, the dial-up
// profile it connected last and the modem it holds. One thread at a time; the destructor hangs
// up and gives the modem back.
class InboundMmsRetriever {
 public:
  explicit InboundMmsRetriever(std::string modem_name);
  ~InboundMmsRetriever();
  InboundMmsRetriever(const InboundMmsRetriever&) = delete;
  InboundMmsRetriever& operator=(const InboundMmsRetriever&) = delete;

  // One pass over the folder's "*.Q" entries; the number handled (fetched, routed, or given
  // up after an answer). Blocks on the fetches.
  int ScanOnce();
  // The pause after a scan that handled `handled` entries, in milliseconds.
  int PauseAfterScan(int handled) const;
  // Between scans: hangs up and gives the modem back when another party waits for it.
  void ReleaseModemIfRequested();
  const std::string& directory() const { return directory_; }

 private:
  struct Entry;
  // True when the entry counts as handled.
  bool ProcessEntry(const std::string& path);
  void FetchThroughWapGateway(Entry& entry);
  void AcknowledgeOverWsp(Entry& entry, int sock, unsigned char* session);
  void HangUp(const char* which);
  void ReleaseModem();

  std::string modem_name_;
  std::string directory_;
  std::string connected_profile_;
  std::string held_modem_;
  void* modem_handle_ = nullptr;
};

// Thread body: takes the folder's lock (ends at once without it), scans until the stop flag,
// releases. started(true) runs once the lock is held, started(false) when it could not be had.
// Start with StartFramedThread("ThreadProcessInboundMMS", ...).
void ThreadProcessInboundMMS(std::string modem_name,
                             std::function<void(bool locked)> started = nullptr);

// Replaces the clock (seconds since 1970) of the retry times; null restores it. Tests only.
void SetInboundMmsClockForTests(time_t (*now)());
// The current time of that clock.
time_t InboundMmsNow();
