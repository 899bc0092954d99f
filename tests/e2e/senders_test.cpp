// A receiving socket that takes several senders at once (MC_OPT_MAX_SENDERS):
// every sender's stream whole and in its own order, each message named by
// mc_recvfrom after its sender, silent senders dropped, new ones refused
// while every slot holds a live one, and a flood of forged senders that
// neither evicts nor starves the real ones.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jalt.h"
#include "jalt.hpp"
#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"
#include "soak_payload.h"
#include "stats.h"
#include "wire.h"

namespace {

using jalt_test::addr;
using jalt_test::Datagram;
using jalt_test::sa;

constexpr const char *kGroup = "239.26.0.1";
constexpr const char *kRelayGroup = "239.26.0.2";
constexpr int kSecured = 100;  // added to the socket type: a key shared by all

// A sender as the receiver names it: address, port, stream id.
struct Who {
  uint32_t addr = 0;
  uint16_t port = 0, stream = 0;
  bool operator<(const Who &o) const {
    return std::tie(addr, port, stream) < std::tie(o.addr, o.port, o.stream);
  }
  bool operator==(const Who &o) const { return addr == o.addr && port == o.port && stream == o.stream; }
};

sockaddr_in local_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return a;
}

uint16_t stream_of(int s) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  return mc_pcb_find(static_cast<uint32_t>(s))->stream_id;
}

// Self-checking message: the sender's tag in the index's top byte.
std::vector<uint8_t> message(uint8_t tag, uint32_t index, size_t size = 600) {
  std::vector<uint8_t> m(size);
  soak_fill(m.data(), m.size(), uint32_t(tag) << 24 | index);
  return m;
}

struct Got {
  int n = -1;
  Who who;
  uint8_t tag = 0;
  uint32_t index = 0;
  bool whole = false;
};

class SendersTest : public jalt_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    port_ = jalt_test::next_port();
  }
  void TearDown() override {
    for (int s : socks_) mc_close(s);
    for (int fd : fds_) close(fd);
    NetTest::TearDown();
  }
  void secure(int s) {
    if (!secure_) return;
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
    uint8_t mode = 2;
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, key, 32), 0);
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &mode, 1), 0);
  }
  int open_rx(int type, uint32_t max_senders, uint32_t sender_timeout_ms = 0) {
    int s = mc_socket(MC_FAMILY, type, 0);
    socks_.push_back(s);
    sockaddr_in g = addr(kGroup, port_);
    EXPECT_EQ(mc_bind(s, sa(g), 16), 1);
    EXPECT_EQ(mc_join(s, sa(g), 16), 1);
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_MAX_SENDERS, &max_senders, 4), 0);
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &sender_timeout_ms, 4), 0);
    int big = 8 << 20;
    mc_setsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &big, 4);
    secure(s);
    geometry(s, type);
    return s;
  }
  // JALT_LR blocks of k = 4 and m = fec_ (when set) on every socket.
  void geometry(int s, int type) {
    if (type != JALT_LR || fec_ == 0) return;
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &fec_, 2), 0);
  }
  uint16_t fec_ = 0;
  int open_tx(int type, const char *group, uint16_t port) {
    int s = mc_socket(MC_FAMILY, type, 0);
    socks_.push_back(s);
    sockaddr_in l = addr("127.0.0.1", 0), g = addr(group, port);
    EXPECT_EQ(mc_bind(s, sa(l), 16), 1);
    EXPECT_EQ(mc_connect(s, sa(g), 16), 1);
    secure(s);
    geometry(s, type);
    return s;
  }
  Who who_of(int s) {
    sockaddr_in a = local_of(s);
    return {a.sin_addr.s_addr, a.sin_port, stream_of(s)};
  }
  static void set_recv_timeout(int rx, uint32_t ms) {
    EXPECT_EQ(mc_setsockopt(rx, MC_LEVEL, MC_OPT_RECV_TIMEOUT, &ms, 4), 0);
  }
  static Got recv_one(int rx) {
    std::vector<uint8_t> buf(70000);
    sockaddr_in6 from{};
    int fromlen = sizeof from;
    Got g;
    g.n = mc_recvfrom(rx, buf.data(), static_cast<int>(buf.size()), 0,
                      reinterpret_cast<sockaddr *>(&from), &fromlen, &g.who.stream);
    if (g.n <= 0) return g;
    EXPECT_EQ(fromlen, static_cast<int>(sizeof(sockaddr_in)));
    auto *in = reinterpret_cast<sockaddr_in *>(&from);
    EXPECT_EQ(in->sin_family, AF_INET);
    g.who.addr = in->sin_addr.s_addr;
    g.who.port = in->sin_port;
    uint32_t idx = 0;
    g.whole = soak_check(buf.data(), static_cast<size_t>(g.n), &idx);
    g.tag = static_cast<uint8_t>(idx >> 24);
    g.index = idx & 0xFFFFFF;
    return g;
  }
  static std::vector<JALT_SENDER_STATS> sender_stats(int rx) {
    std::vector<JALT_SENDER_STATS> v(64);
    int len = static_cast<int>(v.size() * sizeof v[0]);
    EXPECT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_SENDER_STATS, v.data(), &len), 0);
    v.resize(static_cast<size_t>(len) / sizeof v[0]);
    return v;
  }
  static uint32_t refused(int rx) {
    uint32_t v = 0;
    int len = 4;
    EXPECT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_REFUSED_SENDERS, &v, &len), 0);
    return v;
  }
  static bool has(const std::vector<JALT_SENDER_STATS> &v, const Who &w, uint32_t *messages = nullptr) {
    for (const auto &s : v) {
      uint32_t a;
      std::memcpy(&a, s.addr, 4);
      if (s.family == AF_INET && a == w.addr && s.port == w.port && s.stream_id == w.stream) {
        if (messages) *messages = s.messages;
        return true;
      }
    }
    return false;
  }
  void send_n(int s, uint8_t tag, uint32_t from, uint32_t count, int gap_us = 0) {
    for (uint32_t i = from; i < from + count; ++i) {
      auto m = message(tag, i);
      EXPECT_EQ(mc_send(s, m.data(), static_cast<int>(m.size()), 0), static_cast<int>(m.size()));
      if (gap_us) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    }
  }

  std::vector<int> socks_, fds_;
  uint16_t port_ = 0;
  bool secure_ = false;
};

