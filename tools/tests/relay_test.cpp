// The relay: header codec, address guard, configuration refusals, and its
// faults on real datagrams over loopback multicast.
#include "relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "jalt_test.h"
#include "loopback.h"

namespace {

using jalt_relay::Config;
using jalt_relay::Counters;
using jalt_relay::Header;
using jalt_relay::Relay;
using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ header codec

TEST(RelayHeader, ChecksumWorkedExamples) {
  // Taken as little-endian 16-bit words the bytes add up to 0x0001 + 0x3412 + 0x0500 + 0x0100 +
  // 0x0100 = 0x3B13, whose complement is 0xC4EC.
  const uint8_t h[18] = {0x01, 0x00, 0x12, 0x34, 0x00, 0x05, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(jalt_relay::header_checksum(h, 18), 0xC4EC);
  // An odd last byte is padded with a zero: 0x0201 + 0x0003 = 0x0204, complement 0xFDFB. With no
  // bytes the sum is 0 and the result 0xFFFF.
  const uint8_t odd[3] = {1, 2, 3};
  EXPECT_EQ(jalt_relay::header_checksum(odd, 3), 0xFDFB);
  EXPECT_EQ(jalt_relay::header_checksum(nullptr, 0), 0xFFFF);
}

TEST(RelayHeader, EncodeDecodeRoundTripAndRejections) {
  Header in;
  in.type = 2;
  in.stream_id = 0xBEEF;
  in.payload_len = 250;
  in.msg_len = 1000;
  // Close to the 32-bit limit, so a codec that drops or sign-extends the top bits would show.
  in.seq_no = 0xFFFFFFFE;
  in.block_no = 0x1234;
  in.block_index = 5;
  uint8_t b[20];
  jalt_relay::encode_header(in, b);
  // The checksum covers the first 18 bytes and is stored after them, high byte first.
  EXPECT_EQ(b[18] << 8 | b[19], jalt_relay::header_checksum(b, 18));

  Header out;
  ASSERT_EQ(jalt_relay::decode_header(b, 20, &out), 1);
  EXPECT_EQ(out.type, 2);
  EXPECT_EQ(out.stream_id, 0xBEEF);
  EXPECT_EQ(out.payload_len, 250);
  EXPECT_EQ(out.msg_len, 1000);
  EXPECT_EQ(out.seq_no, 0xFFFFFFFEu);
  EXPECT_EQ(out.block_no, 0x1234u);
  EXPECT_EQ(out.block_index, 5);

  // decode_header tells two failures apart: 0 for too few bytes, -1 for a checksum that does not
  // match. The relay tests rely on 1 meaning a valid header.
  EXPECT_EQ(jalt_relay::decode_header(b, 19, &out), 0) << "19 bytes are no header";
  // One flipped bit changes the sum by a power of two, which is no multiple of 0xFFFF, so the
  // check must catch it in each of the 18 covered bytes.
  for (int i = 0; i < 18; ++i) {
    uint8_t c[20];
    std::copy(b, b + 20, c);
    c[i] ^= 0x40;
    EXPECT_EQ(jalt_relay::decode_header(c, 20, &out), -1) << "byte " << i;
  }
  // Summing big-endian words instead gives the same checksum with its bytes swapped, so this is
  // what a codec with the other word order would write. It must be refused, except when both bytes
  // are equal and the swap changes nothing.
  std::swap(b[18], b[19]);  // Internet-checksum byte order
  EXPECT_EQ(jalt_relay::decode_header(b, 20, &out), b[18] == b[19] ? 1 : -1);
}

// ------------------------------------------------------------ guards

TEST(RelayGuard, OnlyMulticastAndLoopbackDestinations) {
  struct Case {
    const char *addr;
    bool ok;
  } cases[] = {
      {"239.1.2.3", true},  {"224.0.0.1", true},       {"239.255.255.255", true},
      {"127.0.0.1", true},  {"127.9.9.9", true},       {"10.0.0.1", false},
      {"8.8.8.8", false},   {"0.0.0.0", false},        {"255.255.255.255", false},
      {"240.0.0.1", false}, {"192.168.1.255", false},  {"localhost", false},
      {"", false},          {"239.1.2.3.4", false},
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_EQ(jalt_relay::allowed_destination(c.addr, &why), c.ok) << c.addr;
    // The reason is filled in exactly when the address is refused.
    EXPECT_EQ(why.empty(), c.ok) << c.addr << ": " << why;
  }
}

TEST(RelayGuard, StartRefusesBadConfigurations) {
  // Each edit spoils one setting of a configuration that is otherwise complete, so the refusal can
  // be put down to that setting. NaN has its own case because it compares false with both limits
  // and slips through a test written as below 0 or above 1.
  struct Case {
    const char *name;
    void (*edit)(Config &);
  } cases[] = {
      {"unicast destination", [](Config &c) { c.to.addr = "10.1.2.3"; }},
      {"broadcast destination", [](Config &c) { c.to.addr = "255.255.255.255"; }},
      {"foreign input", [](Config &c) { c.from.addr = "192.168.0.1"; }},
      {"feeds itself", [](Config &c) { c.to = c.from; }},
      {"loss above 1", [](Config &c) { c.loss = 1.5; }},
      {"negative rate", [](Config &c) { c.corrupt = -0.1; }},
      {"NaN rate", [](Config &c) { c.duplicate = std::nan(""); }},
      {"burst probability", [](Config &c) { c.burst.p_bad_good = 2; }},
      {"port 0", [](Config &c) { c.to.port = 0; }},
      {"depth 0", [](Config &c) { c.reorder_depth = 0; }},
      {"unwritable capture", [](Config &c) { c.pcap_path = "/nonexistent-dir/x.pcap"; }},
  };
  for (const auto &c : cases) {
    Config cfg;
    cfg.from = {"239.77.0.1", 40001};
    cfg.to = {"239.77.0.2", 40002};
    c.edit(cfg);
    Relay r(cfg);
    EXPECT_FALSE(r.start()) << c.name;
    // A refused start must leave a message for the user and no relay running.
    EXPECT_FALSE(r.error().empty()) << c.name;
    EXPECT_FALSE(r.running()) << c.name;
  }
}

// ------------------------------------------------------------ on the wire

class RelayNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, but TearDown still does; the
    // descriptors are then -1, which is why it checks them before closing.
    if (!jalt_test::private_net()) GTEST_SKIP() << "no private network namespace";
    in_port_ = jalt_test::next_port();
    out_port_ = jalt_test::next_port();
    listener_ = jalt_test::raw_listener(kOut, out_port_);
    ASSERT_GE(listener_, 0);
    // 8 MiB, because run() sends its whole sequence before it reads anything, up to 6000
    // datagrams. The FORCE option goes beyond the system limit but needs the privilege for it; its
    // result is not checked, and without it the buffer just keeps its former size.
    int big = 8 << 20;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sender_ = jalt_test::raw_sender();
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    if (sender_ >= 0) close(sender_);
  }

