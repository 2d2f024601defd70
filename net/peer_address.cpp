// The dotted IPv4 address of a connected socket's peer.
#include "net/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::string PeerAddress(int sock) {
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = "";
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  }
  return text;
}
