// Messages and receipts the SMSCs send on SMPP links: the plug-in's receive callback and the
// receiver session beside a transmitter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The receive callback the SMPP plug-in calls (any thread inside a plug-in call): logs the
// message and hands it to ProcessInboundSMS. Always 1.
extern "C" int SMPPReceiveMessageCallback(const char* interface_name, const char* sender,
                                          const char* recipient, unsigned char pid,
                                          unsigned char dcs, const char* udh_hex, const char* data,
                                          unsigned flags, int binary, const char* smsc_message_id,
                                          const char* extra);

// The SMSIN line of a message received on an SMSC link and, with extended accounting, the
// accounting server's "SMSIN" notification of it. Any thread.
void LogReceivedMessage(std::string_view interface_name, std::string_view sender,
                        std::string_view recipient, bool binary, uint8_t pid, uint8_t dcs,
                        std::string_view udh, std::string_view data, std::string_view smsc_id,
                        std::string_view receipt_id_orig = {}, std::string options = {},
                        std::string service_type = {});

// What the callback takes from the plug-in's extra parameters.
struct SmppReceiveExtras {
  std::string options;       // the SMPPOption_ pairs joined by "; " (at most 500)
  std::string service_type;  // at most 99
  std::string receipt_id_orig;
  bool resolve_receipt_id = false;  // "ResolveReceiptID=Yes"
};
SmppReceiveExtras ParseSmppReceiveExtras(std::string_view extra);

// Shared by an interface thread and its receiver thread: flags written by one side, polled by
// the other.
struct SmppReceiverControl {
  std::string interface_name;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> bound{false};  // a receiver session is up (status and tests)
};

// Thread body of the bind_receiver session of an interface until the stop flag or the stop
// request; sets ended on leaving.
void ThreadProcessSMPPReceive(std::shared_ptr<SmppReceiverControl> control);
// Starts it framed as "ThreadProcessSMPPReceive"; false (ended set) when it could not start.
bool StartSmppReceiver(const std::shared_ptr<SmppReceiverControl>& control);
// Raises the stop request and waits in 100 ms steps, at most 15 s, for the end.
void StopSmppReceiver(SmppReceiverControl& control);

// Shared by an interface thread and its asynchronous-receive threads.
struct SmppAsyncReceiveControl {
  std::string interface_name;
  std::atomic<bool> stop{false};
  std::atomic<bool> disabled{false};
  std::atomic<int> running{0};
};

// Thread body: hands over what the plug-in queued for the interface, waking on the interface's
// "SmppReceiveAsync" event (at least every 5 s), until the stop flag or the stop request.
void ThreadProcessSMPPReceiveAsyncQ(std::shared_ptr<SmppAsyncReceiveControl> control);
// Starts count of them framed as "ThreadProcessSMPPReceiveAsyncQ" and waits (at most 60 s)
// until one runs; false (disabled set) when none started.
bool StartSmppAsyncReceivers(const std::shared_ptr<SmppAsyncReceiveControl>& control,
                             unsigned count);
// Raises the stop request, signals the event and waits in 100 ms steps, at most 15 s, until
// none runs.
void StopSmppAsyncReceivers(SmppAsyncReceiveControl& control);
