#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <string>

#include "buffers.h"
#include "group_pair.h"
#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"
#include "platform/net.h"
#include "recv.h"
#include "relay.h"
#include "registry.h"
#include "stats.h"
#include "timer.h"
#include "wire.h"

namespace {

using jalt_test::addr;
using jalt_test::Datagram;
using jalt_test::fields;
using jalt_test::packet;
using jalt_test::sa;


constexpr const char *kSendGroup = "239.5.5.1";
constexpr const char *kRecvGroup = "239.5.5.2";

// A receiver on one group, fed datagrams by hand: either made up here, or
// captured from a library sender on another group and replayed with chosen
// losses, duplicates and reorderings.
class RecvTest : public jalt_test::GroupPairTest {
 protected:
  RecvTest() : GroupPairTest(kSendGroup, kRecvGroup) {}
  mc_pcb *pcb(int s) {
    std::lock_guard<std::mutex> g(mc_core_lock());
    return mc_pcb_find(static_cast<uint32_t>(s));
  }
  using GroupPairTest::inject;
  void inject(const std::vector<Datagram> &ds, std::set<int> lose = {}) {
    for (int i = 0; i < static_cast<int>(ds.size()); ++i)
      if (!lose.count(i)) inject(ds[i]);
  }
  // One receive, failing the test instead of hanging when nothing comes.
  std::string receive(int len = 65536) {
    std::string buf(static_cast<size_t>(len > 0 ? len : 1), '\0');
    jalt_test::Watchdog w(rx_, 3000);
    int r = mc_recv(rx_, buf.data(), len, 0);
    EXPECT_FALSE(w.fired()) << "receive timed out";
    if (r < 0) return "<error " + std::to_string(JALT_GetLastError()) + ">";
    return buf.substr(0, static_cast<size_t>(r));
  }
  static const JALT_STATS &stats() { return *mc_stats_snapshot(); }
  Datagram ur(uint32_t seq, const std::string &text, uint16_t stream = 77, uint32_t block = 1) {
    return packet(MC_PKT_UR_DATA, stream, 0, seq, block, 0, Datagram(text.begin(), text.end()));
  }
};

// --- JALT_UR ---------------------------------------------------------------

TEST_F(RecvTest, UnreliableDeliversEachPacketAsItArrives) {
  open_rx(JALT_UR);
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    inject(ur(seq, "packet" + std::to_string(seq)));
    EXPECT_EQ(receive(), "packet" + std::to_string(seq));
  }
  EXPECT_EQ(stats().udp_data_dropped, 0u);
  EXPECT_EQ(stats().udp_data_received, 3u);
  EXPECT_EQ(stats().data_received, 3u);
  EXPECT_EQ(stats().proto_data_received, 3u);
  EXPECT_EQ(pcb(rx_)->stream_id, 77) << "the receiver adopted the sender's stream";
}

TEST_F(RecvTest, UnreliableSkipsAndCountsLostPackets) {
  open_rx(JALT_UR);
  for (uint32_t seq : {1u, 2u, 4u}) inject(ur(seq, "p" + std::to_string(seq)));
  EXPECT_EQ(receive(), "p1");
  EXPECT_EQ(receive(), "p2");
  EXPECT_EQ(receive(), "p4");
  EXPECT_EQ(stats().udp_data_dropped, 1u);
  EXPECT_EQ(stats().proto_data_dropped, 1u);
  EXPECT_GE(stats().max_loss, 1u);
}

TEST_F(RecvTest, UnreliableShortBufferLosesTheRestOfThePacket) {
  open_rx(JALT_UR);
  inject(ur(1, std::string(300, 'x')));
  inject(ur(2, "next"));
  EXPECT_EQ(receive(100), std::string(100, 'x'));
  EXPECT_EQ(receive(), "next");
}

TEST_F(RecvTest, UnreliableDuplicateOfTheLastPacketIsNotDeliveredAgain) {
  open_rx(JALT_UR);
  inject(ur(1, "one"));
  EXPECT_EQ(receive(), "one");
  uint32_t max_loss = stats().max_loss;
  inject(ur(1, "one"));
  inject(ur(2, "two"));
  EXPECT_EQ(receive(), "two");
  EXPECT_EQ(stats().max_loss, max_loss);
}

// Found by fuzzing: a first packet numbered 2^31 + 1 put the loss count's
// distance at exactly 2^31, whose signed negation is undefined (caught by
// the sanitizer build). The stream is delivered either way.
TEST_F(RecvTest, UnreliableFirstPacketHalfwayRoundTheNumbersIsDelivered) {
  open_rx(JALT_UR);
  inject(ur(0x80000001u, "halfway"));
  EXPECT_EQ(receive(), "halfway");
  inject(ur(0x80000002u, "next"));
  EXPECT_EQ(receive(), "next");
}

TEST_F(RecvTest, StrayDatagramsAreSkippedAndTheReceiveGoesOn) {
  open_rx(JALT_UR);
  inject(ur(5, "first"));
  EXPECT_EQ(receive(), "first");

  Datagram bad = ur(6, "bad");
  bad[18] ^= 0xFF;
  Datagram swapped = ur(6, "swapped");
  std::swap(swapped[18], swapped[19]);
  int other = jalt_test::raw_sender();  // another program on the same host
  jalt_test::send_to(other, kRecvGroup, port_, ur(6, "foreign port"));
  close(other);
  inject(Datagram(10, 1));                                            // short
  inject(Datagram(19, 1));                                            // short
  inject(bad);                                                        // bad checksum
  inject(swapped);                                                    // checksum bytes swapped
  inject(packet(3, 77, 0, 6, 1, 0, Datagram(4, 'z')));                // unknown type
  inject(packet(MC_PKT_LR_DATA, 77, 3, 6, 1, 0, Datagram(3, 'z')));   // the other socket type
  inject(ur(6, "other stream", 78));                                  // another stream id
  inject(ur(4, "stale"));                                             // late
  inject(ur(6, "good"));
  EXPECT_EQ(receive(), "good");
  EXPECT_EQ(stats().bad_checksum, swapped[18] == swapped[19] ? 1u : 2u);
  EXPECT_EQ(stats().stale_dropped, 1u);
  EXPECT_EQ(stats().udp_data_received, 2u) << "only our stream's packets are taken in";
}

TEST_F(RecvTest, ControlPacketsAreCountedAndDeliverNothing) {
  open_rx(JALT_UR);
  inject(jalt_test::header(MC_PKT_CONTROL, 1, 77, 0, 0, 1, 1, 0));
  inject(ur(1, "data"));
  EXPECT_EQ(receive(), "data");
  EXPECT_EQ(stats().ctrl_received, 1u);
  EXPECT_EQ(stats().data_received, 2u);
  EXPECT_EQ(stats().udp_data_received, 1u);
}