// Forwards the datagrams of relay_group:port to the receiver's group,
// losing each with probability `loss` (a seeded draw), from a socket of
// its own: the receiver sees the relay as the sender's address.
class Relay {
 public:
  // swap: every two datagrams leave in the opposite order.
  Relay(uint16_t in_port, uint16_t out_port, double loss, uint32_t seed, bool swap = false)
      : in_(jalt_test::raw_listener(kRelayGroup, in_port)), out_(jalt_test::raw_sender()),
        out_port_(out_port), loss_(loss), swap_(swap), rng_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(in_);
    close(out_);
  }
  uint16_t port() const { return local_of(out_).sin_port; }
  uint32_t forwarded() const { return forwarded_; }
  // Sends every datagram forwarded so far once more, from the same socket.
  void replay() {
    std::vector<Datagram> copy;
    {
      std::lock_guard<std::mutex> g(mu_);
      copy = seen_;
    }
    for (const auto &d : copy) jalt_test::send_to(out_, kGroup, out_port_, d);
  }

 private:
  void run() {
    std::bernoulli_distribution lose(loss_);
    std::vector<uint8_t> buf(70000);
    Datagram held;
    while (!stop_) {
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        if (!held.empty()) jalt_test::send_to(out_, kGroup, out_port_, held);  // the last one
        held.clear();
        continue;
      }
      ssize_t n = recv(in_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      if (lose(rng_)) continue;
      Datagram d(buf.begin(), buf.begin() + n);
      if (swap_ && held.empty()) {
        held = d;
        continue;
      }
      if (swap_) {
        jalt_test::send_to(out_, kGroup, out_port_, d);
        d.swap(held);
        held.clear();
      }
      jalt_test::send_to(out_, kGroup, out_port_, d);
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(std::move(d));
      }
      forwarded_++;
    }
  }
  int in_, out_;
  uint16_t out_port_;
  double loss_;
  bool swap_;
  std::mt19937 rng_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> forwarded_{0};
  std::mutex mu_;
  std::vector<Datagram> seen_;
  std::thread thread_;
};

