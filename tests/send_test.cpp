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
#include "platform/net.h"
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

// The tests on captured datagrams run once per way of handing datagrams to
// the kernel: the bytes on the wire never depend on it.
class SendPathTest : public SendTest, public ::testing::WithParamInterface<mc_net_path> {
 protected:
  void SetUp() override {
    mc_net_force_path(GetParam());
    SendTest::SetUp();
  }
  void TearDown() override {
    SendTest::TearDown();
    mc_net_force_path(MC_NET_PATH_GSO);
  }
};

TEST_P(SendPathTest, UnreliableMessageIsCutByTheMtu) {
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

TEST_P(SendPathTest, UnreliablePacketCountAtTheMtuBoundary) {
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

TEST_P(SendPathTest, ReliableBlockLayout) {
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
  p->ops->credit = 3 * pl + pl;  // three data packets leave, the fourth waits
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

TEST_P(SendPathTest, ReliablePacketsMustFitADatagram) {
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

TEST_P(SendPathTest, ArgumentEdgeCases) {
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

TEST_P(SendPathTest, BlocksLargerThanOneBatchKeepTheirOrderAndBytes) {
  open(JALT_LR);
  uint16_t k = 16, m = 4;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2), 0);
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2), 0);
  std::vector<uint8_t> msg(65000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13 + 1);
  uint32_t seq = pcb()->seq->next_seq;
  for (int round = 0; round < 2; ++round) {
    uint16_t block = pcb()->seq->block_no;
    // 20 datagrams of 4083 bytes: more than one segmentation call takes.
    ASSERT_EQ(mc_send(s_, msg.data(), 65000, 0), 65000);
    auto d = captured(20);
    ASSERT_EQ(d.size(), 20u);
    Datagram joined;
    for (uint16_t i = 0; i < 20; ++i) {
      auto f = fields(d[i]);
      EXPECT_EQ(f.type, i < 16 ? MC_PKT_LR_DATA : MC_PKT_FEC);
      EXPECT_EQ(f.block_index, i);
      EXPECT_EQ(f.seq_no, seq++);
      EXPECT_EQ(f.block_no, block);
      EXPECT_EQ(f.payload_len, 4063);
      mc_header h;
      EXPECT_EQ(mc_header_decode(&h, d[i].data(), d[i].size()), 1);
      if (i < 16) {
        auto p = payload(d[i]);
        joined.insert(joined.end(), p.begin(), p.end());
      }
    }
    joined.resize(65000);
    EXPECT_EQ(joined, msg);
  }
  EXPECT_EQ(pcb()->seq->next_seq, seq);
}

std::string path_name(const ::testing::TestParamInfo<mc_net_path> &i) {
  static const char *const names[] = {"segmentation", "sendmmsg", "one_per_datagram"};
  return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Paths, SendPathTest,
                         ::testing::Values(MC_NET_PATH_GSO, MC_NET_PATH_MMSG, MC_NET_PATH_SINGLE),
                         path_name);

// Counts the system calls behind the datagram seam and, when asked, refuses
// segmentation offload from the n-th such call on, as a device that cannot
// segment does.
struct SeamCounter {
  static inline std::atomic<int> sendmsg_calls{0}, gso_calls{0}, mmsg_calls{0};
  static inline std::atomic<int> refuse_gso_from{-1};
  static inline std::atomic<int> named{0};  // calls that carried a destination address
  static ssize_t sendmsg(int fd, const msghdr *m, int flags) {
    sendmsg_calls++;
    if (m->msg_namelen > 0) named++;
    if (m->msg_controllen > 0) {
      int nth = gso_calls++;
      if (refuse_gso_from >= 0 && nth >= refuse_gso_from) {
        errno = EIO;
        return -1;
      }
    }
    return ::sendmsg(fd, m, flags);
  }
  static int sendmmsg(int fd, mmsghdr *v, unsigned n, int flags) {
    mmsg_calls++;
    if (v[0].msg_hdr.msg_namelen > 0) named++;
    return ::sendmmsg(fd, v, n, flags);
  }
  static void install(int refuse_from = -1) {
    sendmsg_calls = gso_calls = mmsg_calls = named = 0;
    refuse_gso_from = refuse_from;
    mc_net_io_ops.sendmsg = sendmsg;
    mc_net_io_ops.sendmmsg = sendmmsg;
  }
};

class SendSeamTest : public SendTest {
 protected:
  void TearDown() override {
    mc_net_io_reset();
    mc_net_force_path(MC_NET_PATH_GSO);
    SendTest::TearDown();
  }
};

TEST_F(SendSeamTest, ABlockLeavesInOneCallPerBatch) {
  struct Case {
    mc_net_path path;
    int sendmsg_calls, gso_calls, mmsg_calls;
  } cases[] = {
      {MC_NET_PATH_GSO, 1, 1, 0}, {MC_NET_PATH_MMSG, 0, 0, 1}, {MC_NET_PATH_SINGLE, 7, 0, 0}};
  open(JALT_LR);
  std::vector<uint8_t> msg(16304, 4);
  for (const auto &c : cases) {
    mc_net_force_path(c.path);
    SeamCounter::install();
    ASSERT_EQ(mc_send(s_, msg.data(), 16304, 0), 16304);
    EXPECT_EQ(SeamCounter::sendmsg_calls, c.sendmsg_calls) << c.path;
    EXPECT_EQ(SeamCounter::gso_calls, c.gso_calls) << c.path;
    EXPECT_EQ(SeamCounter::mmsg_calls, c.mmsg_calls) << c.path;
    EXPECT_EQ(SeamCounter::named, 0) << "the socket is connected to its group";
    EXPECT_EQ(captured(7).size(), 7u);
  }
}

// Batching across messages: one-packet JALT_UR messages of one size are held
// and leave together when a send that cannot join them comes (another size,
// a message of several packets) or at mc_close; with batching off each
// message leaves in its own call. The first message finds the socket idle
// and leaves at once; the nine that follow it are held. The datagrams are the
// ones an unbatched sender writes: numbered in order, each message whole.
TEST_F(SendSeamTest, SameSizeMessagesLeaveTogetherAndArriveAsSent) {
  struct Case {
    const char *what;
    uint32_t bound_us;  // 0: off; the largest bound: only a send or mc_close lets them go
    uint32_t breaker;   // length of the message sent after the ten
    int calls_before_breaker, calls_before_close, calls_in_all;
  } cases[] = {
      {"off", 0, 500, 10, 11, 11},
      {"held, then a message of another size (itself held)", 0xFFFFFFFFu, 500, 1, 2, 3},
      {"held, then a message of three packets", 0xFFFFFFFFu, 10000, 1, 3, 3},
      {"held, then mc_close", 0xFFFFFFFFu, 0, 1, 1, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    open(JALT_UR);
    ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_SEND_BATCH, &c.bound_us, 4), 0);
    mc_net_force_path(MC_NET_PATH_GSO);
    SeamCounter::install();
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 10; ++i) {
      sent.emplace_back(1000, static_cast<uint8_t>(i + 1));
      sent.back()[0] = static_cast<uint8_t>(0xA0 + i);
      ASSERT_EQ(mc_send(s_, sent.back().data(), 1000, 0), 1000);
    }
    EXPECT_EQ(SeamCounter::sendmsg_calls + SeamCounter::mmsg_calls, c.calls_before_breaker);
    std::vector<uint8_t> breaker(c.breaker);
    for (size_t i = 0; i < breaker.size(); ++i) breaker[i] = static_cast<uint8_t>(i * 13);
    if (c.breaker > 0) {
      ASSERT_EQ(mc_send(s_, breaker.data(), static_cast<int>(c.breaker), 0), static_cast<int>(c.breaker));
    }
    EXPECT_EQ(SeamCounter::sendmsg_calls + SeamCounter::mmsg_calls, c.calls_before_close);
    ASSERT_EQ(mc_close(s_), 1);
    s_ = -1;
    EXPECT_EQ(SeamCounter::sendmsg_calls + SeamCounter::mmsg_calls, c.calls_in_all);
    mc_net_io_reset();

    const size_t breaker_packets = (c.breaker + 4075) / 4076;
    auto d = captured(10 + breaker_packets + 1);
    ASSERT_EQ(d.size(), 10 + breaker_packets) << "nothing lost, nothing more";
    Datagram joined;
    for (size_t i = 0; i < d.size(); ++i) {
      const auto f = fields(d[i]);
      EXPECT_EQ(f.type, MC_PKT_UR_DATA);
      EXPECT_EQ(f.seq_no, i + 1) << "in the order sent";
      mc_header h;
      EXPECT_EQ(mc_header_decode(&h, d[i].data(), d[i].size()), 1) << "checksum valid";
      if (i < 10) {
        EXPECT_EQ(payload(d[i]), sent[i]) << i;
      } else {
        auto p = payload(d[i]);
        joined.insert(joined.end(), p.begin(), p.end());
      }
    }
    EXPECT_EQ(joined, Datagram(breaker.begin(), breaker.end()));
  }
}

