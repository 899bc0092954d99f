// A receiver that follows a standby sender: a primary and a standby send the
// same kind of feed to one group; when the primary falls silent for the
// sender time-out, the receiver gives up what it holds of the primary and
// locks onto the standby.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"
#include "stats.h"
#include "soak_payload.h"

namespace {

using jalt_test::addr;
using jalt_test::Datagram;
using jalt_test::sa;
using Clock = std::chrono::steady_clock;

constexpr const char *kGroup = "239.16.0.1";
constexpr const char *kCaptureGroup = "239.16.0.2";
// Added to a socket type in a test parameter: the group's packets are
// authenticated with a shared key.
constexpr int kSecured = 100;

// The bound on a switch-over beyond the time-out: 20 ms, wider when a
// sanitizer slows every step down.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSwitchSlackMs = 200;
#else
constexpr int kSwitchSlackMs = 20;
#endif

int ms_since(Clock::time_point t0, Clock::time_point t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
}

class StandbyTest : public jalt_test::NetTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    port_ = jalt_test::next_port();
  }
  void TearDown() override {
    for (int s : {rx_, primary_, standby_})
      if (s >= 0) mc_close(s);
    NetTest::TearDown();
  }
  // The parameter: the socket type, plus kSecured for a group whose
  // packets are authenticated with a shared key.
  int type_of(int param) {
    secure_ = param >= kSecured;
    return param % kSecured;
  }
  void secure(int s) {
    if (!secure_) return;
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t mode = 1;
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, key, 32), 0);
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &mode, 1), 0);
  }
  int open_rx(int type, uint32_t timeout_ms) {
    rx_ = mc_socket(MC_FAMILY, type, 0);
    sockaddr_in g = addr(kGroup, port_);
    EXPECT_EQ(mc_bind(rx_, sa(g), 16), 1);
    EXPECT_EQ(mc_join(rx_, sa(g), 16), 1);
    EXPECT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &timeout_ms, 4), 0);
    secure(rx_);
    return rx_;
  }
  int open_tx(int type, const char *group, uint16_t port) {
    int s = mc_socket(MC_FAMILY, type, 0);
    sockaddr_in l = addr("127.0.0.1", 0), g = addr(group, port);
    EXPECT_EQ(mc_bind(s, sa(l), 16), 1);
    EXPECT_EQ(mc_connect(s, sa(g), 16), 1);
    secure(s);
    return s;
  }
  bool secure_ = false;
  // The sender's address as the receiver sees it, and its stream id.
  static sockaddr_in local_of(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
  }
  static uint16_t stream_of(int s) {
    std::lock_guard<std::mutex> g(mc_core_lock());
    return mc_pcb_find(static_cast<uint32_t>(s))->stream_id;
  }
  // The receiver's locked sender: its port (0 when none) and, when locked,
  // its stream id.
  struct Locked {
    int len = -1;
    uint16_t port = 0, stream = 0;
    int stream_error = 0;
  };
  Locked locked() const {
    Locked l;
    sockaddr_in6 buf{};
    l.len = sizeof buf;
    EXPECT_EQ(mc_getsockopt(rx_, MC_LEVEL, MC_OPT_LOCKED_SENDER, &buf, &l.len), 0);
    if (l.len == sizeof(sockaddr_in)) {
      auto *in = reinterpret_cast<sockaddr_in *>(&buf);
      EXPECT_EQ(in->sin_family, AF_INET);
      EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
      l.port = ntohs(in->sin_port);
    }
    int slen = 2;
    if (mc_getsockopt(rx_, MC_LEVEL, MC_OPT_STREAM_ID, &l.stream, &slen) != 0)
      l.stream_error = JALT_GetLastError();
    return l;
  }
  // Self-checking message: the sender's tag in the index's top byte.
  static std::vector<uint8_t> message(uint8_t tag, uint32_t index, size_t size = 600) {
    std::vector<uint8_t> m(size);
    soak_fill(m.data(), m.size(), uint32_t(tag) << 24 | index);
    return m;
  }
  static void send(int s, const std::vector<uint8_t> &m) {
    EXPECT_EQ(mc_send(s, m.data(), static_cast<int>(m.size()), 0), static_cast<int>(m.size()));
  }

  int rx_ = -1, primary_ = -1, standby_ = -1;
  uint16_t port_ = 0;
};

