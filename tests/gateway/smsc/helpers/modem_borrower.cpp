// Borrows a modem through libWendral.so as the WAP side of another program does: prints what
// ModemAllocate gave, then holds the modem until it is killed. Arguments: modem, wait seconds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/plugin_binding.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (!LoadWapGatewayLibrary()) {
    std::puts("no plug-in");
    return 3;
  }
  void* handle =
      Wendral().ModemAllocate(argv[1], static_cast<unsigned>(std::atoi(argv[2])), nullptr);
  std::printf(handle ? "After ModemAllocate - %s - OK\n" : "Modem Busy - %s\n", argv[1]);
  std::fflush(stdout);
  if (!handle) return 1;
  for (;;) ::pause();
}
