// A mail for phones as text SMS: one text from a template of sender, subject and the plain-text
// parts, written as gateway SMS queue files (one per message or segment) for each recipient.
#pragma once

#include <string>
#include <vector>

// What the inbound mail processor hands over for one mail.
struct EmailToSmsRequest {
  std::string header_file;  // the finished header file of the mail (From, Subject, part lines)
  std::string decode_dir;   // the folder the part locations are relative to, ending in "/"
  std::vector<std::string> recipients;  // the SMS list, phone numbers
  std::string sender;                   // the mail's sender address
  std::string sender_override;          // "Sender=" of every file when not empty
  std::string submit_user;   // the submitting gateway user; empty for a plain mail sender
  std::string vasp_account;  // "VASP:<name>" when a VASP account sent the mail
  std::string peer;          // the SMTP peer's address
};

// The text the template gives for the mail (UTF-8, at most 4095 bytes), before coding.
std::string BuildEmailSmsText(const EmailToSmsRequest& request);

// Writes the SMS files of every recipient into the gateway queue, with the per-file
// bookkeeping (activity log; for a gateway user the SMS log, accounting, quota and one credit
// unit) and the per-recipient counter and accounting. Segment names are never reused while a
// file holds them: a clash gives the message a fresh reference. Files that cannot be written
// are skipped. Returns the files written. Runs on the inbound mail thread; blocks.
int ConvertEmailToSms(const EmailToSmsRequest& request);