// --- JALT_LR ---------------------------------------------------------------

// A library sender and receiver with the lossy relay between their groups:
// every loss, duplicate and reordering below is made by real datagrams.
class RelayRecvTest : public RecvTest {
 protected:
  void start(jalt_relay::Config c, int type = JALT_LR) {
    c.from = {kSendGroup, port_};
    c.to = {kRecvGroup, port_};
    relay_ = std::make_unique<jalt_relay::Relay>(c);
    ASSERT_TRUE(relay_->start()) << relay_->error();
    open_rx(type);
    open_tx(type);
  }
  void send(const std::string &msg) {
    ASSERT_EQ(mc_send(tx_, msg.data(), static_cast<int>(msg.size()), 0),
              static_cast<int>(msg.size()));
  }
  void TearDown() override {
    if (relay_) relay_->stop();
    RecvTest::TearDown();
  }
  std::unique_ptr<jalt_relay::Relay> relay_;
};

struct LossCase {
  const char *name;
  std::set<uint32_t> lost;  // seq_no 1..7 is the first block, 8..14 the second
  uint32_t corrected;       // packets repaired in both blocks
};
// Printed by name (gtest would otherwise dump the bytes, padding included).
void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

class RecvLossTest : public RelayRecvTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(RecvLossTest, RepairableBlocksAreDeliveredWhole) {
  const LossCase &c = GetParam();
  jalt_relay::Config rc;
  rc.drop_seq = c.lost;
  start(rc);
  send("ABCDEFGHIJ");
  send("next message");
  send("closes the second block");
  EXPECT_EQ(receive(), "ABCDEFGHIJ");
  EXPECT_EQ(receive(), "next message");
  EXPECT_EQ(stats().proto_data_corrected, c.corrected);
  EXPECT_EQ(stats().udp_data_dropped, 0u);
  EXPECT_EQ(stats().proto_data_dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, RecvLossTest,
    ::testing::Values(LossCase{"none", {}, 0}, LossCase{"data1_fec5", {2, 6}, 2},
                      LossCase{"fec_only", {5, 6}, 2}, LossCase{"three_data", {1, 2, 3}, 3},
                      LossCase{"first", {1}, 1}, LossCase{"last_position", {7}, 1},
                      LossCase{"last_data_and_last", {4, 7}, 2},
                      // One lost at the end of the first block and the first three of
                      // the next: neither block is charged with the other's losses.
                      LossCase{"straddling_blocks", {7, 8, 9, 10}, 4},
                      LossCase{"three_in_each", {2, 4, 6, 9, 11, 13}, 6}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RelayRecvTest, ReliableBlockWithTooManyLossesIsGivenUp) {
  jalt_relay::Config rc;
  rc.drop_seq = {1, 3, 5, 7};
  start(rc);
  send("lost block");
  send("survivor");
  send("closer");
  EXPECT_EQ(receive(), "survivor");
  EXPECT_EQ(stats().udp_data_dropped, 7u);
  EXPECT_EQ(stats().proto_data_dropped, 1u);
  EXPECT_EQ(stats().proto_data_corrected, 0u);
}

TEST_F(RelayRecvTest, ReliableDuplicatesAndReorderingDoNotCorruptTheBlock) {
  jalt_relay::Config rc;
  rc.duplicate_seq = {1, 7, 9};
  rc.reorder_seq = {3};  // 3 goes out after 4: taken in its place, the block is whole
  start(rc);
  send("ABCDEFGHIJ");
  send("KLMNOPQRST");
  send("closer");
  EXPECT_EQ(receive(), "ABCDEFGHIJ");
  EXPECT_EQ(receive(), "KLMNOPQRST");
  EXPECT_EQ(stats().stale_dropped, 0u);
  EXPECT_EQ(stats().proto_data_corrected, 0u);
  EXPECT_EQ(stats().proto_data_dropped, 0u);
}

TEST_F(RelayRecvTest, UnreliableStreamThroughTheRelay) {
  jalt_relay::Config rc;
  rc.drop_seq = {2};
  rc.duplicate_seq = {3};
  start(rc, JALT_UR);
  for (const char *m : {"one", "two", "three", "four"}) send(m);
  EXPECT_EQ(receive(), "one");
  EXPECT_EQ(receive(), "three");
  EXPECT_EQ(receive(), "four");
  EXPECT_EQ(stats().udp_data_dropped, 1u);
  EXPECT_EQ(stats().proto_data_dropped, 1u);
}

TEST_F(RecvTest, ReliableShortBufferGetsTheStartAndTheBlockLeaves) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  inject(sent("ABCDEFGHIJ"));
  inject(sent("second"));
  EXPECT_EQ(receive(4), "ABCD");
  EXPECT_EQ(receive(), "second");
}

TEST_F(RecvTest, ReliableShortBufferOnARebuiltBlock) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  inject(sent("ABCDEFGHIJ"), {0});
  inject(sent("second"));
  EXPECT_EQ(receive(5), "ABCDE");
  EXPECT_EQ(receive(), "second");
}

TEST_F(RecvTest, ReliableLengthAbove65535ActsAs65535) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  std::string big(16304, 'q');  // the largest JALT_LR message with k = 4
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  inject(sent(big), {1});
  EXPECT_TRUE(receive(70000) == big);
}

TEST_F(RecvTest, ForeignAndMalformedPacketsInAReliableStreamAreDiscarded) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  auto a = sent("ABCDEFGHIJ");
  uint16_t stream = fields(a[0]).stream_id;
  inject(a[0]);
  inject(packet(MC_PKT_UR_DATA, stream, 0, 2, 1, 0, Datagram(3, 'u')));  // a JALT_UR packet
  inject(packet(MC_PKT_FEC, stream, 10, 2, 1, 9, Datagram(3, 'u')));     // position beyond k + m
  Datagram shortp = packet(MC_PKT_LR_DATA, stream, 10, 2, 1, 1, Datagram(3, 'u'));
  shortp.resize(shortp.size() - 2);  // payload shorter than its header says
  inject(shortp);
  inject(packet(MC_PKT_LR_DATA, stream, 13, 2, 1, 1, Datagram(3, 'u')));  // message beyond k x p
  for (int i = 1; i < 7; ++i) inject(a[i]);
  EXPECT_EQ(receive(), "ABCDEFGHIJ");
  EXPECT_EQ(stats().proto_data_corrected, 0u);
}

