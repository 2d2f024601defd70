// Ring tone and picture message submission: the data of a text, upload or URL parameter,
// converted with the outside converters and sent as EMS, Smart Messaging or MMS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WebRequest;
struct SubmissionContext;

// "RingToneDataText" / "RingToneDataFile" / "RingToneDataURL": answers with an error page on
// failure, or leaves the request to the submission page with one result line per queue file.
// Blocks on the fetch (up to 120 s), the converter (up to 300 s), the accounting server and
// until the queue files are durable.
void ProcessRingToneSubmission(WebRequest& request, SubmissionContext& context);
// "PictureMessageDataText" / "PictureMessageDataFile" / "PictureMessageDataURL": as above, with
// the image tools.
void ProcessPictureSubmission(WebRequest& request, SubmissionContext& context);

// The pieces below are the branches' own, exposed for their tests.

// Hexadecimal text as bytes: pairs of digits, other characters between digits skipped.
std::string HexTextToBytes(std::string_view text);

// The request the MMS submission reads for a converted tone or picture: the recipients, the
// text (when not empty), the subject, WAP push delivery, the file of the upload directory and
// the context's sender, validity and reply and receipt requests, all URL-encoded.
std::string BuildMmsDeliveryRequest(const SubmissionContext& context, std::string_view text,
                                    std::string_view subject, std::string_view file_name);

// The UDH of the EMS ring tone segments for an iMelody text (one per segment), or empty with
// *too_large set when more than max_segments are needed, or with *header_too_long when the
// header and footer leave no room. short_form: the EMSShort headers.
std::vector<std::string> EmsRingToneSegments(std::string_view imelody, bool short_form,
                                             uint8_t reference, uint32_t max_segments,
                                             bool* too_large, bool* header_too_long);