// Counts the datagram calls made on the test's thread and on any other (the
// flusher's).
struct ThreadSeam {
  static inline std::atomic<int> here{0}, elsewhere{0};
  static inline std::thread::id test_thread;
  static void install() {
    here = elsewhere = 0;
    test_thread = std::this_thread::get_id();
    mc_net_io_ops.sendmsg = [](int fd, const msghdr *m, int flags) -> ssize_t {
      (std::this_thread::get_id() == test_thread ? here : elsewhere)++;
      return ::sendmsg(fd, m, flags);
    };
    mc_net_io_ops.sendmmsg = [](int fd, mmsghdr *v, unsigned n, int flags) -> int {
      (std::this_thread::get_id() == test_thread ? here : elsewhere)++;
      return ::sendmmsg(fd, v, n, flags);
    };
  }
};

// Only a message of a stream is held: one sent on a socket that has sent
// nothing for at least the bound leaves at once from the sending thread, so
// a lone message costs what it costs unbatched; one that follows another
// within the bound is held until mc_close here.
TEST_F(SendSeamTest, OnlyAMessageThatFollowsAnotherWithinTheBoundIsHeld) {
  struct Case {
    const char *what;
    uint32_t bound_us;
    int quiet_ms;  // -1: no message before; else a message, then this long without any
    bool held;
  } cases[] = {
      {"the first message of a socket, long bound", 5000000, -1, false},
      {"after a quiet spell longer than the bound", 20000, 60, false},
      {"right after another message, long bound", 5000000, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    open(JALT_UR);
    ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_SEND_BATCH, &c.bound_us, 4), 0);
    ThreadSeam::install();
    std::vector<uint8_t> first(300, 1), msg(300, 2);
    if (c.quiet_ms >= 0) {
      ASSERT_EQ(mc_send(s_, first.data(), 300, 0), 300);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.quiet_ms));
    }
    const int before = ThreadSeam::here;
    ASSERT_EQ(mc_send(s_, msg.data(), 300, 0), 300);
    EXPECT_EQ(ThreadSeam::here - before, c.held ? 0 : 1) << "sent by the call itself";
    EXPECT_EQ(ThreadSeam::elsewhere, 0);
    ASSERT_EQ(mc_close(s_), 1);
    s_ = -1;
    mc_net_io_reset();
    auto d = captured(3);
    ASSERT_EQ(d.size(), c.quiet_ms >= 0 ? 2u : 1u) << "close sent what was held";
    EXPECT_EQ(payload(d.back()), Datagram(msg.begin(), msg.end()));
  }
}

