// WAP push datagrams received over UDP, queued as inbound binary SMS for the WAP push port.
#include "gateway/wap_push_udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/common/inbound_wake_events.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"

namespace {

// Turns each UDP datagram into one inbound queue file. The thread waits on the socket and the stop
// event together, receives into a single reused buffer and passes the bytes to
// ProcessWAPPushPacket, which writes the file and wakes the inbound worker. A datagram that cannot
// be filed is lost, but the loop goes on.
constexpr char kTag[] = "ProcessWAPPushPacket";
constexpr int kWaitSeconds = 60;
// recvfrom cuts a longer datagram to this size, so Data holds at most 16384 hex digits.
constexpr size_t kMaxDatagram = 8192;

// 1 readable, 0 time-out or stopping, -1 error; a stop ends the wait at once.
int WaitReadableOrStop(int sock, int seconds) {
  pollfd fds[2] = {{sock, POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
  int rc;
  do {
    // A signal restarts the wait with the full time-out, not the remainder.
    rc = ::poll(fds, 2, seconds * 1000);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (fds[0].revents & (POLLERR | POLLNVAL)) return -1;
  // A stop alone gives 0, and the caller's loop condition then ends the thread; a datagram that is
  // ready at the same moment is still taken.
  return (fds[0].revents & POLLIN) ? 1 : 0;
}

}  // namespace

bool ProcessWAPPushPacket(int /*sock*/, const sockaddr_in& sender, const unsigned char* data,
                          size_t length) {
  char address[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
  DebugLogF(kTag, "Received %zu bytes WAP Push from %s", length, address);
  DebugHexDump(kTag, data, length);

  PendingQueueFile file = CreateUniqueQueueFile(GetSmsInQueueDirectory(), "in");
  if (!file.valid()) {
    DebugLog(kTag, "Unable to create inbound queue file, WAP Push dropped");
    return false;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // High half first, two digits a byte: 0xAF gives index 10, then 15, so "AF".
    hex += kHex[data[i] >> 4];
    hex += kHex[data[i] & 0x0F];
  }
  std::string content = "[SMS-IN]\r\n";
  AppendQueueFileLine(content, "Sender", "IPNotify");
  AppendQueueFileLine(content, "UDH", "0605040B8423F0");
  AppendQueueFileLine(content, "DCS", "4");
  AppendQueueFileLine(content, "Data", hex);
  if (!CommitQueueFile(file, content)) {
    DebugLogF(kTag, "Unable to write %s, WAP Push dropped", file.path().c_str());
    return false;
  }
  // As a received message is filed: the inbound worker takes it now, not at its next poll.
  GetInboundWakeEvents().message.Set();
  return true;
}

void ThreadReceiveWAPPushUDP(int sock) {
  std::vector<unsigned char> buffer(kMaxDatagram);
  while (!IsStopping()) {
    int ready = WaitReadableOrStop(sock, kWaitSeconds);
    if (ready < 0) {
      DebugLogF("ThreadReceiveWAPPushUDP", "Error %d waiting on UDP socket: %s", errno,
                std::strerror(errno));
      break;
    }
    if (ready == 0) continue;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    ssize_t n;
    do {
      n = ::recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     &from_size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Linux can report a socket readable and then drop the datagram, for instance on a bad
      // checksum; on a non-blocking socket this means waiting again, not failing.
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      DebugLogF("ThreadReceiveWAPPushUDP", "Error %d from recvfrom: %s", errno,
                std::strerror(errno));
      break;
    }
    // An empty datagram is valid UDP but has nothing to queue.
    if (n > 0) ProcessWAPPushPacket(sock, from, buffer.data(), static_cast<size_t>(n));
  }
}
