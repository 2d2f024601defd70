// The size of the outbound SMS queue as the status pages, the queue-size alert and the control
// program count it.
#pragma once

#include <cstdint>

// *.REQ files of the outbound queue folder and of its direct subfolders. cached: the SMSQSIZE
// gauge stands for the folder's own files (and all but the MMSQ__ subfolders), so only the
// MMSQ__ folders are listed. Stops early when the process is stopping. Blocks for the listing;
// any thread.
uint32_t CountOutboundQueue(bool cached);
