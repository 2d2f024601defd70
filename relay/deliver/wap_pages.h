// Web pages of a delivered MMS for recipients that cannot take MMS: a WML page (or the chosen
// template's kind) and an XHTML page beside the stored message, then per recipient in list
// order a WAP push Service Indication pointing at the page ("/TYPE=WAPP") or a text SMS with
// the link ("/TYPE=SMSP", sms_link_push.h). The delivery engine's web_pages branch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "relay/deliver/delivery_engine.h"

// What building the pages gives the push step.
struct WebPagesBuilt {
  std::string extension = ".WML";  // of the first page
  std::string subject;             // empty when the pages could not be built
  bool built = false;
};

// Builds the two pages of ctx's message under the relay data directory (files created new and
// written whole). Any thread; blocks on files and the image converter.
WebPagesBuilt BuildWebPages(const DeliveryContext& ctx);

// The branch: pages, then (unless URL-only) the push or SMS of every WAPP/SMSP recipient.
void DeliverWebPages(DeliveryContext& ctx);

// A template name taken from a recipient entry is used only when it is a plain file name of
// the data directory: no "/", "\", "..", leading "." or control bytes.
bool IsPlainTemplateName(std::string_view name);

// The recipient in a page link: letters and digits kept, every other byte "%xx" (lower case).
std::string EscapeLinkRecipient(std::string_view recipient);

// "http://host[:port]/<store id><extension>?id=<recipient escaped>"; port 80 is left out.
std::string BuildPageUrl(std::string_view host, uint16_t port, std::string_view store_id,
                         std::string_view extension, std::string_view recipient);

// The Service Indication (WBXML, hex) of url with the indication text.
std::string BuildServiceIndicationHex(std::string_view url, std::string_view text);

// Sender line of the SI and the SMS link: the full name; else the display sender, or the sender
// unless it is a "VASP:" account.
std::string PushSenderText(const MmsDeliveryArgs& args);
