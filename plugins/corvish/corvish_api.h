// Entry points of the CIMD2 plug-in libCorvish.so, shared by the library and the binder.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Statuses: 0 success, else the CIMD2 error code of the SMSC's answer (parameter 900), or one
// of these failures inside the plug-in (never a CIMD2 code).
#define CORVISH_STATUS_LINK_FAILED ((int32_t)-1)  // not connected, or the link broke
#define CORVISH_STATUS_TIMEOUT ((int32_t)-2)      // no answer within the time limit
#define CORVISH_STATUS_BAD_REQUEST ((int32_t)-3)  // the arguments cannot be encoded
#define CORVISH_STATUS_NACK ((int32_t)-4)         // the SMSC refused the packet (nack, 99)

// Messages and receipts the SMSC delivers, called on the thread inside CIMDYield or another
// entry point. Texts are UTF-8; binary data and the UDH are upper-case hexadecimal.
typedef int (*CIMDReceiveMessageCallbackFn)(const char* interface_name, const char* sender,
                                            const char* recipient, unsigned char pid,
                                            unsigned char dcs, const char* udh_hex,
                                            const char* data, int binary);
// Flags: 0x04 receipt, with 0x08 delivered, 0x10 in transit or 0x20 failed. The SMSC message
// id of a receipt is the SMSC's time stamp of the message it reports on.
typedef int (*CIMDReceiveMessageCallbackExFn)(const char* interface_name, const char* sender,
                                              const char* recipient, unsigned char pid,
                                              unsigned char dcs, const char* udh_hex,
                                              const char* data, unsigned flags, int binary,
                                              const char* smsc_message_id, const char* extra);

typedef void (*CIMDSetDebugModeFn)(int on);
// Connects the host's socket to host:port (30 s limit); 0 when the TCP connection is up.
typedef int (*CIMDConnectFn)(const char* interface_name, int sock, const char* host,
                             unsigned short port);
// Login (operation 01); status.
typedef int (*CIMDBindFn)(const char* interface_name, int sock, const char* user,
                          const char* password);
// Submit (operation 03); data is UTF-8 text, or hexadecimal when binary is non-zero; status.
typedef int (*CIMDSubmitMessageFn)(const char* interface_name, int sock, const char* sender,
                                   const char* options, const char* recipient, unsigned char pid,
                                   unsigned char dcs, const char* udh_hex, const char* data,
                                   unsigned flags, int binary);
// Answers what the SMSC sent, for up to wait_ms.
typedef void (*CIMDYieldFn)(const char* interface_name, int sock, unsigned wait_ms);
// Non-zero while the session on sock is usable.
typedef int (*CIMDCheckLinkStatusFn)(const char* interface_name, int sock);
// Alive (operation 40); 0 when answered.
typedef int (*CIMDEnquireLinkFn)(const char* interface_name, int sock, const char* user);
typedef const char* (*CIMDErrorTextFn)(int status);
typedef void (*CIMDSetReceiveMessageCallbackFn)(CIMDReceiveMessageCallbackFn callback);
typedef void (*CIMDSetReceiveMessageCallbackExFn)(CIMDReceiveMessageCallbackExFn callback);

#ifdef __cplusplus
}
#endif
