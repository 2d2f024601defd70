// Statistics counters: daily counts and the three queue-size gauges.
#pragma once

#include <cstdint>

enum StatsCounter : int {
  kCounterSmsSubmit = 0,
  kCounterSmsSent = 1,
  kCounterSmsReceived = 2,
  kCounterSmsFailed = 3,
  kCounterSmsRetry = 4,
  kCounterMmsInModem = 5,
  kCounterSmsQSize = 6,
  kCounterSmsInQSize = 7,
  kCounterSmsRcptQSize = 8,
  kStatsCounterCount = 9,
};

void IncrementStatsCounter(int counter, uint32_t n);
// Subtracts n, never below 0.
void DecrementStatsCounter(int counter, uint32_t n);
// Today's value (daily counters) or the gauge's value.
uint32_t GetStatsCounterValue(int counter);
