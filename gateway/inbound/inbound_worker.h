// The workers that empty SMS-IN: local users, segments, MMS pushes and 2-way commands.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

struct TwoWayConnection;

// Held around opening, closing and deleting an inbound file (shared with the receipt workers).
std::mutex& InboundQueueLock();

// Thread body: type 0 takes "*.IN" files, type 1 the same and joins segment sets after every
// scan, type 2 takes "*.REC" receipts. Between scans waits up to 5 s on its wake event. Returns
// at the stop flag. Start with StartFramedThread("ThreadProcessInboundSMS", ...).
void ThreadProcessInboundSMS(int type);

// One scan of SMS-IN for the files of type (type 1 then joins segment sets); the number of files
// processed to completion. The thread's own step; tests call it directly.
int ScanInboundQueueOnce(int type);
// The same with the worker's kept 2-way connection.
int ScanInboundQueueOnce(int type, TwoWayConnection& connection);

// Thread body of the delivery receipt worker: every second takes the "*.RCT" receipts of SMS-IN,
// maps their SMSC message id to the gateway's through the message-id store (five tries, 1 to 4
// minutes apart, then unresolved), and hands each to its local user, the 2-way command table or
// back to SMS-IN. The argument has no effect. Returns at the stop flag. Start with
// StartFramedThread("ThreadProcessInboundReceipts", ...).
void ThreadProcessInboundReceipts(int argument);

// One scan of SMS-IN for receipts; the number of files processed to completion. Tests call it.
int ScanReceiptQueueOnce();
int ScanReceiptQueueOnce(TwoWayConnection& connection);
