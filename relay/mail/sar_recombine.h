// Segments of long SMS in gateway users' inboxes: naming them by set, joining complete sets,
// and handing joined MMS notifications (WAP push) to the gateway's inbound SMS folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// GSM data coding scheme tests: the default alphabet (general group with alphabet bits 00, or
// the data coding / message class group with bit 2 clear), and UCS-2 of the general group.
bool IsDcsDefaultAlphabet(uint8_t dcs);
bool IsGeneralDcsUcs2(uint8_t dcs);

// True when the joined push data (hexadecimal) is a WAP push PDU announcing an MMS
// (application/vnd.wap.mms-message). detail gets the debug text ("Got WAP Push PDU ..." or
// "Missing WAP Push PDU header"); may be null.
bool IsWapPushMmsNotification(std::string_view data_hex, std::string* detail = nullptr);

// One run over one inbox folder (ending in "/"). Background mode (immediate false): received
// segments are named "SAR-<sender>-<ref>-<count>-<seq>.REQ" and only MMS notification sets are
// joined; immediate mode: every complete set is joined, and a set awaited for more than 30
// minutes is joined with its missing segments empty. Runs on one folder are serialised by a
// lock in the folder: immediate runs wait for it, background runs skip a held folder. A join
// cut off by a crash is finished by the next run. Returns the sets joined. Any thread; blocks.
int RecombineSARMessages(const std::string& folder, bool immediate);
// The same on the folder and, depth first, on each of its sub-folders not starting with ".".
int RecombineSARMessagesInTree(const std::string& folder, bool immediate);

// The thread body: every 5 seconds a background run over the inbox of every gateway user with
// the SMTP permission flag, until the stop flag. Started once by main in the thread frame.
void ThreadRecombineSARMessages();
