// Request-side helpers of the relay: Basic credentials, numeric address masks, URL-encoded form
// values and the three peer-address lists of [TOLVEX].
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relay {

// User and password of the request's "Authorization: Basic" header (the password may hold
// ":"). Both empty when there is none or the header block has no end.
void GetBasicAuthorization(std::string_view request, std::string& user, std::string& password);

}  // namespace relay

// True when text is a numeric IPv4 address or mask (parts of digits or "*", at most four,
// optional ":port"); it is then rewritten in the dotted four-part form ("10.1.*" gives
// "10.1.*.0"). False, text unchanged, otherwise (a first part of 0 included).
bool NormalizeAddressMask(std::string& text);
// Value of the form field name (first "name=" anywhere, any case; after the header when there
// is one): "%xx" and "+" decoded, cut at a blank, "?", "&" or max_length (at most 1000)
// characters. True when not empty. Passwords are not logged.
bool ParsePostValue(std::string_view text, std::string_view name, std::string& value,
                    size_t max_length);
// The same for the n-th occurrence (n from 1).
bool ParsePostValueMulti(std::string_view text, std::string_view name, int n, std::string& value,
                         size_t max_length);

// True when the peer address matches an entry of the list (AdminIPAddressList,
// SMTPIPAddressList, TolvexIPRestrict of the relay settings record), or the list is empty.
// Any thread.
bool IsAdminAddressAllowed(std::string_view peer);
bool IsSmtpAddressAllowed(std::string_view peer);
bool IsWebAddressAllowed(std::string_view peer);
