// The OTA settings branches of the web submission: settings and other WBXML documents posted or
// stored under OTA/, browser settings from OTA_* parameters, sync and IMPS settings, and OMA
// client provisioning with its PIN security.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct WebRequest;
struct SubmissionContext;

// "OTA", "OTASyncML", "OTAOMA", "OMAOTA", "OTAXMLSettings", "OTABookmark": a document compiled
// by its root element.
void ProcessOtaDocument(WebRequest& request, SubmissionContext& context);
// "OTA_BEARER", "OTA_NAME", "OTA_URL", "OTA_MMSURL": browser and connection settings.
void ProcessOtaBrowserSettings(WebRequest& request, SubmissionContext& context);
// "OTASYNCML_NAME", "OTASYNCML_HOSTADDR": data synchronisation settings.
void ProcessOtaSyncMLSettings(WebRequest& request, SubmissionContext& context);
// "OTAIMPS_NAME", "OTAIMPS_HOSTADDR": instant messaging (wireless village) settings.
void ProcessOtaImpsSettings(WebRequest& request, SubmissionContext& context);
// "OTAOMA_BOOTSTRAP_NAME", "OTAOMA_NAPDEF_NAME", "OTAOMA_PXLOGICAL_NAME": OMA provisioning.
void ProcessOmaProvisioning(WebRequest& request, SubmissionContext& context);
// Each answers with an error page or the XML view, or leaves the request to the submission
// page with one result line per queue file. They block on the accounting server and until
// the queue files are durable.

// Documents whose content type takes the PIN security parameters.
enum class OtaSecuredDocument { kProvisioning, kSyncSettings, kWirelessVillage };
// The content-type hex of such a document with SEC and MAC over wbxml for the PIN of the given
// type (NETWPIN, USERNETWPIN, else a user PIN); empty when the MAC cannot be computed. The key
// is never logged.
std::string OtaSecureContentType(OtaSecuredDocument document, std::string_view pin,
                                 std::string_view pin_type, std::string_view wbxml);
// The network PIN key of an IMSI: the semi-octets of the provisioning bootstrap.
std::string EncodeImsiKey(std::string_view imsi);
