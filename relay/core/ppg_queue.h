// WAP push through a push proxy gateway: the OUTPPGQ queue of PAP 2.0 push requests, and the
// header block of WSP push PDUs with the configured initiator URI and push flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One OUTPPGQ\*.REQ file as read.
struct PPGQEntry {
  std::string phone_number;
  std::string content_type;
  std::string application_id;
  std::string data;  // hex digits
};

// The entry in text: lines up to the first empty or all-blank one, keys without case.
PPGQEntry ParsePPGQEntry(std::string_view text);

// The multipart/related PAP push-message body for push id (boundary and push-id from it).
std::string BuildPapPushMessage(uint32_t id, std::string_view host_name, std::string_view address,
                                std::string_view domain, std::string_view content_type,
                                std::string_view application_id, std::string_view hex_content);
// Its boundary.
std::string PapBoundary(uint32_t id);

// Posts one push to [WAPPPG] URL of TOLVEX.INI (http://, or https:// through the SSL plug-in
// with the certificate and host name checked). 1 when the PPG answered 2xx, else 0. Blocks.
int DeliverWAPPushViaPAP(std::string_view address, std::string_view content_type,
                         std::string_view application_id, std::string_view hex_content);

// Appends to out, as hex digits, a WSP push header block: its length (a uintvar), headers (hex
// digits), then X-Wap-Initiator-URI with [PARLEN] WAPPushInitiatorURI and Push-Flag with
// [PARLEN] WAPPushFlag when they are set.
void AppendWapPushHeaders(std::string& out, std::string_view headers);

// The queue folder, <program data>OUTPPGQ/ (created).
std::string GetPPGQueueDirectory();

// One pass over the queue: every entry that can be claimed is pushed; sent entries and entries
// without PhoneNumber are deleted, failed ones stay. Stops early when stopping. Blocks.
void ProcessPPGQueueOnce();

// Thread body: a pass every 5 seconds until the stop flag.
void ThreadProcessPPGQ();
