// Segment files of received long messages in SMS-IN, and the joining of complete sets.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Reference the US segment rule gives its sets (shown as 10000 in segment file names).
constexpr uint32_t kUsSegmentReference = 0x10000;

// <SMS-IN top directory><sender>-<reference hex>-<total>-<sequence>.SAR. The sender is made safe
// as CreateSarFile does, every "-" becomes "_" (the first "-" ends the sender) and a leading
// "." becomes "_", so the name is always a visible file directly in SMS-IN.
std::string SegmentFilePath(std::string_view sender, uint32_t reference, uint32_t total,
                            uint32_t sequence);

// Joins every complete set of segment files into one "[SMS-IN]" message with RecombineFlag=Yes
// and deletes its segments; a set whose oldest file is older than the limit (5 minutes, 1 for the
// US segment reference) is joined with its missing parts left empty. Returns the number of
// messages written. Only the joining worker calls it; blocks.
int RecombineSARMessages();

// Seconds since 1970 the waiting limits count from; the system clock unless a test sets one
// (null restores it).
using RecombineClockFn = time_t (*)();
void SetRecombineClockForTests(RecombineClockFn clock);
