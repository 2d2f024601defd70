// The UCP/EMI and CIMD2 links of the interface threads: one algorithm over the two plug-ins,
// their receive callbacks, and the listeners on ReceivePort that SMSCs connect to.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "gateway/smsc/interface_thread.h"

// The link of an interface thread of kind kUcp or kCimd; loads its settings, registers the
// plug-in's receive callbacks and starts the listener when Receive is Yes. Its destruction
// stops the listener (waiting at most 15 s).
std::unique_ptr<InterfaceLink> MakeUcpCimdLink(InterfaceThreadState& state, LinkKind kind);

// The receive callbacks the plug-ins call (any thread inside a plug-in call); each logs the
// message and hands it to ProcessInboundSMS, and returns 1.
extern "C" int UCPReceiveMessageCallback(const char* interface_name, const char* sender,
                                         const char* recipient, unsigned char pid,
                                         unsigned char dcs, const char* udh_hex, const char* data,
                                         unsigned flags, int binary, const char* smsc_message_id,
                                         const char* extra);
extern "C" int CIMDReceiveMessageCallback(const char* interface_name, const char* sender,
                                          const char* recipient, unsigned char pid,
                                          unsigned char dcs, const char* udh_hex, const char* data,
                                          int binary);
extern "C" int CIMDReceiveMessageCallbackEx(const char* interface_name, const char* sender,
                                            const char* recipient, unsigned char pid,
                                            unsigned char dcs, const char* udh_hex,
                                            const char* data, unsigned flags, int binary,
                                            const char* smsc_message_id, const char* extra);

// Shared by an interface thread and its listener thread.
struct UcpCimdListenerControl {
  std::string interface_name;
  LinkKind kind = LinkKind::kCimd;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<int> connections{0};  // connection threads still running
};

// Thread body of the listener on the interface's ReceivePort until the stop flag or the stop
// request; each SMSC connection gets a thread of its own. Sets ended on leaving.
void ThreadProcessUcpCimdReceive(std::shared_ptr<UcpCimdListenerControl> control);