  // Sets only the two endpoints, so a test adds just the faults it is about. The sender feeds kIn
  // and the listener reads kOut; the relay is the only path between them.
  Config config() const {
    Config c;
    c.from = {kIn, in_port_};
    c.to = {kOut, out_port_};
    return c;
  }

  // A datagram with a valid header numbered seq and a payload naming it.
  static Bytes packet(uint32_t seq, uint16_t index = 0, size_t payload = 24) {
    Bytes d(20 + payload);
    Header h;
    h.type = 0;
    h.stream_id = 0x4242;
    h.payload_len = static_cast<uint16_t>(payload);
    h.msg_len = 100;
    h.seq_no = seq;
    h.block_no = (seq - 1) / 7 + 1;
    h.block_index = index;
    jalt_relay::encode_header(h, d.data());
    for (size_t i = 0; i < payload; ++i) d[20 + i] = static_cast<uint8_t>(seq * 31 + i);
    return d;
  }

  // Sends seq 1..n (paced lightly so no socket buffer overflows).
  void send_seq(uint32_t n) {
    for (uint32_t s = 1; s <= n; ++s) {
      // The index runs from 0 to 6 and starts again, so seq 7 has index 6 and seq 8 index 0. Tests
      // that rebuild a packet must use the same formula.
      jalt_test::send_to(sender_, kIn, in_port_, packet(s, static_cast<uint16_t>((s - 1) % 7)));
      if (s % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<Bytes> receive(size_t max, int timeout_ms = 300) {
    return jalt_test::drain(listener_, max, timeout_ms);
  }

  // Sequence numbers start at 1 here, so 0 can stand for a datagram whose header does not decode.
  static std::vector<uint32_t> seqs(const std::vector<Bytes> &ds) {
    std::vector<uint32_t> out;
    for (const auto &d : ds) {
      Header h;
      out.push_back(jalt_relay::decode_header(d.data(), d.size(), &h) == 1 ? h.seq_no : 0);
    }
    return out;
  }

  // Runs one relay over seq 1..n and returns what came out, in order.
  std::vector<Bytes> run(Config c, uint32_t n, Counters *counts = nullptr) {
    Relay r(std::move(c));
    EXPECT_TRUE(r.start()) << r.error();
    send_seq(n);
    // The limit is well above the 2 * n that duplication of every datagram would give, so surplus
    // output is seen and not cut off.
    auto out = receive(4 * n + 10);
    r.stop();
    if (counts) *counts = r.counters();
    return out;
  }

  static constexpr const char *kIn = "239.77.1.1";
  static constexpr const char *kOut = "239.77.1.2";
  uint16_t in_port_ = 0, out_port_ = 0;
  int listener_ = -1, sender_ = -1;
};

TEST_F(RelayNet, PassesEverythingUnchangedWithoutFaults) {
  Counters n;
  auto out = run(config(), 100, &n);
  ASSERT_EQ(out.size(), 100u);
  // The result is indexed from 0 and seq from 1. Comparing whole datagrams in place covers content
  // and order together.
  for (uint32_t s = 1; s <= 100; ++s) EXPECT_EQ(out[s - 1], packet(s, (s - 1) % 7)) << s;
  EXPECT_EQ(n.received, 100u);
  EXPECT_EQ(n.forwarded, 100u);
  EXPECT_EQ(n.dropped + n.duplicated + n.reordered + n.corrupted + n.bad_header + n.send_errors, 0u);
}

TEST_F(RelayNet, ExplicitSequenceListsGiveExactlyTheChosenFaults) {
  // A held datagram goes out once reorder_depth others have been forwarded. With seq 2 held at
  // depth 3, the datagrams 3, 4 and 5 pass first, which gives 1 3 4 5 2 6. With 2 and 3 both held
  // at depth 2, 4 and 5 pass and then 2 and 3 follow in their old order. A duplicate counts as
  // forwarded twice: 8 received with two duplicated make 10.
  struct Case {
    const char *name;
    void (*edit)(Config &);
    std::vector<uint32_t> expect;  // seq_no order at the receiver
    Counters counts;               // received, forwarded, dropped, duplicated, reordered, corrupted
  } cases[] = {
      {"drop", [](Config &c) { c.drop_seq = {1, 4, 8}; }, {2, 3, 5, 6, 7}, {8, 5, 3, 0, 0, 0}},
      {"duplicate", [](Config &c) { c.duplicate_seq = {2, 8}; }, {1, 2, 2, 3, 4, 5, 6, 7, 8, 8},
       {8, 10, 0, 2, 0, 0}},
      {"reorder by one", [](Config &c) { c.reorder_seq = {3}; }, {1, 2, 4, 3, 5, 6, 7, 8},
       {8, 8, 0, 0, 1, 0}},
      {"reorder by three", [](Config &c) { c.reorder_seq = {2}; c.reorder_depth = 3; },
       {1, 3, 4, 5, 2, 6, 7, 8}, {8, 8, 0, 0, 1, 0}},
      {"two held, released in order",
       [](Config &c) { c.reorder_seq = {2, 3}; c.reorder_depth = 2; },
       {1, 4, 5, 2, 3, 6, 7, 8}, {8, 8, 0, 0, 2, 0}},
      // A dropped datagram does not count towards a held one's release.
      {"drop wins, holds count forwarded only",
       [](Config &c) { c.reorder_seq = {2}; c.drop_seq = {2, 3}; c.reorder_depth = 1;
                       // Seq 2 is also listed to be held and seq 3 to be duplicated, yet both are
                       // only dropped: 8 received less 2 leaves 6 forwarded, with no hold or
                       // duplicate counted.
                       c.duplicate_seq = {3}; },
       {1, 4, 5, 6, 7, 8}, {8, 6, 2, 0, 0, 0}},
      {"held at the end is flushed on stop",
       [](Config &c) { c.reorder_seq = {8}; c.reorder_flush_ms = 0; },
       {1, 2, 3, 4, 5, 6, 7, 8}, {8, 8, 0, 0, 1, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    c.edit(cfg);
    Relay r(cfg);
    ASSERT_TRUE(r.start()) << r.error();
    send_seq(8);
    // Asks for four more than expected so that extra datagrams show up in the comparison.
    auto out = receive(c.expect.size() + 4, 200);
    r.stop();
    // With seq 8 held and nothing after it the first read gives seven; the eighth arrives after
    // stop() and is added behind them before the order is checked.
    if (out.size() < c.expect.size()) {  // a final hold goes out on stop
      auto rest = receive(c.expect.size() - out.size() + 4, 200);
      out.insert(out.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(seqs(out), c.expect);
    Counters n = r.counters();
    EXPECT_EQ(n.received, c.counts.received);
    EXPECT_EQ(n.forwarded, c.counts.forwarded);
    EXPECT_EQ(n.dropped, c.counts.dropped);
    EXPECT_EQ(n.duplicated, c.counts.duplicated);
    EXPECT_EQ(n.reordered, c.counts.reordered);
    EXPECT_EQ(n.corrupted, c.counts.corrupted);
    // Whatever went out is byte-exact.
    for (const auto &d : out) {
      // The expected bytes are rebuilt from the sequence number found in the datagram, so this
      // works in whatever order they came.
      auto s = seqs({d})[0];
      EXPECT_EQ(d, packet(s, static_cast<uint16_t>((s - 1) % 7)));
    }
  }
}

TEST_F(RelayNet, CorruptionChangesExactlyOneByte) {
  struct Case {
    const char *name;
    // The header takes bytes 0 to 19, so 30 is payload byte 10 and leaves the header valid, while
    // 9 is under the checksum. With -1 the place is random and neither the position nor the state
    // of the header is checked.
    int offset;
    bool header_breaks;
  } cases[] = {{"in the payload", 30, false}, {"in the header", 9, true}, {"random", -1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    cfg.corrupt_seq = {2, 5};
    cfg.corrupt_offset = c.offset;
    Counters n;
    auto out = run(cfg, 6, &n);
    // Corrupted datagrams are still forwarded, and in order; the lookup by s - 1 below depends on
    // that.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(n.corrupted, 2u);
    for (uint32_t s = 1; s <= 6; ++s) {
      Bytes want = packet(s, (s - 1) % 7);
      ASSERT_EQ(out[s - 1].size(), want.size());
      int diffs = 0, at = -1;
      for (size_t i = 0; i < want.size(); ++i) {
        // Keeps the last place that differs, which is the only one when diffs is 1.
        if (out[s - 1][i] != want[i]) ++diffs, at = static_cast<int>(i);
      }
      EXPECT_EQ(diffs, (s == 2 || s == 5) ? 1 : 0) << "seq " << s;
      if (c.offset >= 0 && diffs) {
        EXPECT_EQ(at, c.offset);
      }
      if (c.header_breaks && diffs) {
        Header h;
        EXPECT_EQ(jalt_relay::decode_header(out[s - 1].data(), out[s - 1].size(), &h), -1);
      }
    }
  }
}

TEST_F(RelayNet, RandomLossIsRepeatableAndNearItsRate) {
  const uint32_t n = 3000;
  const double rate = 0.1;
  std::vector<std::vector<uint32_t>> runs;
  std::vector<Counters> counts;
  // The first two runs share a seed and must lose the same datagrams; the third must not.
  for (uint64_t seed : {7, 7, 8}) {
    Config c = config();
    c.loss = rate;
    c.seed = seed;
    // Record the fate of each datagram from the forwarded ones.
    Counters k;
    runs.push_back(seqs(run(c, n, &k)));
    counts.push_back(k);
  }
  EXPECT_EQ(runs[0], runs[1]) << "same seed, same losses";
  EXPECT_NE(runs[0], runs[2]) << "another seed, other losses";
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(counts[i].received, n);
    EXPECT_EQ(counts[i].forwarded + counts[i].dropped, n);
    // Shows that the listener itself lost nothing. Otherwise gaps made by a full socket buffer
    // would pass for losses of the relay and spoil the comparison of the runs.
    EXPECT_EQ(runs[i].size(), counts[i].forwarded) << "receiver saw every forwarded datagram";
    // The standard error of a share over n independent draws: the root of 0.1 * 0.9 / 3000 is
    // about 0.0055. Four of them allow roughly 235 to 365 drops around the expected 300.
    double se = std::sqrt(rate * (1 - rate) / n);
    EXPECT_NEAR(static_cast<double>(counts[i].dropped) / n, rate, 4 * se);
  }
}

TEST_F(RelayNet, OtherRandomFaultsHitAtTheirRates) {
  const uint32_t n = 2000;
  Config c = config();
  c.duplicate = 0.05;
  c.corrupt = 0.05;
  c.reorder = 0.05;
  c.reorder_depth = 2;
  c.seed = 99;
  Counters k;
  auto out = run(c, n, &k);
  const double se = std::sqrt(0.05 * 0.95 / n);
  // The standard error is about 0.0049, so each fault may hit roughly 61 to 139 of the 2000
  // datagrams.
  for (uint64_t v : {k.duplicated, k.corrupted, k.reordered})
    EXPECT_NEAR(static_cast<double>(v) / n, 0.05, 4 * se);
  // With no loss set, each datagram goes out once and each duplicate adds one; corrupting or
  // holding a datagram does not change the count.
  EXPECT_EQ(k.forwarded, n + k.duplicated);
  EXPECT_EQ(out.size(), k.forwarded);
  auto s = seqs(out);
  EXPECT_FALSE(std::is_sorted(s.begin(), s.end())) << "holds put some out of order";
}

TEST_F(RelayNet, BurstLossFollowsTheTwoStateModel) {
  const uint32_t n = 6000;
  Config c = config();
  c.burst.enabled = true;
  c.burst.p_good_bad = 0.02;
  c.burst.p_bad_good = 0.25;
  // Losing nothing in the good state and everything in the bad one makes each stay in the bad
  // state one unbroken run of losses, so the gaps at the receiver show the states directly.
  c.burst.loss_good = 0.0;
  c.burst.loss_bad = 1.0;
  c.seed = 5;
  Counters k;
  auto s = seqs(run(c, n, &k));
  // Indexed by seq, so slot 0 stands for no datagram sent.
  std::vector<bool> seen(n + 1, false);
  for (uint32_t v : s) seen[v] = true;
  // Long-run loss 0.02 / 0.27 = 7.4 %, in bursts of mean length 1 / 0.25 = 4.
  const double expect = 0.02 / 0.27;
  // The margin is wider than for independent losses, because a whole burst is lost or kept
  // together and the share varies more: about 234 to 654 drops around 444.
  EXPECT_NEAR(static_cast<double>(k.dropped) / n, expect, 0.035);
  int bursts = 0, in_burst = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    bool l = !seen[i];
    // A burst starts at a loss that follows a delivered datagram, or at the first one. If 3, 4, 5
    // and 9 are lost, that is 2 bursts with 4 losses, a mean of 2.
    if (l && (i == 1 || seen[i - 1])) ++bursts;
    in_burst += l;
  }
  ASSERT_GT(bursts, 0);
  // Independent losses at the same rate would give runs of about 1.08 on average, so 2.5 separates
  // the two models while staying below the expected 4.
  EXPECT_GT(static_cast<double>(in_burst) / bursts, 2.5) << "losses come in runs";
  EXPECT_EQ(static_cast<uint64_t>(in_burst), k.dropped);
}

TEST_F(RelayNet, CallbackDecidesPerDatagramFromItsHeader) {
  Config c = config();
  std::vector<uint64_t> indexes;
  // The callback holds a reference to indexes, which is read only after run() has stopped the
  // relay. Each return is spelled as unsigned so that the lambda has one return type.
  c.decide = [&indexes](const jalt_relay::Datagram &d) {
    indexes.push_back(d.index);
    EXPECT_EQ(d.header_state, 1);
    EXPECT_EQ(d.bytes.size(), 44u);
    if (d.header.block_index == 1) return unsigned{jalt_relay::kDrop};
    if (d.header.block_index == 6) return unsigned{jalt_relay::kDuplicate};
    return unsigned{jalt_relay::kNone};
  };
  Counters k;
  auto s = seqs(run(c, 14, &k));
  // Index 1 falls on seq 2 and 9, which are dropped, and index 6 on seq 7 and 14, which come
  // twice.
  EXPECT_EQ(s, (std::vector<uint32_t>{1, 3, 4, 5, 6, 7, 7, 8, 10, 11, 12, 13, 14, 14}));
  std::vector<uint64_t> want(14);
  // The relay numbers datagrams from 0 in order of arrival, and dropped ones take a number too.
  for (uint64_t i = 0; i < 14; ++i) want[i] = i;
  EXPECT_EQ(indexes, want);
}

TEST_F(RelayNet, ForwardsDatagramsWithoutAValidHeaderAndCountsThem) {
  Relay r(config());
  ASSERT_TRUE(r.start());
  Bytes junk = {1, 2, 3};
  Bytes bad = packet(1);
  // Changes a byte under the checksum without renewing it, so this header is long enough but
  // invalid; junk is too short to have one. Both kinds add to bad_header.
  bad[4] ^= 1;
  jalt_test::send_to(sender_, kIn, in_port_, junk);
  jalt_test::send_to(sender_, kIn, in_port_, bad);
  auto out = receive(2);
  r.stop();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], junk);
  EXPECT_EQ(out[1], bad);
  EXPECT_EQ(r.counters().bad_header, 2u);
}

TEST_F(RelayNet, StopsPromptlyAndByItsBounds) {
  using std::chrono::milliseconds;
  auto elapsed_ms = [](auto t0) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  {
    Relay r(config());
    ASSERT_TRUE(r.start());
    // Gives the relay time to settle into waiting, so that stop() has to wake it.
    std::this_thread::sleep_for(milliseconds(20));
    auto t0 = std::chrono::steady_clock::now();
    r.stop();
    EXPECT_LT(elapsed_ms(t0), 100) << "stop wakes an idle relay";
    EXPECT_FALSE(r.running());
    r.stop();  // twice is harmless
  }
  {
    Config c = config();
    c.max_datagrams = 10;
    Relay r(c);
    ASSERT_TRUE(r.start());
    send_seq(30);
    // The relay ends by itself after 10 of the 30 datagrams; the rest are neither counted nor
    // forwarded.
    EXPECT_TRUE(r.wait(2000));
    EXPECT_EQ(r.counters().received, 10u);
    EXPECT_EQ(receive(40).size(), 10u);
  }
  {
    Config c = config();
    c.max_ms = 80;
    Relay r(c);
    // Taken before start(), so the measured time cannot be shorter than the relay's own by the
    // order of the calls; 75 instead of 80 allows for coarse timers.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.start());
    EXPECT_TRUE(r.wait(2000));
    EXPECT_GE(elapsed_ms(t0), 75);
    EXPECT_LT(elapsed_ms(t0), 1000);
  }
  {
    Config c = config();
    c.idle_ms = 60;
    Relay r(c);
    ASSERT_TRUE(r.start());
    // More than twice the idle bound passes with no traffic, and the relay must still be running.
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_TRUE(r.running()) << "idle bound counts only after a first datagram";
    send_seq(3);
    EXPECT_TRUE(r.wait(2000));
    EXPECT_EQ(r.counters().received, 3u);
  }
}

TEST_F(RelayNet, HeldDatagramIsReleasedWhenTrafficPauses) {
  Config c = config();
  c.reorder_seq = {5};
  c.reorder_flush_ms = 50;
  Relay r(c);
  ASSERT_TRUE(r.start());
  send_seq(5);
  // Nothing follows seq 5 to release it, so only the 50 ms flush can, well inside the 400 ms read.
  // The relay is checked to be running afterwards, which shows that the release did not come from
  // stop().
  auto out = receive(10, 400);
  EXPECT_TRUE(r.running());
  r.stop();
  EXPECT_EQ(seqs(out), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// Reads a pcap file written by the relay: the records' IPv4/UDP framing and payloads.
struct PcapRecord {
  // The addresses are copied as they stand in the packet, in network byte order; the ports are
  // converted to host order.
  uint32_t src, dst;
  uint16_t sport, dport;
  Bytes payload;
};
std::vector<PcapRecord> read_pcap(const std::string &path, uint32_t *linktype) {
  std::ifstream f(path, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<PcapRecord> out;
  // Shorter than the 24-byte file header: the result is empty and *linktype is left alone, so the
  // caller must set it first.
  if (all.size() < 24) return out;
  uint32_t magic;
  // Read in the byte order of this machine, so it matches only a file written in that same order.
  std::memcpy(&magic, all.data(), 4);
  EXPECT_EQ(magic, 0xa1b2c3d4u);
  std::memcpy(linktype, all.data() + 20, 4);
  size_t at = 24;
  while (at + 16 <= all.size()) {
    // Seconds, microseconds, captured length and original length. The last two are equal when no
    // packet was cut short.
    uint32_t rec[4];
    std::memcpy(rec, all.data() + at, 16);
    at += 16;
    EXPECT_EQ(rec[2], rec[3]);
    // A record that claims more bytes than the file holds ends the loop before anything is read
    // past the end.
    if (at + rec[2] > all.size()) break;
    const uint8_t *p = all.data() + at;
    // Version 4 with a header of five 32-bit words, so UDP starts at byte 20 and its payload at
    // 28. The fixed offsets below rest on this.
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ((p[2] << 8 | p[3]), static_cast<int>(rec[2]));
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Summed with its own checksum field, a valid IPv4 header folds to all ones.
    EXPECT_EQ(sum, 0xFFFFu) << "IPv4 header checksum";
    PcapRecord r;
    std::memcpy(&r.src, p + 12, 4);
    std::memcpy(&r.dst, p + 16, 4);
    r.sport = static_cast<uint16_t>(p[20] << 8 | p[21]);
    r.dport = static_cast<uint16_t>(p[22] << 8 | p[23]);
    // The UDP length covers its 8-byte header and the payload: a 44-byte datagram gives 52 here
    // and 72 as the IPv4 total.
    EXPECT_EQ((p[24] << 8 | p[25]), static_cast<int>(rec[2] - 20));
    r.payload.assign(p + 28, p + rec[2]);
    out.push_back(std::move(r));
    at += rec[2];
  }
  EXPECT_EQ(at, all.size()) << "no trailing bytes";
  return out;
}

TEST_F(RelayNet, CaptureHoldsWhatWasSentAfterFaults) {
  // A writable array, as mkstemp puts the chosen name in place of the X's. The descriptor is
  // closed at once because the relay opens the file by its path.
  char path[] = "/tmp/jalt-relay-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Config c = config();
  c.pcap_path = path;
  c.drop_seq = {2};
  c.duplicate_seq = {3};
  c.corrupt_seq = {4};
  c.corrupt_offset = 25;
  Relay r(c);
  ASSERT_TRUE(r.start());
  send_seq(5);
  auto out = receive(10);
  // Stopped before the file is read, so that the capture is complete.
  r.stop();
  uint32_t linktype = 0;
  auto recs = read_pcap(path, &linktype);
  // Removed as soon as it is read, before a failed assertion below can leave the test.
  std::remove(path);
  // Link type 101 is raw IP: records start with the IP header and have no Ethernet frame.
  EXPECT_EQ(linktype, 101u);
  ASSERT_EQ(recs.size(), out.size());
  // Five sent, less the dropped 2, plus the second copy of 3.
  ASSERT_EQ(recs.size(), 5u);  // 1, 3, 3, 4*, 5
  in_addr group{};
  inet_pton(AF_INET, kOut, &group);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].payload, out[i]);
    EXPECT_EQ(recs[i].src, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(recs[i].dst, group.s_addr);
    EXPECT_EQ(recs[i].dport, out_port_);
    // The source port is the one the relay sends from, not that of the test's sender.
    EXPECT_EQ(recs[i].sport, r.source_port());
  }
  // Record 3 is seq 4, which has index 3. It was changed at byte 25, payload byte 5, so it must
  // differ from the packet sent: the capture shows datagrams after the faults.
  EXPECT_NE(recs[3].payload, packet(4, 3));
}

}  // namespace
