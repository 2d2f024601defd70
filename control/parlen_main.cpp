// Parlen, the configuration and control program of the gateway and the MMS relay.
#include "control/config_main.h"

int main(int argc, char** argv) {
  return control::ConfigMain(argc, argv);
}