// The fraction of messages a receiver is expected to deliver at packet loss
// p: JALT_UR a message per packet; JALT_LR a block of k + m packets
// survives up to m losses.
double expected_fraction(bool lr, double p, int k, int m) {
  if (!lr) return 1 - p;
  const int n = k + m;
  double sum = 0;
  for (int j = 0; j <= m; ++j) {
    double c = 1;
    for (int i = 0; i < j; ++i) c = c * (n - i) / (i + 1);
    sum += c * std::pow(p, j) * std::pow(1 - p, n - j);
  }
  return sum;
}

class SendersTypes : public SendersTest, public ::testing::WithParamInterface<int> {};

// 8 senders to one receiving socket: 4 through relays losing 0, 5, 10 and
// 20 % of the datagrams, 4 straight. Every sender's messages arrive whole,
// named after it, in its own order, and in the fraction its loss leaves.
TEST_P(SendersTypes, EightSendersEachWholeInOrderAndInTheirShare) {
  const int type = GetParam() % kSecured;
  secure_ = GetParam() >= kSecured;
  const bool lr = type == JALT_LR;
  // Blocks of 4 + 1: a block survives one loss, so every loss rate gives a
  // share of lost blocks large enough to measure in 300.
  fec_ = 1;
  const int rx = open_rx(type, 8);
  constexpr uint32_t kMessages = 300;
  const double losses[8] = {0, 0.05, 0.10, 0.20, 0, 0, 0, 0};
  std::vector<std::unique_ptr<Relay>> relays;
  std::map<Who, int> tag_of;
  std::vector<int> tx(8);
  for (int i = 0; i < 8; ++i) {
    if (i < 4) {
      const uint16_t in_port = jalt_test::next_port();
      relays.push_back(std::make_unique<Relay>(in_port, port_, losses[i], 1000 + i));
      tx[i] = open_tx(type, kRelayGroup, in_port);
      tag_of[{htonl(INADDR_LOOPBACK), relays.back()->port(), stream_of(tx[i])}] = i;
    } else {
      tx[i] = open_tx(type, kGroup, port_);
      tag_of[who_of(tx[i])] = i;
    }
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] { send_n(tx[i], static_cast<uint8_t>(i), 0, kMessages, 300); });
  std::vector<std::vector<uint32_t>> got(8);
  set_recv_timeout(rx, 1500);
  for (int guard = 0; guard < 8 * static_cast<int>(kMessages) + 10; ++guard) {
    Got g = recv_one(rx);
    if (g.n <= 0) break;
    ASSERT_TRUE(g.whole) << "message " << guard << " is not one sender's whole message";
    auto it = tag_of.find(g.who);
    ASSERT_NE(it, tag_of.end()) << "delivered from a sender that never sent";
    ASSERT_EQ(it->second, g.tag) << "sender " << it->second << " delivered sender " << int(g.tag)
                                 << "'s message";
    got[g.tag].push_back(g.index);
  }
  for (auto &t : senders) t.join();
  const auto stats = sender_stats(rx);
  EXPECT_EQ(stats.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    for (size_t j = 1; j < got[i].size(); ++j)
      ASSERT_LT(got[i][j - 1], got[i][j]) << "sender " << i << " out of order";
    const double p = expected_fraction(lr, losses[i], 4, fec_);
    const double want = p * kMessages, se = std::sqrt(kMessages * p * (1 - p));
    // 3 standard errors, and half a message for a count that is whole.
    EXPECT_LE(std::fabs(static_cast<double>(got[i].size()) - want), 3 * se + 0.5)
        << "sender " << i << " at loss " << losses[i] << ": " << got[i].size() << " of "
        << kMessages << ", expected " << want << " +- 3 x " << se;
    for (const auto &[w, tag] : tag_of) {
      uint32_t messages = 0;
      if (tag == i) {
        EXPECT_TRUE(has(stats, w, &messages)) << "sender " << i << " missing from the statistics";
        EXPECT_EQ(messages, got[i].size()) << "sender " << i;
      }
    }
  }
  EXPECT_EQ(refused(rx), 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, SendersTypes,
                         ::testing::Values(JALT_UR, JALT_LR, JALT_UR + kSecured, JALT_LR + kSecured),
                         [](const auto &info) {
                           std::string n = info.param % kSecured == JALT_LR ? "lr" : "ur";
                           return info.param >= kSecured ? "secure_" + n : n;
                         });

