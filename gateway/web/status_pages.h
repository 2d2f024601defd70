// The administration pages that report on the running system: /ADMIN/STATUS, /ADMIN/XMLSTATUS
// and /ADMIN/LOGFILES. They only read what the interfaces, counters, SMPP server and relay
// leave on disk.
#pragma once

struct WebRequest;

// The pages; the caller has checked the administrator's access. Each answers the request.
void ShowStatusPage(WebRequest& request);
void ShowXmlStatus(WebRequest& request);
void ShowLogFilesPage(WebRequest& request);
