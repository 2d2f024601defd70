// libMordax.so's client side through its binding, against an in-process SMSC on 127.0.0.1:
// bind, submits and their statuses, long texts, the window, receptions, keep-alive, broken links
// and the completion of every asynchronous entry.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gateway/common/protocol_plugins.h"
#include "plugins/mordax/smpp_message.h"
#include "plugins/mordax/smpp_text.h"
#include "plugins/mordax_test_support.h"

namespace {

using mordax::Pdu;
using mordax_testing::AsyncEntry;
using mordax_testing::ClientLink;
using mordax_testing::ClientRecorder;
using mordax_testing::Peer;
using mordax_testing::Plugin;
using testing_support::WaitFor;

// The receive callback is set without naming a session, so it applies to every link a test opens,
// and ClientRecorder::Get() is one shared recorder. Each test therefore starts by resetting the
// recorder; otherwise messages left by an earlier test would count towards the exact totals
// checked below.
class MordaxClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a library that did not bind
    // shows up here once and not as a call through a null pointer in each test.
    ASSERT_NE(Plugin().SMPPConnect, nullptr);
    ClientRecorder::Get().Reset();
    Plugin().SMPPSetReceiveMessageCallback(&ClientRecorder::Callback);
  }
  void TearDown() override { Plugin().SMPPSetReceiveMessageCallback(nullptr); }
};

TEST(MordaxBindingTest, EveryEntryPointResolvesWithItsRequirement) {
  ASSERT_NE(mordax_testing::Plugin().SMPPBind, nullptr);
  MordaxEntryPoints record;
  // The table is built over a fresh record, so this part looks at names and requirements alone.
  // Mordax() further down gives the entry points that were really resolved.
  const std::vector<PluginEntryPoint> table = MordaxEntryTable(record);
  std::set<std::string> optional;
  for (const PluginEntryPoint& e : table)
    if (!e.required) optional.insert(e.name);
  // Comparing whole sets catches both directions: an entry that became optional by mistake and an
  // optional one that became required. The order of the table does not matter.
  EXPECT_EQ(optional,
            (std::set<std::string>{"SMPPSubmitMessageAsync", "SMPPHoldSubmits",
                                   "SMPPServerSubmitMessageNew",
                                   "SMPPServerSetActivityCallback", "SMPPServerCloseSession",
                                   "SMPPServerSetWakeDescriptor", "SMPPServerAnswerSubmission",
                                   "SMPPBindAddressRange"}));
  // With the eight optional names above, 26 leaves 18 required ones. Adding or removing an entry
  // point means changing this number, and the set too if the entry is optional.
  EXPECT_EQ(table.size(), 26u);
  const MordaxEntryPoints& m = Mordax();
  // Each of the eight optional entries is checked by itself, because for them a null pointer is
  // not ruled out by the table's requirement.
  EXPECT_NE(m.SMPPSubmitMessageAsync, nullptr);
  EXPECT_NE(m.SMPPHoldSubmits, nullptr);
  EXPECT_NE(m.SMPPServerSubmitMessageNew, nullptr);
  EXPECT_NE(m.SMPPServerSetWakeDescriptor, nullptr);
  EXPECT_NE(m.SMPPServerAnswerSubmission, nullptr);
  EXPECT_NE(m.SMPPServerSetActivityCallback, nullptr);
  EXPECT_NE(m.SMPPServerCloseSession, nullptr);
  EXPECT_NE(m.SMPPBindAddressRange, nullptr);
  EXPECT_NE(m.SMPPReceiveFromAsyncQ, nullptr);
  // Asking for a name that has nothing queued must simply return; there is no result to compare.
  m.SMPPReceiveFromAsyncQ("SMPP - nothing queued");
}

TEST_F(MordaxClientTest, BindCarriesSystemIdPasswordAndSystemType) {
  Peer smsc;
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_TRUE(link.connected());
  EXPECT_EQ(link.LinkStatus(), 0);  // connected, not yet bound
  // Each argument uses a value of its own, so two fields swapped on the way into the bind PDU
  // would fail one of the comparisons below.
  ASSERT_EQ(link.Bind(MORDAX_BIND_TRANSMITTER, 0x34, "gw01", "pa55", "VMA"), 0);
  EXPECT_EQ(link.LinkStatus(), 1);
  auto binds = smsc.Pdus(mordax::kBindTransmitter);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].system_id, "gw01");
  EXPECT_EQ(binds[0].password, "pa55");
  EXPECT_EQ(binds[0].system_type, "VMA");
  EXPECT_EQ(binds[0].interface_version, 0x34);
}

TEST_F(MordaxClientTest, BindModesVersionsAndRefusals) {
  struct Case {
    unsigned mode, version;
    uint32_t command;
  };
  for (const Case& c : {Case{MORDAX_BIND_RECEIVER, 0x34, mordax::kBindReceiver},
                        Case{MORDAX_BIND_TRANSCEIVER, 0x34, mordax::kBindTransceiver},
                        Case{MORDAX_BIND_TRANSMITTER, 0x33, mordax::kBindTransmitter}}) {
    // A new peer for each case keeps its record to one bind, so the count of 1 also shows that the
    // mode chose the right command and no second bind was sent.
    Peer smsc;
    smsc.Start();
    ClientLink link(smsc.port());
    ASSERT_EQ(link.Bind(c.mode, c.version), 0);
    auto pdus = smsc.Pdus(c.command);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].interface_version, c.version);
  }

  Peer refusing;
  // The status is set before Start, because from then on the peer handles PDUs on a thread of its
  // own.
  refusing.bind_status = mordax::kInvalidPassword;
  refusing.Start();
  ClientLink refused(refusing.port());
  // Bind hands the SMSC's own status back as its result. The refused session stays unbound, so the
  // link status remains 0 and a submit fails locally with the link error.
  EXPECT_EQ(refused.Bind(), int(mordax::kInvalidPassword));
  EXPECT_EQ(refused.LinkStatus(), 0);
  EXPECT_EQ(refused.Submit("1", "2", "x"), MORDAX_STATUS_LINK_FAILED);

  // A password longer than SMPP allows is refused here, before anything is sent.
  Peer quiet;
  quiet.Start();
  ClientLink too_long(quiet.port());
  // SMPP gives the password nine octets including the closing NUL, so eight characters is the
  // longest that fits; "ninechars" has nine.
  EXPECT_EQ(too_long.Bind(MORDAX_BIND_TRANSMITTER, 0x34, "u", "ninechars"),
            MORDAX_STATUS_BAD_REQUEST);
  EXPECT_EQ(quiet.Pdus().size(), 0u);

  // Nothing listening.
  const uint16_t port = plugin_testing::FreePort();
  ClientLink nobody(port);
  EXPECT_FALSE(nobody.connected());
}