// Two packets of one block for one position, under different numbers (a
// forged or broken sender): the block check must count the position once,
// and the block is delivered from the first packet of each position, never
// with a position copied twice.
TEST_F(RecvTest, ReliableSecondPacketForOnePositionIsRefused) {
  open_rx(JALT_LR);
  const uint16_t stream = 91;
  auto lr = [&](uint32_t seq, uint16_t index, const char *text) {
    return packet(MC_PKT_LR_DATA, stream, 16, seq, 1, index, Datagram(text, text + 4));
  };
  const struct {
    const char *name;
    std::vector<Datagram> packets;  // k = 4 data packets of 4 bytes, no redundancy
  } cases[] = {
      {"a later number for position 0",
       {lr(1, 0, "ABCD"), lr(2, 0, "XXXX"), lr(3, 1, "EFGH"), lr(4, 2, "IJKL"), lr(5, 3, "MNOP")}},
      {"a position going back",
       {lr(1, 0, "ABCD"), lr(2, 1, "EFGH"), lr(3, 1, "XXXX"), lr(4, 2, "IJKL"), lr(5, 3, "MNOP")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    mc_stats_reset();
    const uint32_t unfit = pcb(rx_)->unfit_packets;
    inject(c.packets);
    EXPECT_EQ(receive(), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(pcb(rx_)->unfit_packets, unfit + 1);
    // The next message is a new numbering of the same sender.
    mc_close(rx_);
    rx_ = -1;
    open_rx(JALT_LR);
  }
}

// A data datagram of exactly 20 bytes is freed by the header's consume; the
// discard must free what is left of the chain, never the buffer the consume
// already gave back (another thread may own it again by then). Shown with a
// second buffer behind the header: freeing the stale pointer would stop at
// once and leak it.
TEST_F(RecvTest, DiscardOfAHeaderOnlyDataDatagramFreesOnlyWhatItStillOwns) {
  open_rx(JALT_UR);
  const int live = mc_buf_registry_snapshot().live;
  for (uint16_t payload_len : {0, 8}) {  // no payload; payload shorter than its header says
    Datagram d = jalt_test::header(MC_PKT_UR_DATA, 0, 77, payload_len, 0, 1, 1, 0);
    mc_buf *hdr = mc_buf_alloc(MC_BUF_PAYLOAD, MC_HEADER_LEN);
    ASSERT_NE(hdr, nullptr);
    std::memcpy(hdr->data, d.data(), MC_HEADER_LEN);
    hdr->next = mc_buf_alloc(MC_BUF_PAYLOAD, 4);
    ASSERT_NE(hdr->next, nullptr);
    mc_header h{};
    ASSERT_EQ(mc_header_parse(&h, &hdr), 1);
    EXPECT_EQ(mc_recv_data(pcb(rx_), &h, hdr), -1) << payload_len;
    EXPECT_EQ(mc_buf_registry_snapshot().live, live) << "payload_len " << payload_len;
  }
}

// The block check goes on from where its last walk of the first block
// stopped. Fed packets by hand, one check after each as the receive loop
// makes them, it must decide exactly as checks that walk the queue afresh
// every time: the same results, the same bytes, the same readiness, for
// packets in order, lost, repeated or placed among those already walked.
TEST_F(RecvTest, BlockCheckThatResumesItsWalkDecidesAsAFreshWalk) {
  struct order {
    const char *name;
    std::vector<uint32_t> seqs;  // (4, 3) blocks: 1..7 the first, 8..14 the second
  };
  const order orders[] = {
      {"in order", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"losses", {1, 3, 4, 6, 7, 9, 10, 11, 12, 14}},
      {"placed among the walked", {1, 2, 4, 3, 5, 7, 6, 8, 10, 9, 11, 12, 13, 14}},
      {"repeats", {1, 2, 2, 3, 4, 4, 5, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14}},
      {"last position lost", {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}},
      {"data lost, repaired", {2, 3, 5, 6, 7, 8, 9, 11, 12, 13, 14}},
      {"too many lost", {1, 5, 6, 8, 9, 10, 11, 12, 13, 14}},
  };
  constexpr uint32_t kP = 8, kK = 4, kN = 7;
  // Outcome of one check: its result, the bytes delivered and the readiness.
  auto run = [&](const order &o, bool fresh) {
    std::vector<std::string> outcome;
    const int s = mc_socket(MC_FAMILY, JALT_LR, 0);
    EXPECT_GE(s, 0);
    uint16_t k = kK, m = kN - kK;
    mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2);
    mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2);
    mc_pcb *p = pcb(s);
    for (uint32_t seq : o.seqs) {
      const uint32_t index = (seq - 1) % kN;
      mc_header h{};
      h.type = index < kK ? MC_PKT_LR_DATA : MC_PKT_FEC;
      h.payload_len = kP;
      h.msg_len = kK * kP;
      h.seq_no = seq;
      h.block_no = (seq - 1) / kN + 1;
      h.block_index = static_cast<uint16_t>(index);
      mc_buf *b = mc_buf_alloc(MC_BUF_PAYLOAD, kP);
      // Not a codeword: a rebuilt packet differs from the one sent.
      for (uint32_t i = 0; i < kP; ++i) b->data[i] = static_cast<uint8_t>(seq * 31 + i * 7);
      mc_queue_insert(p, b, kP, &h);
      if (fresh) p->walk.head = nullptr;
      std::string buf(65536, '\0');
      const int d = mc_block_check(p, reinterpret_cast<uint8_t *>(buf.data()), 65536);
      outcome.push_back(std::to_string(d) + (p->block_ready ? " ready " : " ") +
                        buf.substr(0, d > 0 ? static_cast<size_t>(d) : 0));
    }
    mc_close(s);
    return outcome;
  };
  for (const order &o : orders) EXPECT_EQ(run(o, false), run(o, true)) << o.name;
}

TEST_F(RecvTest, BlockStraddlingTheSequenceWrapIsDelivered) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  pcb(tx_)->seq->next_seq = 0xFFFFFFFEu;
  auto a = sent("wrapped block");
  ASSERT_EQ(fields(a[2]).seq_no, 1u);
  auto b = sent("after the wrap");
  inject(a);
  inject(b, {0});  // b's first packet lost as well: b is rebuilt
  EXPECT_EQ(receive(), "wrapped block");
  EXPECT_EQ(receive(), "after the wrap");
}

TEST_F(RecvTest, LosingThePacketNumberedOneAtTheWrapDoesNotStallTheStream) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  pcb(tx_)->seq->next_seq = 0xFFFFFFFEu;
  auto c = sent("lost its number one");
  inject(c, {2});
  inject(sent("and goes on"));
  EXPECT_EQ(receive(), "lost its number one");
  EXPECT_EQ(receive(), "and goes on");
}