// Secure mode, more senders than a single receiver remembers sessions of:
// a sender dropped for its silence, whose packets are then replayed from
// its address, is refused as a replay; it does not come back as a new
// sender with its old messages.
TEST_F(SendersTest, DroppedSecureSenderReplayedIsRefused) {
  secure_ = true;
  constexpr int kOthers = 10;
  const int rx = open_rx(JALT_UR, kOthers + 2, 300);
  const uint16_t in_port = jalt_test::next_port();
  Relay relay(in_port, port_, 0, 1);
  const int victim = open_tx(JALT_UR, kRelayGroup, in_port);
  send_n(victim, 0, 0, 3);
  set_recv_timeout(rx, 1000);
  for (int i = 0; i < 3; ++i) ASSERT_GT(recv_one(rx).n, 0) << i;
  // The others' sessions are drawn at least a second later (sessions carry
  // their time in seconds), so the victim's is the oldest remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 1; i <= kOthers; ++i) {
    const int tx = open_tx(JALT_UR, kGroup, port_);
    send_n(tx, static_cast<uint8_t>(i), 0, 1);
  }
  for (int i = 0; i < kOthers; ++i) ASSERT_GT(recv_one(rx).n, 0) << i;
  const Who v{htonl(INADDR_LOOPBACK), relay.port(), stream_of(victim)};
  EXPECT_FALSE(has(sender_stats(rx), v)) << "the silent victim was dropped";
  JALT_SECURITY_STATS before{};
  int len = sizeof before;
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_SECURITY_STATS, &before, &len), 0);
  relay.replay();
  set_recv_timeout(rx, 300);
  Got g = recv_one(rx);
  EXPECT_LT(g.n, 0) << "a replayed message of sender " << int(g.tag) << " was delivered";
  JALT_SECURITY_STATS after{};
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_SECURITY_STATS, &after, &len), 0);
  EXPECT_EQ(after.rejected_replay - before.rejected_replay, 3u);
  EXPECT_FALSE(has(sender_stats(rx), v));
}

// Packets overtaking each other within every sender's blocks, two senders
// interleaved: each sender's blocks are taken in any order on their own, and
// every message arrives whole and in order.
TEST_F(SendersTest, ReorderedBlocksOfTwoSendersEachArriveWhole) {
  const int rx = open_rx(JALT_LR, 2);
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<int> tx;
  std::map<Who, uint8_t> tag_of;
  for (int i = 0; i < 2; ++i) {
    const uint16_t in_port = jalt_test::next_port();
    relays.push_back(std::make_unique<Relay>(in_port, port_, 0, 7, true));
    tx.push_back(open_tx(JALT_LR, kRelayGroup, in_port));
    tag_of[{htonl(INADDR_LOOPBACK), relays.back()->port(), stream_of(tx.back())}] = static_cast<uint8_t>(i);
  }
  constexpr uint32_t kMessages = 100;
  std::thread a([&] { send_n(tx[0], 0, 0, kMessages, 500); });
  std::thread b([&] { send_n(tx[1], 1, 0, kMessages, 700); });
  std::map<uint8_t, std::vector<uint32_t>> got;
  set_recv_timeout(rx, 1500);
  for (uint32_t guard = 0; guard < 2 * kMessages + 5; ++guard) {
    Got g = recv_one(rx);
    if (g.n <= 0) break;
    ASSERT_TRUE(g.whole);
    auto it = tag_of.find(g.who);
    ASSERT_NE(it, tag_of.end());
    ASSERT_EQ(it->second, g.tag);
    got[g.tag].push_back(g.index);
  }
  a.join();
  b.join();
  std::vector<uint32_t> want(kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) want[i] = i;
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
}

