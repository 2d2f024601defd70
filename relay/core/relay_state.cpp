// Process-wide relay state.
#include "relay/core/relay_state.h"

#include <atomic>

namespace {

// The vector is made on first use and never deleted, so the reference PreferredSenderTable hands
// out stays valid even while static objects are destroyed at exit.
std::vector<std::string>& Table() {
  static auto* table = new std::vector<std::string>();
  return *table;
}

std::atomic<int> g_user_count{0};
std::atomic<bool> g_ssl{false};
std::atomic<bool> g_cert{false};

}  // namespace

void SetPreferredSenderTable(std::vector<std::string> entries) {
  // Refills the same vector object: references to the table survive, references to its entries do
  // not.
  Table() = std::move(entries);
}

const std::vector<std::string>& PreferredSenderTable() {
  return Table();
}

void SetRelayUserCount(int count) {
  g_user_count = count;
}

int GetRelayUserCount() {
  return g_user_count.load();
}

void SetRelaySslState(bool ssl_available, bool server_certificate) {
  g_ssl = ssl_available;
  g_cert = server_certificate;
}

bool RelaySslAvailable() {
  return g_ssl.load();
}

bool RelayServerCertificate() {
  return g_cert.load();
}
