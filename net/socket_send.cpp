// Blocking send of a whole buffer on a TCP socket.
#include "net/socket_send.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

bool SendAllBytes(int sock, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
