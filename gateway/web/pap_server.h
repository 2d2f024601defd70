// The Push Access Protocol (PAP 1.0) server on the web port: push-message submissions to /PAP
// and /PPG, delivered by UDP to addresses and as binary WAP push SMS to phone numbers.
#pragma once

struct WebRequest;

// Handles a request whose path starts with "/PAP" or "/PPG": reads the multipart/related
// push-message, builds the WSP push PDU of its content, passes the account's accounting gate and
// delivers it to every recipient; answers with a push-response (202) or a badmessage-response
// with the reason. Blocks on the accounting server and until the queue files are durable.
void ParsePushRequest(WebRequest& request);
