// Entry points of the SMPP plug-in libMordax.so (client and server side), shared by the library
// and the binder, with the records the host and the plug-in share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// TLS: every entry point takes, after the socket, a pointer to this host-side record, or null
// for a plain socket. The host fills it once per session (ssl = its TLS session, the three
// functions = its plug-in's sslSend, sslRecv and sslDataPending) and keeps it alive and unchanged
// until it has called the last entry point for that socket.
typedef struct MordaxTlsIo {
  void* ssl;
  int (*send)(void* ssl, const char* data, int count);  // count sent, or < 1 on failure
  int (*recv)(void* ssl, char* buffer, int count);      // count read, 0 peer closed, -1 error
  int (*pending)(void* ssl);                            // decrypted bytes waiting, -1 error
} MordaxTlsIo;

// Statuses: 0 success, else the SMPP command_status of the peer's answer, or one of these
// failures inside the plug-in (upper 16 bits all ones, never an SMPP status).
#define MORDAX_STATUS_LINK_FAILED ((int32_t)-1)  // not connected, not bound, or the link broke
#define MORDAX_STATUS_TIMEOUT ((int32_t)-2)      // no answer within the time limit
#define MORDAX_STATUS_BAD_REQUEST ((int32_t)-3)  // the arguments cannot be encoded
// Result of the server's receive callback that holds the answer back: message_id is filled, and
// the submission is answered in its turn (answers keep the order of the submissions) once the
// host calls SMPPServerAnswerSubmission for that id. Only while the session has a wake
// descriptor (SMPPServerSetWakeDescriptor); otherwise it is answered as a system error.
#define MORDAX_SERVER_ANSWER_LATER ((int32_t)-4)
// The message would need more than 255 segments (the concatenation counts them in one octet):
// it can never be sent in segments.
#define MORDAX_STATUS_TOO_MANY_SEGMENTS ((int32_t)-5)

// Bind modes of SMPPBind (also the server's bind command of SMPPServerWaitForLogin).
#define MORDAX_BIND_RECEIVER 1
#define MORDAX_BIND_TRANSMITTER 2
#define MORDAX_BIND_TRANSCEIVER 9

// Size of the message-id buffer of SMPPSubmitMessage (text and NUL).
#define MORDAX_MESSAGE_ID_SIZE 150
// Size of the server's message-id buffer handed to the receive callback (text and NUL).
#define MORDAX_SERVER_MESSAGE_ID_SIZE 261
// Sizes of the user and password buffers of SMPPServerWaitForLogin.
#define MORDAX_LOGIN_TEXT_SIZE 500

// SmppSubmitAsyncEntry: the zero-filled block of one outstanding asynchronous submit, handed
// to SMPPSubmitMessageAsync. Little-endian. The plug-in reads the command timeout and the
// cancel flag, and writes the status, message id, track flag and, last, the done flag; after
// the done flag it never touches the block again. The done and cancel flags may be read and
// written by other threads meanwhile, so they are 4-byte atomics (std::atomic_ref, acquire and
// release) and the block must be 4-byte aligned (the plug-in refuses one that is not); the
// other fields are plain memory.
#define MORDAX_ASYNC_ENTRY_SIZE 11835
#define MORDAX_ASYNC_DONE 12                // int32: 1 when complete
#define MORDAX_ASYNC_CANCEL 16              // int32: set by the host to ask for completion
#define MORDAX_ASYNC_STATUS 20              // int32: as the synchronous submit's result
#define MORDAX_ASYNC_MESSAGE_ID 815         // 150 bytes: the SMSC's message id (NUL-terminated)
#define MORDAX_ASYNC_TRACK 965              // int32: 1 when the id should be kept for receipts
#define MORDAX_ASYNC_COMMAND_TIMEOUT 11783  // uint32 seconds; 0 means 120

