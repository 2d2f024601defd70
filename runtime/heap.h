// Zero-filled heap blocks with 64 bytes of slack and a live-block count (diagnostics).
#pragma once

#include <cstddef>
#include <cstdint>

// A zero-filled block of size + 64 bytes, or null. Free with GWfree.
void* GWmalloc(size_t size);
// Resizes to size + 64 bytes, zero-filling growth; null on failure (the old block stays valid).
void* GWrealloc(void* block, size_t size);
// Returns the block; non-zero on success. Null is a failure.
int GWfree(void* block);
// Number of live blocks.
uint32_t GetLiveBlockCount();
