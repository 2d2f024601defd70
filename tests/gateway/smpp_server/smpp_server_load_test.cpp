// The SMPP server under hostile and heavy use on 127.0.0.1: a seeded run of mutated PDU streams
// and 200 clients binding and submitting at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "gateway/smpp_server/smpp_server_test_support.h"

namespace {

using namespace smpp_server_testing;

class SmppServerLoad : public SmppServerTest {
 protected:
  // A fresh client still binds and gets a submission queued.
  void ExpectServerServes(const std::string& user) {
    Esme esme(port_);
    ASSERT_TRUE(esme.connected());
    ASSERT_EQ(esme.Bind(mordax::kBindTransmitter, user, "secret"), 0);
    std::optional<mordax::Pdu> r = esme.Submit("447700900099", "alive");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command_status, 0u);
    esme.Unbind();
  }
};

std::string Encode(const mordax::Pdu& pdu) {
  std::string bytes;
  EXPECT_TRUE(mordax::EncodePdu(pdu, bytes));
  return bytes;
}

// Well-formed PDUs a client may send after its bind, the seeds of the mutations.
std::vector<std::string> SeedPdus() {
  std::vector<std::string> seeds;
  mordax::Pdu submit = Esme::SubmitPdu("12345", "447700900050", "seed text", 0, 0, 1);
  submit.sequence_number = 2;
  seeds.push_back(Encode(submit));
  mordax::Pdu udh = Esme::SubmitPdu("12345", "447700900051",
                                    std::string("\x05\x00\x03\x11\x02\x01", 6) + "part", 0x40, 4);
  udh.sequence_number = 3;
  seeds.push_back(Encode(udh));
  mordax::Pdu payload = Esme::SubmitPdu("12345", "447700900052", "", 0, 8);
  payload.sequence_number = 4;
  payload.SetTlv(0x0424, std::string("\x00\x41\x00\x42", 4));
  payload.SetTlv(0x020C, std::string("\x00\x07", 2));
  payload.SetTlv(0x020E, std::string("\x02", 1));
  payload.SetTlv(0x020F, std::string("\x01", 1));
  seeds.push_back(Encode(payload));
  for (uint32_t command :
       {uint32_t(mordax::kEnquireLink), uint32_t(mordax::kUnbind), uint32_t(mordax::kDeliverSmResp),
        uint32_t(mordax::kGenericNack), 0x00000103u /* data_sm */, 0x00000003u /* query_sm */}) {
    mordax::Pdu p;
    p.command_id = command;
    p.sequence_number = 5;
    p.source_addr = "1";
    p.destination_addr = "2";
    p.message_id = "ABC";
    std::string bytes;
    if (mordax::EncodePdu(p, bytes)) seeds.push_back(bytes);
  }
  return seeds;
}

std::string Mutate(std::string bytes, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(rng() % n); };
  const int rounds = 1 + int(rng() % 4);
  for (int i = 0; i < rounds && !bytes.empty(); ++i) {
    switch (rng() % 6) {
      case 0:  // a random byte
        bytes[pick(bytes.size())] = char(rng());
        break;
      case 1:  // cut short, length field unchanged
        bytes.resize(pick(bytes.size()));
        break;
      case 2:  // bytes inserted in the middle
        bytes.insert(pick(bytes.size()), std::string(1 + pick(8), char(rng())));
        break;
      case 3:  // a field's terminator removed
        for (char& c : bytes)
          if (c == 0 && rng() % 3 == 0) c = 'Z';
        break;
      case 4:  // the length field rewritten to a near value
        if (bytes.size() >= 4) {
          const uint32_t length = uint32_t(bytes.size()) + uint32_t(pick(9)) - 4;
          for (int b = 0; b < 4; ++b) bytes[size_t(b)] = char(length >> (24 - 8 * b));
        }
        break;
      default:  // one length or count octet set to its maximum
        bytes[pick(bytes.size())] = char(0xFF);
        break;
    }
  }
  return bytes;
}

