// What the UCP, CIMD and HTTP link dialogs share: the opening text ("TEST:", the name, its pending
// pairs), current and stored key values, the preferred-route list, the account list, the result
// pairs built from differences, and a gateway stopped for a live test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace control {

class Prompter;
class SmscPage;

// The text a dialog opens with: "TEST:" (any case) asks for OK at once; then the list entry.
struct LinkOpening {
  bool test_mode = false;
  std::string name;     // up to the first tab; empty for a new interface
  std::string pending;  // the rest, tab-separated Key=Value pairs
};
LinkOpening ParseLinkOpening(std::string_view text, std::string_view prefix);

// A section's keys read once, looked up without case; absent keys read as "".
class StoredKeys {
 public:
  StoredKeys() = default;
  StoredKeys(const std::string& ini, const std::string& interface_name);
  std::string Get(std::string_view key, size_t size = 0) const;
  // The password as the gateway reads it: sealed values opened, plain ones as typed.
  std::string Password() const { return password_; }

 private:
  std::map<std::string, std::string> keys_;  // upper-cased key
  std::string password_;
};

// The value a control shows when the dialog opens: the pending pair, else the stored one.
// A pending password holds the sealed form and is opened here.
std::string CurrentValue(const LinkOpening& opening, const StoredKeys& stored,
                         std::string_view key);
std::string CurrentPassword(const LinkOpening& opening, const StoredKeys& stored);

// "Yes" or "No".
std::string YesNoValue(bool on);
// Text cut to at most n characters, as the dialogs' fields limit them.
std::string Limit(std::string_view text, size_t n);
// A port field: 1..65535, else 0 (empty or not a number also 0).
uint32_t PortValue(std::string_view text);

// The "Preferred SMSC Connection for:" list.
struct RouteList {
  static constexpr size_t kMaxEntries = 5000;
  static constexpr unsigned kMaxKeys = 10000;
  std::vector<std::string> entries;
  int selected = -1;
  // "&Add": the text (also an empty one) selected when present, else appended. Returns the
  // refusal ("Maximum entries in list") or "".
  std::string Add(const std::string& text);
  // "&Remove": the selected entry goes, the one before it (or the first) is selected.
  void Remove();
  // Route1.. up to the first empty one.
  void Load(const LinkOpening& opening, const StoredKeys& stored);
};

// "(disabled)" then every account of the SMS user store; empty when the store cannot be opened.
std::vector<std::string> RouteLocalChoices();

// The result text: the new name, then "\tKey=value" for each value that differs (without case)
// from the stored one.
class ResultPairs {
 public:
  ResultPairs(std::string name, const StoredKeys& stored) : text_(std::move(name)), stored_(stored) {}
  void Add(std::string_view key, std::string_view value);
  void AddCompared(std::string_view key, std::string_view value, std::string_view stored);
  // A changed password (compared with case) goes in sealed; false when it cannot be sealed.
  bool AddPassword(std::string_view clear);
  void AddRoutes(const RouteList& routes);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  const StoredKeys& stored_;
};

// The duplicate-name rule: a name other than the opening one that the page already lists gets
// "#2", "#3", ... on its host (cut at its first "#").
std::string UniqueLinkName(const SmscPage* page, std::string_view prefix, std::string_view host,
                           unsigned port, std::string_view opening_name);

// A gateway service stopped for a test is started again when this goes, whatever happened.
class GatewayPause {
 public:
  GatewayPause() = default;
  ~GatewayPause() { Resume(); }
  GatewayPause(const GatewayPause&) = delete;
  GatewayPause& operator=(const GatewayPause&) = delete;
  void Stop();
  void Resume();
  bool stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
};

// The service question before a test of an existing interface: true to test (the service was not
// running, or it was stopped on Yes), false to skip the test on No.
bool PauseGatewayForTest(bool existing_interface, GatewayPause& pause, Prompter& prompter);

// The MMS-over-GPRS settings dialog of an interface, which the link dialogs open; while unset
// their MMS settings buttons stay disabled.
std::function<void(const std::string& interface_name)>& LinkMmsSettingsHook();

}  // namespace control