// Clean-up stops the flusher and sends what is held first: nothing waits for
// a send or mc_close that a program ending after JALT_Cleanup never makes.
TEST_F(SendSeamTest, CleanupSendsWhatIsHeld) {
  open(JALT_UR);
  uint32_t bound = 5000000;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_SEND_BATCH, &bound, 4), 0);
  ThreadSeam::install();
  std::vector<uint8_t> first(300, 1), msg(300, 2);
  ASSERT_EQ(mc_send(s_, first.data(), 300, 0), 300);
  ASSERT_EQ(mc_send(s_, msg.data(), 300, 0), 300);
  EXPECT_EQ(ThreadSeam::here, 1) << "the second is held";
  JALT_Cleanup();
  const int calls = ThreadSeam::here;
  JALTDATA data;
  ASSERT_EQ(JALT_Startup(0x0101, &data), 0);  // for the tests that follow, whatever this one finds
  EXPECT_EQ(calls, 2) << "sent by the clean-up";
  mc_net_io_reset();
  auto d = captured(3);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(payload(d[1]), Datagram(msg.begin(), msg.end()));
}

// Senders and the flusher share the held batch: bursts of messages with
// pauses around the bound, so that batches come due both while a send runs
// and while none does. Every message arrives once, in order, whole.
TEST_F(SendSeamTest, SenderAndFlusherRacingLoseNothing) {
  open(JALT_UR);
  uint32_t bound = 100;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_SEND_BATCH, &bound, 4), 0);
  constexpr int kBursts = 40, kPerBurst = 8;
  const uint64_t flushed = mc_send_flusher_sends();
  std::vector<Datagram> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      const bool last = done;  // everything was sent before done was set
      auto d = jalt_test::drain(capture_, 64, 20);
      got.insert(got.end(), d.begin(), d.end());
      if (last && d.empty()) break;
    }
  });
  // No assertion returns before the reader is joined.
  for (int i = 0; i < kBursts * kPerBurst; ++i) {
    std::vector<uint8_t> m(200, static_cast<uint8_t>(i));
    m[1] = static_cast<uint8_t>(i >> 8);
    const int r = mc_send(s_, m.data(), 200, 0);
    EXPECT_EQ(r, 200) << i;
    if (r != 200) break;
    if (i % kPerBurst == kPerBurst - 1)
      std::this_thread::sleep_for(std::chrono::microseconds(50 + 40 * (i / kPerBurst % 5)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RecordProperty("flusher_sends", std::to_string(mc_send_flusher_sends() - flushed));
  EXPECT_EQ(mc_close(s_), 1);
  s_ = -1;
  done = true;
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBursts * kPerBurst));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(fields(got[i]).seq_no, i + 1);
    ASSERT_EQ(got[i].size(), 220u);
    EXPECT_EQ(got[i][20], static_cast<uint8_t>(i));
    EXPECT_EQ(got[i][21], static_cast<uint8_t>(i >> 8));
  }
}

