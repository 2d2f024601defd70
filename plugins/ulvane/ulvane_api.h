// Entry points of the UCP/EMI plug-in libUlvane.so, shared by the library and the binder.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Statuses: 0 success, else the UCP error code of the SMSC's negative acknowledgement, or one
// of these failures inside the plug-in (never a UCP code).
#define ULVANE_STATUS_LINK_FAILED ((int32_t)-1)  // not connected, or the link broke
#define ULVANE_STATUS_TIMEOUT ((int32_t)-2)      // no answer within the time limit
#define ULVANE_STATUS_BAD_REQUEST ((int32_t)-3)  // the arguments cannot be encoded

// Size of the SMSC message-id buffer of UCPSubmitMessageEx, terminator included.
#define ULVANE_MESSAGE_ID_SIZE 150

// Messages (O/52) and notifications (O/53) the SMSC delivers, called on the thread inside
// UCPYield or another entry point. Texts are UTF-8; binary data and the UDH are upper-case
// hexadecimal. Flags: 0x04 notification, with 0x08 delivered, 0x10 buffered or 0x20 not
// delivered. The message id of a notification is the SMSC's "<recipient>:<SCTS>", the id
// UCPSubmitMessageEx gave for that submit; the extra parameters hold
// UcpMsgId=<recipient>:<SCTS>, Dst=, Rsn= and ResolveReceiptID=Yes.
typedef int (*UCPReceiveMessageCallbackFn)(const char* interface_name, const char* sender,
                                           const char* recipient, unsigned char pid,
                                           unsigned char dcs, const char* udh_hex, const char* data,
                                           unsigned flags, int binary, const char* smsc_message_id,
                                           const char* extra);

typedef void (*UCPSetDebugModeFn)(int on);
// Connects the host's socket to host:port (30 s limit); 0 when the TCP connection is up.
typedef int (*UCPConnectFn)(int sock, const char* interface_name, const char* host,
                            unsigned short port);
// Session management (O/60, open session); status.
typedef int (*UCPBindFn)(int sock, const char* interface_name, const char* user,
                         const char* password);
// Submit (O/51); data is UTF-8 text, or hexadecimal when binary is non-zero. The second text
// is unused (""). Options: "; "-separated pairs, OurMsgId= names the message for its
// notifications. Status.
typedef int (*UCPSubmitMessageFn)(int sock, const char* interface_name, const char* sender,
                                  const char* unused, const char* recipient, unsigned char pid,
                                  unsigned char dcs, const char* udh_hex, const char* data,
                                  unsigned flags, int binary, const char* options);
// The same, also giving the SMSC's id of an accepted message ("<recipient>:<SCTS>", the id its
// notifications carry) in smsc_message_id (ULVANE_MESSAGE_ID_SIZE); optional for the host.
typedef int (*UCPSubmitMessageExFn)(int sock, const char* interface_name, const char* sender,
                                    const char* unused, const char* recipient, unsigned char pid,
                                    unsigned char dcs, const char* udh_hex, const char* data,
                                    unsigned flags, int binary, const char* options,
                                    char* smsc_message_id);
// Answers what the SMSC sent, for up to wait_ms; interface_name may be null.
typedef void (*UCPYieldFn)(int sock, const char* interface_name, unsigned wait_ms);
// Non-zero while the session on sock is usable; interface_name may be null.
typedef int (*UCPCheckLinkStatusFn)(int sock, const char* interface_name);
// Alert (O/31); 0 when acknowledged.
typedef int (*UCPEnquireLinkFn)(int sock, const char* interface_name, const char* user);
typedef const char* (*UCPErrorTextFn)(int status);
typedef void (*UCPSetReceiveMessageCallbackFn)(UCPReceiveMessageCallbackFn callback);

#ifdef __cplusplus
}
#endif