// A sender that stops is dropped after the sender time-out; until then a
// new sender is refused (all slots live) and counted; once a slot is free
// the late sender is taken from its first packet on.
TEST_F(SendersTest, StoppedSenderMakesRoomForALateOneNeverALiveOne) {
  constexpr uint32_t kTimeoutMs = 400;
  const int rx = open_rx(JALT_UR, 2, kTimeoutMs);
  const int a = open_tx(JALT_UR, kGroup, port_), b = open_tx(JALT_UR, kGroup, port_),
            c = open_tx(JALT_UR, kGroup, port_);
  send_n(a, 0, 0, 10);
  send_n(b, 1, 0, 10);
  set_recv_timeout(rx, 500);
  std::map<uint8_t, std::vector<uint32_t>> got;
  for (int i = 0; i < 20; ++i) {
    Got g = recv_one(rx);
    ASSERT_GT(g.n, 0) << "message " << i;
    got[g.tag].push_back(g.index);
  }
  EXPECT_EQ(got[0].size(), 10u);
  EXPECT_EQ(got[1].size(), 10u);
  // Both slots live: the third sender is refused, each of its packets counted.
  send_n(c, 2, 0, 5);
  set_recv_timeout(rx, 100);
  EXPECT_LT(recv_one(rx).n, 0);
  EXPECT_EQ(JALT_GetLastError(), WSAETIMEDOUT);
  EXPECT_EQ(refused(rx), 5u);
  auto st = sender_stats(rx);
  EXPECT_EQ(st.size(), 2u);
  EXPECT_TRUE(has(st, who_of(a)));
  EXPECT_TRUE(has(st, who_of(b)));
  // b goes on, a stays silent: a is dropped after the time-out, b kept.
  std::atomic<bool> stop{false};
  std::thread keep([&] {
    for (uint32_t i = 10; i < 200 && !stop; ++i) {
      send_n(b, 1, i, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(kTimeoutMs + 300)) {
    Got g = recv_one(rx);
    if (g.n > 0) {
      EXPECT_EQ(g.tag, 1) << "only b sends now";
      got[g.tag].push_back(g.index);
    }
  }
  st = sender_stats(rx);
  EXPECT_FALSE(has(st, who_of(a))) << "a silent sender is dropped";
  EXPECT_TRUE(has(st, who_of(b))) << "a live sender is kept";
  send_n(c, 2, 5, 5);
  std::vector<uint32_t> late;
  for (int guard = 0; guard < 40 && late.size() < 5; ++guard) {
    Got g = recv_one(rx);
    if (g.n <= 0) continue;
    if (g.tag == 2) {
      EXPECT_EQ(g.who, who_of(c));
      late.push_back(g.index);
    }
  }
  stop = true;
  keep.join();
  EXPECT_EQ(late, (std::vector<uint32_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(refused(rx), 5u) << "c took the free slot";
  for (size_t j = 1; j < got[1].size(); ++j) EXPECT_LT(got[1][j - 1], got[1][j]);
}

// 10 000 forged senders (100 addresses x 100 stream ids), half with a valid
// header checksum, sent while two real senders send: the real ones lose no
// message, the forged ones hold at most the slots left free, and the
// receiver's state stays bounded by its slots.
TEST_F(SendersTest, ForgedFloodNeitherEvictsNorStarvesRealSenders) {
  constexpr uint32_t kSlots = 4, kMessages = 200;
  const int rx = open_rx(JALT_UR, kSlots);
  const int a = open_tx(JALT_UR, kGroup, port_), b = open_tx(JALT_UR, kGroup, port_);
  // The real senders are heard first, so the flood finds them live.
  send_n(a, 0, 0, 1);
  send_n(b, 1, 0, 1);
  std::vector<int> forgers;
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in l = addr(("127.0.1." + std::to_string(i + 1)).c_str(), 0);
    ASSERT_EQ(bind(fd, sa(l), sizeof l), 0);
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    fds_.push_back(fd);
    forgers.push_back(fd);
  }
  JALT_STATS before{};
  int slen = sizeof before;
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_STATISTICS, &before, &slen), 0);
  std::thread flood([&] {
    Datagram payload(64, 0x5A);
    for (int s = 0; s < 100; ++s)
      for (int f = 0; f < 100; ++f) {
        Datagram d = jalt_test::packet(MC_PKT_UR_DATA, static_cast<uint16_t>(1000 + s), 64,
                                       1, 1, 0, payload);
        if ((s + f) % 2) d[18] ^= 0xFF;  // a bad checksum
        jalt_test::send_to(forgers[f], kGroup, port_, d);
        if (f % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
  });
  std::thread real([&] {
    for (uint32_t i = 1; i < kMessages; ++i) {
      send_n(a, 0, i, 1);
      send_n(b, 1, i, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::map<uint8_t, std::vector<uint32_t>> got;
  uint32_t forged_delivered = 0;
  set_recv_timeout(rx, 1000);
  for (int guard = 0; guard < 20000; ++guard) {
    Got g = recv_one(rx);
    if (g.n <= 0) break;
    if (g.who == who_of(a) || g.who == who_of(b)) {
      ASSERT_TRUE(g.whole);
      got[g.tag].push_back(g.index);
    } else {
      forged_delivered++;
    }
    EXPECT_LE(sender_stats(rx).size(), kSlots);
  }
  flood.join();
  real.join();
  for (uint8_t t : {0, 1}) {
    EXPECT_EQ(got[t].size(), kMessages) << "real sender " << int(t);
    for (size_t j = 1; j < got[t].size(); ++j) EXPECT_LT(got[t][j - 1], got[t][j]);
  }
  const auto st = sender_stats(rx);
  EXPECT_LE(st.size(), kSlots);
  EXPECT_TRUE(has(st, who_of(a)));
  EXPECT_TRUE(has(st, who_of(b)));
  // Forged senders took at most the two free slots; every other valid one
  // was refused.
  EXPECT_LE(forged_delivered, 5000u);
  EXPECT_GE(refused(rx), 5000u - 2 * 100u);
  JALT_STATS after{};
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_STATISTICS, &after, &slen), 0);
  EXPECT_EQ(after.bad_checksum - before.bad_checksum, 5000u);
}

// One sender sending flat out does not starve another: every message of a
// slow sender arrives in order while the fast one floods, and the
// statistics may be read meanwhile from another thread.
TEST_F(SendersTest, FlatOutSenderDoesNotStarveASlowOne) {
  const int rx = open_rx(JALT_LR, 2);
  const int fast = open_tx(JALT_LR, kGroup, port_), slow = open_tx(JALT_LR, kGroup, port_);
  constexpr uint32_t kFast = 2000, kSlow = 50;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_LE(sender_stats(rx).size(), 2u);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread f([&] { send_n(fast, 0, 0, kFast); });
  std::thread sl([&] { send_n(slow, 1, 0, kSlow, 2000); });
  std::map<uint8_t, std::vector<uint32_t>> got;
  set_recv_timeout(rx, 1000);
  for (uint32_t guard = 0; guard < kFast + kSlow + 10; ++guard) {
    Got g = recv_one(rx);
    if (g.n <= 0) break;
    ASSERT_TRUE(g.whole);
    got[g.tag].push_back(g.index);
  }
  f.join();
  sl.join();
  done = true;
  reader.join();
  std::vector<uint32_t> want(kSlow);
  for (uint32_t i = 0; i < kSlow; ++i) want[i] = i;
  EXPECT_EQ(got[1], want) << "the slow sender's messages, all and in order";
  for (size_t j = 1; j < got[0].size(); ++j) ASSERT_LT(got[0][j - 1], got[0][j]);
}

// Two threads receive on one socket: each message is named after the
// sender that sent it, whichever thread takes it.
TEST_F(SendersTest, RecvfromNamesTheSenderWithTwoReceivingThreads) {
  const int rx = open_rx(JALT_LR, 4);
  std::vector<int> tx;
  std::map<Who, uint8_t> tag_of;
  for (int i = 0; i < 4; ++i) {
    tx.push_back(open_tx(JALT_LR, kGroup, port_));
    tag_of[who_of(tx.back())] = static_cast<uint8_t>(i);
  }
  set_recv_timeout(rx, 1000);
  std::atomic<int> total{0}, wrong{0};
  auto take = [&] {
    for (int guard = 0; guard < 1000; ++guard) {
      Got g = recv_one(rx);
      if (g.n <= 0) return;
      auto it = tag_of.find(g.who);
      if (!g.whole || it == tag_of.end() || it->second != g.tag) wrong++;
      total++;
    }
  };
  std::thread r1(take), r2(take);
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&, i] { send_n(tx[i], static_cast<uint8_t>(i), 0, 100, 200); });
  for (auto &t : senders) t.join();
  r1.join();
  r2.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(total.load(), 400);
}

// The option: 1 by default, 1 to 1024, fixed once a packet was taken; the
// statistics read nothing in the single-sender lock.
TEST_F(SendersTest, MaxSendersOptionRules) {
  int s = mc_socket(MC_FAMILY, JALT_UR, 0);
  socks_.push_back(s);
  sockaddr_in g0 = addr(kGroup, jalt_test::next_port());
  ASSERT_EQ(mc_bind(s, sa(g0), 16), 1);
  ASSERT_EQ(mc_join(s, sa(g0), 16), 1);
  uint32_t v = 0;
  int len = 4;
  ASSERT_EQ(mc_getsockopt(s, MC_LEVEL, MC_OPT_MAX_SENDERS, &v, &len), 0);
  EXPECT_EQ(v, 1u);
  struct Case {
    uint32_t n;
    int rc;
  } cases[] = {{0, -1}, {1025, -1}, {1024, 0}, {2, 0}, {1, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_MAX_SENDERS, &c.n, 4), c.rc) << c.n;
    if (c.rc) {
      EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
    }
  }
  EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_MAX_SENDERS, &v, 2), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  for (int opt : {MC_OPT_SENDER_STATS, MC_OPT_REFUSED_SENDERS}) {
    EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, opt, &v, 4), -1) << "read only: " << opt;
    EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
  }
  // The lock (N = 1): no per-sender records; mc_recvfrom names the locked sender.
  const int rx = open_rx(JALT_UR, 1);
  const int tx = open_tx(JALT_UR, kGroup, port_);
  send_n(tx, 7, 0, 1);
  set_recv_timeout(rx, 1000);
  Got g = recv_one(rx);
  ASSERT_GT(g.n, 0);
  EXPECT_EQ(g.who, who_of(tx));
  EXPECT_EQ(g.tag, 7);
  EXPECT_TRUE(sender_stats(rx).empty());
  const uint32_t two = 2;
  EXPECT_EQ(mc_setsockopt(rx, MC_LEVEL, MC_OPT_MAX_SENDERS, &two, 4), -1) << "fixed once locked";
  EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
}