TEST_F(SendSeamTest, SegmentationRefusedMidStreamLosesNothing) {
  open(JALT_LR);
  std::vector<uint8_t> msg(16304);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  SeamCounter::install(2);  // two blocks by segmentation, then EIO
  for (int i = 0; i < 5; ++i) ASSERT_EQ(mc_send(s_, msg.data(), 16304, 0), 16304);
  EXPECT_EQ(SeamCounter::gso_calls, 3) << "refused once, then never asked again";
  EXPECT_EQ(pcb()->send_path, MC_NET_PATH_MMSG);
  auto d = captured(35);
  ASSERT_EQ(d.size(), 35u);
  for (uint32_t i = 0; i < 35; ++i) {
    EXPECT_EQ(fields(d[i]).seq_no, i + 1);
    EXPECT_EQ(fields(d[i]).block_index, i % 7);
    if (i % 7 < 4) {
      EXPECT_EQ(payload(d[i]), Datagram(msg.begin() + (i % 7) * 4076, msg.begin() + (i % 7 + 1) * 4076));
    }
  }
}

TEST_F(SendSeamTest, UnreliableMessageFailsWhenTheKernelRefusesIt) {
  open(JALT_UR);
  mc_net_io_ops.sendmsg = [](int, const msghdr *, int) -> ssize_t {
    errno = ENOBUFS;
    return -1;
  };
  mc_net_io_ops.sendmmsg = [](int, mmsghdr *, unsigned, int) -> int {
    errno = ENOBUFS;
    return -1;
  };
  std::vector<uint8_t> msg(10000, 1);
  uint32_t seq = pcb()->seq->next_seq;
  EXPECT_EQ(mc_send(s_, msg.data(), 10000, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), ENOBUFS);
  EXPECT_EQ(pcb()->seq->next_seq, seq) << "no packet left: the numbering is unchanged";
  mc_net_io_reset();
  ASSERT_EQ(mc_send(s_, msg.data(), 10000, 0), 10000);
  auto d = captured();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(fields(d[0]).seq_no, seq);
}

