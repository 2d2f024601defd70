// The MMS relay service.
#include "relay/relay_main.h"

int main() {
  return TolvexMain();
}
