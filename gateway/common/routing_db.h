// The process-wide routing database: queue file name to the list of routes allowed for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Creates the table (6151 buckets). main, before the interface threads start.
void RoutingDbInit();
// Frees the table and every entry. main, after the interface threads have ended.
void RoutingDbFree();
// True and a copy of the stored list in *routes (when not null) when the name is present. Any
// thread; never waits for an adder's copying.
bool RoutingDbLookup(std::string_view name, std::string* routes = nullptr);
// Adds the name with its list; false when the name is already present (the first list stays)
// or memory is short. Any thread.
bool RoutingDbAdd(std::string_view name, std::string_view routes);
// Removes the name; true when it was present. Any thread.
bool RoutingDbRemove(std::string_view name);
// Number of names present.
uint32_t RoutingDbCount();
// Bucket count of the table, 0 before RoutingDbInit (diagnostics and tests).
uint32_t RoutingDbBucketCount();