TEST_F(SendTest, UnpacedCreditFallsByThePayload) {
  open(JALT_UR);
  ASSERT_EQ(mc_send(s_, "hello world", 11, 0), 11);
  EXPECT_EQ(pcb()->ops->credit, 0 - 11) << "first send zeroes the credit";
  ASSERT_EQ(mc_send(s_, "hello", 5, 0), 5);
  EXPECT_EQ(pcb()->ops->credit, -11 - 5);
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
  EXPECT_EQ(p->ops->credit, 1);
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

TEST_F(SendTest, RefillAddsTheRateUpToOneMtuPlusATicksRefill) {
  open(JALT_UR);
  mc_pcb *p = pcb();
  p->ops->rate = 700;
  // Bound: mtu 4096 + 2 x 700 = 5496. The refill re-arms itself while the
  // credit is below the bound; at it a refill would add nothing, so the chain
  // ends and the socket holds no timer slot until a packet takes credit.
  struct Case {
    int32_t credit, after;
    bool rearmed;
  } cases[] = {{0, 700, true},      {4096, 4796, true},  {4097, 4797, true}, {-500, 200, true},
               {5000, 5496, false}, {5496, 5496, false}, {6000, 6000, false}};
  for (const auto &c : cases) {
    p->ops->credit = c.credit;
    EXPECT_EQ(mc_pace_refill(p->handle), c.rearmed ? 0 : -1) << c.credit;
    EXPECT_EQ(p->ops->credit, c.after) << c.credit;
    EXPECT_EQ(p->seq->refill_timer >= 0, c.rearmed) << c.credit;
  }
  EXPECT_EQ(mc_pace_refill(0), -1) << "no block: the chain ends";
}

// Ticks driven by the test: the real service is stopped, a manual one runs.
class ManualTickTest : public SendTest {
 protected:
  void start_manual_ticks(mc_pcb *p, int32_t rate) {
    JALT_Cleanup();
    ASSERT_EQ(mc_timer_start_manual(), 0);
    manual_ = true;
    p->ops->first_send = 0;
    p->ops->rate = rate;
    p->ops->credit = 0;
    mc_pace_arm(p);
    ASSERT_GE(p->seq->refill_timer, 0);
  }
  void stop_manual_ticks() {
    if (!manual_) return;
    manual_ = false;
    mc_timer_release();
    JALTDATA d;
    ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
  }
  void TearDown() override {
    stop_manual_ticks();
    SendTest::TearDown();
  }
  bool manual_ = false;
};

// A held message leaves once its bound has passed, with no later send and no
// close: sent by the flusher's thread while the timer service never ticks
// (its ticks are the test's, and it runs none), so no 10 ms tick can have
// sent it. A bound turned off lets the next message go at once.
TEST_F(ManualTickTest, AHeldMessageLeavesByTheFlusherWithoutATick) {
  open(JALT_UR);
  uint32_t bound = 2000;
  ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_SEND_BATCH, &bound, 4), 0);
  JALT_Cleanup();  // the service starts again without ticks of its own
  ASSERT_EQ(mc_timer_start_manual(), 0);
  manual_ = true;
  ThreadSeam::install();
  std::vector<uint8_t> lead(700, 8), msg(700, 9);
  // The second of two messages sent back to back is held; on a loaded
  // machine the two may lie further apart than the bound, then the pair is
  // sent again after a quiet spell.
  bool held = false;
  uint64_t flushed = mc_send_flusher_sends();
  size_t arrived = 0;
  for (int attempt = 0; attempt < 50 && !held; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the socket is idle again
    ASSERT_EQ(mc_send_impl(s_, lead.data(), 700, 0), 700);
    const int before = ThreadSeam::here;
    flushed = mc_send_flusher_sends();
    ASSERT_EQ(mc_send_impl(s_, msg.data(), 700, 0), 700);
    held = ThreadSeam::here == before;
    auto d = jalt_test::drain(capture_, 2, held ? 10000 : 300);
    arrived = d.size();
    if (held) {
      ASSERT_EQ(d.size(), 2u) << "left without another send or a close";
      EXPECT_EQ(payload(d[1]), Datagram(msg.begin(), msg.end()));
      EXPECT_EQ(fields(d[1]).seq_no, fields(d[0]).seq_no + 1);
    }
  }
  ASSERT_TRUE(held) << "no two sends came within the bound";
  EXPECT_EQ(arrived, 2u);
  EXPECT_EQ(ThreadSeam::elsewhere, 1) << "sent by the flusher's thread";
  EXPECT_EQ(mc_send_flusher_sends(), flushed + 1);
  bound = 0;
  ASSERT_EQ(mc_setsockopt_impl(s_, MC_LEVEL, MC_OPT_SEND_BATCH, &bound, 4), 0);
  const int before = ThreadSeam::here;
  ASSERT_EQ(mc_send_impl(s_, msg.data(), 700, 0), 700);
  ASSERT_EQ(mc_send_impl(s_, msg.data(), 700, 0), 700);
  EXPECT_EQ(ThreadSeam::here - before, 2) << "off: sent by the sending thread";
  EXPECT_EQ(captured(3).size(), 2u);
  mc_net_io_reset();
}

