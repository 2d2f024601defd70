// File reads and writes that ride out transient resource shortages, with a debug line when
// retries were needed.
#pragma once

#include <cstddef>
#include <string_view>

// Read / write count bytes (short counts looped). True when the system call finally succeeded;
// *done gets the bytes transferred. Retries resource errors up to 20 times, k x 100 ms apart.
bool ReadFileWithRetry(int fd, void* buf, size_t count, size_t* done);
bool WriteFileWithRetry(int fd, const void* buf, size_t count, size_t* done);
// Writes text; returns the bytes written, 0 on failure.
size_t WriteFileText(int fd, std::string_view text);
