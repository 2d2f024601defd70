// Text and binary SMS submission over the web interface: encoding, segmentation, the
// accounting gate and the queue files (or one bulk job) of a request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// One binary SMS of a push: hexadecimal data and its user data header.
struct BinarySegment {
  std::string data;
  std::string udh;
};

// True when the recipient at this index of the context's list was delivered without a queue
// file (UDP, push proxy queue).
using RecipientDeliveredElsewhere = std::function<bool(size_t index)>;

// The order of a binary segment's Data and UDH lines: data first (WAP push), header first (ring
// tones and pictures), or the header alone (EMS ring tones, whose header carries the tone).
enum class SegmentLines { kDataThenHeader, kHeaderThenData, kHeaderOnly };

// Queues the segments for every recipient in list order (elsewhere, when set, is asked first
// for each), one binary-segments record per recipient and segment with the context's pid, dcs
// and Binary=1, its Data and UDH lines in the given order, logged under kind. Each durable file
// gets its result line, and with an account and no local delivery the recipient's route charge
// debited and one message counted against the quota; each counts as submitted (received for local
// delivery) at once. Returns the files written. Blocks until they are durable.
uint32_t QueueBinaryPushSegments(WebRequest& request, SubmissionContext& context,
                                 const AccountingLists& lists,
                                 const std::vector<BinarySegment>& segments, uint8_t dcs,
                                 const char* kind, const RecipientDeliveredElsewhere& elsewhere,
                                 SegmentLines lines = SegmentLines::kDataThenHeader);

// The message waiting indication: one file per recipient with the voice-mail line order
// (recipient, delivery values and route before the flags), the context's pid, this dcs and
// Binary=1, logged as "VoiceMail"; the route charges and the quota are booked once afterwards.
// Returns the files written. Blocks until they are durable.
uint32_t QueueVoiceMailIndication(WebRequest& request, SubmissionContext& context,
                                  const AccountingLists& lists, const BinarySegment& message,
                                  uint8_t dcs);

// Text messages of one request that each go as a file of their own (no segment header, no
// Binary line): for every recipient one file per text, with the context's pid, dcs 0 and
// logged under kind; each durable file is booked as QueueBinaryPushSegments books them.
// Returns the files written. Blocks until they are durable.
uint32_t QueueSeparateTextMessages(WebRequest& request, SubmissionContext& context,
                                   const AccountingLists& lists,
                                   const std::vector<std::string>& texts, const char* kind);
