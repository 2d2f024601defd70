// 2-way MMS posting: each MMS stored in MMS-IN goes to [PARLEN] 2WayMMSPostURL as an HTML form
// upload (its key header values as fields, every part as a file), and is removed once the
// application accepted it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The form of one stored message.
struct TwoWayMmsForm {
  std::string boundary;
  std::string body;       // fields, files and the closing boundary
  bool postable = false;  // MMSFrom, PhoneNumber or MMSSubject set
};

// Builds the form from the text of a header file. Part lines name "<folder>\<file>" inside
// mms_in_dir (which ends in "/"); any other location, and a file that cannot be read, is left
// out. Uses the fixed boundary unless it occurs in a value or a file, then a random one.
TwoWayMmsForm BuildTwoWayMmsForm(std::string_view header_text, const std::string& mms_in_dir);

enum class TwoWayMmsResult { kDelivered, kKept };

// Posts the stored message at header_path to url (http:// or https://, verified) and, when
// the answer is 2xx (or there is nothing to post), removes the header file and its part folder.
// A message held by another reader, unreachable URL, failed TLS, no answer or another status:
// kept. Blocks up to 120 s for the answer.
TwoWayMmsResult Post2WayMmsMessage(const std::string& header_path, std::string_view url);

// One scan of MMS-IN when ReceiveMMS is on and the URL is set: every "*.hdr" not waiting for
// its retry time is posted; a kept one waits 1 s, then twice as long each time, up to 5 min.
// now_ms: the clock of the retry times.
void Process2WayMmsScan(int64_t now_ms);
// Forgets the retry times. Tests only.
void Reset2WayMmsRetriesForTests();

// Thread body: a scan every second until the stop flag.
void ThreadProcess2WayMMS();
