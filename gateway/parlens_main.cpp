// Entry of the gateway service program.
#include "gateway/gateway_main.h"

int main(int argc, char** argv) {
  return GatewayMain(argc, argv);
}