TEST_F(ManualTickTest, RefillRunsTwicePerTickUpToOneBurst) {
  open(JALT_UR);
  mc_pcb *p = pcb();
  start_manual_ticks(p, 500);
  // A credit set by the test stands for a packet that took credit, which
  // restarts a chain that ended at the bound (mtu 4096 + 2 x 500).
  struct Step {
    int32_t set_credit;  // -1: leave it
    int32_t after_tick;
    bool chain;          // a refill is pending after the tick
  } steps[] = {{-1, 1000, true},    {-1, 2000, true},   {4000, 5000, true}, {4096, 5096, false},
               {4097, 5096, false}, {-700, 300, true},  {9000, 9000, false}};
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
}

// A sender that keeps sending gets what the rate option promises: R bytes/s
// on JALT_UR, R x (k + m) / k on JALT_LR, counted in the bytes the credit is
// charged, over 100 ticks (1 s of list time), to within one burst.
TEST_F(ManualTickTest, PacedRateIsThePromiseAtTheWorkedValues) {
  struct Case {
    int type;
    int32_t r;
    int32_t stored;
    double per_second;
  } cases[] = {
      {JALT_UR, 1000000, 5000, 1e6},      {JALT_LR, 1000000, 8750, 1.75e6},
      {JALT_UR, 10000000, 50000, 1e7},    {JALT_UR, 100000000, 500000, 1e8},
      {JALT_LR, 10000000, 87500, 1.75e7}, {JALT_UR, 2000000, 10000, 2e6},
  };
  for (const auto &c : cases) {
    if (s_ >= 0) mc_close(s_);
    open(c.type);
    ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_RATE, &c.r, 4), 0);
    int32_t back = 0;
    int len = 4;
    ASSERT_EQ(mc_getsockopt(s_, MC_LEVEL, MC_OPT_RATE, &back, &len), 0);
    EXPECT_EQ(back, c.stored) << "the option's scaling and read-back are unchanged";
    mc_pcb *p = pcb();
    start_manual_ticks(p, c.stored);
    // 4076-byte messages, one packet, on JALT_UR; 2048-byte ones, 7 packets
    // of 512 bytes, on JALT_LR. The sends below take whole messages at a
    // tick: a message needing more credit than the MTU would leave the
    // credit above it at the next refill, which then stops at the bound,
    // while a sender waiting packet by packet never gets there.
    const int size = c.type == JALT_UR ? 4076 : 2048;
    const int32_t packet = c.type == JALT_UR ? 4076 : 512;
    const int per_msg = c.type == JALT_UR ? 1 : 7;
    // Credit that lets every packet of a message go without a wait.
    const int32_t need = per_msg * packet;
    std::vector<uint8_t> msg(static_cast<size_t>(size), 7);
    int64_t charged = 0;
    int32_t peak = 0;
    for (int tick = 0; tick < 100; ++tick) {
      ASSERT_EQ(mc_timer_tick(), 0);
      peak = std::max(peak, p->ops->credit.load());
      while (p->ops->credit > need) {
        const int32_t before = p->ops->credit;
        ASSERT_EQ(mc_send_impl(s_, msg.data(), size, 0), size);
        charged += before - p->ops->credit;
      }
    }
    const double expect = c.per_second;
    EXPECT_NEAR(static_cast<double>(charged), expect, 4096 + 2.0 * c.stored + per_msg * packet)
        << c.r;
    EXPECT_LE(peak, 4096 + 2 * c.stored) << "a burst is at most one MTU plus a tick's refill";
    stop_manual_ticks();
  }
}

// The payload bytes one message puts on the wire: the message on JALT_UR;
// k data and m redundancy packets of ceil(n / k) bytes on JALT_LR.
int64_t wire_payload(int type, int k, int m, int n) {
  return type == JALT_UR ? n : static_cast<int64_t>(k + m) * ((n + k - 1) / k);
}

