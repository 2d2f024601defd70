// The gateway's WAP push UDP receiver as a peer for other programs' tests: binds 127.0.0.1 on a
// free port, prints "listening <port>", and files every datagram into the inbound queue of
// $ZORVAT_HOME until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "gateway/wap_push_udp.h"

int main() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  ThreadReceiveWAPPushUDP(sock);  // until killed, or a socket error
  return 1;
}
