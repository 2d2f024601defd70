// A stand-in libWendral.so that plays a WAP gateway for the inbound MMS tests: each request is
// recorded, a GET gets the scripted answer, a POST "200 OK"; dial-up and modem results are set
// by the test through the Stub* functions.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/wendral/wendral_api.h"

namespace {
std::mutex g_mutex;
int g_dial_result = 0;
bool g_modem_free = true;
std::string g_get_answer = "HTTP/1.1 404 Not Found\r\n\r\n";
std::vector<std::string> g_requests;
std::vector<std::string> g_calls;
std::string g_copy;

char* Copy(const std::string& text) {
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}
}  // namespace

extern "C" {

void StubWendralSet(int dial_result, int modem_free, const char* get_answer, unsigned length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_dial_result = dial_result;
  g_modem_free = modem_free != 0;
  g_get_answer.assign(get_answer, length);
  g_requests.clear();
  g_calls.clear();
}
// The i-th request (NUL past its end, length in *length), null past the last.
const char* StubWendralRequest(unsigned i, unsigned* length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (i >= g_requests.size()) return nullptr;
  g_copy = g_requests[i];
  *length = static_cast<unsigned>(g_copy.size());
  return g_copy.c_str();
}
// The calls made so far, one per line ("dial profile", "allocate modem", ...).
const char* StubWendralCalls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_copy.clear();
  for (const std::string& c : g_calls) g_copy += c + "\n";
  return g_copy.c_str();
}

int WSPRasDial(const char* profile, const char*, const char*, const char*, const char*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::string("dial ") + profile);
  return g_dial_result;
}
void WSPRasHangUp(const char* profile) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::string("hangup ") + profile);
}
void WSPRasGetErrorString(unsigned, char* text, size_t room) {
  std::strncat(text, "Remote computer did not respond", room - std::strlen(text) - 1);
}
int WSPConnect(int socket, const char*, const char*, unsigned char*, const char*) {
  return socket >= 0 ? 1 : 0;
}
int WSPRequest(int, const char*, unsigned char*, const char* request, unsigned request_length,
               char** response, unsigned* response_length, const char*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string text(request, request_length);
  g_requests.push_back(text);
  const std::string answer =
      text.compare(0, 4, "GET ") == 0 ? g_get_answer : "HTTP/1.1 200 OK\r\n\r\n";
  *response = Copy(answer);
  *response_length = static_cast<unsigned>(answer.size());
  return 1;
}
void WSPDisconnect(int, const char*, unsigned char*, const char*) {}
void* ModemAllocate(const char* modem, unsigned, int (*)(void)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::string("allocate ") + modem);
  static int handle;
  return g_modem_free ? &handle : nullptr;
}
int ModemRequested(void*) {
  return 0;
}
void ModemRelease(void*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back("release");
}
int RasLoadListOrComboBox(void*, const char*) {
  return 0;
}
int RasGetUserAndPassword(const char*, char*, size_t, char*, size_t) {
  return 0;
}
int RasGetModemName(const char*, char*, size_t) {
  return 0;
}
}
