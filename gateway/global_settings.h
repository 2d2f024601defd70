// Reads the gateway's global settings into the settings record at start-up.
#pragma once

// Reads the global [PARLEN] and [TOLVEX] keys into Settings(), in the order the gateway has
// always read them (Debug first, so the one debug line written here honours it). main only.
void ReadGlobalSettings();