// Every packet pays for the payload it carries, paced or not, whatever its
// size: the credit a message takes is its payload on the wire, so a packet
// of 20 bytes or less is not free and none adds credit.
TEST_F(SendTest, EveryPacketPaysForItsPayload) {
  struct Case {
    int type, k, m, n;
  } cases[] = {
      {JALT_UR, 0, 0, 1},     {JALT_UR, 0, 0, 16},    {JALT_UR, 0, 0, 20},    {JALT_UR, 0, 0, 21},
      {JALT_UR, 0, 0, 64},    {JALT_UR, 0, 0, 4076},  {JALT_UR, 0, 0, 4077},  {JALT_UR, 0, 0, 65535},
      {JALT_LR, 4, 3, 1},     {JALT_LR, 4, 3, 16},    {JALT_LR, 4, 3, 64},    {JALT_LR, 4, 3, 84},
      {JALT_LR, 4, 3, 256},   {JALT_LR, 4, 3, 4076},  {JALT_LR, 4, 3, 16304}, {JALT_LR, 17, 3, 65535},
      {JALT_LR, 8, 0, 5},
  };
  std::vector<uint8_t> msg(65535, 0x5a);
  for (const auto &c : cases) {
    for (bool paced : {false, true}) {
      if (s_ >= 0) mc_close(s_);
      open(c.type);
      if (c.type == JALT_LR) {
        const uint16_t k = static_cast<uint16_t>(c.k), m = static_cast<uint16_t>(c.m);
        ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2), 0);
        ASSERT_EQ(mc_setsockopt(s_, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2), 0);
      }
      ASSERT_EQ(mc_send(s_, "x", 1, 0), 1);  // the first send is behind us
      mc_pcb *p = pcb();
      if (paced) p->ops->rate = 1000000;  // stored value: a refill never runs within the test
      const int32_t before = 1 << 24;
      p->ops->credit = before;
      ASSERT_EQ(mc_send(s_, msg.data(), c.n, 0), c.n) << c.type << " " << c.n;
      EXPECT_EQ(before - p->ops->credit, wire_payload(c.type, c.k, c.m, c.n))
          << (c.type == JALT_UR ? "JALT_UR " : "JALT_LR ") << c.n << (paced ? " paced" : " unpaced");
      p->ops->rate = MC_PACING_OFF;
      jalt_test::drain(capture_, 100000, 0);
    }
  }
}

// A sender of small messages that keeps sending gets the promise too: the
// payload on the wire per tick is the tick's refill, to within 2 %. The
// refill per run is 25 times the credit one message needs, so one message
// more or less is 0.1 % of the 20 ticks measured.
TEST_F(ManualTickTest, PacedRateHoldsForSmallMessages) {
  struct Case {
    int type, n;
  } cases[] = {{JALT_UR, 1},    {JALT_UR, 16},  {JALT_UR, 20},  {JALT_UR, 64},   {JALT_UR, 256},
               {JALT_UR, 1024}, {JALT_UR, 4076}, {JALT_LR, 1},  {JALT_LR, 16},   {JALT_LR, 64},
               {JALT_LR, 80},   {JALT_LR, 256}, {JALT_LR, 1024}};
  std::vector<uint8_t> msg(4076, 9);
  for (const auto &c : cases) {
    if (s_ >= 0) mc_close(s_);
    open(c.type);
    const int64_t wire = wire_payload(c.type, 4, 3, c.n);
    const int32_t stored = static_cast<int32_t>(25 * wire);
    start_manual_ticks(pcb(), stored);
    mc_pcb *p = pcb();
    const int ticks = 20;
    // Whatever the credit says, no more than four times the promise per tick.
    const int64_t bound = 4 * 2 * stored / wire + 2;
    int64_t messages = 0;
    for (int tick = 0; tick < ticks; ++tick) {
      ASSERT_EQ(mc_timer_tick(), 0);
      for (int64_t i = 0; i < bound && p->ops->credit > wire; ++i) {
        ASSERT_EQ(mc_send_impl(s_, msg.data(), c.n, 0), c.n);
        ++messages;
      }
      jalt_test::drain(capture_, 100000, 0);
    }
    const double promise = 2.0 * stored * ticks;
    EXPECT_NEAR(static_cast<double>(messages * wire) / promise, 1.0, 0.02)
        << (c.type == JALT_UR ? "JALT_UR " : "JALT_LR ") << c.n << "-byte messages";
    stop_manual_ticks();
  }
}

TEST_F(SendTest, PacingSwitchedOnAfterUnpacedSendsStartsFromZeroCredit) {
  open(JALT_UR);
  std::vector<uint8_t> msg(4000, 2);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(mc_send(s_, msg.data(), 4000, 0), 4000);
  EXPECT_EQ(pcb()->ops->credit, -20 * 4000);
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
