#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "fec/codec.h"
#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"
#include "registry.h"
#include "send.h"
#include "options.h"
#include "stats.h"
#include "timer.h"
#include "wire.h"

namespace {

using jalt_test::addr;
using jalt_test::Datagram;
using jalt_test::fields;
using jalt_test::sa;


// A sender connected to a group, and a plain socket that captures what it sends.
class SendTest : public jalt_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    port_ = jalt_test::next_port();
    capture_ = jalt_test::raw_listener("239.3.3.3", port_);
    ASSERT_GE(capture_, 0);
  }
  void TearDown() override {
    if (s_ >= 0) mc_close(s_);
    if (capture_ >= 0) close(capture_);
    NetTest::TearDown();
  }
  void open(int type) {
    s_ = mc_socket(MC_FAMILY, type, 0);
    sockaddr_in l = addr("127.0.0.1", 0), g = addr("239.3.3.3", port_);
    ASSERT_EQ(mc_bind(s_, sa(l), 16), 1);
    ASSERT_EQ(mc_connect(s_, sa(g), 16), 1);
    unsigned char ttl = 0;
    ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, 1), 0);
  }
  mc_pcb *pcb() {
    std::lock_guard<std::mutex> g(mc_core_lock());
    return mc_pcb_find(static_cast<uint32_t>(s_));
  }
  std::vector<Datagram> captured(size_t max = 1000) { return jalt_test::drain(capture_, max); }
  static Datagram payload(const Datagram &d) { return Datagram(d.begin() + 20, d.end()); }

  int s_ = -1, capture_ = -1;
  uint16_t port_ = 0;
};

TEST_F(SendTest, UnreliableMessageIsCutByTheMtu) {
  open(JALT_UR);
  std::vector<uint8_t> msg(10000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  uint16_t block = pcb()->seq->block_no;
  ASSERT_EQ(mc_send(s_, msg.data(), 10000, 0), 10000);
  auto d = captured();
  ASSERT_EQ(d.size(), 3u);
  uint16_t sizes[] = {4076, 4076, 1848};
  Datagram joined;
  for (size_t i = 0; i < 3; ++i) {
    auto f = fields(d[i]);
    EXPECT_EQ(f.type, MC_PKT_UR_DATA);
    EXPECT_EQ(f.payload_len, sizes[i]);
    EXPECT_EQ(d[i].size(), sizes[i] + 20u);
    EXPECT_EQ(f.seq_no, 1 + i);
    EXPECT_EQ(f.block_no, block);
    EXPECT_EQ(f.block_index, 0);
    EXPECT_EQ(f.msg_len, 0);
    EXPECT_EQ(f.stream_id, pcb()->stream_id);
    mc_header h;
    EXPECT_EQ(mc_header_decode(&h, d[i].data(), d[i].size()), 1) << "checksum valid";
    auto p = payload(d[i]);
    joined.insert(joined.end(), p.begin(), p.end());
  }
  EXPECT_EQ(joined, msg);
  EXPECT_EQ(pcb()->seq->block_no, block + 1);
  const JALT_STATS *st = mc_stats_snapshot();
  EXPECT_EQ(st->data_sent, 3u);
  EXPECT_EQ(st->udp_data_sent, 3u);
  EXPECT_EQ(st->proto_data_sent, 1u);
}

TEST_F(SendTest, UnreliablePacketCountAtTheMtuBoundary) {
  open(JALT_UR);
  uint16_t mtu = 576;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_MTU, &mtu, 2), 0);
  std::vector<uint8_t> msg(557, 1);
  ASSERT_EQ(mc_send(s_, msg.data(), 556, 0), 556);
  EXPECT_EQ(captured().size(), 1u);
  ASSERT_EQ(mc_send(s_, msg.data(), 557, 0), 557);
  auto d = captured();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(fields(d[1]).payload_len, 1);
}