TEST_F(MordaxClientTest, SubmissionBecomesSubmitSmAndStatusesComeBack) {
  Peer smsc;
  // The recipient picks the answer: 111, 222 and 333 each get a different error and any other
  // number is accepted. One link can thus go through all the outcomes in turn.
  smsc.submit_status = [](const Pdu& p) -> uint32_t {
    if (p.destination_addr == "111") return mordax::kThrottled;
    if (p.destination_addr == "222") return mordax::kMessageQueueFull;
    if (p.destination_addr == "333") return mordax::kInvalidDestAddress;
    return 0;
  };
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);

  std::string id;
  ASSERT_EQ(link.Submit("+447700900123", "447700900456", "Grüße €", &id,
                        "ServiceType=CMT; Validity=1d", 0, "", 0, mordax::kFlagReceiptRequested),
            0);
  auto submits = smsc.Pdus(mordax::kSubmitSm);
  ASSERT_EQ(submits.size(), 1u);
  const Pdu& s = submits[0];
  // The peer's default message id is "M" followed by the submit's sequence number, which ties the
  // id the caller receives to the PDU that caused it.
  EXPECT_EQ(id, "M" + std::to_string(s.sequence_number));
  // The leading plus is not sent as a digit: it turns into type of number 1, international, and
  // the address carries the bare digits.
  EXPECT_EQ(s.source_addr, "447700900123");
  EXPECT_EQ(s.source_addr_ton, 1);
  EXPECT_EQ(s.destination_addr, "447700900456");
  EXPECT_EQ(s.data_coding, 0);
  // All of this text exists in the GSM alphabet, so data coding stays 0. The euro sign is in the
  // extension table and takes an escape plus a second septet, which makes eight septets of seven
  // characters.
  EXPECT_EQ(mordax::SeptetsToUtf8(s.short_message), "Grüße €");
  EXPECT_EQ(s.service_type, "CMT");
  // SMPP's relative time has the form YYMMDDhhmmss, a tenth, two offset digits and R. One day is
  // therefore 00 00 01 for the date, zeros for the rest, and R.
  EXPECT_EQ(s.validity_period, "000001000000000R");
  EXPECT_EQ(s.registered_delivery, 1);

  // The expected statuses are written as plain numbers, so this checks the values the host
  // receives and not just that two uses of a constant agree. A refused message must not cost the
  // session: the link status is still 1 after each.
  for (auto [recipient, status] : std::vector<std::pair<const char*, int>>{
           {"111", 0x58}, {"222", 0x14}, {"333", 0x0B}, {"444", 0}}) {
    EXPECT_EQ(link.Submit("1", recipient, "x"), status) << recipient;
    EXPECT_EQ(link.LinkStatus(), 1);
  }

  // A generic_nack answers with its status.
  Peer nacking;
  // A handler that returns true has dealt with the PDU itself; false leaves it to the peer's usual
  // answer. That is why the bind on this link still succeeds while the submit gets the nack.
  nacking.Start([](Peer& peer, const Pdu& p) {
    if (p.command_id != mordax::kSubmitSm) return false;
    Pdu nack;
    nack.command_id = mordax::kGenericNack;
    nack.command_status = mordax::kInvalidCommandId;
    // The nack has to repeat the submit's sequence number, as that is what connects an answer to
    // its request.
    nack.sequence_number = p.sequence_number;
    peer.Send(nack);
    return true;
  });
  ClientLink nacked(nacking.port());
  ASSERT_EQ(nacked.Bind(), 0);
  EXPECT_EQ(nacked.Submit("1", "2", "x"), int(mordax::kInvalidCommandId));
}

TEST_F(MordaxClientTest, LongGsmTextGoesAsSegmentsWithHeaderOrSarParameters) {
  Peer smsc;
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);
  std::string text;
  // Thirty times ten characters makes 300. A single message holds 160 septets, and with the
  // six-octet header a segment holds 153, so two segments are needed and sufficient: 300 is less
  // than 306.
  for (int i = 0; i < 30; ++i) text += "abcdefghi ";
  std::string id;
  ASSERT_EQ(link.Submit("12345", "447700900456", text.c_str(), &id), 0);
  auto parts = smsc.Pdus(mordax::kSubmitSm);
  ASSERT_EQ(parts.size(), 2u);
  // For a message in several segments the caller gets one id, that of the first segment.
  EXPECT_EQ(id, "M" + std::to_string(parts[0].sequence_number));
  std::string joined;
  uint8_t ref = uint8_t(parts[0].short_message[3]);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& sm = parts[i].short_message;
    // Bit 0x40 of esm_class says that the text begins with a user data header. Without it a phone
    // would show the header's octets as text.
    EXPECT_EQ(parts[i].esm_class, 0x40);
    // The header reads 05 for its length, 00 for concatenation with an 8-bit reference, 03 for the
    // element's length, then reference, total and number. The second segment here starts 05 00 03,
    // the reference, 02 02.
    EXPECT_EQ(mordax::ToHex(sm.substr(0, 3)), "050003");
    EXPECT_EQ(uint8_t(sm[3]), ref);
    EXPECT_EQ(uint8_t(sm[4]), 2);
    EXPECT_EQ(uint8_t(sm[5]), i + 1);
    // Past the six header octets lies text with one septet per octet, so the pieces can be joined
    // as strings before decoding.
    joined += sm.substr(6);
  }
  EXPECT_EQ(mordax::SeptetsToUtf8(joined), text);

  ASSERT_EQ(link.Submit("12345", "447700900456", text.c_str(), &id, "LongMessage=SAR"), 0);
  auto all = smsc.Pdus(mordax::kSubmitSm);
  ASSERT_EQ(all.size(), 4u);
  // The peer's record still holds the two segments of the first submit, so the SAR ones are at 2
  // and 3, and i - 1 gives their segment numbers 1 and 2.
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(all[i].esm_class, 0);
    ASSERT_NE(all[i].FindTlv(mordax::kTagSarSegmentSeqnum), nullptr);
    EXPECT_EQ(mordax::TlvInteger(*all[i].FindTlv(mordax::kTagSarSegmentSeqnum)), i - 1);
    EXPECT_EQ(mordax::TlvInteger(*all[i].FindTlv(mordax::kTagSarTotalSegments)), 2u);
  }
  EXPECT_EQ(mordax::SeptetsToUtf8(all[2].short_message + all[3].short_message), text);
  // One reference for the segments of one message, another for the next message.
  EXPECT_EQ(all[2].FindTlv(mordax::kTagSarMsgRefNum)->value,
            all[3].FindTlv(mordax::kTagSarMsgRefNum)->value);

  // A failed segment fails the whole message.
  Peer half;
  half.submit_status = [](const Pdu& p) -> uint32_t {
    // Octet 5 of a segment is its number in the header, so this throttles the second segment and
    // accepts the first. The size check keeps the index inside shorter texts.
    return p.short_message.size() > 5 && p.short_message[5] == 2 ? uint32_t(mordax::kThrottled)
                                                                 : 0u;
  };
  half.Start();
  ClientLink second(half.port());
  ASSERT_EQ(second.Bind(), 0);
  EXPECT_EQ(second.Submit("1", "2", text.c_str()), 0x58);
}

