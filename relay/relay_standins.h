// The relay services of the delivery engine, mail transport, front ends and route queue that
// main starts, until their own parts are built: framed threads that wait for the stop flag, and
// housekeeping jobs that do nothing yet.
#pragma once

// ThreadRouteSMTPOut (0 and 1), ThreadRouteSMTPIn, ThreadProcessPPGQ (with a [WAPPPG] URL),
// ThreadStartVASPQ, ThreadProcessIPNotifyQ and ThreadRecombineSARMessages, in that order.
void StartRelayServiceThreads();
// The hourly purges and the per-minute delivery jobs of the supervisor loop.
void RunHourlyPurges();
void RunMinuteDeliveryJobs();
