// MMS submission from the web interface: the request's text, files and headers become a text
// description, the MMS compiler makes the binary MMS, and the relay takes it over HTTP under
// the internal account (or, without relay routing, the phones are notified of the stored file).
#pragma once

#include <cstdint>
#include <string>

struct WebRequest;
struct SubmissionContext;

// "MMSText", "MMSImageFile", "MMSFile[]" or "MMSFile". Answers with an error page, or adds
// "MMSMessageID=<id>" to the results for the submission page, or continues as an MMS
// notification of the stored message. Blocks on URL fetches (120 s each), the compiler (300 s),
// the accounting server and the relay (up to 1800 s).
void ProcessMmsSubmission(WebRequest& request, SubmissionContext& context);

// True while the relay service runs: the relay library's IsTolvexServiceActive, loaded from the
// installation at run time; without that library, whether a live process holds its shared block.
bool IsRelayServiceActive();

// The MMS compiler of the program directory: Harbek, else HARBEK.EXE; empty when neither is
// executable.
std::string MmsCompilerPath();
