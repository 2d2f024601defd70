// Heap arena cap and release of free heap pages, on glibc's malloc controls.
#include "platform/heap_release.h"

#include <malloc.h>

void LimitHeapArenas(int arenas) {
  if (arenas > 0) ::mallopt(M_ARENA_MAX, arenas);
}

void ReleaseFreeHeap() {
  ::malloc_trim(0);
}