// SmppServerAsyncEntry: the 305-byte block of one asynchronous delivery to an SMPP client,
// handed to SMPPServerSubmitMessageNew. The plug-in writes the result and then done, on the
// thread that calls SMPPServerYield (its fields are not aligned, so the host reads them on that
// thread too); after done it never touches the block again. A cancelled entry is still
// completed.
#define MORDAX_SERVER_ASYNC_ENTRY_SIZE 305
#define MORDAX_SERVER_ASYNC_DONE 277       // int32
#define MORDAX_SERVER_ASYNC_CANCELLED 281  // int32: set by the host
#define MORDAX_SERVER_ASYNC_RESULT 285     // int32: 0 accepted, else status or failure

// Receive callback of the client side: one received message or delivery receipt. Texts are
// NUL-terminated. data is UTF-8 text when binary is 0, upper-case hexadecimal octets when 1.
// flags: 0x02 receipt requested, 0x40 non-delivery receipt requested, 0x04 this is a receipt
// with 0x08 delivered, 0x10 in transit or 0x20 failed. smsc_message_id is, for a receipt, the
// id of the message it reports on. extra is "name=value" items joined by "; " (ServiceType=,
// SMPPOption_<name>=, ReceiptMsgIdOrig=, ResolveReceiptID=Yes). Returns 1 when the message was
// taken; then the plug-in acknowledges it to the SMSC. Called on the thread that is inside an
// entry point for that socket; it must not call the plug-in for the same socket.
typedef int (*SMPPReceiveMessageCallbackFn)(const char* interface_name, const char* sender,
                                            const char* recipient, unsigned char pid,
                                            unsigned char dcs, const char* udh_hex,
                                            const char* data, unsigned flags, int binary,
                                            const char* smsc_message_id, const char* extra);

// Receive callback of the server side: one message an SMPP client submitted. message_id is a
// buffer of MORDAX_SERVER_MESSAGE_ID_SIZE bytes for the id to answer with. Returns 0 to accept
// (the answer carries message_id), else the SMPP command_status to answer with.
typedef int (*SMPPServerReceiveMessageCallbackFn)(
    const char* client_address, const char* user_name, const char* sender, const char* recipient,
    unsigned char pid, unsigned char dcs, const char* udh_hex, const char* message, unsigned flags,
    int binary, const char* receipt_message_id, char* message_id, const char* extra);

// Activity callback of the server side: closed 0 for every PDU a client sent, 1 when its
// connection ended.
typedef void (*SMPPServerActivityCallbackFn)(int socket, int closed);

// Options text of the submits: "name=value" items joined by ";" (blanks around them ignored,
// names without case). Understood:
//   ServiceType=<text>        service_type (at most 5 characters)
//   Validity=<n>d|<n>h|<n>m   relative validity_period; a 16-character SMPP time is used as is
//   RegisteredDelivery=<n>    registered_delivery instead of the one from the flags
//   LongMessage=UDH|UDH16|SAR|Payload
//                             how a text too long for one message goes out: segments with an
//                             8-bit (default) or 16-bit concatenation header, segments with the
//                             sar_ parameters, or one submit with message_payload (the last two
//                             need SMPP 3.4; 3.3 falls back to UDH)
//   SourceTON= SourceNPI= DestTON= DestNPI=  address types instead of the derived ones
//   PriorityFlag=<n>  ReplaceIfPresent=<n>  CommandTimeout=<seconds> (synchronous submits)
//   SMPPOption_<name>=<value> an optional parameter (SMPP 3.4): <name> is a parameter name of
//                             SMPP 3.4 (source_port, user_message_reference, ...) or a tag as
//                             0x1400; integers in decimal or 0x hex, octet strings in hex,
//                             others as text
// Everything else (LocalUser=, OurMsgId=, ...) is ignored.

// ---- Client side ----

// Turns the debug dump (every PDU sent and received, failures) on or off. Any thread.
typedef void (*SMPPSetDebugModeFn)(int on);
// Connects the caller's socket to host:port (name or dotted address). 0 when connected. Blocks
// up to 30 seconds. Starts the plug-in's state of that socket afresh.
typedef int (*SMPPConnectFn)(int socket, const char* interface_name, const char* host,
                             unsigned port);
