// Start-up repair of damaged message-id databases through the sqlite3 command's .dump.
#pragma once

// Tests every *.DB file in the message-id tracking directory, in the default SMPPData directory
// (where the SQL plug-in keeps its other stores) and in their direct subdirectories, each
// directory once, with the SQL plug-in's sqlTestDatabaseOK; a damaged one is renamed
// "<path><YYYYMMDDhhmmss>.damaged" and rebuilt at its path from the sqlite3 command's .dump of
// the damaged copy. Does nothing without the plug-in or its test. Stops early when the
// process is stopping, and for good when the sqlite3 command cannot be found. Blocks (each
// run of the command up to 5 minutes); call from main before the worker threads start.
void RecoverDamagedDatabases();
