// Numbered thread slots: the number appears in every debug line of a registered thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr int kThreadRegistrySize = 4096;

// Running-thread counter: ThreadStarted adds one, ThreadEnded removes one (never below 0).
void ThreadStarted();
void ThreadEnded();
uint32_t GetRunningThreadCount();

// Takes the first free slot for the calling thread under the description (cut to 99
// characters). Returns the thread number 1..4096, or 0 when every slot is taken.
uint32_t AssignThreadNumber(std::string_view description);
// Frees the calling thread's slot; returns its number (0 when it had none).
uint32_t ReleaseThreadNumber();
// The calling thread's number, 0 when unregistered.
uint32_t GetThreadNumber();
// The description of the calling thread's slot, empty when unregistered.
std::string GetThreadDescription();
// The description of a slot by thread number, readable from a fatal-signal handler; "" for 0.
const char* GetSlotDescription(uint32_t number);
// Clears every slot and the counter; main before the first thread starts (and tests).
void ResetThreadRegistry();
