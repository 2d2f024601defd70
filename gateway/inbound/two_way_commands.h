// The 2-way command table: choosing the ReceiveSMSCommand<n> entry for a received message,
// filling in its variables, and running it as a URL, a mailto: address or a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "queue/queue_file.h"

// What a command may use besides the loaded record.
struct TwoWayInput {
  std::string message_id;  // the inbound queue file's name with its extension
  std::string date;        // arrival, YYYYMMDD local
  std::string time;        // arrival, hhmmss local
};

enum class TwoWayKind { kUrl, kMail, kProgram };

struct TwoWayCommand {
  TwoWayKind kind = TwoWayKind::kProgram;
  std::string command;            // filled in, at most 8191 characters
  std::vector<std::string> argv;  // a program's arguments, each filled in on its own
  bool returns_response = false;
};

// Chooses the entry for the message (keyword and recipient scoring) and fills in its variables.
// text is the message text (UTF-8), which may be changed: converted to ReceiveSMSCharset for URL
// and program commands, control characters blanked for programs, cut to the rest after the first
// word for "mailto:@@SMSPREFIX@@". True when an entry was chosen. Re-reads the table every call.
bool GetProgramToExecute(const SMSMessageRecord& record, std::string& text,
                         const TwoWayInput& input, TwoWayCommand* command);

// One worker's kept connection to a 2-way URL host.
struct TwoWayConnection {
  KeepAliveSocket socket;
  std::string host_part;
};
// Closes the kept connection when its peer has gone. Never blocks.
void CheckTwoWayConnection(TwoWayConnection& connection);
void CloseTwoWayConnection(TwoWayConnection& connection);

struct TwoWayResult {
  bool retry = false;        // try the message again later
  bool url_failure = false;  // the URL could not be fetched at all (retried without limit)
  bool http_error = false;   // the URL answered with a status other than 2xx
};

// Runs the chosen command for the message (text as GetProgramToExecute left it) on the calling
// thread; a reply goes to the sender through BuildSMSReply with route and reply_options. Blocks
// up to 60 s for a URL and up to the program time limit (300 s) for a program.
TwoWayResult RunTwoWayCommand(TwoWayConnection& connection, const TwoWayCommand& command,
                              const SMSMessageRecord& record, std::string_view text,
                              std::string_view route, std::string_view reply_options);

// The SMPP options of a received message that 2WayReplyCopySMPPOptions names, to be carried to
// its reply ("SMPPOption_<name>=<value>" items joined by ";").
std::string BuildReplySmppOptions(std::string_view smpp_options);

// Sets the time a program may run before it is killed (0 restores 300 s). Tests only.
void SetTwoWayProgramTimeoutForTests(int timeout_ms);
