#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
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
  // The refill re-arms itself while the credit is at most the MTU; above it a
  // refill would add nothing, so the chain ends and the socket holds no timer
  // slot until a packet takes credit again.
  struct Case {
    int32_t credit, after;
    bool rearmed;
  } cases[] = {{0, 700, true}, {4096, 4796, false}, {4097, 4097, false}, {-500, 200, true}};
  for (const auto &c : cases) {
    p->ops->credit = c.credit;
    EXPECT_EQ(mc_pace_refill(p->handle), c.rearmed ? 0 : -1) << c.credit;
    EXPECT_EQ(p->ops->credit, c.after) << c.credit;
    EXPECT_EQ(p->seq->refill_timer >= 0, c.rearmed) << c.credit;
  }
  EXPECT_EQ(mc_pace_refill(0), -1) << "no block: the chain ends";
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
  // A credit set by the test stands for a packet that took credit, which
  // restarts a chain that ended above the MTU.
  struct Step {
    int32_t set_credit;  // -1: leave it
    int32_t after_tick;
    bool chain;          // a refill is pending after the tick
  } steps[] = {{-1, 1000, true},     {-1, 2000, true},    {4000, 4500, false},
               {4096, 4596, false}, {4097, 4097, false}, {-700, 300, true}};
  for (const auto &st : steps) {
    if (st.set_credit != -1) {
      p->ops->credit = st.set_credit;
      mc_pace_arm(p);
    }
    EXPECT_EQ(mc_timer_tick(), 0);
    EXPECT_EQ(p->ops->credit, st.after_tick) << "from " << st.set_credit;
    EXPECT_EQ(p->seq->refill_timer >= 0, st.chain) << "from " << st.set_credit;
    EXPECT_EQ(mc_timer_pending(), st.chain ? 1 : 0) << "from " << st.set_credit;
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

int noop_timer(uint32_t) { return 0; }

// A refill callback that started before its socket was closed gets the lock
// only after a new socket took the same descriptor number: it must find no
// block, not the new socket's.
TEST_F(SendTest, RefillOfAClosedSocketLeavesTheNextSocketWithItsNumberAlone) {
  open(JALT_UR);
  JALT_Cleanup();
  ASSERT_EQ(mc_timer_start_manual(), 0);
  mc_pcb *a = pcb();
  a->ops->first_send = 0;
  a->ops->rate = 1000;
  a->ops->credit = 0;
  ASSERT_TRUE(mc_pace_arm(a));
  const int id = a->seq->refill_timer;
  ASSERT_GE(id, 0);
  const uint32_t user = mc_timer_user(id);  // what the callback runs with
  const int number = s_;
  ASSERT_EQ(mc_close_impl(s_), 1);
  EXPECT_EQ(mc_timer_state(id), MC_TIMER_FREE) << "the close cancelled the refill at once";
  s_ = mc_socket_impl(MC_FAMILY, JALT_UR, 0);
  ASSERT_EQ(s_, number) << "the new socket has the closed one's number";
  mc_pcb *b = pcb();
  const int32_t credit = b->ops->credit;
  EXPECT_EQ(mc_pace_refill(user), -1) << "no block: the stale callback ends";
  EXPECT_EQ(b->ops->credit, credit);
  EXPECT_EQ(b->seq->refill_timer, -1);
  EXPECT_EQ(mc_timer_pending(), 0);
  mc_timer_release();
  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
}

// With every slot taken, a paced packet that needs a refill fails at once
// instead of waiting for one that cannot come.
TEST_F(SendTest, PacedSendFailsWhenNoRefillCanBeScheduled) {
  open(JALT_UR);
  ASSERT_EQ(mc_send(s_, "x", 1, 0), 1);
  captured();
  JALT_Cleanup();
  ASSERT_EQ(mc_timer_start_manual(), 0);
  std::vector<int> taken;
  for (int id; (id = mc_timer_schedule(noop_timer, 0, 1000)) >= 0;) taken.push_back(id);
  ASSERT_EQ(taken.size(), static_cast<size_t>(MC_TIMER_SLOTS));
  mc_pcb *p = pcb();
  p->ops->rate = 1000;
  p->ops->credit = 0;
  std::vector<uint8_t> msg(100, 5);
  EXPECT_EQ(mc_send_impl(s_, msg.data(), 100, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOBUFS);
  EXPECT_TRUE(captured().empty());
  for (int id : taken) mc_timer_cancel(id);
  p->ops->credit = 101;
  EXPECT_EQ(mc_send_impl(s_, msg.data(), 100, 0), 100);
  EXPECT_EQ(captured().size(), 1u);
  mc_timer_release();
  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
}

// Sockets opened, used and closed one after another give their timers back:
// more of them than the table has slots leave it empty, and a paced send
// afterwards gets its refills.
TEST_F(SendTest, ClosedSocketsLeaveNoTimerSlotTaken) {
  sockaddr_in l = addr("127.0.0.1", 0), g = addr("239.3.3.3", port_);
  for (int i = 0; i < MC_TIMER_SLOTS + 50; ++i) {
    int s = mc_socket(MC_FAMILY, JALT_UR, 0);
    ASSERT_EQ(mc_bind(s, sa(l), 16), 1);
    ASSERT_EQ(mc_connect(s, sa(g), 16), 1);
    ASSERT_EQ(mc_send(s, "c", 1, 0), 1);
    ASSERT_EQ(mc_close(s), 1);
  }
  EXPECT_EQ(mc_timer_pending(), 0);
  open(JALT_UR);
  int32_t rate = 2000000;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_RATE, &rate, 4), 0);
  std::vector<uint8_t> msg(3000, 1);
  std::atomic<int> result{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = mc_send(s_, msg.data(), 3000, 0);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool in_time = done;
  EXPECT_TRUE(in_time) << "the paced send got no refill";
  if (!in_time) JALT_Cleanup();  // ends the wait, so the test can go on
  t.join();
  if (!in_time) {
    JALTDATA d;
    ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
  }
  EXPECT_EQ(result, 3000);
  captured();
}

// A thousand sockets open and active at once: none holds a slot for its idle
// time-out, pacing works on any of them, and every idle time-out fires.
TEST_F(SendTest, ThousandActiveSocketsKeepPacingAndIdleTimeOuts) {
  constexpr int kSockets = 1000;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit raised = old;
  raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 8192);
  if (raised.rlim_cur < 2 * kSockets + 100 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
    GTEST_SKIP() << "needs " << 2 * kSockets + 100 << " descriptors";
  sockaddr_in l = addr("127.0.0.1", 0), g = addr("239.3.3.3", port_);
  std::vector<int> socks;
  for (int i = 0; i < kSockets; ++i) {
    int s = mc_socket(MC_FAMILY, JALT_UR, 0);
    ASSERT_GE(s, 0) << i;
    socks.push_back(s);
    ASSERT_EQ(mc_bind(s, sa(l), 16), 1);
    ASSERT_EQ(mc_connect(s, sa(g), 16), 1);
    ASSERT_EQ(mc_send(s, "a", 1, 0), 1);
  }
  EXPECT_EQ(mc_timer_pending(), 0) << "idle time-outs take no slot";
  captured(2 * kSockets);

  // Pacing on a few of them, one after another.
  std::vector<uint8_t> msg(4000, 7);
  for (int i = 0; i < kSockets; i += 100) {
    int32_t rate = 2000000;
    ASSERT_EQ(mc_setsockopt(socks[i], MC_LEVEL, MC_OPT_RATE, &rate, 4), 0);
    for (int j = 0; j < 3; ++j) ASSERT_EQ(mc_send(socks[i], msg.data(), 4000, 0), 4000);
    int32_t off = 700000000;  // stored above MC_PACING_OFF
    ASSERT_EQ(mc_setsockopt(socks[i], MC_LEVEL, MC_OPT_RATE, &off, 4), 0);
  }
  EXPECT_EQ(captured(100).size(), 30u);

  // Idle time-outs, on a timer the test ticks: every socket re-arms its
  // time-out on its next send in the new run, and after 100 minutes of
  // ticks every one has fired.
  JALT_Cleanup();
  ASSERT_EQ(mc_timer_start_manual(), 0);
  for (int s : socks) ASSERT_EQ(mc_send_impl(s, "b", 1, 0), 1);
  for (uint32_t i = 0; i < MC_IDLE_MS / MC_TICK_MS; ++i) ASSERT_EQ(mc_timer_tick(), 0);
  int timed_out = 0;
  {
    std::lock_guard<std::mutex> lock(mc_core_lock());
    for (int s : socks) timed_out += mc_pcb_find(static_cast<uint32_t>(s))->seq->idle_ms == 0;
  }
  EXPECT_EQ(timed_out, kSockets);
  EXPECT_EQ(mc_send_impl(socks[0], "c", 1, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAETIMEDOUT);
  mc_timer_release();
  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
  for (int s : socks) EXPECT_EQ(mc_close(s), 1);
  captured(2 * kSockets);
  setrlimit(RLIMIT_NOFILE, &old);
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
