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

// Where and in which form a branch's pages are written. The WAP page branch's layout is the
// default one (BuildWebPages); the SMS web view links parts by its login query and drops the
// From line when there is no sender.
struct PageLayout {
  bool web_view = false;
  std::string header_path;  // the parsed message (.HDR) to write
  std::string page_base;    // page paths without extension
  std::string first_extension = ".WML";
  std::string template_wml;  // template files tried; a missing one gives the built-in
  std::string template_htm;
  std::string label_wml;  // template names in the debug lines
  std::string label_htm;
  std::string link_query;     // web view: the query after each part name (ending in "Ref=")
  bool apply_options = true;  // "MMWAPTemplate-" options
};
WebPagesBuilt RenderPages(const DeliveryContext& ctx, const PageLayout& layout);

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
