// Store ids of new messages: YYYYMMDD/HH/XXXXXXXX under the relay data directory, the eight hex
// digits drawn at random so that no message's paths follow from another's.
#pragma once

#include <string>

// A store id for now (local time) whose .MMS does not exist yet, its day and hour directories
// created. Empty when no random bytes could be had. Any thread.
std::string NewStoreId();
