// MMS notification sending from the web interface: an m-notification-ind for a message waiting
// at a URL, pushed to every recipient by UDP, the relay's push proxy queue or binary SMS.
#pragma once

struct WebRequest;
struct SubmissionContext;

// "MMSURL" / "MMSNotificationHeaders": fetches and checks the message (unless validation is
// off), builds the notification, wraps it as a WSP push and delivers it (SubmitWapPushPdu).
// Answers with an error page on failure, or leaves the request to the submission page with one
// result line per queue file. Blocks on the fetch (up to 120 s), the notification compiler (up
// to 300 s), the accounting server and until the queue files are durable.
void ProcessMmsNotification(WebRequest& request, SubmissionContext& context);
// The same for a request the MMS submission built for a message it stored under the relay's
// configured host: that URL is the operator's, so internal addresses are not refused.
void ProcessStoredMmsNotification(WebRequest& request, SubmissionContext& context);