// Binds (version 0x33 or 0x34; mode MORDAX_BIND_*) with system_id, password and system_type.
// The SMSC's command_status (0 bound) or a MORDAX_STATUS_*. Blocks up to 30 seconds.
typedef int (*SMPPBindFn)(int socket, MordaxTlsIo* tls, const char* interface_name,
                          unsigned version, unsigned mode, const char* user, const char* password,
                          const char* system_type);
// Optional. SMPPBind with the bind's address_range (null or empty: none) and its addr_ton and
// addr_npi (0 to 255; a negative value sends 0). Same results and time limit.
typedef int (*SMPPBindAddressRangeFn)(int socket, MordaxTlsIo* tls, const char* interface_name,
                                      unsigned version, unsigned mode, const char* user,
                                      const char* password, const char* system_type,
                                      const char* address_range, int addr_ton, int addr_npi);
// Submits one message and waits for the answer (up to CommandTimeout=, default 120 s). text
// when binary is 0 (UTF-8), hex octets when 1; udh_hex may be empty. message_id holds
// MORDAX_MESSAGE_ID_SIZE bytes: in, the file's receipt id (unused); out, the SMSC's message id
// (the first segment's for a split text). flags as the callback's (0x02, 0x40 ask for
// receipts).
// gateway_id is not used: this plug-in keeps no message-id store, so the host records the ids
// of submits that asked for receipts (the asynchronous entry's track flag says which).
typedef int (*SMPPSubmitMessageFn)(int socket, MordaxTlsIo* tls, const char* interface_name,
                                   unsigned version, const char* sender, const char* recipient,
                                   unsigned char pid, unsigned char dcs, const char* udh_hex,
                                   const char* data, unsigned flags, int binary, char* message_id,
                                   const char* gateway_id, const char* options);
// The same without waiting: 0 when the submit went out, and the entry (see above) is completed
// later by SMPPYield (or at once on a broken link). Non-zero: nothing was sent and the entry is
// untouched. The message_id argument is read only.
typedef int (*SMPPSubmitMessageAsyncFn)(int socket, MordaxTlsIo* tls, const char* interface_name,
                                        unsigned version, const char* sender, const char* recipient,
                                        unsigned char pid, unsigned char dcs, const char* udh_hex,
                                        const char* data, unsigned flags, int binary,
                                        char* message_id, const char* gateway_id,
                                        const char* options, void* entry);
// Optional. Writes the session's held submits in one write and sets whether later
// SMPPSubmitMessageAsync calls are held: with hold non-zero each such submit is numbered, timed
// and answered as sent, but its PDUs wait in the session until this call, a yield, any other
// PDU the session sends, or 64 KiB of them write them together. 0 when written (or nothing
// was held); MORDAX_STATUS_LINK_FAILED when the session is broken, its entries then completed.
typedef int (*SMPPHoldSubmitsFn)(int socket, MordaxTlsIo* tls, const char* interface_name,
                                 int hold);
// Serves the session for up to wait_ms (0: only what is waiting): answers the SMSC, delivers
// messages through the callback, completes entries (also timed-out and cancelled ones). Returns
// early when an entry completed. Sets *link_error to 1 when the session is broken.
typedef void (*SMPPYieldFn)(int socket, MordaxTlsIo* tls, const char* interface_name,
                            unsigned version, unsigned wait_ms, int* link_error);
// Non-zero while the session is bound and its connection open (client or server side).
typedef int (*SMPPCheckLinkStatusFn)(int socket, MordaxTlsIo* tls, const char* interface_name);
// Sends enquire_link and waits for the answer (up to 30 s). 0 when answered.
typedef int (*SMPPEnquireLinkFn)(int socket, MordaxTlsIo* tls, const char* interface_name,
                                 unsigned version);
// Unbinds (waiting up to 5 s for the answer), completes every outstanding entry and forgets
// the socket. The caller closes the socket.
typedef void (*SMPPUnbindFn)(int socket, MordaxTlsIo* tls, const char* interface_name,
                             unsigned version);
