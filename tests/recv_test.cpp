#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <set>
#include <string>

#include "buffers.h"
#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"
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
class RecvTest : public jalt_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    port_ = jalt_test::next_port();
    injector_ = jalt_test::raw_sender();
    capture_ = jalt_test::raw_listener(kSendGroup, port_);
  }
  void TearDown() override {
    for (int s : {rx_, tx_})
      if (s >= 0) mc_close(s);
    for (int fd : {injector_, capture_})
      if (fd >= 0) close(fd);
    NetTest::TearDown();
  }
  void open_rx(int type) {
    rx_ = mc_socket(MC_FAMILY, type, 0);
    sockaddr_in g = addr(kRecvGroup, port_);
    ASSERT_EQ(mc_bind(rx_, sa(g), 16), 1);
    ASSERT_EQ(mc_join(rx_, sa(g), 16), 1);
  }
  void open_tx(int type) {
    tx_ = mc_socket(MC_FAMILY, type, 0);
    sockaddr_in l = addr("127.0.0.1", 0), g = addr(kSendGroup, port_);
    ASSERT_EQ(mc_bind(tx_, sa(l), 16), 1);
    ASSERT_EQ(mc_connect(tx_, sa(g), 16), 1);
  }
  mc_pcb *pcb(int s) {
    std::lock_guard<std::mutex> g(mc_core_lock());
    return mc_pcb_find(static_cast<uint32_t>(s));
  }
  // Sends a message with the library sender and returns its datagrams.
  std::vector<Datagram> sent(const std::string &msg) {
    EXPECT_EQ(mc_send(tx_, msg.data(), static_cast<int>(msg.size()), 0),
              static_cast<int>(msg.size()));
    return jalt_test::drain(capture_, 1000);
  }
  void inject(const Datagram &d) { jalt_test::send_to(injector_, kRecvGroup, port_, d); }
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

  int rx_ = -1, tx_ = -1, injector_ = -1, capture_ = -1;
  uint16_t port_ = 0;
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
  rc.reorder_seq = {3};  // 3 goes out after 4: late, so counted as lost and repaired
  start(rc);
  send("ABCDEFGHIJ");
  send("KLMNOPQRST");
  send("closer");
  EXPECT_EQ(receive(), "ABCDEFGHIJ");
  EXPECT_EQ(receive(), "KLMNOPQRST");
  EXPECT_EQ(stats().stale_dropped, 1u);
  EXPECT_EQ(stats().proto_data_corrected, 1u);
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

}  // namespace
