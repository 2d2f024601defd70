// Records of MMS notifications already queued, so a repeated notification is not fetched twice.
#pragma once

#include <string_view>

// Non-zero when this interface and content location pair was recorded before.
int MMSNotificationExist(std::string_view interface_name, std::string_view content_location);
// Records the pair. Non-zero on success.
int MMSNotificationAdd(std::string_view interface_name, std::string_view content_location);
