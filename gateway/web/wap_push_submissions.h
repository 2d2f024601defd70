// The WAP push branches of the web submission: voice-mail waiting indications, the advanced
// push of any content type, Service Indication and Service Loading, and browser bookmarks.
#pragma once

struct WebRequest;
struct SubmissionContext;

// "VoiceMail": a message waiting indication, one binary SMS per recipient.
void ProcessVoiceMailIndication(WebRequest& request, SubmissionContext& context);
// "WAPPUSHADV_CONTENT_TYPE": a push PDU of any content built from the request's parameters.
void ProcessAdvancedWapPush(WebRequest& request, SubmissionContext& context);
// "WAPURL": a Service Indication, or a Service Loading with "WAPSL".
void ProcessWapPushUrl(WebRequest& request, SubmissionContext& context);
// "WAPBookmark": a browser bookmark.
void ProcessWapBookmark(WebRequest& request, SubmissionContext& context);

// Each answers with an error page on failure, or leaves the request to the submission page
// with one result line per queue file. They block on the accounting server and until the
// queue files are durable.
