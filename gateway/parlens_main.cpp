// Entry of the gateway service program.
#include "gateway/gateway_main.h"
#include "platform/heap_release.h"

namespace {
// Enough arenas that busy threads seldom wait for one another's, few enough that a burst of
// connection threads cannot leave a hundred arenas of freed pages behind.
constexpr int kHeapArenas = 8;
}  // namespace

int main(int argc, char** argv) {
  LimitHeapArenas(kHeapArenas);
  return GatewayMain(argc, argv);
}
