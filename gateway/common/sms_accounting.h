// The SMS accounting callbacks to the operator's billing server ([PARLEN] SMSAccountingURL): the
// pre-authorisation that may refuse, route, charge or rewrite a message, and the notifications
// of submitted, received and sent messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "queue/queue_file.h"
#include "text/string_list.h"

// The message as the accounting server sees it. Texts behind pointers are in/out: sent when set,
// and rewritten by the answer only when [PARLEN] SMSAccountingAllowChanges is Yes; a null
// pointer sends nothing and takes no change. The caller owns everything referred to.
struct SmsAccountingMessage {
  std::string_view account;          // From
  std::string* recipient = nullptr;  // To
  std::string_view submit_address;   // client address (web) or SMPP client identity
  std::string* sender = nullptr;
  bool binary = false;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string_view udh;   // hexadecimal
  std::string_view data;  // hexadecimal when binary, else the text
  bool receipt_requested = false;
  std::string_view accounting_info;
  std::string_view requested_route;
  std::string* smpp_options = nullptr;  // "SMPPOption_<name>=<value>" items separated by ";"
  std::string* validity = nullptr;
  std::string* service_type = nullptr;
};

// Outputs of a pre-authorisation besides its result, each optional (at most 100 characters).
struct SmsPreAuthOutputs {
  std::string* route = nullptr;         // SMSCRoute of the answer when it names an interface
  std::string* route_charge = nullptr;  // decimal credits
  std::string* user_data = nullptr;
  std::string* error_text = nullptr;  // why the message is refused
};

// The event a notification reports besides the message.
struct SmsAccountingEvent {
  std::string_view message_id;  // the gateway's
  std::string_view smsc_message_id;
  std::string_view receipt_message_id;       // the message a delivery receipt refers to
  std::string_view receipt_message_id_orig;  // that id in the SMSC's own form
  std::string_view interface_name;
  std::string_view status;
  std::string_view route_charge;
  std::string_view user_data;
  std::string* route = nullptr;  // out: SMSCRoute of the answer to an "SMSSend" notification
};

// 0 when the message may be accepted (also with no SMSAccountingURL), else the SMPP error code
// to refuse it with: 88 when the server cannot be reached or answers "PreAuth=Deny", else the
// answer's SMPPErrorCode. Blocks up to 20 s for the answer; any thread.
int SMSAccountingPreAuth(std::string_view type, const SmsAccountingMessage& message,
                         uint32_t message_count, const SmsPreAuthOutputs& outputs);

// The check of a message to several recipients (message.recipient is not used). With [PARLEN]
// SMSAccountingPreAuthPerRecip Yes, one check per recipient until one refuses, each adding its
// route, charge and user data to the lists given (entry i for recipient i) and an allowed To
// change replacing its recipient; otherwise one check for all (To only up to 100 recipients).
int SMSAccountingPreAuthRecipients(std::string_view type, const SmsAccountingMessage& message,
                                   StringList& recipients, uint32_t message_count,
                                   StringList* routes, StringList* charges, StringList* user_data,
                                   std::string* error_text);

// Posts one notification ("SMSSend", "SMSIN" or "SMSOut"); a failure is ignored. Blocks up to
// 20 s; any thread.
void SMSAccountingCallback(std::string_view type, const SmsAccountingMessage& message,
                           const SmsAccountingEvent& event);

// The "SMSOut" notification of the interface threads: result_text is the SMSOUT result
// ("OK -- <interface>"), reported as Status (before the first " -- ") and SMSCName (after it).
// The message's texts are only read.
void SMSAccountingCallbackOut(std::string_view type, const SmsAccountingMessage& message,
                              std::string_view message_id, std::string_view smsc_message_id,
                              std::string_view receipt_message_id, std::string_view result_text);

// The "SMSOut" notification of a queued message, when AccountingExtended is on: the record's
// fields, reported for account, with sender as the sender actually used. Any thread; blocks
// while the URL answers.
void SMSAccountingRecordOut(const SMSMessageRecord& record, std::string_view account,
                            std::string_view sender, std::string_view message_id,
                            std::string_view smsc_message_id, std::string_view result_text);

// Moves the answer time-out (20 s) so tests need not wait for it; 0 restores it. Tests only.
void SetAccountingTimeoutForTests(int seconds);
