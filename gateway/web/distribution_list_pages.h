// The /DLists and /AddrBook pages: named distribution lists and the address book of a web
// account (or the shared set without web authentication), kept as CRLF text files in
// <program data>/DLists/[<account>/].
#pragma once

struct WebRequest;

// Each answers the request (a page of the HTML folder, a text/plain list, or 404) on a
// connection that closes after it. The connection's thread; blocks on file I/O and the send.
void ProcessDistributionListRequest(WebRequest& request);
void ProcessAddressBookRequest(WebRequest& request);