// A delivered message: whose, which, and when.
struct Delivery {
  bool intact;
  uint8_t tag;
  uint32_t index;
  Clock::time_point at;
};

// Hot standby: both senders send all the time; the primary stops mid-stream.
// The receiver delivers the primary's messages only, then, within the
// time-out plus 20 ms of the primary's last packet, the standby's only.
TEST_P(StandbyTest, FollowsTheStandbyWhenThePrimaryFallsSilent) {
  const int type = type_of(GetParam());
  const uint32_t timeout = 100;
  open_rx(type, timeout);
  Locked before = locked();
  EXPECT_EQ(before.len, 0) << "no sender locked before the first packet";
  EXPECT_EQ(before.stream_error, WSAEINVAL);

  primary_ = open_tx(type, kGroup, port_);
  standby_ = open_tx(type, kGroup, port_);
  const uint16_t primary_port = ntohs(local_of(primary_).sin_port);
  const uint16_t standby_port = ntohs(local_of(standby_).sin_port);

  std::mutex mu;
  std::vector<Delivery> got;
  std::atomic<bool> standby_seen{false};
  std::atomic<int> deliveries{0};
  std::thread receiver([&] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      int r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0);
      if (r < 0) return;
      uint32_t index = 0;
      bool ok = soak_check(buf.data(), static_cast<size_t>(r), &index);
      std::lock_guard<std::mutex> g(mu);
      got.push_back({ok, static_cast<uint8_t>(index >> 24), index & 0xFFFFFF, Clock::now()});
      if (ok && index >> 24 == 'S') standby_seen = true;
      deliveries++;
    }
  });
  jalt_test::Watchdog w(rx_, 10000);

  // The primary goes first, so the receiver locks onto it.
  send(primary_, message('P', 0));
  for (int i = 0; i < 200 && deliveries == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Locked on_primary = locked();
  EXPECT_EQ(on_primary.len, static_cast<int>(sizeof(sockaddr_in)));
  EXPECT_EQ(on_primary.port, primary_port);
  EXPECT_EQ(on_primary.stream_error, 0);
  EXPECT_EQ(on_primary.stream, stream_of(primary_));

  // Both send, the standby every 2 ms; after 40 messages the primary stops.
  Clock::time_point primary_stopped;
  uint32_t p = 1, s = 0;
  for (int tick = 0; tick < 200 && !standby_seen; ++tick) {
    if (p < 40) {
      send(primary_, message('P', p++));
      if (p == 40) primary_stopped = Clock::now();
    }
    send(standby_, message('S', s++));
    if (p < 40) {
      Locked during = locked();
      EXPECT_EQ(during.port, primary_port) << "still locked on the primary while it sends";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A few more standby messages after the switch.
  for (int i = 0; i < 10; ++i) {
    send(standby_, message('S', s++));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Locked after = locked();
  EXPECT_EQ(after.port, standby_port) << "locked on the standby after the switch";
  EXPECT_EQ(after.stream_error, 0);
  EXPECT_EQ(after.stream, stream_of(standby_));
  shutdown(rx_, SHUT_RD);
  receiver.join();

  std::lock_guard<std::mutex> g(mu);
  ASSERT_FALSE(got.empty());
  size_t first_standby = got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].intact) << "delivery " << i << " is not one sender's whole message";
    if (got[i].tag == 'S' && first_standby == got.size()) first_standby = i;
  }
  ASSERT_LT(first_standby, got.size()) << "the standby was never heard";
  // Before the switch: the primary's messages, all of them, in order.
  ASSERT_EQ(first_standby, 40u) << "deliveries before the switch";
  for (size_t i = 0; i < first_standby; ++i) {
    EXPECT_EQ(got[i].tag, 'P') << i;
    EXPECT_EQ(got[i].index, i);
  }
  // After it: the standby's only, in order.
  for (size_t i = first_standby; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tag, 'S') << i;
    if (i > first_standby) {
      EXPECT_GT(got[i].index, got[i - 1].index);
    }
  }
  const int switch_ms = ms_since(primary_stopped, got[first_standby].at);
  std::printf("switch-over (%s%s, time-out %u ms): first standby message %d ms after the "
              "primary's last\n",
              type == JALT_LR ? "JALT_LR" : "JALT_UR", secure_ ? ", secured" : "", timeout, switch_ms);
  EXPECT_GE(switch_ms, static_cast<int>(timeout) - 5) << "switched before the time-out";
  EXPECT_LE(switch_ms, static_cast<int>(timeout) + kSwitchSlackMs);
}

