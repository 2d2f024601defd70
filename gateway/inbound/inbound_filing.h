// The single entry through which every interface hands over one received SMS or delivery
// receipt, and the reading of a UDH's concatenation and port elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/user_data_header.h"

// UdhConcatPorts and ParseUdhConcatAndPorts live in text/user_data_header.h.

// Files one received SMS or delivery receipt: into a local user's queue, the queue of the
// interface's ReRouteReceived route, or SMS-IN ("in", "rec" or "rct"), then counts it and wakes
// one inbound worker. udh and receipt_message_id may be empty (none). extras ("Key=Value;..."
// items, or null) receives "SMSCMsgId=<id>" after a re-route. smpp_options and service_type are
// used unchanged when given (even empty); when absent they come from the extras. The caller does
// not wait for the message to be processed. Any thread; blocks on the file write.
void ProcessInboundSMS(std::string_view interface_name, std::string_view sender,
                       std::string_view recipient, std::string_view udh, std::string_view text,
                       uint8_t pid, uint8_t dcs, uint32_t flags, bool binary,
                       std::string_view receipt_message_id, std::string* extras = nullptr,
                       std::optional<std::string_view> smpp_options = std::nullopt,
                       std::optional<std::string_view> service_type = std::nullopt);

// The route cache of the sending side, told of every re-routed file (the SMSC folder sits above
// this one, so main hands it in). Null: not told. Set before the interfaces start.
using InboundRouteCacheFn = void (*)(std::string_view queue_file_path, std::string_view smsc_route,
                                     std::string_view submit_user, std::string_view sender,
                                     std::string_view recipient, bool binary,
                                     std::string_view service_type);
void SetInboundRouteCacheHook(InboundRouteCacheFn hook);
