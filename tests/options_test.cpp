/*
 * Runs the socket options of the multicast library through their C calls and the typed helpers,
 * checking return codes, the error left behind, the reported lengths and the values read back. The
 * fixture gives a test two connected sockets, one of type JALT_UR and one of type JALT_LR, and
 * closes them afterwards. Most checks go through set_int and get_int, which wrap the set and get
 * calls around a 32-bit value. Tables of cases run top to bottom on the same sockets, so an
 * accepted value stays in force for the rows after it. The rate arithmetic is also tested on its
 * own, without a socket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "jalt.h"
#include "jalt_test.h"
#include "options.h"
#include "pcb.h"
#include "stats.h"

namespace {

using jalt_test::addr;
using jalt_test::sa;

// The sockets are opened anew for each test, so a test starts from the default options and not
// from what another one set.
class OptionsTest : public jalt_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be tested here
    // before sockets are opened. Both descriptors then stay -1 and TearDown closes neither.
    if (IsSkipped()) return;
    ur_ = connected(JALT_UR);
    lr_ = connected(JALT_LR);
  }
  void TearDown() override {
    // The sockets are closed before the base class tears down. A descriptor still at -1 was never
    // opened.
    if (ur_ >= 0) mc_close(ur_);
    if (lr_ >= 0) mc_close(lr_);
    NetTest::TearDown();
  }
  // Binds to loopback with port 0, which lets the system pick a port, then connects to a multicast
  // group. Bind and connect report success as 1, unlike the option calls, which return 0. EXPECT
  // is used because a fatal ASSERT cannot return from a function with a result.
  static int connected(int type) {
    int s = mc_socket(MC_FAMILY, type, 0);
    sockaddr_in l = addr("127.0.0.1", 0), g = addr("239.2.2.2", 9000);
    EXPECT_EQ(mc_bind(s, sa(l), 16), 1);
    EXPECT_EQ(mc_connect(s, sa(g), 16), 1);
    return s;
  }
  // The value is always held in 32 bits and len says how much of it is offered. A two-byte option
  // given length 2 or 4 thus finds its value in the low half on a little-endian machine.
  static int set_int(int s, int opt, int32_t v, int len = 4) {
    return mc_setsockopt(s, MC_LEVEL, opt, &v, len);
  }
  static int32_t get_int(int s, int opt, int *len_out = nullptr) {
    // Starts at zero because a two-byte option such as the MTU fills only part of v; the rest must
    // not hold stale bits.
    int32_t v = 0;
    int len = 4;
    EXPECT_EQ(mc_getsockopt(s, MC_LEVEL, opt, &v, &len), 0) << opt;
    if (len_out) *len_out = len;
    return v;
  }
  int ur_ = -1, lr_ = -1;
};

// Two cases pair a valid option with a wrong level, two pair the right level with an unknown
// option. Both are WSAEINVAL, distinct from the WSAEFAULT that a bad value or length gives in
// SetTable.
TEST_F(OptionsTest, LevelAndOptionNumberAreChecked) {
  int32_t v = 0;
  int len = 4;
  struct Case {
    int level, option;
  } cases[] = {{0, MC_OPT_MTU}, {101, MC_OPT_MTU}, {MC_LEVEL, 99}, {MC_LEVEL, -1}};
  for (const auto &c : cases) {
    EXPECT_EQ(mc_setsockopt(ur_, c.level, c.option, &v, 4), -1);
    EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
    EXPECT_EQ(mc_getsockopt(ur_, c.level, c.option, &v, &len), -1);
    EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
  }
}

// Row order matters. A refused row must read back what the last accepted row on that socket
// stored: MTU 4097 still reads 576. The limits on k and m also depend on earlier rows: with m 3, k
// 252 makes 255 and passes while 253 makes 256 and fails; after k drops to 4, m may reach 251.
TEST_F(OptionsTest, SetTable) {
  struct Case {
    const char *what;
    int socket_lr;  // 0: JALT_UR, 1: JALT_LR
    int option;
    int32_t value;
    int len;
    int result;
    int error;
    int32_t read_back;  // -1: not checked
  } cases[] = {
      {"mtu 4096", 0, MC_OPT_MTU, 4096, 2, 0, 0, 4096},
      {"mtu 576 as int", 0, MC_OPT_MTU, 576, 4, 0, 0, 576},
      {"mtu 4097", 0, MC_OPT_MTU, 4097, 2, -1, WSAEFAULT, 576},
      {"mtu short length", 0, MC_OPT_MTU, 1000, 1, -1, WSAEFAULT, 576},
      {"mtu 20 leaves no payload", 0, MC_OPT_MTU, 20, 2, -1, WSAEFAULT, 576},
      {"mtu 21", 0, MC_OPT_MTU, 21, 2, 0, 0, 21},
      {"rate ur 1e6", 0, MC_OPT_RATE, 1000000, 4, 0, 0, 5000},
      {"rate lr 1e6", 1, MC_OPT_RATE, 1000000, 4, 0, 0, 8750},
      {"rate ur 199 scales to 0", 0, MC_OPT_RATE, 199, 4, -1, WSAEFAULT, 5000},
      {"rate negative", 0, MC_OPT_RATE, -5000, 4, -1, WSAEFAULT, 5000},
      {"rate lr -1 does not wrap into unpaced", 1, MC_OPT_RATE, -1, 4, -1, WSAEFAULT, 8750},
      {"rate lr most negative", 1, MC_OPT_RATE, INT32_MIN, 4, -1, WSAEFAULT, 8750},
      {"rate short length", 0, MC_OPT_RATE, 1000000, 3, -1, WSAEFAULT, 5000},
      {"rate negative length counts as large", 0, MC_OPT_RATE, 2000000, -1, 0, 0, 10000},
      {"k 252 with m 3", 1, MC_OPT_DATA_SIZE, 252, 2, 0, 0, 252},
      {"k 253 with m 3", 1, MC_OPT_DATA_SIZE, 253, 2, -1, WSAEFAULT, 252},
      {"k 0", 1, MC_OPT_DATA_SIZE, 0, 2, -1, WSAEFAULT, 252},
      {"k 4 as int", 1, MC_OPT_DATA_SIZE, 4, 4, 0, 0, 4},
      {"m 251 with k 4", 1, MC_OPT_FEC_SIZE, 251, 2, 0, 0, 251},
      {"m 252 with k 4", 1, MC_OPT_FEC_SIZE, 252, 2, -1, WSAEFAULT, 251},
      {"m 0", 1, MC_OPT_FEC_SIZE, 0, 4, 0, 0, 0},
      {"m 3", 1, MC_OPT_FEC_SIZE, 3, 4, 0, 0, 3},
      {"recv timeout 250 ms", 0, MC_OPT_RECV_TIMEOUT, 250, 4, 0, 0, 250},
      {"recv timeout short length", 0, MC_OPT_RECV_TIMEOUT, 9, 3, -1, WSAEFAULT, 250},
      {"recv timeout above 2^31 ms", 1, MC_OPT_RECV_TIMEOUT, -1, 4, 0, 0, -1},
      {"recv timeout 0 waits for ever", 1, MC_OPT_RECV_TIMEOUT, 0, 4, 0, 0, 0},
      {"send batch 200 us", 0, MC_OPT_SEND_BATCH, 200, 4, 0, 0, 200},
      {"send batch short length", 0, MC_OPT_SEND_BATCH, 9, 2, -1, WSAEFAULT, 200},
      {"send batch above 2^31 us", 1, MC_OPT_SEND_BATCH, -1, 4, 0, 0, -1},
      {"send batch 0 turns it off", 1, MC_OPT_SEND_BATCH, 0, 4, 0, 0, 0},
      {"thread error is get only", 0, MC_OPT_THREAD_ERROR, 0, 4, -1, WSAEINVAL, WSAEINVAL},
      {"reserved 5", 0, MC_OPT_RESERVED5, 12345, 4, 0, 0, -1},
      {"reserved 7", 1, MC_OPT_RESERVED7, 12345, 0, 0, 0, -1},
  };
  for (const auto &c : cases) {
    int s = c.socket_lr ? lr_ : ur_;
    EXPECT_EQ(set_int(s, c.option, c.value, c.len), c.result) << c.what;
    // The error is checked before get_int makes another library call. The thread error row relies
    // on the same value: its refused set leaves WSAEINVAL, which reading that option then returns.
    if (c.result) {
      EXPECT_EQ(JALT_GetLastError(), c.error) << c.what;
    }
    // A row whose value is itself -1, such as the time-out above 2^31, is therefore checked for
    // acceptance only.
    if (c.read_back >= 0) {
      EXPECT_EQ(get_int(s, c.option), c.read_back) << c.what;
    }
  }
}

// The rate is divided by 100 and then by 2, dropping the fraction each time. For LR the parity
// share m/k is added first: 1000000 with k 4 and m 3 becomes 1750000, then 17500, then 8750. With
// m 0 nothing is added, so 1000 gives 10 and then 5.
TEST(RateScalingTest, StoredRefillAmounts) {
  struct Case {
    int32_t r;
    bool ur;
    uint16_t k, m;
    int32_t stored;
  } cases[] = {
      {1000000, true, 4, 3, 5000},     // 10000 per tick, halved: the refill runs twice
      {1000000, false, 4, 3, 8750},    // 750000 + 1000000 -> 17500 -> 8750
      {199, true, 4, 3, 0},            // 1.99 -> 1 -> 0: refused by the option
      {600000000, true, 4, 3, 3000000},  // the pacing-off threshold
      {1000, false, 1, 0, 5},
      {-1000000, true, 4, 3, -5000},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mc_scale_rate(c.r, c.ur, c.k, c.m), c.stored) << c.r << (c.ur ? " ur" : " lr");
}

// The values not set here are the defaults of a new socket: k 4, m 3 and a stored rate of 3000000.
TEST_F(OptionsTest, SettingOneFieldLeavesTheOthers) {
  ASSERT_EQ(set_int(lr_, MC_OPT_MTU, 576), 0);
  EXPECT_EQ(get_int(lr_, MC_OPT_DATA_SIZE), 4);
  EXPECT_EQ(get_int(lr_, MC_OPT_FEC_SIZE), 3);
  EXPECT_EQ(get_int(lr_, MC_OPT_RATE), 3000000);
  ASSERT_EQ(set_int(lr_, MC_OPT_DATA_SIZE, 10), 0);
  EXPECT_EQ(get_int(lr_, MC_OPT_FEC_SIZE), 3);
  EXPECT_EQ(get_int(lr_, MC_OPT_MTU), 576);
}

// The length goes in as the room available and comes out as the bytes written. Too little room
// fails with WSAEFAULT and leaves the buffer alone, and for the MTU the length is checked to be
// unchanged too.
TEST_F(OptionsTest, GetWidthsAndRefusedGetsWriteNothing) {
  int len = 0;
  EXPECT_EQ(get_int(ur_, MC_OPT_MTU, &len), 4096);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(get_int(ur_, MC_OPT_RATE, &len), 3000000);
  EXPECT_EQ(len, 4);

  unsigned char buf[100];
  // The fill pattern makes a stray write by a refused get visible in the first byte.
  std::memset(buf, 0xEE, sizeof buf);
  len = 1;
  EXPECT_EQ(mc_getsockopt(ur_, MC_LEVEL, MC_OPT_MTU, buf, &len), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(buf[0], 0xEE);

  len = 7;
  EXPECT_EQ(mc_getsockopt(ur_, MC_LEVEL, MC_OPT_RESERVED6, buf, &len), 0);
  EXPECT_EQ(len, 7) << "options 5 to 7 return nothing";
  EXPECT_EQ(buf[0], 0xEE);

  // The statistics take 84 bytes: 80 is refused outright instead of being filled in part, and 100
  // is accepted with 84 reported.
  len = 80;
  EXPECT_EQ(mc_getsockopt(ur_, MC_LEVEL, MC_OPT_STATISTICS, buf, &len), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  EXPECT_EQ(buf[0], 0xEE);
  len = 100;
  EXPECT_EQ(mc_getsockopt(ur_, MC_LEVEL, MC_OPT_STATISTICS, buf, &len), 0);
  EXPECT_EQ(len, 84);
}

TEST_F(OptionsTest, StatisticsSetResetsWithAnyValue) {
  // Counts one packet first, so that the zero read back below can only come from the reset.
  mc_stats_count_data_sent();
  EXPECT_EQ(mc_setsockopt(ur_, MC_LEVEL, MC_OPT_STATISTICS, nullptr, 0), 0);
  JALT_STATS st;
  int len = sizeof st;
  ASSERT_EQ(mc_getsockopt(ur_, MC_LEVEL, MC_OPT_STATISTICS, &st, &len), 0);
  EXPECT_EQ(st.data_sent, 0u);
}

TEST_F(OptionsTest, PassedThroughOptionsReachTheUdpSocket) {
  unsigned char ttl = 0;
  EXPECT_EQ(mc_setsockopt(ur_, MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, 1), 0);
  int v = 0, len = sizeof v;
  ASSERT_EQ(mc_getsockopt(ur_, MC_LEVEL, MC_OPT_MULTICAST_TTL, &v, &len), 0);
  // Only the low byte is compared, since the option was set as a single byte but is read into an
  // int.
  EXPECT_EQ(v & 0xFF, 0);
  int size = 65536;
  EXPECT_EQ(mc_setsockopt(ur_, MC_LEVEL, MC_OPT_SNDBUF, &size, 4), 0);
  EXPECT_EQ(mc_setsockopt(ur_, MC_LEVEL, MC_OPT_RCVBUF, &size, 4), 0);
  // The previous get may have overwritten len, so the full room is stated again.
  len = sizeof v;
  ASSERT_EQ(mc_getsockopt(ur_, MC_LEVEL, MC_OPT_RCVBUF, &v, &len), 0);
  EXPECT_GE(v, 65536) << "the platform reports the doubled size";
  EXPECT_EQ(mc_setsockopt(ur_, MC_LEVEL, MC_OPT_SNDBUF, &size, 2), -1);
  EXPECT_EQ(JALT_GetLastError(), EINVAL) << "the platform's own error";
}

// k and m are checked against each other and stored under one lock: two
// threads raising k and m at once leave one of them refused, never k + m
// above 255 (which a received block index would then overrun).
TEST_F(OptionsTest, ConcurrentSettersOfKAndMNeverExceed255) {
  // Either winner can be undone by the next round's resets. Repeating the race gives the two
  // setters many chances to overlap.
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(set_int(lr_, MC_OPT_FEC_SIZE, 3, 2), 0);
    ASSERT_EQ(set_int(lr_, MC_OPT_DATA_SIZE, 4, 2), 0);
    std::atomic<int> ready{0};
    int rk = 0, rm = 0;
    auto raise = [&](int opt, int *r) {
      // Each thread counts itself in and spins until the other has arrived, so both sets start as
      // close together as possible.
      ready++;
      while (ready < 2) {
      }
      *r = set_int(lr_, opt, 250, 2);
    };
    std::thread tk(raise, MC_OPT_DATA_SIZE, &rk), tm(raise, MC_OPT_FEC_SIZE, &rm);
    // The plain ints rk and rm may be read only after both joins, which order the threads' writes
    // before the checks.
    tk.join();
    tm.join();
    int len = 2;
    const int32_t k = get_int(lr_, MC_OPT_DATA_SIZE, &len) & 0xFFFF;
    const int32_t m = get_int(lr_, MC_OPT_FEC_SIZE, &len) & 0xFFFF;
    ASSERT_LE(k + m, 255) << "round " << round;
    // Each raise fits alone, as 250 + 3 is 253 and 4 + 250 is 254, but together they make 500. The
    // first to store wins and the second must see its value and be refused.
    ASSERT_EQ((rk == 0) + (rm == 0), 1) << "exactly one of the two is taken";
  }
}

}  // namespace

namespace {

// Adds nothing to the fixture; it only groups the security options under a suite name of their
// own.
class SecureOptionsTest : public OptionsTest {};

TEST_F(SecureOptionsTest, GroupKeyIsSetOnlyAndExactly32Bytes) {
  // Longer than a key, so that the 33-byte case still points at valid memory.
  uint8_t key[40] = {7};
  struct Case {
    const char *what;
    const void *value;
    int len;
    int result, error;
  } cases[] = {
      {"32 bytes", key, 32, 0, 0},          {"31 bytes", key, 31, -1, WSAEFAULT},
      {"33 bytes", key, 33, -1, WSAEFAULT}, {"negative length", key, -32, -1, WSAEFAULT},
      {"null value", nullptr, 32, -1, WSAEFAULT}, {"0 bytes remove the key", key, 0, 0, 0},
      {"0 bytes with no key", nullptr, 0, 0, 0},
  };
  // A negative length is refused here, whereas the rate option counts it as large. Length 0
  // succeeds with or without a pointer and with or without a key stored.
  for (const auto &c : cases) {
    EXPECT_EQ(mc_setsockopt(lr_, MC_LEVEL, MC_OPT_GROUP_KEY, c.value, c.len), c.result) << c.what;
    if (c.result) {
      EXPECT_EQ(JALT_GetLastError(), c.error) << c.what;
    }
  }
  // Never read back, whatever the buffer.
  ASSERT_EQ(mc_setsockopt(lr_, MC_LEVEL, MC_OPT_GROUP_KEY, key, 32), 0);
  // The table ended with the key removed, so one was stored again just above. The refusal is
  // WSAENOPROTOOPT rather than the WSAEINVAL of an unknown option, and neither the buffer nor the
  // length changes.
  uint8_t out[64] = {};
  int len = sizeof out;
  EXPECT_EQ(mc_getsockopt(lr_, MC_LEVEL, MC_OPT_GROUP_KEY, out, &len), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAENOPROTOOPT);
  EXPECT_EQ(len, static_cast<int>(sizeof out));
  EXPECT_EQ(out[0], 0);
}

// Modes 0 to 2 are accepted with a length of at least one byte, and the first byte decides: 2 with
// length 4 reads back as 2. After a refusal the mode of the last accepted row remains.
TEST_F(SecureOptionsTest, SecurityModeTable) {
  struct Case {
    uint8_t mode;
    int len;
    int result, error;
    uint8_t read_back;
  } cases[] = {
      {1, 1, 0, 0, 1}, {2, 1, 0, 0, 2}, {0, 1, 0, 0, 0}, {3, 1, -1, WSAEFAULT, 0},
      {255, 1, -1, WSAEFAULT, 0}, {1, 0, -1, WSAEFAULT, 0}, {2, 4, 0, 0, 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mc_setsockopt(ur_, MC_LEVEL, MC_OPT_SECURITY, &c.mode, c.len), c.result)
        << int(c.mode) << "/" << c.len;
    if (c.result) {
      EXPECT_EQ(JALT_GetLastError(), c.error);
    }
    // 99 is not a mode, so a get that wrote nothing would fail the comparison.
    uint8_t v = 99;
    int len = 1;
    EXPECT_EQ(mc_getsockopt(ur_, MC_LEVEL, MC_OPT_SECURITY, &v, &len), 0);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(v, c.read_back) << int(c.mode) << "/" << c.len;
  }
}

TEST_F(SecureOptionsTest, SecurityStatsNeedTheirSizeAndResetOnSet) {
  JALT_SECURITY_STATS st;
  // The fill makes the zero sum below prove that the counters were really written.
  std::memset(&st, 0xAB, sizeof st);
  int len = sizeof st - 1;
  EXPECT_EQ(mc_getsockopt(lr_, MC_LEVEL, MC_OPT_SECURITY_STATS, &st, &len), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEFAULT);
  // More room than needed is accepted, and the length comes back as the 32 bytes used.
  len = 64;
  EXPECT_EQ(mc_getsockopt(lr_, MC_LEVEL, MC_OPT_SECURITY_STATS, &st, &len), 0);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(st.sent + st.accepted + st.rejected, 0u);
  EXPECT_EQ(mc_setsockopt(lr_, MC_LEVEL, MC_OPT_SECURITY_STATS, nullptr, 0), 0);
}


// The typed helpers of jalt.h pass each option's own type and length: the
// values read back are the C options' own, with nothing read into too wide
// a variable, and a refusal is the C option's.
TEST_F(OptionsTest, TypedHelpersOfTheHeader) {
  uint16_t mtu = 0, k = 0, m = 0;
  ASSERT_EQ(jalt_set_mtu(lr_, 4096), 0);
  ASSERT_EQ(jalt_get_mtu(lr_, &mtu), 0);
  EXPECT_EQ(mtu, 4096);
  EXPECT_EQ(jalt_set_mtu(lr_, 4097), -1);
  EXPECT_EQ(jalt_thread_error(), WSAEFAULT);
  // Each step is checked against the other value in force: k 8 joins the default m 3, then m drops
  // to 2.
  ASSERT_EQ(jalt_set_data_size(lr_, 8), 0);
  ASSERT_EQ(jalt_set_fec_size(lr_, 2), 0);
  ASSERT_EQ(jalt_get_data_size(lr_, &k), 0);
  ASSERT_EQ(jalt_get_fec_size(lr_, &m), 0);
  EXPECT_EQ(k, 8);
  EXPECT_EQ(m, 2);
  int32_t refill = 0;
  // The setter takes a rate but the getter returns the stored refill amount, so 1000000 comes back
  // as 5000.
  ASSERT_EQ(jalt_set_rate(ur_, 1000000), 0);
  ASSERT_EQ(jalt_get_rate_refill(ur_, &refill), 0);
  EXPECT_EQ(refill, 5000);
  int ttl = -1, rcvbuf = 0, sndbuf = 0;
  ASSERT_EQ(jalt_set_ttl(ur_, 2), 0);
  ASSERT_EQ(jalt_get_ttl(ur_, &ttl), 0);
  EXPECT_EQ(ttl, 2);
  ASSERT_EQ(jalt_set_rcvbuf(ur_, 65536), 0);
  ASSERT_EQ(jalt_get_rcvbuf(ur_, &rcvbuf), 0);
  EXPECT_GE(rcvbuf, 65536);
  ASSERT_EQ(jalt_set_sndbuf(ur_, 65536), 0);
  ASSERT_EQ(jalt_get_sndbuf(ur_, &sndbuf), 0);
  EXPECT_GE(sndbuf, 65536);
  // One variable serves three getters, so each option is given a different value and a getter that
  // wrote nothing would show the previous one. The send batch is in microseconds despite the
  // variable's name.
  uint32_t ms = 0;
  ASSERT_EQ(jalt_set_recv_timeout(ur_, 1234), 0);
  ASSERT_EQ(jalt_get_recv_timeout(ur_, &ms), 0);
  EXPECT_EQ(ms, 1234u);
  ASSERT_EQ(jalt_set_send_batch(ur_, 250), 0);
  ASSERT_EQ(jalt_get_send_batch(ur_, &ms), 0);
  EXPECT_EQ(ms, 250u);
  ASSERT_EQ(jalt_set_sender_timeout(ur_, 77), 0);
  ASSERT_EQ(jalt_get_sender_timeout(ur_, &ms), 0);
  EXPECT_EQ(ms, 77u);
  uint8_t mode = 9;
  ASSERT_EQ(jalt_set_security(ur_, 1), 0);
  ASSERT_EQ(jalt_get_security(ur_, &mode), 0);
  EXPECT_EQ(mode, 1);
  const uint8_t key[32] = {1};
  EXPECT_EQ(jalt_set_group_key(ur_, key), 0);
  EXPECT_EQ(jalt_clear_group_key(ur_), 0);
  JALT_SECURITY_STATS sst;
  EXPECT_EQ(jalt_get_security_stats(ur_, &sst), 0);
  EXPECT_EQ(jalt_reset_security_stats(ur_), 0);
  JALT_STATS st;
  EXPECT_EQ(jalt_get_statistics(ur_, &st), 0);
  EXPECT_EQ(jalt_reset_statistics(ur_), 0);
  // The kernel drop count is only required to be readable; the zero checked at the end is the
  // count of unfit packets.
  uint32_t n = 99;
  EXPECT_EQ(jalt_get_kernel_drops(ur_, &n), 0);
  EXPECT_EQ(jalt_get_unfit_packets(ur_, &n), 0);
  EXPECT_EQ(n, 0u);
  sockaddr_storage a;
  // Starts at -1 so that the 0 must have been written: having no locked sender is a success with
  // an empty address, while asking this socket for a stream id below is an error.
  int len = -1;
  EXPECT_EQ(jalt_get_locked_sender(ur_, &a, &len), 0);
  EXPECT_EQ(len, 0) << "a sender is locked to nobody";
  uint16_t id = 0;
  EXPECT_EQ(jalt_get_stream_id(ur_, &id), -1);
  EXPECT_EQ(jalt_thread_error(), WSAEINVAL);
}

}  // namespace
