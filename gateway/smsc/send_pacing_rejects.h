// Decisions around one send: the interface's send pacing, the SMSC error codes that rule out a
// retry, the error-queue copy of a failed message, and when a backup interface takes over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "queue/interface_error_file.h"

// Milliseconds between the starts of two sends of the interface from its SMSCSendLimit ("N" or
// "N/S": N messages per S seconds); 0 = no limit.
uint32_t GetSmscSendLimit(std::string_view interface_name);
// The pacing interval of one SMSCSendLimit value.
uint32_t ParseSmscSendLimit(std::string_view value);

// True when the protocol's reject-code list (the interface's key, else [PARLEN]) holds the
// code, so the message fails for good. An empty interface name reads [PARLEN] only. SMPP codes
// are listed in hexadecimal, UCP and CIMD codes in decimal; "All" takes every code except the
// internal ones (-1, -2, -3) and, for SMPP, the throttling statuses 0x14 and 0x58.
bool IsSmppRejectErrorCode(std::string_view interface_name, int32_t code);
bool IsUcpRejectErrorCode(std::string_view interface_name, int32_t code);
bool IsCimdRejectErrorCode(std::string_view interface_name, int32_t code);
// The same against a given list (the key's value).
bool IsSmppRejectCodeInList(std::string_view list, int32_t code);
bool IsDecimalRejectCodeInList(std::string_view list, int32_t code);

// Copies the queue file open on fd, as it is now, beside it under the name with its extension
// replaced by ".ERR", unless [PARLEN] ErrorQRetainDays is 0. Leaves fd's position as it was. The
// copy appears whole (replacing an earlier one) and durable when the call returns; one that
// cannot be made is skipped. Blocks.
void CopyToErrorQueue(int fd, const std::string& queue_file_path);
// The error-queue name of a queue file.
std::string ErrorQueuePath(const std::string& queue_file_path);

// True when the interface's error status file is missing or empty.
bool IsInterfaceErrorFree(std::string_view interface_name);
// True when primary (an interface name or a route name) is configured and in error, so its
// backup interface has to send.
bool IsBackupRouteNeeded(std::string_view primary);
// True when a [PARLEN] Modem<n> entry (up to the first empty) names the interface.
bool IsConfiguredInterface(std::string_view name);