// Text of a status: the SMPP 3.4 description or the plug-in's own. Static; never null.
typedef const char* (*SMPPErrorTextFn)(int status);
typedef void (*SMPPSetReceiveMessageCallbackFn)(SMPPReceiveMessageCallbackFn callback);
// Delivers messages queued for the interface. This plug-in hands every message to the callback
// on the thread that reads it, so there is never anything queued; kept for the contract.
typedef void (*SMPPReceiveFromAsyncQFn)(const char* interface_name);

// ---- Server side ----

typedef void (*SMPPServerSetReceiveMessageCallbackFn)(SMPPServerReceiveMessageCallbackFn callback);
typedef void (*SMPPServerSetActivityCallbackFn)(SMPPServerActivityCallbackFn callback);
// Waits up to seconds for a bind. Non-zero when one came: user and password (buffers of
// MORDAX_LOGIN_TEXT_SIZE), the login value and byte to hand back unchanged, and the bind
// command (MORDAX_BIND_*). Zero: nothing was answered.
typedef int (*SMPPServerWaitForLoginFn)(int socket, MordaxTlsIo* tls, unsigned seconds, char* user,
                                        char* password, uint32_t* login_value,
                                        uint32_t* bind_command, unsigned char* login_byte);
// Positive / negative bind response. 0 when sent.
typedef int (*SMPPServerAcceptLoginFn)(int socket, MordaxTlsIo* tls, uint32_t login_value,
                                       uint32_t bind_command, unsigned char login_byte);
typedef int (*SMPPServerRejectLoginFn)(int socket, MordaxTlsIo* tls, uint32_t login_value,
                                       uint32_t bind_command);
// Serves the connection for up to seconds: submissions through the callback and their answers,
// enquire_link, completions of asynchronous deliveries. Returns early when a delivery
// completed. Sets *end_flag to 1 when the session must end. Returns 0.
typedef int (*SMPPServerYieldFn)(int socket, MordaxTlsIo* tls, unsigned seconds, const char* user,
                                 int32_t* end_flag);
// Optional. A descriptor the host makes readable when held submissions can be answered: a
// yield then returns early (the host reads the descriptor empty itself); -1 removes it. While
// many submissions are held the session reads no further PDUs until some are answered.
typedef int (*SMPPServerSetWakeDescriptorFn)(int socket, MordaxTlsIo* tls, int fd);
// Optional. Answers the held submission of message_id: status 0 accepts it with that id, any
// other status refuses it. Answers go out in the order the submissions came. 0 when taken.
typedef int (*SMPPServerAnswerSubmissionFn)(int socket, MordaxTlsIo* tls, const char* message_id,
                                            int32_t status);
// Sends enquire_link to the client and waits for the answer (up to 30 s). 0 when answered.
typedef int (*SMPPServerEnquireLinkFn)(int socket, MordaxTlsIo* tls, const char* user);
// Delivers one message to the client (deliver_sm) and waits up to 60 s for its answer: 0,
// the client's status, or a MORDAX_STATUS_*. A receipt (flags 0x04) carries receipt_message_id.
typedef int (*SMPPServerSubmitMessageFn)(int socket, MordaxTlsIo* tls, const char* user,
                                         const char* sender, const char* recipient,
                                         unsigned char pid, unsigned char dcs, const char* udh_hex,
                                         const char* text, unsigned flags, int binary,
                                         const char* receipt_message_id, int reserved,
                                         const char* options);
// The same without waiting; 0 when sent, then the entry is completed later.
typedef int (*SMPPServerSubmitMessageNewFn)(int socket, MordaxTlsIo* tls, const char* user,
                                            const char* sender, const char* recipient,
                                            unsigned char pid, unsigned char dcs,
                                            const char* udh_hex, const char* text, unsigned flags,
                                            int binary, const char* receipt_message_id,
                                            int reserved, const char* options, void* entry);
