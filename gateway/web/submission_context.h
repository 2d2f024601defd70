// The recipients and delivery options every web submission starts from, read from the request's
// parameters and checked once; receipt injection for an earlier message's id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "queue/queue_directories.h"
#include "text/string_list.h"

struct WebRequest;

// Limits of the texts read from the request.
constexpr size_t kSubmissionTextSize = 8192;
constexpr size_t kSubmissionUdhSize = 500;
constexpr size_t kSubmissionSenderSize = 150;

struct SubmissionContext {
  StringList recipients;
  std::string text;  // UTF-8, or hexadecimal data with binary set
  bool binary = false;
  std::string udh;  // hexadecimal
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string sender;
  std::string validity;
  std::string service_type;
  std::string billing_info;
  std::string acct_info;
  std::string route;  // SMSCRoute asked for
  bool reply_requested = false;
  bool receipt_requested = false;
  bool receipt_delivered = false;
  bool receipt_failed = false;
  bool receipt_intransit = false;
  std::string receipt_message_id;
  std::string local_target;  // "~SMSIN", a local user, or the receipt's submitter
  bool local_delivery = false;
  uint16_t source_port = 0;
  uint16_t dest_port = 0;
  ScheduledTime schedule;     // year 0: none
  std::string schedule_text;  // "%04d%02d%02d%02d%02d"
  bool view_only = false;
  std::string smpp_options;  // "SMPPOption_<name>=<value>" joined by "; "
};

// Reads and checks the submission parameters of the request into context. False when they are
// unusable: the "Invalid Parameter" page has been sent then. Looks up receipt ids in the
// message-id store and reads distribution lists; blocks on both.
bool ReadSubmissionContext(WebRequest& request, SubmissionContext& context);

// Converts a text parameter from the request's "charset" code page to UTF-8, as "Text" is.
void ConvertRequestCodePage(const WebRequest& request, std::string& text);

// The Unicode rule of the data coding: bit 0x08 added to the general and the class codings
// (top bits 00 or 11, or 0100), 0x08 for the rest.
uint8_t UnicodeDcs(uint8_t dcs);

// The ScheduledTime of a DelayUntil text: up to 4 digits of year after the first digit, then
// month, day, hour and minute of up to 2 digits each after non-digits. Year 0: no schedule.
ScheduledTime ParseDelayUntil(std::string_view text);

// True when route names an interface listed as [PARLEN] Modem<n>, or the RouteName of one.
bool IsConfiguredRoute(std::string_view route);