// The C++ interface: receive_from names the sender, sender_statistics
// lists the live ones, a refused setting is an error code.
TEST_F(SendersTest, CppInterfaceNamesSendersAndListsThem) {
  const int rx = open_rx(JALT_UR, 3);
  jalt::socket cpp = jalt::socket::adopt(rx, jalt::socket_type::ur);
  socks_.erase(std::find(socks_.begin(), socks_.end(), rx));  // the object closes it
  EXPECT_EQ(cpp.max_senders(), 3u);
  std::error_code ec;
  cpp.set_max_senders(0, ec);
  EXPECT_EQ(ec, jalt::errc::invalid_argument);
  const int a = open_tx(JALT_UR, kGroup, port_), b = open_tx(JALT_UR, kGroup, port_);
  send_n(a, 0, 0, 1);
  send_n(b, 1, 0, 1);
  std::map<uint16_t, uint16_t> port_of_stream;
  std::vector<std::byte> buf(2000);
  for (int i = 0; i < 2; ++i) {
    jalt::endpoint from;
    uint16_t stream = 0;
    const std::size_t n = cpp.receive_from(buf, from, stream, std::chrono::seconds(2));
    ASSERT_EQ(n, 600u);
    uint32_t idx = 0;
    ASSERT_TRUE(soak_check(reinterpret_cast<uint8_t *>(buf.data()), n, &idx));
    const Who want = who_of(idx >> 24 == 0 ? a : b);
    EXPECT_EQ(from.port(), ntohs(want.port));
    EXPECT_EQ(stream, want.stream);
  }
  const auto st = cpp.sender_statistics();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].messages + st[1].messages, 2u);
  EXPECT_EQ(cpp.refused_senders(), 0u);
}

}  // namespace
