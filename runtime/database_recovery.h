// Start-up repair of damaged SQLite stores through the sqlite3 command's .dump.
#pragma once

#include <initializer_list>
#include <string>

// Called for a store that could not be rebuilt with any row: it starts empty. text names the
// store and where its damaged copy lies.
using DatabaseLossReport = void (*)(const std::string& text);

// Tests, with the SQL plug-in's sqlTestDatabaseOK, the stores the program opens: the files of
// the data root named in root_stores, then every *.DB file in the message-id tracking
// directory, in the default SMPPData directory (where the SQL plug-in keeps its other stores)
// and in their direct subdirectories, each directory once. A damaged one is renamed
// "<path><YYYYMMDDhhmmss>.damaged" and rebuilt at its path from the sqlite3 command's .dump of
// the damaged copy; one that keeps no row is reported through report (when set). Does nothing
// without the plug-in or its test. Stops early when the process is stopping, and for good when
// the sqlite3 command cannot be found. Blocks (each run of the command up to 5 minutes); call
// from main before any thread or listener uses a store.
void RecoverDamagedDatabases(std::initializer_list<const char*> root_stores,
                             DatabaseLossReport report);