// With the time-out 0 (the default) the lock holds for the socket's life:
// the standby is never heard.
TEST_P(StandbyTest, WithoutATimeOutTheStandbyIsNeverHeard) {
  const int type = type_of(GetParam());
  open_rx(type, 0);
  uint32_t v = 7;
  int len = 4;
  ASSERT_EQ(mc_getsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &v, &len), 0);
  EXPECT_EQ(v, 0u);
  primary_ = open_tx(type, kGroup, port_);
  standby_ = open_tx(type, kGroup, port_);
  send(primary_, message('P', 0));
  std::vector<uint8_t> buf(65536);
  ASSERT_EQ(mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0), 600);
  std::atomic<int> r{0};
  std::thread receiver([&] { r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0); });
  jalt_test::Watchdog w(rx_, 400);
  for (int i = 0; i < 100; ++i) {
    send(standby_, message('S', static_cast<uint32_t>(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  receiver.join();
  EXPECT_EQ(r, -1) << "a standby message was delivered";
  EXPECT_TRUE(w.fired());
  EXPECT_EQ(locked().port, ntohs(local_of(primary_).sin_port));
}

// A secured group too: the standby's session is taken once the primary's
// sender is given up.
INSTANTIATE_TEST_SUITE_P(BothTypes, StandbyTest,
                         ::testing::Values(JALT_UR, JALT_LR, JALT_LR + kSecured),
                         [](const auto &info) {
                           return std::string(info.param % 100 == JALT_UR ? "UR" : "LR") +
                                  (info.param >= 100 ? "Secured" : "");
                         });

// Packets made by hand from two injectors: the receive blocked on a silent
// group, and what it holds of the silent sender's block.
class StandbyInjectTest : public StandbyTest {
 protected:
  void SetUp() override {
    StandbyTest::SetUp();
    if (IsSkipped()) return;
    a_ = jalt_test::raw_sender();
    b_ = jalt_test::raw_sender();
    capture_ = jalt_test::raw_listener(kCaptureGroup, port_);
  }
  void TearDown() override {
    for (int fd : {a_, b_, capture_})
      if (fd >= 0) close(fd);
    StandbyTest::TearDown();
  }
  // The datagrams of one message of a fresh library sender (numbered from 1,
  // block 1, a stream id of its own).
  std::vector<Datagram> block_of(const std::vector<uint8_t> &m) {
    int s = open_tx(JALT_LR, kCaptureGroup, port_);
    send(s, m);
    mc_close(s);
    return jalt_test::drain(capture_, 7);
  }
  void inject(int fd, const Datagram &d) { jalt_test::send_to(fd, kGroup, port_, d); }
  int a_ = -1, b_ = -1, capture_ = -1;
};

// The primary sends the first three packets of a block and falls silent. The
// receive blocked on the group unlocks when the time-out passes, giving the
// partial block up; the standby's packets 3 to 6 of a block with the same
// numbers are then rebuilt into the standby's message, never into a mix of
// the two.
TEST_F(StandbyInjectTest, BlockedReceiveUnlocksAndGivesUpThePartialBlock) {
  const uint32_t timeout = 60;
  open_rx(JALT_LR, timeout);
  std::vector<Datagram> pa = block_of(message('P', 1)), sb = block_of(message('S', 1));
  ASSERT_EQ(pa.size(), 7u);
  ASSERT_EQ(sb.size(), 7u);
  mc_stats_reset();

  std::vector<uint8_t> buf(65536);
  std::atomic<int> r{0};
  std::thread receiver([&] { r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0); });
  jalt_test::Watchdog w(rx_, 3000);
  for (int i = 0; i < 3; ++i) inject(a_, pa[i]);
  const auto sent = Clock::now();
  for (int i = 0; i < 1000 && mc_stats_snapshot()->udp_data_received < 3; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_EQ(locked().port, ntohs(local_of(a_).sin_port)) << "locked on the primary";
  int unlocked_ms = -1;
  for (int i = 0; i < 300; ++i) {
    Locked l = locked();
    if (l.len == 0) {
      unlocked_ms = ms_since(sent, Clock::now());
      EXPECT_EQ(l.stream_error, WSAEINVAL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("blocked receive unlocked %d ms after the primary's last packet (time-out %u ms)\n",
              unlocked_ms, timeout);
  EXPECT_GE(unlocked_ms, static_cast<int>(timeout) - 5);
  EXPECT_LE(unlocked_ms, static_cast<int>(timeout) + kSwitchSlackMs) << "the blocked receive slept on";
  EXPECT_EQ(r, 0) << "the receive is still waiting";
  EXPECT_EQ(mc_stats_snapshot()->udp_data_dropped, 7u) << "the partial block is given up";
  EXPECT_EQ(mc_stats_snapshot()->proto_data_dropped, 1u);

  for (int i = 3; i < 7; ++i) inject(b_, sb[i]);
  receiver.join();
  ASSERT_EQ(r, 600);
  uint32_t index = 0;
  EXPECT_TRUE(soak_check(buf.data(), 600, &index));
  EXPECT_EQ(index, uint32_t('S') << 24 | 1) << "the standby's message, rebuilt from its own packets";
  EXPECT_EQ(mc_stats_snapshot()->proto_data_corrected, 3u);
  Locked l = locked();
  EXPECT_EQ(l.port, ntohs(local_of(b_).sin_port));
  EXPECT_EQ(l.stream_error, 0);
}

// A block the silent sender left deliverable (k of its packets came) is
// delivered, not given up, before the standby is taken.
TEST_F(StandbyInjectTest, DeliverableBlockOfTheSilentSenderIsDelivered) {
  const uint32_t timeout = 60;
  open_rx(JALT_LR, timeout);
  std::vector<Datagram> pa = block_of(message('P', 1)), sb = block_of(message('S', 2));
  ASSERT_EQ(pa.size(), 7u);
  ASSERT_EQ(sb.size(), 7u);
  mc_stats_reset();
  for (int i = 0; i < 5; ++i) inject(a_, pa[i]);  // the data and one redundancy packet
  std::vector<uint8_t> buf(65536);
  {
    jalt_test::Watchdog w(rx_, 3000);
    ASSERT_EQ(mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0), 600);
  }
  uint32_t index = 0;
  EXPECT_TRUE(soak_check(buf.data(), 600, &index));
  EXPECT_EQ(index, uint32_t('P') << 24 | 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout + 30));
  for (const Datagram &d : sb) inject(b_, d);
  {
    jalt_test::Watchdog w(rx_, 3000);
    ASSERT_EQ(mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0), 600);
  }
  EXPECT_TRUE(soak_check(buf.data(), 600, &index));
  EXPECT_EQ(index, uint32_t('S') << 24 | 2);
  EXPECT_EQ(mc_stats_snapshot()->proto_data_dropped, 0u) << "no block was given up";
}

// The same when the time-out is shorter than the quiet time that decides a
// deliverable block: the standby's first packet, arriving after the time-out,
// has the primary's block delivered before the standby is locked onto.
TEST_F(StandbyInjectTest, DeliverableBlockGoesOutBeforeAShortTimeOutSwitches) {
  open_rx(JALT_LR, 5);
  std::vector<Datagram> pa = block_of(message('P', 1)), sb = block_of(message('S', 2));
  ASSERT_EQ(pa.size(), 7u);
  ASSERT_EQ(sb.size(), 7u);
  mc_stats_reset();
  std::vector<uint32_t> got;
  std::thread receiver([&] {
    std::vector<uint8_t> buf(65536);
    for (int i = 0; i < 2; ++i) {
      int r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0);
      uint32_t index = 0;
      got.push_back(r == 600 && soak_check(buf.data(), 600, &index) ? index : 0);
    }
  });
  jalt_test::Watchdog w(rx_, 3000);
  for (int i = 0; i < 5; ++i) inject(a_, pa[i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(8));
  for (const Datagram &d : sb) inject(b_, d);
  receiver.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], uint32_t('P') << 24 | 1) << "the primary's block first";
  EXPECT_EQ(got[1], uint32_t('S') << 24 | 2) << "then the standby's";
  EXPECT_EQ(mc_stats_snapshot()->proto_data_dropped, 0u) << "no block was given up";
}

// Before the time-out the other sender's packets are refused, also while the
// primary's block is still incomplete.
TEST_F(StandbyInjectTest, OtherSendersAreRefusedBeforeTheTimeOut) {
  open_rx(JALT_LR, 2000);
  std::vector<Datagram> pa = block_of(message('P', 1)), sb = block_of(message('S', 1));
  ASSERT_EQ(pa.size(), 7u);
  ASSERT_EQ(sb.size(), 7u);
  std::vector<uint8_t> buf(65536);
  std::atomic<int> r{0};
  std::thread receiver([&] { r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0); });
  jalt_test::Watchdog w(rx_, 3000);
  for (int i = 0; i < 3; ++i) inject(a_, pa[i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 3; i < 7; ++i) inject(b_, sb[i]);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(locked().port, ntohs(local_of(a_).sin_port));
  for (int i = 3; i < 7; ++i) inject(a_, pa[i]);  // the primary completes its block
  receiver.join();
  ASSERT_EQ(r, 600);
  uint32_t index = 0;
  EXPECT_TRUE(soak_check(buf.data(), 600, &index));
  EXPECT_EQ(index, uint32_t('P') << 24 | 1);
}

// A time-out set while a receive waits without one takes effect at once: the
// receive wakes, waits no longer than the new time-out, and unlocks.
TEST_F(StandbyTest, TimeOutSetDuringABlockedReceive) {
  open_rx(JALT_UR, 0);
  primary_ = open_tx(JALT_UR, kGroup, port_);
  standby_ = open_tx(JALT_UR, kGroup, port_);
  send(primary_, message('P', 0));
  std::vector<uint8_t> buf(65536);
  ASSERT_EQ(mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0), 600);
  std::atomic<int> r{0};
  std::thread receiver([&] { r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0); });
  jalt_test::Watchdog w(rx_, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the receive waits
  EXPECT_EQ(locked().port, ntohs(local_of(primary_).sin_port));
  const uint32_t timeout = 50;
  const auto set = Clock::now();
  ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &timeout, 4), 0);
  int unlocked_ms = -1;
  for (int i = 0; i < 500 && unlocked_ms < 0; ++i) {
    if (locked().len == 0) unlocked_ms = ms_since(set, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(unlocked_ms, 0) << "the receive never unlocked";
  EXPECT_LE(unlocked_ms, static_cast<int>(timeout) + kSwitchSlackMs);
  EXPECT_EQ(r, 0) << "the nudge is no failure: the receive goes on";
  send(standby_, message('S', 1));
  receiver.join();
  EXPECT_EQ(r, 600);
  EXPECT_EQ(locked().port, ntohs(local_of(standby_).sin_port));
}

TEST_F(StandbyTest, OptionChecks) {
  open_rx(JALT_UR, 0);
  uint32_t v = 250;
  EXPECT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &v, 3), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  EXPECT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &v, 4), 0);
  uint32_t back = 0;
  int len = 3;
  EXPECT_EQ(mc_getsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &back, &len), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  len = 8;
  EXPECT_EQ(mc_getsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &back, &len), 0);
  EXPECT_EQ(back, 250u);
  EXPECT_EQ(len, 4);
  for (int opt : {MC_OPT_LOCKED_SENDER, MC_OPT_STREAM_ID}) {
    sockaddr_in6 a{};
    EXPECT_EQ(mc_setsockopt(rx_, MC_LEVEL, opt, &a, sizeof a), -1) << "read only: " << opt;
    EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
  }
  // Locked: a buffer shorter than the address is refused and left as it was.
  primary_ = open_tx(JALT_UR, kGroup, port_);
  send(primary_, message('P', 0));
  std::vector<uint8_t> buf(65536);
  ASSERT_EQ(mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0), 600);
  uint8_t small[15];
  std::memset(small, 0xAB, sizeof small);
  len = sizeof small;
  EXPECT_EQ(mc_getsockopt(rx_, MC_LEVEL, MC_OPT_LOCKED_SENDER, small, &len), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  EXPECT_EQ(len, 15);
  EXPECT_EQ(small[0], 0xAB);
  uint16_t id = 0;
  len = 1;
  EXPECT_EQ(mc_getsockopt(rx_, MC_LEVEL, MC_OPT_STREAM_ID, &id, &len), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  // A sender is locked to none.
  len = 16;
  sockaddr_in a{};
  EXPECT_EQ(mc_getsockopt(primary_, MC_LEVEL, MC_OPT_LOCKED_SENDER, &a, &len), 0);
  EXPECT_EQ(len, 0);
}

}  // namespace