// Ends the socket's session when its connection ends, whoever ended it: outstanding deliveries
// complete with MORDAX_STATUS_LINK_FAILED and the session is freed, so the socket number, once
// handed out again, starts afresh. The host calls it before it closes the socket. Optional.
typedef void (*SMPPServerCloseSessionFn)(int socket, MordaxTlsIo* tls);
// Sessions the plug-in holds, client and server (tests and status). Not part of the binding.
typedef size_t (*MordaxSessionCountFn)(void);

void SMPPSetDebugMode(int on);
int SMPPConnect(int socket, const char* interface_name, const char* host, unsigned port);
int SMPPBind(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version,
             unsigned mode, const char* user, const char* password, const char* system_type);
int SMPPBindAddressRange(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version,
                         unsigned mode, const char* user, const char* password,
                         const char* system_type, const char* address_range, int addr_ton,
                         int addr_npi);
int SMPPSubmitMessage(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version,
                      const char* sender, const char* recipient, unsigned char pid,
                      unsigned char dcs, const char* udh_hex, const char* data, unsigned flags,
                      int binary, char* message_id, const char* gateway_id, const char* options);
int SMPPSubmitMessageAsync(int socket, MordaxTlsIo* tls, const char* interface_name,
                           unsigned version, const char* sender, const char* recipient,
                           unsigned char pid, unsigned char dcs, const char* udh_hex,
                           const char* data, unsigned flags, int binary, char* message_id,
                           const char* gateway_id, const char* options, void* entry);
void SMPPYield(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version,
               unsigned wait_ms, int* link_error);
int SMPPHoldSubmits(int socket, MordaxTlsIo* tls, const char* interface_name, int hold);
int SMPPCheckLinkStatus(int socket, MordaxTlsIo* tls, const char* interface_name);
int SMPPEnquireLink(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version);
void SMPPUnbind(int socket, MordaxTlsIo* tls, const char* interface_name, unsigned version);
const char* SMPPErrorText(int status);
void SMPPSetReceiveMessageCallback(SMPPReceiveMessageCallbackFn callback);
void SMPPReceiveFromAsyncQ(const char* interface_name);

void SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallbackFn callback);
void SMPPServerSetActivityCallback(SMPPServerActivityCallbackFn callback);
int SMPPServerWaitForLogin(int socket, MordaxTlsIo* tls, unsigned seconds, char* user,
                           char* password, uint32_t* login_value, uint32_t* bind_command,
                           unsigned char* login_byte);
int SMPPServerAcceptLogin(int socket, MordaxTlsIo* tls, uint32_t login_value, uint32_t bind_command,
                          unsigned char login_byte);
int SMPPServerRejectLogin(int socket, MordaxTlsIo* tls, uint32_t login_value,
                          uint32_t bind_command);
int SMPPServerYield(int socket, MordaxTlsIo* tls, unsigned seconds, const char* user,
                    int32_t* end_flag);
int SMPPServerEnquireLink(int socket, MordaxTlsIo* tls, const char* user);
int SMPPServerSetWakeDescriptor(int socket, MordaxTlsIo* tls, int fd);
int SMPPServerAnswerSubmission(int socket, MordaxTlsIo* tls, const char* message_id,
                               int32_t status);
int SMPPServerSubmitMessage(int socket, MordaxTlsIo* tls, const char* user, const char* sender,
                            const char* recipient, unsigned char pid, unsigned char dcs,
                            const char* udh_hex, const char* text, unsigned flags, int binary,
                            const char* receipt_message_id, int reserved, const char* options);
int SMPPServerSubmitMessageNew(int socket, MordaxTlsIo* tls, const char* user, const char* sender,
                               const char* recipient, unsigned char pid, unsigned char dcs,
                               const char* udh_hex, const char* text, unsigned flags, int binary,
                               const char* receipt_message_id, int reserved, const char* options,
                               void* entry);
void SMPPServerCloseSession(int socket, MordaxTlsIo* tls);
size_t MordaxSessionCount(void);

#ifdef __cplusplus
}
#endif
