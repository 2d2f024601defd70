// The PHP form dialect: each batch posted to a web script as an upload form would send it, the
// sender, the recipients' numbers and the subject as fields and every media object as a file.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "http/http_message.h"
#include "relay/routes/mm7_dialects.h"
#include "relay/routes/route_services.h"

namespace routes {
namespace {

constexpr const char* kTag = "ThreadProcessVASPQ";

// One text field; the value loses CR, LF and the other control bytes, so it cannot end the
// field or open another.
std::string FormField(const std::string& boundary, std::string_view name, std::string_view value) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"\r\n\r\n" + SanitizeHeaderValue(value) + "\r\n";
}

// The fields before the media objects, as (name, value): MMSFrom (when there is a sender),
// PhoneNumber, MMSSubject.
std::vector<std::pair<std::string, std::string>> FormValues(const RouteEntry& entry, size_t first,
                                                            size_t end, const DialectBatch& batch) {
  std::string numbers;
  for (size_t i = first; i < end; ++i) {
    if (i > first) numbers += ",";
    numbers += CutTypeSuffix(entry.recipients[i]);
  }
  std::vector<std::pair<std::string, std::string>> values;
  const std::string sender = CutTypeSuffix(batch.sender);
  if (!sender.empty()) values.emplace_back("MMSFrom", sender);
  values.emplace_back("PhoneNumber", numbers);
  values.emplace_back("MMSSubject", batch.subject);
  return values;
}

class PhpFormSection : public DialectSection {
 public:
  PhpFormSection() : DialectSection(DialectConversion::kFormData, false) {}

 protected:
  void Send(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end, std::string& work,
            const Mm7SendSettings& send, DialectBatch& batch) override {
    const auto values = FormValues(entry, first, end, batch);
    std::string all_values;
    for (const auto& [name, value] : values) all_values += value + "\n";
    // The boundary stands in the fields' delimiters; a value holding it draws another one.
    if (BoundaryClashes(batch, all_values) &&
        !DrawDialectBoundary(entry, state.settings, DialectConversion::kFormData, all_values,
                             batch)) {
      RouteConnectionFailure(state, entry, "MM7 - error decoding message");
      return;
    }
    std::string fields;
    for (const auto& [name, value] : values) fields += FormField(batch.boundary, name, value);
    const mime::MimeConversion& c = batch.converted;
    std::string body;
    body.reserve(fields.size() + c.headers.size() + c.body.size() + 3 * batch.boundary.size() + 64);
    body += fields;
    body += c.body;
    body += "\r\n--" + batch.boundary + "--\r\n";
    const std::string content_type =
        "Content-Type: multipart/form-data; boundary=\"" + batch.boundary + "\"";
    std::string answer;
    if (!PostDialectRequest(state, entry, work, send, "", content_type, body, "MM7 - PHP Post",
                            answer))
      return;
    RouteDebug(kTag, "MM7 - PHP Post - OK");
    RouteDebug(kTag, answer);
    RouteBatchDelivered(state, entry, first, end, body.size());
  }
};

}  // namespace

std::shared_ptr<RouteSection> MakePhpFormRouteSection() {
  return std::make_shared<PhpFormSection>();
}

}  // namespace routes
