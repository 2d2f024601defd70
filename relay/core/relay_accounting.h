// The accounting callbacks: HTTP GETs to [TOLVEX] MMSAccountingURL (MMS) and [PARLEN]
// SMSAccountingURL (SMS) that pre-authorise a message before it is accepted and report what
// happened afterwards. Pre-authorisation fails closed: no answer refuses. Event reports are
// fire-and-forget. Settings come from RelaySettingsRecord(). Every routine runs on the calling
// thread and blocks up to 20 s for the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// recipients: comma-separated recipient entries ("<address>/TYPE=<kind>"). request_headers: the
// raw HTTP request whose headers AccountingExtraHeaders names, or null. 1 accepts; 0 refuses
// with the reason (at most 100 characters) in *message.
int MmsAccountingPreAuth(std::string_view event, std::string_view sender,
                         std::string_view recipients, uint32_t message_count, uint32_t size,
                         std::string_view display_sender, const std::string* request_headers,
                         std::string* message);
// Joins the recipients (their "TO:", "CC:" and "BCC:" prefixes removed), refuses the first
// "/TYPE=DENY" one even without a URL, then asks MmsAccountingPreAuth when a URL is set.
int PreAuthRecipientList(std::string_view event, std::string_view sender,
                         const std::vector<std::string>& recipients, uint32_t message_count,
                         uint32_t size, std::string_view display_sender,
                         const std::string* request_headers, std::string* message);
// Reports one MMS event ("MMSSend", "MMSRetrieve", ...); empty texts are left out.
void MmsAccountingCallback(std::string_view event, std::string_view from, std::string_view to,
                           std::string_view message_id, uint32_t size, std::string_view vasp_route,
                           std::string_view vasp_sender, const std::string* request_headers);
// "MMSOut" and "MMSOutFailed" of the outbound routes, with MMSAccountingEnableMMSOut; an id of
// this host (HostName) is reported as its store id.
void MmsAccountingOut(std::string_view from, std::string_view to, std::string_view message_id,
                      uint32_t size, std::string_view vasp_route);
void MmsAccountingOutFailed(std::string_view from, std::string_view to, std::string_view message_id,
                            uint32_t size, std::string_view vasp_route);

// 1 accepts (also without SMSAccountingURL); 0 refuses with "Quota exceeded for account".
int SmsAccountingPreAuth(std::string_view event, std::string_view user, std::string_view recipient,
                         uint32_t message_count, std::string* message);
void SmsAccountingCallback(std::string_view event, std::string_view from, std::string_view to,
                           std::string_view message_id);

// The answer time-out (20 s); 0 restores it. Tests only.
void SetRelayAccountingTimeoutForTests(int seconds);