TEST_F(SendTest, ReliableBlockLayout) {
  open(JALT_LR);
  struct Case {
    const char *msg;
    uint16_t n;
    uint16_t p;
    std::vector<Datagram> data;  // expected data payloads
  } cases[] = {
      {"ABCDEFGHIJ", 10, 3, {{'A', 'B', 'C'}, {'D', 'E', 'F'}, {'G', 'H', 'I'}, {'J', 0, 0}}},
      {"ABCDEFGHI", 9, 3, {{'A', 'B', 'C'}, {'D', 'E', 'F'}, {'G', 'H', 'I'}, {0, 0, 0}}},
      {"AB", 2, 1, {{'A'}, {'B'}, {0}, {0}}},
  };
  uint32_t seq = 1;
  for (const auto &c : cases) {
    uint16_t block = pcb()->seq->block_no;
    ASSERT_EQ(mc_send(s_, c.msg, c.n, 0), c.n);
    auto d = captured();
    ASSERT_EQ(d.size(), 7u) << c.msg;
    for (uint16_t i = 0; i < 7; ++i) {
      auto f = fields(d[i]);
      EXPECT_EQ(f.type, i < 4 ? MC_PKT_LR_DATA : MC_PKT_FEC) << c.msg << i;
      EXPECT_EQ(f.block_index, i);
      EXPECT_EQ(f.seq_no, seq++);
      EXPECT_EQ(f.block_no, block);
      EXPECT_EQ(f.msg_len, c.n);
      EXPECT_EQ(f.payload_len, c.p);
      if (i < 4) {
        EXPECT_EQ(payload(d[i]), c.data[i]) << c.msg << " packet " << i;
      }
    }
    if (c.n == 10) {
      // The redundancy of the A..J block is fixed by the code.
      EXPECT_EQ(payload(d[4]), (Datagram{0xFB, 0xD7, 0x3D}));
      EXPECT_EQ(payload(d[5]), (Datagram{0x24, 0x29, 0x89}));
      EXPECT_EQ(payload(d[6]), (Datagram{0x7F, 0x23, 0x57}));
    }
  }
  EXPECT_EQ(pcb()->seq->next_seq, seq);
}

// m lowered while a paced block waits for credit: the block still leaves with
// the m it was made for, its redundancy intact; the new m applies to the
// next message.
TEST_F(SendTest, RedundancyCountSetDuringAPacedSendAppliesToTheNextMessage) {
  open(JALT_LR);
  mc_pcb *p = pcb();
  ASSERT_EQ(mc_send(s_, "x", 1, 0), 1);
  captured();
  // A service that never ticks: the test owns the credit.
  JALT_Cleanup();
  ASSERT_EQ(mc_timer_start_manual(), 0);
  std::vector<uint8_t> msg(16000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13 + i / 251);
  const uint32_t pl = 4000;  // 16000 bytes over k = 4
  p->ops->rate = 1000;
  p->ops->credit = 3 * (pl - 20) + pl;  // three data packets leave, the fourth waits
  std::atomic<int> result{0};
  std::thread sender([&] { result = mc_send_impl(s_, msg.data(), 16000, 0); });
  auto first = jalt_test::drain(capture_, 3, 3000);
  ASSERT_EQ(first.size(), 3u);
  const uint16_t one = 1;
  EXPECT_EQ(mc_setsockopt_impl(s_, MC_LEVEL, MC_OPT_FEC_SIZE, &one, 2), 0);
  {
    std::lock_guard<std::mutex> g(p->pace_lock);
    p->ops->credit = 1 << 30;
  }
  p->pace_cv.notify_all();
  sender.join();
  EXPECT_EQ(result, 16000);
  auto rest = captured();
  ASSERT_EQ(rest.size(), 4u) << "one data and three redundancy packets";
  std::vector<uint8_t> red(3 * pl);
  ASSERT_EQ(mc_fec_encode(msg.data(), red.data(), pl, 4, 3), 1);
  for (int t = 0; t < 3; ++t) {
    auto f = fields(rest[1 + t]);
    EXPECT_EQ(f.type, MC_PKT_FEC);
    EXPECT_EQ(f.block_index, 4 + t);
    EXPECT_TRUE(payload(rest[1 + t]) == Datagram(red.begin() + t * pl, red.begin() + (t + 1) * pl))
        << "redundancy packet " << t;
  }
  ASSERT_EQ(mc_send_impl(s_, msg.data(), 100, 0), 100);
  EXPECT_EQ(captured().size(), 5u) << "the next block has m = 1";
  mc_timer_release();
  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
}