TEST_F(SmppServerLoad, SeededMutatedPduStreamsNeverCrashTheServer) {
  AddAccount("uma");
  SetSmppServerTimingsForTests(0, 2);
  const std::vector<std::string> seeds = SeedPdus();
  ASSERT_GE(seeds.size(), 6u);
  mordax::Pdu bind;
  bind.command_id = mordax::kBindTransceiver;
  bind.system_id = "uma";
  bind.password = "secret";
  bind.interface_version = 0x34;
  bind.sequence_number = 1;
  const std::string good_bind = Encode(bind);

  constexpr uint32_t kMarker = 0x7FFFFFF0;
  mordax::Pdu enquire;
  enquire.command_id = mordax::kEnquireLink;
  enquire.sequence_number = kMarker;
  const std::string marker = Encode(enquire);
  int reached_end = 0;

  std::mt19937 rng(20261221);
  constexpr int kConnections = 120;
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    platform::UniqueFd fd = plugin_testing::Connect(port_);
    ASSERT_TRUE(fd);
    // Most streams start bound, so the mutations reach the session's handling; the rest
    // mutate the bind itself.
    std::string stream = i % 4 == 3 ? Mutate(good_bind, rng) : good_bind;
    const int pdus = 1 + int(rng() % 4);
    for (int n = 0; n < pdus; ++n) stream += Mutate(seeds[rng() % seeds.size()], rng);
    // A closing enquire_link shows when the server has worked through the stream; a stream
    // whose lengths swallowed it gets a short while. Then the end of input closes the session.
    web_testing::WriteAll(fd.get(), stream + marker);
    mordax::PduReader reader;
    std::string answers;
    bool through = false;
    const auto deadline = std::chrono::steady_clock::now() + 150ms;
    while (!through && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answers.append(chunk, size_t(n));
      reader.Feed(std::string_view(chunk, size_t(n)));
      mordax::Pdu pdu;
      while (reader.Next(pdu).status == mordax::DecodeStatus::kPdu)
        if (pdu.command_id == mordax::kEnquireLinkResp && pdu.sequence_number == kMarker)
          through = true;
    }
    reached_end += through ? 1 : 0;
    ::shutdown(fd.get(), SHUT_WR);
    answers += web_testing::ReadUntilClosed(fd.get(), 10000);
    // Whatever came back is a well-framed PDU stream.
    mordax::PduReader all;
    all.Feed(answers);
    mordax::Pdu pdu;
    mordax::DecodeResult r;
    while ((r = all.Next(pdu)).status == mordax::DecodeStatus::kPdu) {
    }
    EXPECT_NE(r.status, mordax::DecodeStatus::kBadFrame) << r.error;
    if (i % 40 == 39) ExpectServerServes("uma");
  }
  ExpectServerServes("uma");
  // Some streams were worked through to their end, not cut short by the test.
  EXPECT_GT(reached_end, 0);
  EXPECT_FALSE(QueuedFiles().empty()) << "mutated submissions reached the queue";
}

TEST_F(SmppServerLoad, TwoHundredClientsBindAndSubmitAtOnce) {
  SetIni("SMPPServerMaxConnectionsPerUser=250\r\n");
  AddAccount("vera");
  constexpr int kClients = 200;
  std::atomic<int> accepted{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> ids(kClients);
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Esme esme(port_);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (!esme.connected() || esme.Bind(mordax::kBindTransmitter, "vera", "secret", 30000) != 0)
        return;
      std::optional<mordax::Pdu> r = esme.Request(
          Esme::SubmitPdu("12345", "4477009" + std::to_string(10000 + i), "many"), 30000);
      if (r && r->command_status == 0) {
        ids[size_t(i)] = r->message_id;
        ++accepted;
      }
      esme.Unbind();
    });
  }
  ASSERT_TRUE(WaitFor([&] { return ready.load() == kClients; }, 30s));
  go = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(accepted.load(), kClients);
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), size_t(kClients)) << "every submission has its own id";
  EXPECT_EQ(QueuedFiles().size(), size_t(kClients));
  ExpectServerServes("vera");
  EXPECT_TRUE(WaitFor([&] { return FlagFiles().empty(); }, 30s));
}

}  // namespace