// Runs the host's side of the window: at most window entries outstanding, each new submit
// only after a completed one was taken out.
struct WindowRun {
  size_t completed = 0;
  std::vector<int32_t> statuses;
};

WindowRun RunWindow(ClientLink& link, size_t messages, size_t window) {
  // The plug-in writes its results through the entry's address until the entry is done. Holding
  // each one by unique_ptr keeps that address fixed while the vector grows and erases.
  std::vector<std::unique_ptr<AsyncEntry>> outstanding;
  WindowRun run;
  size_t sent = 0;
  // The deadline stops a stalled window from hanging the run. The result then has completed below
  // messages, which the caller's assertion reports.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run.completed < messages && std::chrono::steady_clock::now() < deadline) {
    while (sent < messages && outstanding.size() < window) {
      auto entry = std::make_unique<AsyncEntry>();
      const std::string to = "4477009" + std::to_string(1000 + sent);
      const int status = link.SubmitAsync(entry.get(), to.c_str(), "hello");
      ++sent;
      // An entry whose submit was refused is not completed later, so it must not join the
      // outstanding ones. Its status is recorded now and it counts as completed, or the loop would
      // wait for it in vain.
      if (status != 0) {
        run.statuses.push_back(status);
        ++run.completed;
        continue;
      }
      outstanding.push_back(std::move(entry));
    }
    // Answers are turned into finished entries during a yield, so without this call no place in
    // the window would come free.
    link.Yield(5);
    // Entries may finish in any order, so the whole list is searched. Erasing destroys the entry,
    // which is allowed once done() is true; erase returns the next position, so only the other
    // branch advances.
    for (auto it = outstanding.begin(); it != outstanding.end();) {
      if ((*it)->done()) {
        run.statuses.push_back((*it)->status());
        ++run.completed;
        it = outstanding.erase(it);
      } else {
        ++it;
      }
    }
  }
  return run;
}

TEST_F(MordaxClientTest, WindowOfNNeverHasMoreThanNUnansweredSubmits) {
  for (size_t window : {1u, 5u}) {
    SCOPED_TRACE(window);
    // The SMSC holds its answers until it has `window` of them, so a window that let one more
    // through would be seen.
    std::mutex mutex;
    std::vector<Pdu> held;
    size_t most_unanswered = 0;
    Peer smsc;
    smsc.Start([&](Peer& peer, const Pdu& p) {
      if (p.command_id != mordax::kSubmitSm) return false;
      // The handler runs on the peer's thread while the test reads the same variables after the
      // run, hence the mutex on both sides.
      std::lock_guard lock(mutex);
      held.push_back(p);
      most_unanswered = std::max(most_unanswered, held.size());
      if (held.size() >= window) {
        for (const Pdu& h : held) peer.Answer(h, 0, "W" + std::to_string(h.sequence_number));
        held.clear();
      }
      return true;
    });
    ClientLink link(smsc.port());
    ASSERT_EQ(link.Bind(), 0);
    // The number must be a multiple of each window, since the peer answers in full batches: 40
    // makes 40 batches of one or 8 of five. With 41 and a window of five the last submit would
    // stay unanswered until the run's deadline.
    const size_t messages = 40;
    WindowRun run = RunWindow(link, messages, window);
    ASSERT_EQ(run.completed, messages);
    EXPECT_EQ(std::count(run.statuses.begin(), run.statuses.end(), 0), long(messages));
    std::lock_guard lock(mutex);
    EXPECT_EQ(most_unanswered, window);
    EXPECT_EQ(smsc.Count(mordax::kSubmitSm), messages);
  }
}

TEST_F(MordaxClientTest, AsyncEntryGetsStatusMessageIdAndTrackFlag) {
  Peer smsc;
  smsc.submit_status = [](const Pdu& p) -> uint32_t {
    return p.destination_addr == "111" ? uint32_t(mordax::kThrottled) : 0u;
  };
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);
  AsyncEntry tracked, untracked, throttled;
  // The return value 0 says that the submit was taken on. The SMSC's verdict arrives in the entry
  // later, during a yield.
  ASSERT_EQ(link.SubmitAsync(&tracked, "222", "x", "", mordax::kFlagReceiptRequested), 0);
  ASSERT_EQ(link.SubmitAsync(&untracked, "222", "x"), 0);
  ASSERT_EQ(link.SubmitAsync(&throttled, "111", "x", "", mordax::kFlagReceiptRequested), 0);
  ASSERT_TRUE(WaitFor([&] {
    link.Yield(10);
    return tracked.done() && untracked.done() && throttled.done();
  }));
  EXPECT_EQ(tracked.status(), 0);
  // Tracking needs both a requested receipt and an accepted message. The second entry did not ask
  // for a receipt and the third was throttled, so neither has the flag.
  EXPECT_TRUE(tracked.track());
  // Index 0 is the first submit on the wire, which belongs to the entry that was submitted first.
  EXPECT_EQ(tracked.message_id(),
            "M" + std::to_string(smsc.Pdus(mordax::kSubmitSm)[0].sequence_number));
  EXPECT_FALSE(untracked.track());
  EXPECT_EQ(throttled.status(), 0x58);
  EXPECT_FALSE(throttled.track());

  // A call that cannot send leaves its entry untouched.
  AsyncEntry refused;
  EXPECT_EQ(link.SubmitAsync(&refused, "", "x"), int(mordax::kInvalidDestAddress));
  EXPECT_FALSE(refused.done());
  // The array is aligned to 8, so one byte further on is certain to be misaligned, and the extra
  // byte keeps the shifted entry within the array.
  alignas(8) uint8_t misaligned[MORDAX_ASYNC_ENTRY_SIZE + 1] = {};
  EXPECT_EQ(link.SubmitAsync(misaligned + 1, "222", "x"), MORDAX_STATUS_BAD_REQUEST);
}