TEST_F(SendTest, ReliablePacketsMustFitADatagram) {
  open(JALT_LR);
  std::vector<uint8_t> msg(16305, 9);
  ASSERT_EQ(mc_send(s_, msg.data(), 16304, 0), 16304);
  auto d = captured();
  ASSERT_EQ(d.size(), 7u);
  EXPECT_EQ(fields(d[0]).payload_len, 4076);
  EXPECT_EQ(d[0].size(), 4096u);
  uint32_t next = pcb()->seq->next_seq;
  EXPECT_EQ(mc_send(s_, msg.data(), 16305, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(captured().size(), 0u) << "nothing of a refused message is sent";
  EXPECT_EQ(pcb()->seq->next_seq, next);
}

TEST_F(SendTest, ArgumentEdgeCases) {
  open(JALT_UR);
  std::vector<uint8_t> big(70000, 1);
  EXPECT_EQ(mc_send(s_, big.data(), 0, 0), 0);
  EXPECT_EQ(pcb()->ops->first_send, 1) << "an empty send is no first send";
  EXPECT_EQ(mc_send(s_, big.data(), 65536, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(mc_send(s_, nullptr, 5, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  EXPECT_EQ(mc_send(s_, big.data(), -3, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
  EXPECT_EQ(captured().size(), 0u);
  ASSERT_EQ(mc_send(s_, big.data(), 65535, 0), 65535);
  EXPECT_EQ(captured().size(), 17u);
}

TEST_F(SendTest, UnpacedCreditFallsByPayloadLessHeader) {
  open(JALT_UR);
  ASSERT_EQ(mc_send(s_, "hello world", 11, 0), 11);
  EXPECT_EQ(pcb()->ops->credit, 0 + 20 - 11) << "first send zeroes the credit";
  ASSERT_EQ(mc_send(s_, "hello", 5, 0), 5);
  EXPECT_EQ(pcb()->ops->credit, 9 + 15);
  EXPECT_EQ(pcb()->seq->refill_timer, -1) << "no refill when unpaced";
}

TEST_F(SendTest, PacedPacketWaitsUntilTheCreditExceedsItsLength) {
  open(JALT_UR);
  mc_pcb *p = pcb();
  ASSERT_EQ(mc_send(s_, "x", 1, 0), 1);
  captured();
  // With a timer service that never ticks no refill runs: the test owns the
  // credit. The worker behind the export is called directly, past the
  // started check.
  JALT_Cleanup();
  ASSERT_EQ(mc_timer_start_manual(), 0);
  p->ops->rate = 1000;
  p->ops->credit = 1001;
  std::vector<uint8_t> msg(1000, 3);
  ASSERT_EQ(mc_send_impl(s_, msg.data(), 1000, 0), 1000);
  EXPECT_EQ(p->ops->credit, 21);
  p->ops->credit = 1000;
  std::atomic<bool> done{false};
  std::thread t([&] {
    mc_send_impl(s_, msg.data(), 1000, 0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(done) << "credit 1000 does not let a 1000-byte packet leave";
  p->ops->credit = 1001;
  p->pace_cv.notify_all();
  t.join();
  EXPECT_EQ(captured().size(), 2u);
  mc_timer_release();
  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
}

TEST_F(SendTest, PacedSendWaitingAtCleanupFails) {
  open(JALT_UR);
  int32_t rate = 200000;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_RATE, &rate, 4), 0);
  std::vector<uint8_t> msg(4000, 3);
  std::atomic<int> result{0}, error{0};
  std::thread t([&] {
    // 100 messages at 200 kB/s take two seconds; clean-up comes first.
    for (int i = 0; i < 100; ++i) {
      result = mc_send(s_, msg.data(), 4000, 0);
      if (result < 0) break;
    }
    error = JALT_GetLastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  JALT_Cleanup();
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, WSANOTINITIALISED);
  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
}

TEST_F(SendTest, RefillAddsTheRateOnlyWhileCreditIsAtMostTheMtu) {
  open(JALT_UR);
  mc_pcb *p = pcb();
  p->ops->rate = 700;
  struct Case {
    int32_t credit, after;
  } cases[] = {{0, 700}, {4096, 4796}, {4097, 4097}, {-500, 200}};
  for (const auto &c : cases) {
    p->ops->credit = c.credit;
    EXPECT_EQ(mc_pace_refill(p->desc), 0);
    EXPECT_EQ(p->ops->credit, c.after) << c.credit;
    EXPECT_GE(p->seq->refill_timer, 0) << "the refill re-arms itself";
  }
  EXPECT_EQ(mc_pace_refill(123456), -1) << "no block: the chain ends";
}

TEST_F(SendTest, RefillRunsTwicePerTickAndStopsAboveTheMtu) {
  open(JALT_UR);
  mc_pcb *p = pcb();
  // Ticks driven by the test: the real service is stopped, a manual one runs.
  JALT_Cleanup();
  ASSERT_EQ(mc_timer_start_manual(), 0);
  p->ops->first_send = 0;
  p->ops->rate = 500;
  p->ops->credit = 0;
  mc_pace_arm(p);
  ASSERT_GE(p->seq->refill_timer, 0);
  struct Step {
    int32_t set_credit;  // -1: leave it
    int32_t after_tick;
  } steps[] = {{-1, 1000}, {-1, 2000}, {4000, 4500}, {4096, 4596}, {4097, 4097}, {-700, 300}};
  for (const auto &st : steps) {
    if (st.set_credit != -1) p->ops->credit = st.set_credit;
    EXPECT_EQ(mc_timer_tick(), 0);
    EXPECT_EQ(p->ops->credit, st.after_tick) << "from " << st.set_credit;
  }
  mc_timer_release();
  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
}

TEST_F(SendTest, PacingSwitchedOnAfterUnpacedSendsStartsFromZeroCredit) {
  open(JALT_UR);
  std::vector<uint8_t> msg(4000, 2);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(mc_send(s_, msg.data(), 4000, 0), 4000);
  EXPECT_EQ(pcb()->ops->credit, -20 * 3980);
  int32_t rate = 1000000;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_RATE, &rate, 4), 0);
  EXPECT_GE(pcb()->ops->credit, 0) << "the unpaced debt is not carried into pacing";
  EXPECT_GE(pcb()->seq->refill_timer, 0) << "a rate set after the first send starts the refill";
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(mc_send(s_, msg.data(), 4000, 0), 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(captured().size(), 21u);
}

// The rate option reads first_send while the first send clears it; both sides
// run at once here, so a ThreadSanitizer build reports any unguarded access.
TEST_F(SendTest, RateSetDuringTheFirstSendIsNoDataRace) {
  for (int round = 0; round < 10; ++round) {
    if (s_ >= 0) mc_close(s_);
    open(JALT_UR);
    std::atomic<bool> go{false}, sent{false};
    std::thread setter([&] {
      while (!go) std::this_thread::yield();
      int32_t unpaced = 700000000;  // stored above MC_PACING_OFF
      while (!sent) EXPECT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_RATE, &unpaced, 4), 0);
    });
    go = true;
    EXPECT_EQ(mc_send(s_, "first", 5, 0), 5);
    sent = true;
    setter.join();
    EXPECT_EQ(pcb()->ops->first_send, 0);
  }
  captured();
}

TEST_F(SendTest, PacedSenderKeepsToItsRate) {
  open(JALT_UR);
  int32_t rate = 200000;  // bytes per second
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_RATE, &rate, 4), 0);
  std::vector<uint8_t> msg(980, 5);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) ASSERT_EQ(mc_send(s_, msg.data(), 980, 0), 980);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 60 x 960 charged bytes at 200 kB/s take about 0.29 s; allow wide margins.
  EXPECT_GT(secs, 0.15);
  EXPECT_LT(secs, 3.0);
  EXPECT_EQ(captured().size(), 60u);
}

TEST_F(SendTest, ControlPacketsAreBareHeaders) {
  open(JALT_UR);
  mc_pcb *p = pcb();
  ASSERT_EQ(mc_send_control(p, 3), 0);
  auto d = captured();
  ASSERT_EQ(d.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(d[i].size(), 20u);
    EXPECT_EQ(fields(d[i]).type, MC_PKT_CONTROL);
    EXPECT_EQ(fields(d[i]).subtype, i + 1);
    EXPECT_EQ(fields(d[i]).seq_no, 1u) << "control packets do not advance the numbering";
  }
  EXPECT_EQ(mc_stats_snapshot()->ctrl_sent, 1u);
  EXPECT_EQ(mc_stats_snapshot()->data_sent, 2u);
}

TEST_F(SendTest, IdleTimeOutEndsTheSocketsProtocolState) {
  open(JALT_UR);
  ASSERT_EQ(mc_send(s_, "a", 1, 0), 1);
  jalt_test::fire_idle_timeout(s_);
  EXPECT_EQ(pcb()->seq->idle_ms, 0);
  EXPECT_EQ(mc_send(s_, "b", 1, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAETIMEDOUT);
  EXPECT_EQ(pcb(), nullptr) << "the control block is gone";
  int v, len = 4;
  EXPECT_EQ(mc_getsockopt(s_, MC_LEVEL, MC_OPT_MTU, &v, &len), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAETIMEDOUT);
  EXPECT_EQ(mc_close(s_), 1);
  s_ = -1;
}

TEST_F(SendTest, PacingResumesAfterCleanupAndStartup) {
  open(JALT_UR);
  int32_t rate = 1000000;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_RATE, &rate, 4), 0);
  ASSERT_EQ(mc_send(s_, "a", 1, 0), 1);
  JALT_Cleanup();
  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
  std::vector<uint8_t> msg(4000, 1);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(mc_send(s_, msg.data(), 4000, 0), 4000);
  EXPECT_EQ(captured().size(), 21u);
}

}  // namespace