// A datagram from the locked sender's address with its stream id and a
// sequence number far ahead: taken at face value, every real packet after it
// would be late and the receiver deaf. Cases: where the forged number lies
// (relative to the last real packet) and how many real messages after it
// may be lost at most (a forged number within the window silences the
// receiver for at most that many packets).
struct ForgedJump {
  uint32_t ahead;
  int max_lost;
};
void PrintTo(const ForgedJump &c, std::ostream *os) { *os << c.ahead << " ahead"; }
class SequenceJumpTest : public RecvTest, public ::testing::WithParamInterface<ForgedJump> {
 protected:
  // n messages through the library sender, injected in batches small enough
  // for the socket buffers, each batch received before the next; `before`
  // runs ahead of the first batch. The count of messages received.
  int relay_messages(int n, int first_index, const std::function<void()> &before = {}) {
    int got = 0;
    for (int i = 0; i < n; i += 20) {
      std::vector<Datagram> batch;
      for (int j = i; j < i + 20 && j < n; ++j) {
        std::string msg = "message " + std::to_string(first_index + j);
        EXPECT_EQ(mc_send(tx_, msg.data(), static_cast<int>(msg.size()), 0), static_cast<int>(msg.size()));
      }
      batch = jalt_test::drain(capture_, 1000, 50);
      if (i == 0 && before) before();
      inject(batch);
      last_ = fields(batch.back());
      // Long enough for a block that waits for overtaken packets (a forged
      // number inside the window leaves one or two such blocks behind).
      got += drain_rx(300);
    }
    // A slow machine may still hold some back: a last, longer wait for them.
    if (got < n) got += drain_rx(1000);
    return got;
  }
  // Receives until nothing comes for `ms`; the count.
  int drain_rx(int ms) {
    int got = 0;
    for (;;) {
      std::string buf(65536, '\0');
      jalt_test::Watchdog w(rx_, ms);
      int r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0);
      if (r <= 0 || w.fired()) break;
      ++got;
    }
    return got;
  }
  jalt_test::Fields last_{};
};

TEST_P(SequenceJumpTest, ForgedPacketFarAheadDoesNotSilenceTheReceiver) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  ASSERT_EQ(relay_messages(100, 0), 100);
  // 25 bytes: a header and 5 bytes of payload, valid checksum.
  Datagram forged = packet(MC_PKT_LR_DATA, last_.stream_id, 5, last_.seq_no + GetParam().ahead,
                           last_.block_no + 1, 0, Datagram(5, 'f'));
  ASSERT_EQ(forged.size(), 25u);
  int got = relay_messages(100, 100, [&] { inject(forged); });
  EXPECT_GE(got, 100 - GetParam().max_lost);
  EXPECT_LE(got, 100);
}

// k + m = 7 packets per message: a forged number at the window's edge
// (256 ahead) costs the 37 messages sent meanwhile at most.
INSTANTIATE_TEST_SUITE_P(Recv, SequenceJumpTest,
                         ::testing::Values(ForgedJump{1000, 0}, ForgedJump{1u << 30, 0},
                                           ForgedJump{0x7FFFFFFFu, 0},
                                           ForgedJump{MC_SEQ_JUMP_MAX + 1, 0},
                                           ForgedJump{MC_SEQ_JUMP_MAX, 37}));

TEST_F(SequenceJumpTest, RealJumpOfTheSenderIsTakenOnceConfirmed) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  ASSERT_EQ(relay_messages(20, 0), 20);
  // The sender's numbering moves far ahead (as after a long burst of loss):
  // the first packet after the jump is dropped, the second confirms the new
  // numbering, and the block missing one packet is rebuilt.
  pcb(tx_)->seq->next_seq += 100000;
  EXPECT_EQ(relay_messages(20, 20), 20);
}

// --- The last block of a stream --------------------------------------------

// A block that can be delivered (at least k of its packets queued) is decided
// once nothing more comes for the quiet time, as if its last position had
// arrived; what comes of it later is discarded as late.
struct QuietCase {
  const char *name;
  std::set<int> lost;   // positions 0..6 of the last block
  uint32_t corrected;
};
void PrintTo(const QuietCase &c, std::ostream *os) { *os << c.name; }

