// Entry of the gateway service program.
#include "core/gateway_main.h"

int main(int argc, char** argv) {
  return GatewayMain(argc, argv);
}
