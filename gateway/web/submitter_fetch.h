// Fetches and pushes aimed by a submitter: internal addresses stay out of reach unless the
// operator lists them in [PARLEN] AllowInternalFetch.
#pragma once

#include <netinet/in.h>

#include <string_view>

#include "http/http_client.h"

// RetrieveURL for a URL taken from a request or from content it pointed to: the address of the
// URL and of every redirect is checked before the connection. Blocks up to timeout_seconds per
// response; any thread.
bool RetrieveSubmitterURL(std::string_view url, HttpFetchResult& result, int redirect_depth,
                          int timeout_seconds);

// True when a datagram may go to the address a submitter named; a refusal is logged under tag.
bool IsSubmitterPushTargetAllowed(const in_addr& address, const char* tag);