class RecvQuietTest : public RecvTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(RecvQuietTest, LastBlockIsDecidedWhenTheStreamGoesQuiet) {
  const QuietCase &c = GetParam();
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  inject(sent("first message"));
  auto last = sent("the last one");
  inject(last, c.lost);
  EXPECT_EQ(receive(), "first message");
  EXPECT_EQ(receive(), "the last one");
  EXPECT_EQ(stats().proto_data_corrected, c.corrected);
  EXPECT_EQ(stats().proto_data_dropped, 0u);
  EXPECT_EQ(stats().stale_dropped, 0u);
  // The lost packets turn up after all: late, discarded; the stream goes on.
  for (int i : c.lost) inject(last[static_cast<size_t>(i)]);
  inject(sent("after the pause"));
  EXPECT_EQ(receive(), "after the pause");
  EXPECT_EQ(stats().stale_dropped, c.lost.size());
  EXPECT_EQ(stats().proto_data_received, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, RecvQuietTest,
    ::testing::Values(QuietCase{"last_position", {6}, 1}, QuietCase{"all_redundancy", {4, 5, 6}, 3},
                      QuietCase{"data_and_last", {0, 6}, 2}, QuietCase{"data_in_the_middle", {2, 5, 6}, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// --- JALT_LR under reordering ----------------------------------------------
// Three blocks, "zero", "one" and "two", their packets injected in the order
// given (block, position) before anything is received; a fourth after them. A block's packets may
// come in any order and behind later blocks while it is open; one that comes
// after its block was decided is late.
struct ReorderCase {
  const char *name;
  std::vector<std::pair<int, int>> order;  // blocks 1 and 2; block 0 goes first, in order
  uint32_t stale, corrected, dropped;
};
void PrintTo(const ReorderCase &c, std::ostream *os) { *os << c.name; }

class RecvReorderTest : public RecvTest, public ::testing::WithParamInterface<ReorderCase> {};

TEST_P(RecvReorderTest, OvertakenPacketsCountWhileTheirBlockIsOpen) {
  const ReorderCase &c = GetParam();
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  // A long quiet time (at its bound): however slowly the injected packets
  // are read, the window for overtaken ones does not close on its own here.
  pcb(rx_)->arrival_gap_ns = int64_t{10} * 1000 * 1000 * 1000;
  const std::vector<std::vector<Datagram>> blocks = {sent("zero"), sent("one"), sent("two")};
  inject(blocks[0]);
  for (auto [blk, pos] : c.order) inject(blocks[static_cast<size_t>(blk)][static_cast<size_t>(pos)]);
  EXPECT_EQ(receive(), "zero");
  EXPECT_EQ(receive(), "one");
  EXPECT_EQ(receive(), "two");
  inject(sent("three"));  // read after every packet injected before it
  EXPECT_EQ(receive(), "three");
  EXPECT_EQ(stats().stale_dropped, c.stale);
  EXPECT_EQ(stats().proto_data_corrected, c.corrected);
  EXPECT_EQ(stats().proto_data_dropped, c.dropped);
}

std::vector<std::pair<int, int>> whole(int blk) {
  std::vector<std::pair<int, int>> v;
  for (int p = 0; p < 7; ++p) v.emplace_back(blk, p);
  return v;
}
std::vector<std::pair<int, int>> cat(std::initializer_list<std::vector<std::pair<int, int>>> parts) {
  std::vector<std::pair<int, int>> v;
  for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RecvReorderTest,
    ::testing::Values(
        // Swapped neighbours inside a block: taken in their places, nothing repaired.
        ReorderCase{"own_packets_swapped", cat({{{1, 0}, {1, 2}, {1, 1}, {1, 3}, {1, 5}, {1, 4}, {1, 6}}, whole(2)}), 0, 0, 0},
        // Two packets of a block, then the whole next block, then the rest:
        // the next block does not decide a block that cannot be rebuilt yet;
        // once k are here it does (rebuilt), and the rest are late.
        ReorderCase{"next_block_overtakes_fewer_than_k",
                    cat({{{1, 0}, {1, 1}}, whole(2), {{1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}}}), 3, 3, 0},
        // A whole block overtaken by the next one: nothing of it came before.
        ReorderCase{"whole_block_overtaken", cat({whole(2), whole(1)}), 3, 3, 0},
        // The last position first: it decides the block once k packets are
        // here (rebuilt), and the packets that come after that are late.
        ReorderCase{"last_position_first",
                    cat({{{1, 6}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}, whole(2)}), 3, 3, 0},
        // A block that can be rebuilt is decided by the next block at once:
        // its redundancy coming after that is late.
        ReorderCase{"rebuildable_block_decided_by_the_next",
                    cat({{{1, 0}, {1, 1}, {1, 2}, {1, 3}}, whole(2), {{1, 4}, {1, 5}, {1, 6}}}), 3, 3, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecvTest, BlockOvertakenForLongerThanTheQuietTimeIsGivenUp) {
  // The window for overtaken packets is the quiet time (20 ms here): a block
  // that cannot be rebuilt is given up once it passed, the block behind it
  // goes out, and the packets of the first that come later are late.
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  auto a = sent("overtaken"), b = sent("behind it");
  inject(a[0]);
  inject(a[1]);
  inject(b);
  EXPECT_EQ(receive(), "behind it");
  EXPECT_EQ(stats().proto_data_dropped, 1u);
  for (size_t i = 2; i < a.size(); ++i) inject(a[i]);
  inject(sent("after"));
  EXPECT_EQ(receive(), "after");
  EXPECT_EQ(stats().stale_dropped, 5u);
}

TEST_F(RecvTest, OvertakenPacketFromFurtherBackThanAJumpIsLate) {
  // Before any block is decided, a packet numbered far below the stream is
  // not taken as overtaken: it would open a block that never completes.
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  auto a = sent("the stream");
  for (size_t i = 0; i + 1 < a.size(); ++i) inject(a[i]);
  const auto f = fields(a[0]);
  inject(packet(MC_PKT_LR_DATA, f.stream_id, f.msg_len, f.seq_no - MC_SEQ_JUMP_MAX - 10, f.block_no - 40,
                0, Datagram(a[0].begin() + MC_HEADER_LEN, a[0].end())));
  inject(a.back());
  EXPECT_EQ(receive(), "the stream");
  EXPECT_EQ(stats().stale_dropped, 1u);
  EXPECT_EQ(stats().proto_data_dropped, 0u);
}

TEST_F(RecvTest, OtherSendersDoNotHoldTheQuietDecisionUp) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  auto a = sent("the last one");
  const uint16_t other = static_cast<uint16_t>(fields(a[0]).stream_id + 1);
  inject(a, {6});
  // Another stream keeps the group busy, a datagram every 5 ms for 2 s.
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    for (uint32_t seq = 1; seq <= 400 && !stop; ++seq) {
      inject(packet(MC_PKT_LR_DATA, other, 10, seq, seq, 0, Datagram(3, 'n')));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(), "the last one");
  auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  noise.join();
  EXPECT_LT(took, std::chrono::milliseconds(1000)) << "decided while the other stream went on";
}

TEST_F(RecvTest, BlockThatCannotBeRebuiltWaitsForTheNextOne) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  auto a = sent("too few packets");
  inject(a, {1, 2, 5, 6});  // three of seven, the last position lost: fewer than k
  {
    std::string buf(64, '\0');
    jalt_test::Watchdog w(rx_, 300);
    EXPECT_EQ(mc_recv(rx_, buf.data(), 64, 0), -1);
    EXPECT_TRUE(w.fired()) << "nothing to deliver: the receive waits";
  }
  EXPECT_EQ(stats().proto_data_dropped, 0u) << "not given up by the quiet time";
  EXPECT_EQ(stats().proto_data_received, 0u);
}

TEST_F(RecvTest, SlowlyPacedBlockIsNotCutShortByTheQuietTime) {
  // Packets 40 ms apart: the quiet time follows the gaps seen within a block,
  // so every position is waited for and the counts stay exact.
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  auto a = sent("slow block one"), b = sent("slow block two");
  std::thread feeder([&] {
    for (const auto *blk : {&a, &b})
      for (const auto &d : *blk) {
        inject(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
  });
  EXPECT_EQ(receive(), "slow block one");
  EXPECT_EQ(receive(), "slow block two");
  feeder.join();
  EXPECT_EQ(stats().stale_dropped, 0u);
  EXPECT_EQ(stats().proto_data_corrected, 0u);
  EXPECT_GE(mc_quiet_ms(pcb(rx_)), 2 * 30);
}

TEST(RecvQuietTime, FollowsTheGapsBetweenPacketsWithinBounds) {
  mc_pcb p{};
  struct {
    int64_t gap_ns;
    int ms;
  } cases[] = {{0, MC_QUIET_MIN_MS},           {2000000, MC_QUIET_MIN_MS},
               {50000000, 101},                {400000000, 801},
               {5000000000, MC_QUIET_MAX_MS}};
  for (const auto &c : cases) {
    p.arrival_gap_ns = c.gap_ns;
    EXPECT_EQ(mc_quiet_ms(&p), c.ms) << c.gap_ns;
  }
}

TEST_F(RecvTest, BlocksLostWholeAreCountedAsGivenUp) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  inject(sent("one"));
  sent("two: every packet lost");
  sent("three: every packet lost");
  inject(sent("four"));
  inject(sent("five"));
  EXPECT_EQ(receive(), "one");
  EXPECT_EQ(receive(), "four");
  EXPECT_EQ(receive(), "five");
  EXPECT_EQ(stats().proto_data_dropped, 2u);
  EXPECT_EQ(stats().udp_data_dropped, 14u);
}

// --- Counters read as options ----------------------------------------------

uint32_t counter(int s, int option) {
  uint32_t v = 0xDEADBEEF;
  int len = 4;
  EXPECT_EQ(mc_getsockopt(s, MC_LEVEL, option, &v, &len), 0);
  EXPECT_EQ(len, 4);
  return v;
}

TEST_F(RecvTest, PacketsOfAnotherTypeOrGeometryAreCounted) {
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  auto a = sent("ABCDEFGHIJ");
  uint16_t stream = fields(a[0]).stream_id;
  inject(a[0]);
  inject(packet(MC_PKT_UR_DATA, stream, 0, 2, 1, 0, Datagram(3, 'u')));   // the other type
  inject(packet(MC_PKT_FEC, stream, 10, 2, 1, 9, Datagram(3, 'u')));      // position beyond k + m
  inject(packet(MC_PKT_LR_DATA, stream, 13, 2, 1, 1, Datagram(3, 'u')));  // message beyond k x p
  for (int i = 1; i < 7; ++i) inject(a[i]);
  EXPECT_EQ(receive(), "ABCDEFGHIJ");
  EXPECT_EQ(counter(rx_, MC_OPT_UNFIT_PACKETS), 3u);
  EXPECT_EQ(counter(rx_, MC_OPT_KERNEL_DROPS), 0u);
}

TEST_F(RecvTest, KernelDropsOfAFullReceiveBufferAreReported) {
  open_rx(JALT_UR);
  int small = 4096;  // room for a few datagrams
  ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_RCVBUF, &small, 4), 0);
  for (uint32_t seq = 1; seq <= 300; ++seq) inject(ur(seq, std::string(1000, 'd')));
  // The kernel hands its count out with the first datagram queued after the
  // drops: one more at a time, each received, until it shows.
  uint32_t first = 0;
  for (uint32_t seq = 301; seq <= 320 && first == 0; ++seq) {
    inject(ur(seq, std::string(1000, 'e')));
    EXPECT_EQ(receive().size(), 1000u);
    first = counter(rx_, MC_OPT_KERNEL_DROPS);
  }
  EXPECT_GT(first, 200u) << "a 2 KB buffer holds a few of 300 datagrams";
  EXPECT_LE(first, 300u);
  // Get only: a set is refused and changes nothing.
  uint32_t zero = 0;
  for (int opt : {MC_OPT_KERNEL_DROPS, MC_OPT_UNFIT_PACKETS}) {
    EXPECT_EQ(mc_setsockopt(rx_, MC_LEVEL, opt, &zero, 4), -1);
    EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
  }
  EXPECT_EQ(counter(rx_, MC_OPT_KERNEL_DROPS), first);
}

TEST_F(RecvTest, IdleTimeOutFoundByASendWakesABlockedReceive) {
  open_rx(JALT_UR);
  std::atomic<int> result{0};
  std::thread t([&] {
    char buf[64];
    result = mc_recv(rx_, buf, sizeof buf, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pcb(rx_)->ops->first_send = 0;  // a first send would arm a fresh time-out
  jalt_test::fire_idle_timeout(rx_);
  EXPECT_EQ(mc_send(rx_, "x", 1, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAETIMEDOUT);
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(pcb(rx_), nullptr);
  char buf[8];
  EXPECT_EQ(mc_recv(rx_, buf, 8, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAETIMEDOUT);
}

// The idle time-out wakes a receive blocked on its socket, which fails with
// 10060 at once instead of waiting for a datagram.
TEST_F(RecvTest, IdleTimeOutWakesABlockedReceive) {
  open_rx(JALT_UR);
  inject(ur(1, "one"));
  EXPECT_EQ(receive(), "one");
  std::string result;
  std::thread t([&] { result = receive(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  jalt_test::fire_idle_timeout(rx_);
  t.join();
  EXPECT_EQ(result, "<error 10060>");
  EXPECT_EQ(pcb(rx_), nullptr);
}

TEST_F(RecvTest, IdleTimeOutFoundByTheReceiveLoop) {
  open_rx(JALT_UR);
  inject(ur(1, "one"));
  EXPECT_EQ(receive(), "one");
  jalt_test::fire_idle_timeout(rx_);
  inject(ur(2, "two"));
  EXPECT_EQ(receive(), "<error 10060>");
  EXPECT_EQ(pcb(rx_), nullptr);
}

TEST_F(RecvTest, EndToEndBetweenTwoSockets) {
  // The sender's group is the receiver's: no replay in between.
  open_rx(JALT_LR);
  tx_ = mc_socket(MC_FAMILY, JALT_LR, 0);
  sockaddr_in l = addr("127.0.0.1", 0), g = addr(kRecvGroup, port_);
  ASSERT_EQ(mc_bind(tx_, sa(l), 16), 1);
  ASSERT_EQ(mc_connect(tx_, sa(g), 16), 1);
  for (int i = 0; i < 200; ++i) {
    std::string msg = "message " + std::to_string(i) + std::string(static_cast<size_t>(i * 37), '.');
    ASSERT_EQ(mc_send(tx_, msg.data(), static_cast<int>(msg.size()), 0), static_cast<int>(msg.size()));
    ASSERT_EQ(receive(), msg);
  }
  EXPECT_EQ(stats().proto_data_received, 200u);
  EXPECT_EQ(stats().reserved2 + stats().reserved3 + stats().reserved8 + stats().reserved11 +
                stats().reserved14 + stats().reserved18 + stats().reserved19,
            0u);
}


// --- receive time-out --------------------------------------------------------

class RecvTimeoutTest : public RecvTest {
 protected:
  void set_timeout(uint32_t ms) {
    ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_RECV_TIMEOUT, &ms, 4), 0);
  }
  // One receive; its result, error and how long it took.
  struct Outcome {
    std::string text;
    int64_t ms;
  };
  Outcome timed_receive(int len = 65536) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string text = receive(len);
    const auto t1 = std::chrono::steady_clock::now();
    return {text, std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()};
  }
  int locked_len() {
    sockaddr_storage a{};
    int len = sizeof a;
    EXPECT_EQ(mc_getsockopt(rx_, MC_LEVEL, MC_OPT_LOCKED_SENDER, &a, &len), 0);
    return len;
  }
};

// A receive on a silent group gives up at its time-out, not before, and the
// socket stays usable: the next message is delivered whole.
TEST_F(RecvTimeoutTest, SilentGroupTimesOutAndTheSocketLivesOn) {
  for (int type : {JALT_UR, JALT_LR}) {
    SCOPED_TRACE(type);
    open_rx(type);
    open_tx(type);
    set_timeout(80);
    Outcome o = timed_receive();
    EXPECT_EQ(o.text, "<error 10060>");
    EXPECT_GE(o.ms, 80);
    EXPECT_NE(pcb(rx_), nullptr) << "a receive time-out does not end the socket";
    inject(sent("after the time-out"));
    EXPECT_EQ(receive(), "after the time-out");
    mc_close(rx_);
    mc_close(tx_);
    rx_ = tx_ = -1;
  }
}

// A block that is still short of packets when the time-out passes stays
// queued: once the rest comes, the next receive delivers it whole, even to a
// buffer of another size. So does a block that could be delivered but waits
// for its quiet time when the time-out comes first.
TEST_F(RecvTimeoutTest, PacketsReadBeforeTheTimeOutAreKeptForTheNextReceive) {
  struct Case {
    const char *what;
    size_t before;  // packets injected before the timed-out receive
    size_t after;   // then up to this many
    uint32_t limit_ms;
    bool may_deliver;  // a slow run may reach the quiet time first
  } cases[] = {{"two of k = 4 data packets", 2, 7, 60, false},
               {"all k data packets, waiting for the quiet time", 4, 4, 5, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    open_rx(JALT_LR);
    open_tx(JALT_LR);
    const std::string msg(1000, 'm');
    std::vector<Datagram> ds = sent(msg);
    ASSERT_EQ(ds.size(), 7u);  // k = 4, m = 3
    set_timeout(c.limit_ms);
    for (size_t i = 0; i < c.before; ++i) inject(ds[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // in the kernel's queue
    const std::string first = receive(c.may_deliver ? 2000 : 10);
    if (!(c.may_deliver && first == msg)) {
      EXPECT_EQ(first, "<error 10060>");
      EXPECT_EQ(stats().proto_data_dropped, 0u);
      for (size_t i = c.before; i < c.after; ++i) inject(ds[i]);
      set_timeout(0);
      EXPECT_EQ(receive(2000), msg);
    }
    EXPECT_EQ(stats().proto_data_dropped, 0u);
    mc_close(rx_);
    mc_close(tx_);
    rx_ = tx_ = -1;
  }
}

// The receive time-out and the sender time-out each keep their own meaning:
// a receive time-out shorter than the sender's silence keeps the lock; a
// longer one lets the lock go at the sender time-out and still ends at its
// own.
TEST_F(RecvTimeoutTest, WithTheSenderTimeOut) {
  struct Case {
    uint32_t sender_ms, recv_ms;
    bool locked_after;
  } cases[] = {{5000, 60, true}, {40, 150, false}, {0, 60, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.recv_ms);
    open_rx(JALT_UR);
    ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &c.sender_ms, 4), 0);
    inject(ur(1, "one"));
    ASSERT_EQ(receive(), "one");
    set_timeout(c.recv_ms);
    Outcome o = timed_receive();
    EXPECT_EQ(o.text, "<error 10060>");
    EXPECT_GE(o.ms, static_cast<int64_t>(c.recv_ms));
    EXPECT_EQ(locked_len() != 0, c.locked_after);
    mc_close(rx_);
    rx_ = -1;
  }
}

// A limit set while a receive waits without one ends that receive, counted
// from its start; the idle time-out and a close from another thread still
// end a receive with a long time-out at once, each with its own result.
TEST_F(RecvTimeoutTest, LateReceiveReadsWhatCameBeforeTheQuietDecision) {
  // A receive that runs long after the quiet time passed (a busy machine)
  // reads the datagrams that came meanwhile before it decides a block by the
  // quiet time: here they complete a block that could not be rebuilt.
  open_rx(JALT_LR);
  open_tx(JALT_LR);
  // A quiet time of about 100 ms: the wait below passes it, with margin on
  // both sides of the bound on waiting for overtaken packets (four times it).
  pcb(rx_)->arrival_gap_ns = int64_t{50} * 1000 * 1000;
  auto a = sent("waited for"), b = sent("behind it");
  inject(a[0]);
  inject(a[1]);
  inject(b[0]);  // a later block: the first is decided by the quiet time at latest
  set_timeout(5);
  EXPECT_EQ(receive(), "<error 10060>");  // the three are read and queued
  for (size_t i = 2; i < a.size(); ++i) inject(a[i]);
  for (size_t i = 1; i < b.size(); ++i) inject(b[i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the quiet time
  set_timeout(0);
  EXPECT_EQ(receive(), "waited for");
  EXPECT_EQ(receive(), "behind it");
  EXPECT_EQ(stats().proto_data_dropped, 0u);
}

TEST_F(RecvTimeoutTest, OtherEndsOfAWaitingReceive) {
  enum How { kSetLimit, kIdle, kClose };
  struct Case {
    How how;
    const char *result;
    bool alive;
  } cases[] = {{kSetLimit, "<error 10060>", true},
               {kIdle, "<error 10060>", false},
               {kClose, "<error 10038>", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    open_rx(JALT_UR);
    inject(ur(1, "one"));
    ASSERT_EQ(receive(), "one");
    if (c.how != kSetLimit) {
      set_timeout(60000);
    }
    std::string result;
    std::thread t([&] { result = receive(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c.how == kSetLimit) {
      set_timeout(20);
    }
    if (c.how == kIdle) jalt_test::fire_idle_timeout(rx_);
    if (c.how == kClose) {
      ASSERT_EQ(mc_close(rx_), 1);
    }
    t.join();
    EXPECT_EQ(result, c.result);
    if (c.how != kClose) {
      EXPECT_EQ(pcb(rx_) != nullptr, c.alive);
      mc_close(rx_);
    }
    rx_ = -1;
  }
}

TEST_F(RecvTimeoutTest, DatagramsOfOthersDoNotHoldTheTimeOutOff) {
  open_rx(JALT_LR);
  set_timeout(100);
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    // Packets of the other socket type: read, counted as unfit, never delivered.
    for (uint32_t i = 1; i < 2000 && !stop; ++i) {
      inject(ur(i, "noise"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Outcome o = timed_receive();
  stop = true;
  noise.join();
  EXPECT_EQ(o.text, "<error 10060>");
  EXPECT_GE(o.ms, 100);
}


// A cancel (the read side shut down from another thread) ends the blocked
// receive with WSAEINTR; the socket can never deliver again, and every later
// receive says so with WSAESHUTDOWN at once, so that a loop retrying on
// WSAEINTR stops instead of spinning. A time-out set does not change that.
TEST_F(RecvTest, CancelIsReportedOnceThenTheSocketSaysItIsShut) {
  for (uint32_t limit : {0u, 60000u}) {
    SCOPED_TRACE(limit);
    open_rx(JALT_UR);
    ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_RECV_TIMEOUT, &limit, 4), 0);
    std::string first;
    std::thread t([&] { first = receive(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shutdown(rx_, SHUT_RD);
    t.join();
    EXPECT_EQ(first, "<error 10004>");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(receive(), "<error 10058>") << i;
    mc_close(rx_);
    rx_ = -1;
  }
}

// --- The receive path's buffers --------------------------------------------

class RecvBuffersTest : public RecvTest {
 protected:
  static std::string text(int i) {
    return "message " + std::to_string(i) + " " + std::string(2000 + 7 * i, static_cast<char>('a' + i % 26));
  }
  // The datagrams of messages 0 .. count-1, a few messages at a time (the
  // capture socket's buffer is small); chunk c holds messages 8c .. 8c+7.
  std::vector<std::vector<Datagram>> capture(int count) {
    std::vector<std::vector<Datagram>> out;
    for (int i = 0; i < count; i += 8) {
      const int n = std::min(8, count - i);
      for (int j = 0; j < n; ++j) {
        const std::string m = text(i + j);
        EXPECT_EQ(mc_send(tx_, m.data(), static_cast<int>(m.size()), 0), static_cast<int>(m.size()));
      }
      out.push_back(jalt_test::drain(capture_, 1000, 50));
    }
    return out;
  }
};

// Once the socket's stash holds the buffers its traffic needs, receiving
// takes the buffer registry's lock no more, whichever way datagrams are read
// (from the ring, one per read, with several senders); at close every buffer
// the socket made is freed.
TEST_F(RecvBuffersTest, SteadyReceivingTakesNoRegistryLockAndCloseFreesEveryBuffer) {
  struct Case {
    const char *what;
    int type;
    bool single_reads;
    uint32_t senders;
  } cases[] = {
      {"JALT_UR, datagrams in the ring", JALT_UR, false, 1},
      {"JALT_UR, one datagram a read", JALT_UR, true, 1},
      {"JALT_LR, datagrams in the ring", JALT_LR, false, 1},
      {"JALT_LR, one datagram a read", JALT_LR, true, 1},
      {"JALT_LR, several senders", JALT_LR, false, 4},
      {"JALT_UR, several senders", JALT_UR, false, 4},
  };
  constexpr int kWarmUp = 16, kMessages = 96;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t live = mc_buf_registry_snapshot().live;
    mc_net_force_single_recv(c.single_reads);
    open_rx(c.type);
    open_tx(c.type);
    if (c.senders > 1) {
      ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_MAX_SENDERS, &c.senders, 4), 0);
    }
    const auto chunks = capture(kWarmUp + kMessages);
    uint64_t locks = 0;
    int i = 0;
    for (const auto &chunk : chunks) {
      if (i == kWarmUp) locks = mc_buf_registry_snapshot().locks;
      size_t at = 0;
      // One message's datagrams at a time: the next message is injected
      // only once the last one was delivered.
      const size_t per = chunk.size() / static_cast<size_t>(std::min(8, kWarmUp + kMessages - i));
      for (int j = 0; j < 8 && i < kWarmUp + kMessages; ++j, ++i) {
        for (size_t d = 0; d < per && at < chunk.size(); ++d) inject(chunk[at++]);
        ASSERT_EQ(receive(), text(i)) << "message " << i;
      }
    }
    EXPECT_EQ(mc_buf_registry_snapshot().locks - locks, 0u)
        << "registry locks over " << kMessages << " messages after the warm-up";
    EXPECT_EQ(mc_close(rx_), 1);
    EXPECT_EQ(mc_close(tx_), 1);
    rx_ = tx_ = -1;
    mc_net_force_single_recv(false);
    EXPECT_EQ(mc_buf_registry_snapshot().live, live) << "buffers left after close";
  }
}

// Two threads receiving on one socket take turns at its ring, stash and
// queue: every message arrives once and whole.
TEST_F(RecvBuffersTest, TwoThreadsReceivingOnOneSocketGetEveryMessageOnce) {
  for (int type : {JALT_UR, JALT_LR}) {
    SCOPED_TRACE(type);
    open_rx(type);
    open_tx(type);
    constexpr int kMessages = 64;
    const auto chunks = capture(kMessages);
    const uint32_t timeout_ms = 5000;  // a bound: nothing is lost on loopback
    ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_RECV_TIMEOUT, &timeout_ms, 4), 0);
    std::mutex m;
    std::multiset<std::string> got;
    std::atomic<int> delivered{0};
    auto receiver = [&] {
      std::string buf(65536, '\0');
      while (delivered.load() < kMessages) {
        const int r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0);
        if (r <= 0) break;
        std::lock_guard<std::mutex> g(m);
        got.insert(buf.substr(0, static_cast<size_t>(r)));
        delivered++;
      }
    };
    std::thread a(receiver), b(receiver);
    int i = 0;
    for (const auto &chunk : chunks) {
      const size_t per = chunk.size() / static_cast<size_t>(std::min(8, kMessages - i));
      size_t at = 0;
      for (int j = 0; j < 8 && i < kMessages; ++j, ++i) {
        // At most a few messages in flight, so the socket's buffer never
        // overflows however slowly the receivers run.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (delivered.load() < i - 4 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (size_t d = 0; d < per && at < chunk.size(); ++d) inject(chunk[at++]);
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delivered.load() < kMessages && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mc_close(rx_), 1);  // wakes the thread still waiting
    rx_ = -1;
    a.join();
    b.join();
    std::multiset<std::string> want;
    for (int n = 0; n < kMessages; ++n) want.insert(text(n));
    EXPECT_EQ(delivered.load(), kMessages);
    EXPECT_TRUE(got == want) << "a message lost, repeated or damaged";
    EXPECT_EQ(mc_close(tx_), 1);
    tx_ = -1;
  }
}

}  // namespace
