// Text and binary SMS submission over the web interface: encoding, segmentation, the
// accounting gate and the queue files (or one bulk job) of a request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/string_list.h"

struct WebRequest;
struct SubmissionContext;

// The default branch of the dispatch: queues the context's message for every recipient, one
// file per recipient and segment (or a bulk job for long recipient lists), adds a result line
// per file and leaves the request unanswered for the result page; answers with an error page
// when the accounting gate refuses or the header leaves no room for data. Blocks until the
// queue files are durable.
void ProcessTextOrBinarySms(WebRequest& request, SubmissionContext& context);

// The EMS branch: compiles the "EMSText" markup (formatting, colours, sounds, animations) into
// header elements of at most 20 segments, the rest of a longer text dropped, and queues them
// as the text branch does. Leaves the request unanswered for the result page unless the
// accounting gate refuses. Blocks until the queue files are durable.
void ProcessEmsText(WebRequest& request, SubmissionContext& context);

// What the accounting gate hands to the file writing: per-recipient routes, charges and user
// data of the pre-authorisation (entry i for recipient i; may be empty).
struct AccountingLists {
  StringList routes;
  StringList charges;
  StringList user_data;
};

// The accounting gate of every submission branch (only with an account and no local delivery):
// quota, pre-authorisation, credit and queue limit for parts messages per recipient. False when
// refused: the 403 page has been sent. Blocks on the accounting server.
bool PassAccountingGate(WebRequest& request, SubmissionContext& context, uint32_t parts,
                        bool binary, std::string_view udh, std::string_view text,
                        AccountingLists& lists);
