// Small services the relay's modules share: cached [TOLVEX] names and titles, the mail domain
// of a recipient, the [TranslateText] words of generated pages, a text SMS through the
// gateway's web interface, and the codes of short links "/MZ/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// [TOLVEX] values read on first use and kept once not empty (an unset key is read again at
// every call). Any thread.
std::string GetSystemTitle();        // SystemTitle, 50 characters
std::string GetCancelRedirectURL();  // CancelRedirectURL, 150
std::string GetDomainName();         // DomainName, 150
std::string GetHostName();           // HostName, 150; default this machine's host name
std::string GetSmtpHostName();       // SMTPHostName, else HostName with the default "unknown"
std::string GetWapGatewayIP();       // WendralGatewayIP, 150
std::string GetTestMMSURL();         // TestMMSURL, 150
// Forgets the kept values and TranslateText words, as a restart would: tests that change
// TOLVEX.INI between cases.
void ForgetKeptRelaySettings();

// The mail domain of recipient (cut at its first "/", 150 characters): the domain of the
// first "pattern=domain" entry of mapping whose pattern matches, else GetDomainName().
std::string GetDomainForRecipient(std::string_view recipient,
                                  const std::vector<std::string>& mapping);

// The [TranslateText] word for the English text (key and default), read on the first call and
// kept for the life of the process (at most size characters). Any thread.
std::string TranslateTextMultimediaMessage(size_t size);
std::string TranslateTextSubject(size_t size);
std::string TranslateTextFrom(size_t size);
std::string TranslateTextDownloadImage(size_t size);
std::string TranslateTextDownloadAudio(size_t size);
std::string TranslateTextDownloadVideo(size_t size);
std::string TranslateTextDownloadFile(size_t size);

// Asks the gateway's web interface ([PARLEN] IPAddress or 127.0.0.1, WebPort) to send text to
// phone as the internal account; an empty sender sends no Sender. A failure is logged. Blocks
// up to 120 seconds.
void SendTextSMS(std::string_view sender, std::string_view phone, std::string_view text);
// Makes a new short-link code and stores it with target: 1 with "/MZ/" and 8 characters of
// A-Z a-z 0-9 "-" "." in code. 0 with code untouched when the SQL plug-in (or its short-link
// entry points) is absent; 0 with code empty when storing failed or five codes in a row were
// taken. Any thread.
int MakeShortUrlCode(std::string_view target, std::string& code);

// The gateway user's address book of mail display names: the index GetUsersDirectory(user) +
// "EMNAME" (.D2A/.D2I), records of the address (the key) and the name, 255 bytes each. A user
// name that is empty, "." or "..", or holds "/", "\" or control bytes is refused (0).
// Stores the pair (the newest pair of an address wins); non-zero when stored. Any thread.
int AddEMailName(std::string_view user, std::string_view address, std::string_view name);
// 1 and name set when address is in the user's index; else 0, name untouched.
int FindEMailName(std::string_view user, std::string_view address, std::string& name);
