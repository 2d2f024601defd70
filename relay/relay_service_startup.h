// The relay services of the delivery engine, mail transport and route queue that main starts,
// and the housekeeping jobs its supervisor loop runs.
#pragma once

// ThreadRouteSMTPOut (0 and 1), ThreadRouteSMTPIn, ThreadProcessPPGQ (with a [WAPPPG] URL),
// ThreadStartVASPQ, ThreadProcessIPNotifyQ and ThreadRecombineSARMessages, in that order.
void StartRelayServiceThreads();
// The hourly purges and the per-minute delivery jobs of the supervisor loop.
void RunHourlyPurges();
void RunMinuteDeliveryJobs();
