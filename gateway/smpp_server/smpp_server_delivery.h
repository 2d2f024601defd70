// Delivery of an account's queued messages and receipts to its bound SMPP receiver or
// transceiver: the queue pass, one message at a time or through a window of outstanding ones.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "plugins/mordax/mordax_api.h"

struct UserState;

// One message handed to the plug-in for windowed delivery. block is the 305-byte record shared
// with the plug-in (socket, file handle, path, retry count in their fixed places; the plug-in
// writes result and then done, and reads cancelled), 4-byte aligned as the plug-in requires.
// The entry owns the claimed queue file from the hand-over on.
struct SmppServerAsyncEntry {
  SmppServerAsyncEntry();
  ~SmppServerAsyncEntry();
  SmppServerAsyncEntry(const SmppServerAsyncEntry&) = delete;
  SmppServerAsyncEntry& operator=(const SmppServerAsyncEntry&) = delete;

  // Read and written only on the connection's thread, the one that yields to the plug-in.
  bool done() const;
  int32_t result() const;
  bool cancelled() const;
  void SetCancelled();
  void SetOutcome(int32_t result);  // result, then done, as the plug-in would
  uint8_t* block() { return block_; }
  // Leaves the block to the plug-in for good (it may still write it); the entry forgets it.
  void AbandonBlock() { block_ = nullptr; }

  int socket = -1;
  platform::UniqueFd file;
  std::string path;
  uint32_t retry_count = 0;
  UserState* user_state = nullptr;

 private:
  uint8_t* block_;
};

// The window of one connection: its entries in the order they were added. One process-wide
// lock guards the lists of all connections.
struct SMPPServerAsyncQ {
  std::deque<std::unique_ptr<SmppServerAsyncEntry>> entries;
  uint32_t depth = 0;
};

// Appends at the tail ("Depth %u" debug line).
void SMPPServerAsyncQAdd(SMPPServerAsyncQ& queue, std::unique_ptr<SmppServerAsyncEntry> entry);
// Marks every entry cancelled; the plug-in still completes each.
void SMPPServerAsyncQCancel(SMPPServerAsyncQ& queue);
// Finishes done entries oldest first: the first, then up to budget more. Connection thread.
void SMPPServerAsyncQComplete(SMPPServerAsyncQ& queue, uint32_t budget);
// Entries in the window.
uint32_t SMPPServerAsyncQDepth(const SMPPServerAsyncQ& queue);

// What a delivery result means for its queue file.
enum class SmppDeliveryOutcome { kDelivered, kRetry, kRejected };
// 0 delivered; a plug-in failure (upper 16 bits all ones), 0x58 (throttled) or 0x14 (message
// queue full) retry; any other status is a rejection for good.
SmppDeliveryOutcome ClassifySmppDeliveryResult(int32_t result);

// The connection a queue pass delivers on, as the session of the SMPP server holds it.
struct SmppDeliverySession {
  int socket = -1;
  MordaxTlsIo* tls = nullptr;  // null on the plain port
  std::string user;            // the bound user name handed to the plug-in
  std::string account;         // the account as stored, which names its queue directory
  UserState* user_state = nullptr;
  bool async = false;
  uint32_t window_size = 0;
  SMPPServerAsyncQ* window = nullptr;  // with async
};

// One pass over the account's queue (its directory and immediate subdirectories, "*.REQ"):
// each due file is delivered and finished by its outcome (deleted when delivered or rejected
// for good, kept with a retry block otherwise). True when the pass ended on a dead socket.
// Connection thread; blocks for the deliveries.
bool SmppServerQueuePass(SmppDeliverySession& session);

// End of a session: cancels the window and yields until the plug-in has completed every entry,
// finishing each file. Connection thread; blocks.
void SmppServerDrainWindow(SmppDeliverySession& session);

// Moves the limit of the drain (default 130 s), after which entries the plug-in never completed
// are given up (files kept, blocks left to the plug-in). Tests only.
void SetSmppDrainLimitForTests(uint32_t milliseconds);
