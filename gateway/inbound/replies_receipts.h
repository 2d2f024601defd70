// Queue files the gateway writes on a message's behalf: replies of 2-way commands and the
// REJECTD receipt of a message that failed for good.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_file.h"

// Writes the reply text (UTF-8; Greek look-alikes replaced in place) as outbound "[SMS]" files
// to recipient, sent from received.recipient, split into concatenated segment files when too
// long for one SMS. route and smpp_options may be empty. Returns the paths written (a file that
// cannot be created is skipped). Any thread; blocks.
std::vector<std::string> BuildSMSReply(std::string_view recipient, const SMSMessageRecord& received,
                                       std::string& reply_text, std::string_view route,
                                       std::string_view smpp_options);

// Writes a REJECTD delivery receipt (.REC in SMS-IN) for the submitter of the message that
// failed for good, whose claimed queue file is open on fd at queue_file_path; error_code goes
// into "err:%03X" (low 12 bits). Nothing when the file cannot be written. Any thread; blocks.
void QueueFailureReceipt(int fd, std::string_view queue_file_path, std::string_view interface_name,
                         std::string_view submit_user, std::string_view sender,
                         std::string_view recipient, uint32_t error_code, std::string_view data);