TEST_F(MordaxClientTest, DroppedConnectionCompletesEveryEntryAndReportsTheLinkError) {
  Peer smsc;
  smsc.answer_submits = false;
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);
  std::vector<std::unique_ptr<AsyncEntry>> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back(std::make_unique<AsyncEntry>());
    ASSERT_EQ(link.SubmitAsync(entries.back().get(), "447700900456", "x"), 0);
  }
  // All five must have reached the peer before the drop, so that the entries are truly waiting for
  // answers when the link breaks.
  ASSERT_TRUE(smsc.WaitForCount(mordax::kSubmitSm, 5));
  EXPECT_FALSE(link.Yield(0));
  smsc.Drop();
  bool link_error = false;
  ASSERT_TRUE(WaitFor([&] {
    link_error = link.Yield(20);
    return link_error;
  }));
  // There is no further yield between the reported error and this loop: by the time a yield
  // returns true, it must already have completed the entries that were outstanding.
  for (auto& e : entries) {
    EXPECT_TRUE(e->done());
    EXPECT_EQ(e->status(), MORDAX_STATUS_LINK_FAILED);
  }
  EXPECT_EQ(link.LinkStatus(), 0);
  EXPECT_EQ(link.Submit("1", "2", "x"), MORDAX_STATUS_LINK_FAILED);
  EXPECT_NE(link.Enquire(), 0);
  AsyncEntry late;
  EXPECT_EQ(link.SubmitAsync(&late, "2", "x"), MORDAX_STATUS_LINK_FAILED);
  // After a refused submit the return value alone carries the outcome. A caller that waited for
  // this entry would wait forever.
  EXPECT_FALSE(late.done());
}

// The link status alone finds a peer that went away, also just after a read found the link
// open; an answer the status look read on the way is handled by the next yield, not lost.
TEST_F(MordaxClientTest, LinkStatusFindsADroppedPeerAndKeepsTheAnswersItRead) {
  Peer smsc;
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);
  AsyncEntry entry;
  ASSERT_EQ(link.SubmitAsync(&entry, "447700900456", "x"), 0);
  // Polling the socket from outside waits for the answer to arrive without reading it, so the
  // bytes are still there for the status look to find.
  pollfd p{link.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // The first look may stand on the bind's read; the second asks the socket.
  EXPECT_EQ(link.LinkStatus(), 1);
  EXPECT_EQ(link.LinkStatus(), 1);
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the waiting answer was not taken in";
  // The status look has taken the answer off the socket but must not complete the entry. That
  // happens in the following yield, which needs no new bytes from the network for it.
  EXPECT_FALSE(entry.done());
  EXPECT_FALSE(link.Yield(0));
  ASSERT_TRUE(entry.done());
  EXPECT_EQ(entry.status(), 0);

  // This yield lets the plug-in see an open link right before the drop, so the status cannot rest
  // on that earlier finding and has to notice the closed peer itself.
  EXPECT_FALSE(link.Yield(0));
  smsc.Drop();
  EXPECT_TRUE(WaitFor([&] { return link.LinkStatus() == 0; }));
}

TEST_F(MordaxClientTest, DropDuringSynchronousSubmitFailsIt) {
  Peer smsc;
  smsc.Start([](Peer& peer, const Pdu& p) {
    if (p.command_id != mordax::kSubmitSm) return false;
    // The drop happens after the submit has arrived and before any answer, so the blocked call has
    // to end through the closed connection.
    peer.Drop();
    return true;
  });
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);
  EXPECT_EQ(link.Submit("1", "2", "x"), MORDAX_STATUS_LINK_FAILED);
  EXPECT_EQ(link.LinkStatus(), 0);
}

TEST_F(MordaxClientTest, UnansweredEntriesCompleteAtTheirTimeoutOrSoonAfterCancel) {
  Peer smsc;
  smsc.answer_submits = false;
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);
  AsyncEntry timed, cancelled;
  // Each entry carries its own limit in seconds. The wide gap between 1 and 30 shows that the
  // first expiring does not take the second with it.
  timed.SetTimeout(1);
  cancelled.SetTimeout(30);
  ASSERT_EQ(link.SubmitAsync(&timed, "2", "x"), 0);
  ASSERT_EQ(link.SubmitAsync(&cancelled, "2", "x"), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] {
    link.Yield(20);
    return timed.done();
  }));
  EXPECT_EQ(timed.status(), MORDAX_STATUS_TIMEOUT);
  // The clock is read after both submits, when the entry's second is already running, so the
  // measured wait can come out a little under 1000 ms. The bound of 900 allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_FALSE(cancelled.done());

  // The host's drain: cancel, keep yielding; done within the grace time, not the 30 s.
  cancelled.SetInt(MORDAX_ASYNC_CANCEL, 1);
  const auto cancel_time = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        link.Yield(50);
        return cancelled.done();
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(cancelled.status(), MORDAX_STATUS_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_time, std::chrono::seconds(3));
  // Submits that time out or are cancelled fail by themselves; the session stays bound and usable.
  EXPECT_EQ(link.LinkStatus(), 1);

  // A synchronous submit gives up at its CommandTimeout.
  EXPECT_EQ(link.Submit("1", "2", "x", nullptr, "CommandTimeout=1"), MORDAX_STATUS_TIMEOUT);
}

TEST_F(MordaxClientTest, UnbindCompletesOutstandingEntriesAndEndsTheSession) {
  Peer smsc;
  smsc.answer_submits = false;
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);
  AsyncEntry entry;
  ASSERT_EQ(link.SubmitAsync(&entry, "2", "x"), 0);
  link.Unbind();
  // Unbind alone has to finish the entry, without a yield after it. The entry is a local of the
  // caller, and the plug-in must be done with its address before it goes out of scope.
  EXPECT_TRUE(entry.done());
  EXPECT_EQ(entry.status(), MORDAX_STATUS_LINK_FAILED);
  EXPECT_EQ(smsc.Count(mordax::kUnbind), 1u);
  EXPECT_EQ(link.LinkStatus(), 0);
}

