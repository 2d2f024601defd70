// submit_sm throughput of libMordax.so against an in-process SMSC sink on 127.0.0.1:
// synchronous submits, and windows of 10 and 50 outstanding asynchronous submits.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "gateway/common/protocol_plugins.h"
#include "platform/unique_fd.h"
#include "plugins/mordax/smpp_pdu.h"

namespace {

// Buffer for one asynchronous submit, handed to the library as raw bytes. The alignment is there
// for done(), as atomic_ref needs a suitably aligned int32_t.
struct alignas(8) Entry {
  uint8_t bytes[MORDAX_ASYNC_ENTRY_SIZE];
  // The acquire load keeps the later read of the status from moving ahead of the flag. The
  // const_cast only satisfies atomic_ref, as a load changes nothing.
  bool done() const {
    return std::atomic_ref<int32_t>(
               *reinterpret_cast<int32_t*>(const_cast<uint8_t*>(bytes) + MORDAX_ASYNC_DONE))
               .load(std::memory_order_acquire) != 0;
  }
};

// Opens a session of its own, sends messages submits and returns submits per second. A window of 0
// means synchronous calls; a larger one is the limit of asynchronous submits in flight.
double Run(const MordaxEntryPoints& m, uint16_t port, size_t messages, size_t window) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Without TCP_NODELAY the kernel could hold back small submits while earlier data is
  // unacknowledged, and the rate would show that delay.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const char* name = "SMPP - bench";
  if (m.SMPPConnect(fd.get(), name, "127.0.0.1", port) != 0 ||
      m.SMPPBind(fd.get(), nullptr, name, 0x34, MORDAX_BIND_TRANSMITTER, "bench", "pw", "") != 0) {
    std::fprintf(stderr, "bind failed\n");
    std::exit(1);
  }
  char id[MORDAX_MESSAGE_ID_SIZE];
  size_t failed = 0;
  const auto start = std::chrono::steady_clock::now();
  if (window == 0) {
    for (size_t i = 0; i < messages; ++i)
      failed += m.SMPPSubmitMessage(fd.get(), nullptr, name, 0x34, "12345", "447700900123", 0, 0,
                                    "", "benchmark message", 0, 0, id, "Q", "") != 0;
  } else {
    // The library is given the address of each entry's bytes, so the entries live on the heap:
    // growing or erasing the vector moves the pointers, not the buffers.
    std::vector<std::unique_ptr<Entry>> outstanding;
    size_t sent = 0, completed = 0;
    while (completed < messages) {
      while (sent < messages && outstanding.size() < window) {
        auto e = std::make_unique<Entry>();
        std::memset(e->bytes, 0, sizeof e->bytes);
        ++sent;
        if (m.SMPPSubmitMessageAsync(fd.get(), nullptr, name, 0x34, "12345", "447700900123", 0, 0,
                                     "", "benchmark message", 0, 0, id, "Q", "", e->bytes) != 0) {
          // A refused submit was never put into outstanding, so it is counted as completed here;
          // otherwise the outer loop would wait for it without end.
          ++failed;
          ++completed;
          continue;
        }
        outstanding.push_back(std::move(e));
      }
      int link_error = 0;
      m.SMPPYield(fd.get(), nullptr, name, 0x34, 1, &link_error);
      if (link_error) break;
      for (auto it = outstanding.begin(); it != outstanding.end();) {
        if ((*it)->done()) {
          int32_t status;
          std::memcpy(&status, (*it)->bytes + MORDAX_ASYNC_STATUS, sizeof status);
          failed += status != 0;
          ++completed;
          // erase returns the following element, so the iterator advances only in the other
          // branch.
          it = outstanding.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The clock has stopped already, so the unbind is not part of the rate.
  m.SMPPUnbind(fd.get(), nullptr, name, 0x34);
  if (failed) std::fprintf(stderr, "%zu submits failed\n", failed);
  return double(messages) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  if (!BindMordax()) {
    std::fprintf(stderr, "libMordax.so not bound (is it beside this program?)\n");
    return 1;
  }
  const MordaxEntryPoints& m = Mordax();
  bench_support::SmppSink sink;
  // The three runs share one sink, but each connects and binds anew.
  for (size_t window : {size_t(0), size_t(10), size_t(50)}) {
    const double rate = Run(m, sink.port(), messages, window);
    std::printf("%-12s %8zu submit_sm  %10.0f per second\n",
                window ? ("window " + std::to_string(window)).c_str() : "synchronous", messages,
                rate);
  }
  return 0;
}
