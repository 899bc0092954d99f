// A sender and a receiver in two processes move JALT_LR messages through a
// relay that drops packets at random. No delivered message may be corrupted,
// and the share delivered must match the erasure code's binomial expectation.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "jalt.h"
#include "jalt_test.h"
#include "relay.h"
#include "soak_payload.h"

extern char **environ;

namespace {

using jalt_test::addr;
using jalt_test::sa;

// P(at most m of the n = k + m packets of a block are lost).
double block_delivery(int k, int m, double loss) {
  int n = k + m;
  double p = 0, c = 1;  // c = C(n, i)
  for (int i = 0; i <= m; ++i) {
    p += c * std::pow(loss, i) * std::pow(1 - loss, n - i);
    c = c * (n - i) / (i + 1);
  }
  return p;
}

// The sanitizers slow the relay and the receiver several times over; at the
// full rate a busy machine then drops datagrams in the kernel, which this
// test counts as the receiver's fault. Under them the soak is shorter and
// slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kSoakCount = 20000;
constexpr const char *kSoakRate = "3000000";
#else
constexpr long kSoakCount = 100000;
constexpr const char *kSoakRate = "14000000";
#endif

TEST(LossyRelaySoak, ReliableMessagesThroughTenPercentLoss) {
  if (!jalt_test::private_net()) GTEST_SKIP() << "no private network namespace";
  const long count = kSoakCount;
  const int size = 1000;
  const double loss = 0.10;
  const uint16_t port = jalt_test::next_port();

  JALTDATA d;
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
  int rx = mc_socket(MC_FAMILY, JALT_LR, 0);
  sockaddr_in g = addr("239.6.6.2", port);
  ASSERT_EQ(mc_bind(rx, sa(g), 16), 1);
  ASSERT_EQ(mc_join(rx, sa(g), 16), 1);
  int big = 32 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);

  jalt_relay::Config c;
  c.from = {"239.6.6.1", port};
  c.to = {"239.6.6.2", port};
  c.loss = loss;
  c.seed = 20261222;
  jalt_relay::Relay relay(c);
  ASSERT_TRUE(relay.start()) << relay.error();

  std::atomic<long> delivered{0}, corrupt{0}, repeated{0};
  std::vector<char> seen(count, 0);
  std::thread receiver([&] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      int r = mc_recv(rx, buf.data(), static_cast<int>(buf.size()), 0);
      if (r < 0) break;
      uint32_t index;
      if (!soak_check(buf.data(), static_cast<size_t>(r), &index) || index >= count) {
        corrupt++;
        continue;
      }
      if (seen[index]++) repeated++;
      delivered++;
    }
  });

  std::string port_s = std::to_string(port), count_s = std::to_string(count),
              size_s = std::to_string(size), rate_s = kSoakRate;
  const char *argv[] = {SOAK_SENDER, "239.6.6.1", port_s.c_str(), count_s.c_str(),
                        size_s.c_str(), rate_s.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, SOAK_SENDER, nullptr, nullptr, const_cast<char **>(argv), environ), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sender failed";

  // Let the relay and the receiver drain, then cancel the last receive.
  uint64_t last = ~0ull;
  for (int i = 0; i < 200 && relay.counters().forwarded != last; ++i) {
    last = relay.counters().forwarded;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shutdown(rx, SHUT_RD);
  receiver.join();
  relay.stop();

  JALT_STATS st;
  int len = sizeof st;
  ASSERT_EQ(mc_getsockopt(rx, MC_LEVEL, MC_OPT_STATISTICS, &st, &len), 0);
  auto n = relay.counters();
  const double expected = block_delivery(4, 3, loss);
  const double se = std::sqrt(expected * (1 - expected) / count);
  const double fraction = static_cast<double>(delivered) / count;
  std::printf("relay: received %llu forwarded %llu dropped %llu (%.4f)\n",
              (unsigned long long)n.received, (unsigned long long)n.forwarded,
              (unsigned long long)n.dropped, double(n.dropped) / double(n.received));
  std::printf("receiver: delivered %ld of %ld = %.5f, expected %.5f, se %.5f, z %.2f; "
              "repaired packets %u, blocks given up %u, corrupted %ld\n",
              delivered.load(), count, fraction, expected, se, (fraction - expected) / se,
              st.proto_data_corrected, st.proto_data_dropped, corrupt.load());
  EXPECT_EQ(n.received, static_cast<uint64_t>(count * 7)) << "every datagram reached the relay";
  EXPECT_EQ(st.udp_data_received, n.forwarded) << "the receiver took in all it was sent";
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_LE(std::fabs(fraction - expected), 3 * se);
  mc_close(rx);
  JALT_Cleanup();
}

}  // namespace