TEST_F(MordaxClientTest, DeliveriesAndReceiptsReachTheCallback) {
  Peer smsc;
  smsc.Start();
  ClientLink link(smsc.port(), "SMPP - smsc:2775");
  ASSERT_EQ(link.Bind(MORDAX_BIND_TRANSCEIVER), 0);

  Pdu mo;
  mo.command_id = mordax::kDeliverSm;
  mo.source_addr = "447700900123";
  mo.destination_addr = "12345";
  mo.service_type = "WAP";
  mo.short_message = mordax::Utf8ToSeptets("Hello €");
  ASSERT_TRUE(smsc.Send(mo));
  Pdu receipt;
  receipt.command_id = mordax::kDeliverSm;
  receipt.source_addr = "12345";
  receipt.destination_addr = "447700900123";
  receipt.esm_class = 0x04;
  receipt.short_message = "id:M7 sub:001 dlvrd:001 stat:DELIVRD err:000";
  // The id parameter is a C string on the wire, so its value includes the NUL and is built with an
  // explicit length of 3. The callback is expected to receive "M7" without it.
  receipt.tlvs = {{mordax::kTagReceiptedMessageId, std::string("M7\0", 3)},
                  {mordax::kTagMessageState, "\x02"}};
  ASSERT_TRUE(smsc.Send(receipt));
  Pdu data_sm;
  data_sm.command_id = mordax::kDataSm;
  data_sm.source_addr = "447700900999";
  data_sm.destination_addr = "12345";
  data_sm.data_coding = 8;
  // A data_sm has no short_message field, so its text travels in the payload parameter, here as
  // UCS-2 to match data coding 8.
  data_sm.tlvs = {{mordax::kTagMessagePayload, mordax::Utf8ToUcs2("中文")}};
  ASSERT_TRUE(smsc.Send(data_sm));

  // Waiting for the answers as well as the callbacks matters, because the peer records what it
  // receives on another thread, a little after the plug-in has sent it.
  ASSERT_TRUE(WaitFor([&] {
    link.Yield(20);
    return ClientRecorder::Get().Count() == 3 && smsc.Count(mordax::kDeliverSmResp) == 2 &&
           smsc.Count(mordax::kDataSmResp) == 1;
  }));
  auto got = ClientRecorder::Get().Messages();
  EXPECT_EQ(got[0].interface_name, "SMPP - smsc:2775");
  EXPECT_EQ(got[0].sender, "447700900123");
  EXPECT_EQ(got[0].recipient, "12345");
  EXPECT_EQ(got[0].data, "Hello €");
  EXPECT_EQ(got[0].binary, 0);
  EXPECT_EQ(got[0].flags, 0u);
  EXPECT_EQ(got[0].extra, "ServiceType=WAP");
  EXPECT_EQ(got[1].flags, 0x04u | 0x08u);
  EXPECT_EQ(got[1].smsc_message_id, "M7");
  EXPECT_NE(got[1].extra.find("ResolveReceiptID=Yes"), std::string::npos);
  EXPECT_NE(got[1].extra.find("ReceiptMsgIdOrig=M7"), std::string::npos);
  EXPECT_EQ(got[2].data, "中文");
  EXPECT_EQ(got[2].dcs, 8u);
  for (const Pdu& r : smsc.Pdus(mordax::kDeliverSmResp)) EXPECT_EQ(r.command_status, 0u);

  // A message the host does not take is left with the SMSC for a later delivery.
  ClientRecorder::Get().Reset(0);
  ASSERT_TRUE(smsc.Send(mo));
  ASSERT_TRUE(WaitFor([&] {
    link.Yield(20);
    return smsc.Count(mordax::kDeliverSmResp) == 3;
  }));
  // The counts run over the whole life of the peer. Two deliveries were answered above, so the
  // refused one is the third, at index 2.
  EXPECT_EQ(smsc.Pdus(mordax::kDeliverSmResp)[2].command_status, mordax::kReceiverTemporaryError);
}

TEST_F(MordaxClientTest, Smpp33ReceiptIdsAreMatchedToHexSubmitIds) {
  Peer smsc;
  smsc.Start([](Peer& peer, const Pdu& p) {
    if (p.command_id != mordax::kSubmitSm) return false;
    // The submit is answered with the id in hexadecimal and the receipt below names it in decimal:
    // 0x1e240 is 65536 + 57344 + 512 + 64 = 123456.
    peer.Answer(p, 0, "1e240");
    Pdu receipt;
    receipt.command_id = mordax::kDeliverSm;
    receipt.source_addr = p.destination_addr;
    receipt.destination_addr = p.source_addr;
    receipt.esm_class = 0x04;
    receipt.short_message = "id:123456 sub:001 dlvrd:001 stat:DELIVRD err:000 text:x";
    peer.Send(receipt);
    return true;
  });
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(MORDAX_BIND_TRANSCEIVER, 0x33), 0);
  std::string id;
  ASSERT_EQ(link.Submit("1", "2", "x", &id, "SMPPOption_user_message_reference=1"), 0);
  EXPECT_EQ(id, "1e240");
  // Optional parameters came with SMPP 3.4, so on a session bound as 3.3 the one asked for in the
  // submit is left out and the message is still sent.
  EXPECT_TRUE(smsc.Pdus(mordax::kSubmitSm)[0].tlvs.empty());
  ASSERT_TRUE(WaitFor([&] {
    link.Yield(20);
    return ClientRecorder::Get().Count() == 1;
  }));
  auto got = ClientRecorder::Get().Messages();
  // The host gets the id in the form its submit returned, so it can find the message by it; the
  // receipt's own spelling is kept beside it in the extra text.
  EXPECT_EQ(got[0].smsc_message_id, "1e240");
  EXPECT_NE(got[0].extra.find("ReceiptMsgIdOrig=123456"), std::string::npos) << got[0].extra;
}

