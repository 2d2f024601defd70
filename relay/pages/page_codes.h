// Short-lived codes sent by SMS: the sign-up and number-change codes and the one-time login
// codes of password recovery. Only a keyed hash of each code is kept, in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace relay_pages {

enum class CodeCheck { kRight, kWrong, kNone };

class CodeBook {
 public:
  // Codes live ttl and are ended by the wrong try after max_wrong wrong ones.
  CodeBook(std::chrono::seconds ttl, unsigned max_wrong) : ttl_(ttl), max_wrong_(max_wrong) {}
  // Keeps code for key, replacing an earlier one.
  void Put(std::string_view key, std::string_view code);
  // Keeps code for key unless key holds a live code; true when kept.
  bool PutIfNone(std::string_view key, std::string_view code);
  // Checks code (any case) for key; a right one is ended when consume.
  CodeCheck Check(std::string_view key, std::string_view code, bool consume);
  void End(std::string_view key);
  // Tests only: every code of the book ages by the given time.
  void AgeForTests(std::chrono::seconds by);

 private:
  std::chrono::seconds ttl_;
  unsigned max_wrong_;
};

// The sign-up form of code: four capital letters, the first and third from A to P, the second
// and fourth from K to Z, from the system's random source.
std::string MakeLetterCode();
// The one-time login code: ten characters of capital letters and digits without look-alikes.
std::string MakeLoginCode();

// The books of the pages (process-wide): sign-up per phone number, number changes per new
// number, and recovery logins per account.
CodeBook& SignupCodes();
CodeBook& NumberChangeCodes();
CodeBook& LoginCodes();

}  // namespace relay_pages
