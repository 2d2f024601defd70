// Fetches of files under the relay's data directory: phones fetching their stored MMS by the
// notification's URL (full or compact form), the WAP and web pages of stored messages with their
// pictures, and replies typed on a web-view page. Access is checked against the message's record,
// the content adapted to the phone, conditional and range requests answered, stored MMS sent in
// the phone's MMS version, the recipient marked as served and the fetch logged. Runs on the
// connection's thread; blocks on the files, the converters and the 5-second refusal pause.
#pragma once

#include <string>
#include <string_view>

#include "relay/core/relay_web_request.h"

// Answers req (a GET or HEAD of a path no page handler took).
void ServeStoredFile(RelayRequest& req);

// The store-id form "YYYYMMDD/HH/XXXXXXXX.mms?id=<recipient>" of a compact 13-character path
// and its query (a leading "I" standing for "+"); empty when path is not of that form.
std::string ExpandCompactPath(std::string_view path, std::string_view query);

// For tests: the refusal pause in milliseconds (0: the built-in 5 seconds).
void SetRetrievalRefusalPauseForTests(int milliseconds);