TEST_F(MordaxClientTest, EnquireLinkBothWays) {
  Peer smsc;
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);
  EXPECT_EQ(link.Enquire(), 0);
  EXPECT_EQ(smsc.Count(mordax::kEnquireLink), 1u);

  // The SMSC's own enquiry is answered while the session is idle in a yield.
  Pdu enquire;
  enquire.command_id = mordax::kEnquireLink;
  enquire.sequence_number = 77;
  ASSERT_TRUE(smsc.Send(enquire));
  ASSERT_TRUE(WaitFor([&] {
    link.Yield(20);
    return smsc.Count(mordax::kEnquireLinkResp) == 1;
  }));
  // An answer must repeat the number of the request. 77 is far from the numbers the plug-in has
  // used itself, so the two cannot be mistaken for each other.
  EXPECT_EQ(smsc.Pdus(mordax::kEnquireLinkResp)[0].sequence_number, 77u);

  // An SMSC that does not answer: the enquiry fails at its limit, the test does not wait it.
  Peer mute;
  mute.Start([](Peer& peer, const Pdu& p) {
    if (p.command_id != mordax::kEnquireLink) return false;
    peer.Drop();
    return true;
  });
  ClientLink silent(mute.port());
  ASSERT_EQ(silent.Bind(), 0);
  EXPECT_EQ(silent.Enquire(), MORDAX_STATUS_LINK_FAILED);
}

TEST_F(MordaxClientTest, PeerUnbindAndBadPdusAreHandledInEveryState) {
  Peer smsc;
  smsc.Start();
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(), 0);

  // A PDU with a bad parameter length gets a generic_nack and the session goes on.
  ASSERT_TRUE(smsc.SendRaw(mordax_testing::Bytes(
      "00000029 00000005 00000000 00000042 00 0000 3100 0000 3200 000000 00 00 00000000 00 "
      "0204 0010 0001")));
  // An unknown command gets a generic_nack too.
  ASSERT_TRUE(smsc.SendRaw(mordax_testing::Bytes("00000010 00000099 00000000 00000043")));
  ASSERT_TRUE(WaitFor([&] {
    link.Yield(20);
    return smsc.Count(mordax::kGenericNack) == 2;
  }));
  auto nacks = smsc.Pdus(mordax::kGenericNack);
  EXPECT_EQ(nacks[0].command_status, mordax::kInvalidTlvLength);
  EXPECT_EQ(nacks[0].sequence_number, 0x42u);
  EXPECT_EQ(nacks[1].command_status, mordax::kInvalidCommandId);
  EXPECT_EQ(link.LinkStatus(), 1);
  // A completed submit proves that the reader is still in step with the PDU boundaries after both
  // bad ones, which the link status alone would not show.
  EXPECT_EQ(link.Submit("1", "2", "still up"), 0);

  // The SMSC unbinds: answered, and the link is reported broken.
  Pdu unbind;
  unbind.command_id = mordax::kUnbind;
  ASSERT_TRUE(smsc.Send(unbind));
  bool error = false;
  // The assignment inside the return is meant: it keeps the yield's result and ends the wait as
  // soon as the yield reports the broken link.
  ASSERT_TRUE(WaitFor([&] { return error = link.Yield(20); }));
  // The peer's reader records the answer on its own thread, a moment after it is sent.
  EXPECT_TRUE(smsc.WaitForCount(mordax::kUnbindResp, 1));
  EXPECT_EQ(smsc.Count(mordax::kUnbindResp), 1u);
  EXPECT_EQ(link.LinkStatus(), 0);

  // A PDU longer than any the plug-in reads breaks the session without reading it.
  Peer huge;
  huge.Start();
  ClientLink second(huge.port());
  ASSERT_EQ(second.Bind(), 0);
  // Just the 16 header octets are sent, and they announce nearly 2 GiB. The plug-in has to decide
  // by the length field, since waiting for the rest would not end.
  ASSERT_TRUE(huge.SendRaw(mordax_testing::Bytes("7FFFFFF0 00000005 00000000 00000001")));
  ASSERT_TRUE(WaitFor([&] { return second.Yield(20); }));
  ASSERT_TRUE(huge.WaitForCount(mordax::kGenericNack, 1));
  EXPECT_EQ(huge.Pdus(mordax::kGenericNack)[0].command_status, mordax::kInvalidCommandLength);
}

// A stand-in for the host's TLS session: it reads the socket in large blocks but hands them
// out a few bytes at a time, so bytes wait inside it where poll() on the socket cannot see them.
struct BufferingIo {
  // The descriptor is borrowed; the test's UniqueFd owns and closes it.
  int fd = -1;
  std::string buffered;
  std::atomic<int> sends{0}, recvs{0};

  static int Send(void* ssl, const char* data, int count) {
    auto* io = static_cast<BufferingIo*>(ssl);
    ++io->sends;
    // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE and end the whole test
    // process instead of returning an error.
    return int(::send(io->fd, data, size_t(count), MSG_NOSIGNAL));
  }
  static int Recv(void* ssl, char* buffer, int count) {
    auto* io = static_cast<BufferingIo*>(ssl);
    ++io->recvs;
    // The socket is read when the buffer has run out, and then as much as one block holds. An end
    // of stream or an error is passed on as 0 or a negative number.
    if (io->buffered.empty()) {
      char block[4096];
      const ssize_t n = ::recv(io->fd, block, sizeof block, 0);
      if (n <= 0) return int(n);
      io->buffered.assign(block, size_t(n));
    }
    // Three bytes at most per call: with 60 waiting and 16 asked for, the caller gets 3 and 57
    // stay. A reader that takes one call for a whole header would fail here.
    const size_t n = std::min<size_t>({io->buffered.size(), size_t(count), 3});
    std::memcpy(buffer, io->buffered.data(), n);
    io->buffered.erase(0, n);
    return int(n);
  }
  static int Pending(void* ssl) { return int(static_cast<BufferingIo*>(ssl)->buffered.size()); }
};

