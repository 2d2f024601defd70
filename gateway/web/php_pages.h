// PHP pages under /PHP/: scripts of the PHP directory run by php-cgi, through a pool of
// FastCGI workers (php-cgi -b 127.0.0.1:<port>) or, when those fail, once per request as CGI.
#pragma once

#include <string>

struct HttpFetchResult;
struct WebRequest;

// Answers a /PHP/ request (403 for remote clients unless PHPAllowRemote, 404, 500 or the
// script's output with its status and length). The connection's thread; blocks on the script.
void ProcessPHPRequest(WebRequest& request);

// The in-process handler of the HTTP client for the gateway's own /PHP/ URLs: the request is
// made for a URL some user supplied, so it is answered as a remote client's (403 unless
// PHPAllowRemote). True when a response was produced.
bool ProcessLocalPHPRequest(const std::string& request, HttpFetchResult& result);

// Stops workers idle longer than PHPProcessIdleTimeout; a busy worker is skipped. Main loop,
// once a minute.
void ReapIdlePHPWorkers();
// Kills the workers a killed run of this gateway (same data root and instance) left behind.
// main, at start, once no other run can own them.
void ReapStrayPHPWorkers();
// Stops every worker; later requests run as CGI. At shutdown.
void ShutdownPHPWorkers();

// Tests only: stops the workers and forgets the interpreter search, so the next request reads
// the settings afresh; the number of running workers.
void ResetPHPForTests();
int RunningPHPWorkersForTests();
