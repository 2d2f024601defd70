// The TCP options every SMPP session socket gets.
#include "net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "quendal/ini_access.h"
#include "text/value_rules.h"

// Sizes the buffers of an SMPP socket and picks one of two sending modes: with SMPPNoDelay on,
// small packets leave without being held back and the send buffer is left alone; otherwise only
// the send buffer is set.
void SetSmppSocketOptions(int sock) {
  int receive = 32768;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  if (IsYes(SMSIniGetProfileString("PARLEN", "SMPPNoDelay", "", 100))) {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } else {
    int send = 16384;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  }
}
