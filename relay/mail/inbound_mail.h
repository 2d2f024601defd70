// The inbound mail processor: every TOLVEXIN file becomes its outputs (an MMS to phones, text
// SMS, copies in gateway users' mailboxes, relayed mail in TOLVEXOUT). A progress file beside
// each queue file records the outputs already made, so a retry makes only the missing ones; the
// thread takes mails that need no conversion in batches, whose outputs one record (a .STG file
// beside them) names before they are made, and recovers such records when it starts.
#pragma once

#include <string>
#include <string_view>

// The thread body: works TOLVEXIN until the stop flag, on itself and a few workers of its own
// (each with its own share of the files, all in the thread frame, all ended before it returns).
// No argument.
void ThreadRouteSMTPIn();

// Tells an idle drain that a mail came into TOLVEXIN, so it need not wait for its next look.
// Any thread; cheap when the drain is busy.
void WakeInboundMail();

// Processes one queue file (a name in TOLVEXIN) once; true when it is done (deleted or moved to
// FAILED/), false when it stays for a retry. Inbound mail thread; blocks on the compiler.
bool ProcessInboundMailFile(const std::string& name);

// The retry pause after the n-th failed try: 1 s doubling up to 15 minutes; and the tries after
// which a file moves to FAILED/.
int InboundRetryDelaySeconds(int tries);
constexpr int kInboundMaxTries = 10;

// The compiler program (empty: Harbek beside the programs, else on PATH; a path that does not
// exist: no compiler), and the retry clock (seconds; 0 restores). Tests only.
void SetInboundCompilerForTests(std::string_view path);
void SetInboundRetryDelayForTests(int seconds);
