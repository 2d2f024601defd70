// The SMTP server's session state and its recipient rules: for each RCPT TO, whether the relay
// takes the recipient, in which form (MMS, text SMS, push, local mailbox, relayed mail or the
// members of a distribution list), and the one reply line. Session thread; blocks on the
// stores and the accounting callbacks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Most recipients of one message.
constexpr size_t kMaxSmtpRecipients = 1000000;

struct SmtpSessionState {
  std::string peer;             // dotted IPv4
  std::string helo;             // 149
  std::string mail_from;        // 249, as sent
  std::string submitter;        // 511, the address part of MAIL FROM or a VASP's default sender
  std::string user_name;        // 99; "VASP:<name>" for a VASP account
  std::string sender_override;  // 99
  bool authenticated = false;
  bool vasp = false;
  bool force_sender = false;
  bool list_authorised = false;
  bool text_only = false;
  bool text_only_from_lists = false;  // the text-only mark came from the sender lists
  int failed_logins = 0;
  std::vector<std::string> recipients;  // entries in their queue-file form
};

// Handles the text after "RCPT TO:"; may append entries; returns the reply line (no CR LF).
std::string AcceptSmtpRecipient(SmtpSessionState& session, std::string_view text);

// Removes every character that is not a decimal digit; a "+" in the first position stays.
void StripNonDigits(std::string& text);

// True when name is "system-user" or one of [TOLVEX] SystemUser1..100 (any case).
bool IsSystemUserName(std::string_view name);