TEST_F(MordaxClientTest, TlsSessionCarriesEveryByteAndItsPendingDataIsRead) {
  Peer smsc;
  smsc.Start([](Peer& peer, const Pdu& p) {
    if (p.command_id != mordax::kSubmitSm) return false;
    // The answer and a message in one segment: the second waits inside the session.
    Pdu mo;
    mo.command_id = mordax::kDeliverSm;
    mo.source_addr = "1";
    mo.destination_addr = "2";
    mo.short_message = "inside";
    mo.sequence_number = 555;
    Pdu resp;
    resp.command_id = mordax::kSubmitSmResp;
    resp.sequence_number = p.sequence_number;
    resp.message_id = "T1";
    std::string a, b;
    EXPECT_TRUE(mordax::EncodePdu(resp, a));
    EXPECT_TRUE(mordax::EncodePdu(mo, b));
    // Both PDUs go out in one write, so a single block read normally takes in both. The message
    // then sits in the buffer with the socket empty, and must be found through Pending.
    peer.SendRaw(a + b);
    return true;
  });
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const char* name = "SMPP - tls";
  ASSERT_EQ(Plugin().SMPPConnect(fd.get(), name, "127.0.0.1", smsc.port()), 0);
  BufferingIo io;
  io.fd = fd.get();
  // The plug-in gets the session as an opaque pointer with three functions, and passes that
  // pointer back as their first argument. The same struct goes into each call on this descriptor.
  MordaxTlsIo tls{&io, &BufferingIo::Send, &BufferingIo::Recv, &BufferingIo::Pending};
  ASSERT_EQ(Plugin().SMPPBind(fd.get(), &tls, name, 0x34, MORDAX_BIND_TRANSCEIVER, "u", "p", ""),
            0);
  char id[MORDAX_MESSAGE_ID_SIZE] = "";
  ASSERT_EQ(Plugin().SMPPSubmitMessage(fd.get(), &tls, name, 0x34, "1", "2", 0, 0, "", "x", 0, 0,
                                       id, "Q1", ""),
            0);
  EXPECT_STREQ(id, "T1");
  ASSERT_TRUE(WaitFor([&] {
    int error = 0;
    Plugin().SMPPYield(fd.get(), &tls, name, 0x34, 0, &error);
    return ClientRecorder::Get().Count() == 1;
  }));
  EXPECT_EQ(ClientRecorder::Get().Messages()[0].data, "inside");
  EXPECT_GE(io.sends.load(), 3);  // bind, submit, deliver_sm_resp
  // The submit answer takes 19 octets and the message 41. At three bytes a call those 60 alone
  // need 20 calls, so more than ten proves that the reads went through the session.
  EXPECT_GT(io.recvs.load(), 10);
  Plugin().SMPPUnbind(fd.get(), &tls, name, 0x34);
}

TEST_F(MordaxClientTest, DebugModeDumpsPdusWithoutThePassword) {
  testing_support::TempDir home;
  testing_support::ScopedEnv env("ZORVAT_HOME", home.dir());
  Peer smsc;
  smsc.Start();
  Plugin().SMPPSetDebugMode(1);
  {
    // The inner scope ends the link while dumping is still on, so everything the session writes
    // about itself is in the log before it is read.
    ClientLink link(smsc.port());
    ASSERT_EQ(link.Bind(MORDAX_BIND_TRANSMITTER, 0x34, "dbguser", "hush1234"), 0);
    ASSERT_EQ(link.Submit("1", "2", "dumped"), 0);
  }
  Plugin().SMPPSetDebugMode(0);
  const std::string log = testing_support::ReadFile(home / "MORDAXDEBUG.LOG");
  EXPECT_NE(log.find("bind_transmitter"), std::string::npos) << log;
  EXPECT_NE(log.find("system_id=\"dbguser\""), std::string::npos);
  EXPECT_NE(log.find("submit_sm_resp"), std::string::npos);
  // The password given to the bind must not appear anywhere in the file, whatever the layout of
  // the dump.
  EXPECT_EQ(log.find("hush1234"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home / "MORDAXDEBUG.LOG").c_str(), &st), 0);
  // The lowest three mode bits are the rights of other users; all must be off, because the dump
  // contains message texts and addresses.
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // Off again: nothing more is written.
  const size_t size = log.size();
  ClientLink quiet(smsc.port());
  ASSERT_EQ(quiet.Bind(), 0);
  EXPECT_EQ(testing_support::ReadFile(home / "MORDAXDEBUG.LOG").size(), size);
}

TEST_F(MordaxClientTest, DeliverSmBeforeTheBindAnswerIsStillHandled) {
  Peer smsc;
  smsc.Start([](Peer& peer, const Pdu& p) {
    if (p.command_id != mordax::kBindTransceiver) return false;
    Pdu mo;
    mo.command_id = mordax::kDeliverSm;
    mo.source_addr = "1";
    mo.destination_addr = "2";
    mo.short_message = "early";
    peer.Send(mo);
    peer.Answer(p, 0);
    return true;
  });
  ClientLink link(smsc.port());
  ASSERT_EQ(link.Bind(MORDAX_BIND_TRANSCEIVER), 0);
  // No yield has run yet, so the message must have reached the callback inside Bind, while it was
  // waiting for its own answer.
  ASSERT_EQ(ClientRecorder::Get().Count(), 1u);
  EXPECT_EQ(ClientRecorder::Get().Messages()[0].data, "early");
}

// The SMSC's end of a link, driven from the test's own thread: what the plug-in wrote is in
// the socket's receive queue as soon as its send returned, so an empty queue shows it wrote
// nothing.
struct RawSmsc {
  plugin_testing::Listener listener = plugin_testing::Listen();
  platform::UniqueFd fd;

  bool Readable() {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Every PDU waiting now.
  std::vector<Pdu> Take() {
    // The reads stop when the queue is empty or the link is closed, and then the collected bytes
    // are decoded. The reader lives for one call, so an incomplete PDU at the end would be lost
    // and not carried over to the next call.
    std::vector<Pdu> out;
    mordax::PduReader reader;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      reader.Feed(std::string_view(chunk, size_t(n)));
    }
    for (;;) {
      Pdu pdu;
      if (reader.Next(pdu).status != mordax::DecodeStatus::kPdu) break;
      out.push_back(pdu);
    }
    return out;
  }
  // An answer may be written before its request exists: it waits in the client's receive queue
  // until the client reads. The blocking calls in these tests need this, as no other thread could
  // answer them. The sequence number must then be worked out beforehand.
  void Answer(uint32_t command_id, uint32_t sequence) {
    Pdu r;
    r.command_id = command_id | mordax::kResponseBit;
    r.sequence_number = sequence;
    if (command_id == mordax::kSubmitSm) r.message_id = "H" + std::to_string(sequence);
    if (command_id == mordax::kBindTransmitter) r.system_id = "FAKE";
    std::string bytes;
    ASSERT_TRUE(mordax::EncodePdu(r, bytes));
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
};

// Held submits reach the SMSC only with whatever writes them, in order and each answered; the
// session's other PDUs go out behind them.
TEST_F(MordaxClientTest, HeldSubmitsWaitForTheirWriteAndGoOutInOrder) {
  enum class Writer { kHoldCall, kYield, kEnquire, kSynchronousSubmit, kEndHolding };
  for (Writer writer : {Writer::kHoldCall, Writer::kYield, Writer::kEnquire,
                        Writer::kSynchronousSubmit, Writer::kEndHolding}) {
    SCOPED_TRACE(int(writer));
    RawSmsc smsc;
    ClientLink link(smsc.listener.port);
    ASSERT_TRUE(link.connected());
    smsc.fd = plugin_testing::AcceptWithin(smsc.listener.fd.get(), 5000);
    ASSERT_TRUE(smsc.fd);
    smsc.Answer(mordax::kBindTransmitter, 1);  // the bind is the session's first request
    ASSERT_EQ(link.Bind(), 0);
    // Taking the bind out empties the queue, so anything readable from here on comes from the
    // submits.
    ASSERT_EQ(smsc.Take().size(), 1u);
    ASSERT_EQ(Plugin().SMPPHoldSubmits(link.fd(), nullptr, link.name(), 1), 0);

    constexpr size_t kHeld = 4;
    // Room for one more: the plug-in holds pointers to these blocks.
    std::vector<AsyncEntry> entries;
    // Reserving five places before making four entries keeps the later emplace_back from moving
    // the block while the plug-in still has pointers into it.
    entries.reserve(kHeld + 1);
    entries.resize(kHeld);
    for (AsyncEntry& e : entries) ASSERT_EQ(link.SubmitAsync(&e, "447700900123", "held"), 0);
    EXPECT_FALSE(smsc.Readable());
    EXPECT_EQ(link.LinkStatus(), 1);  // a look at the link writes nothing
    EXPECT_FALSE(smsc.Readable());

    size_t expected = kHeld;
    switch (writer) {
      case Writer::kHoldCall:
        // Asking to hold while already holding writes what has gathered and goes on holding, so a
        // host can use the same call to flush.
        ASSERT_EQ(Plugin().SMPPHoldSubmits(link.fd(), nullptr, link.name(), 1), 0);
        break;
      case Writer::kYield:
        EXPECT_FALSE(link.Yield(0));
        break;
      case Writer::kEnquire:
        // The bind took number 1 and the held submits 2 to 5, so the enquiry will be 6, which is
        // kHeld + 2. The answer is sent first because Enquire blocks this thread.
        smsc.Answer(mordax::kEnquireLink, kHeld + 2);
        ASSERT_EQ(link.Enquire(), 0);
        ++expected;
        break;
      case Writer::kSynchronousSubmit:
        smsc.Answer(mordax::kSubmitSm, kHeld + 2);
        ASSERT_EQ(link.Submit("1", "447700900124", "at once"), 0);
        ++expected;
        break;
      case Writer::kEndHolding:
        ASSERT_EQ(Plugin().SMPPHoldSubmits(link.fd(), nullptr, link.name(), 0), 0);
        break;
    }
    std::vector<Pdu> got = smsc.Take();
    ASSERT_EQ(got.size(), expected);
    for (size_t i = 0; i < got.size(); ++i) {
      // Numbers rising from 2 without a gap show that the held submits left in the order they were
      // made, with the writer's own PDU, if it has one, behind them as number 6.
      EXPECT_EQ(got[i].sequence_number, i + 2);
      EXPECT_EQ(got[i].command_id, i < kHeld || writer == Writer::kSynchronousSubmit
                                       ? mordax::kSubmitSm
                                       : mordax::kEnquireLink);
    }
    if (writer == Writer::kEndHolding) {
      // No longer held: the next submit goes at once.
      entries.emplace_back();
      // This fifth submit gets number 6, so the answering loop below, which runs over all entries,
      // reaches it as well.
      ASSERT_EQ(link.SubmitAsync(&entries.back(), "447700900125", "now"), 0);
      EXPECT_EQ(smsc.Take().size(), 1u);
    }
    for (size_t i = 0; i < entries.size(); ++i) smsc.Answer(mordax::kSubmitSm, uint32_t(i + 2));
    ASSERT_TRUE(WaitFor([&] {
      link.Yield(10);
      return std::all_of(entries.begin(), entries.end(), [](const AsyncEntry& e) { return e.done(); });
    }));
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].status(), 0);
      EXPECT_EQ(entries[i].message_id(), "H" + std::to_string(i + 2));
    }
    smsc.fd.reset();  // the unbind need not wait for an answer
  }
}

// A session that holds without end still writes once enough waits, and a link broken while
// submits are held completes each of them as failed.
TEST_F(MordaxClientTest, HeldSubmitsAreBoundedInSizeAndFailWithTheLink) {
  RawSmsc smsc;
  ClientLink link(smsc.listener.port);
  ASSERT_TRUE(link.connected());
  smsc.fd = plugin_testing::AcceptWithin(smsc.listener.fd.get(), 5000);
  ASSERT_TRUE(smsc.fd);
  smsc.Answer(mordax::kBindTransmitter, 1);
  ASSERT_EQ(link.Bind(), 0);
  ASSERT_EQ(smsc.Take().size(), 1u);
  ASSERT_EQ(Plugin().SMPPHoldSubmits(link.fd(), nullptr, link.name(), 1), 0);

  const std::string text(140, 'x');
  std::vector<std::unique_ptr<AsyncEntry>> entries;
  size_t written = 0;
  // The limit of 2000 ends the loop if the plug-in were to hold without bound; written then stays
  // 0 and the checks below fail.
  while (entries.size() < 2000) {
    entries.push_back(std::make_unique<AsyncEntry>());
    ASSERT_EQ(link.SubmitAsync(entries.back().get(), "447700900123", text.c_str()), 0);
    if (smsc.Readable()) {
      written = smsc.Take().size();
      break;
    }
  }
  // Nothing went before the bound, everything held up to it went then.
  EXPECT_GT(written, 300u);
  // The submit that crossed the bound went out together with those held before it, so at this
  // moment nothing is left behind.
  EXPECT_EQ(written, entries.size());

  for (int i = 0; i < 3; ++i) {
    entries.push_back(std::make_unique<AsyncEntry>());
    ASSERT_EQ(link.SubmitAsync(entries.back().get(), "447700900123", "late"), 0);
  }
  smsc.fd.reset();
  ASSERT_TRUE(WaitFor([&] { return link.Yield(10); }));
  // The check starts at written, with the three submits made after the flush. They did not reach
  // the SMSC, yet their entries still have to complete, as failed.
  for (size_t i = written; i < entries.size(); ++i) {
    EXPECT_TRUE(entries[i]->done());
    EXPECT_EQ(entries[i]->status(), MORDAX_STATUS_LINK_FAILED);
  }
  EXPECT_NE(Plugin().SMPPHoldSubmits(link.fd(), nullptr, link.name(), 1), 0);
}

}  // namespace
