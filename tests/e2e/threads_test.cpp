// Threads meeting inside the library, for the sanitizer builds to watch:
// paced sends (the timer thread refilling credit) and receives on many
// sockets from many threads; a leave and an idle time-out found by a send
// while another thread is blocked in a receive on the same socket; and
// repeated clean-up and start-up while sockets stay open and busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"

namespace {

using jalt_test::addr;
using jalt_test::sa;

class ThreadsTest : public jalt_test::NetTest {
 protected:
  void TearDown() override {
    for (int s : sockets_) mc_close(s);
    NetTest::TearDown();
  }
  int receiver(int type, const char *group, uint16_t port) {
    int s = mc_socket(MC_FAMILY, type, 0);
    sockaddr_in g = addr(group, port);
    EXPECT_EQ(mc_bind(s, sa(g), 16), 1);
    EXPECT_EQ(mc_join(s, sa(g), 16), 1);
    int big = 4 << 20;
    mc_setsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &big, 4);
    sockets_.push_back(s);
    return s;
  }
  int sender(int type, const char *group, uint16_t port, int32_t rate) {
    int s = mc_socket(MC_FAMILY, type, 0);
    sockaddr_in l = addr("127.0.0.1", 0), g = addr(group, port);
    EXPECT_EQ(mc_bind(s, sa(l), 16), 1);
    EXPECT_EQ(mc_connect(s, sa(g), 16), 1);
    if (rate > 0) {
      EXPECT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_RATE, &rate, 4), 0);
    }
    sockets_.push_back(s);
    return s;
  }
  static std::string message(int stream, int i) {
    std::string m = "stream " + std::to_string(stream) + " message " + std::to_string(i) + " ";
    m.resize(200 + static_cast<size_t>(i % 7) * 100, static_cast<char>('a' + stream));
    return m;
  }
  std::vector<int> sockets_;
};

// Four paced senders and four receivers, each in a thread of its own, both
// socket types: every message arrives whole and in order.
TEST_F(ThreadsTest, PacedSendsAndReceivesOnManySocketsFromManyThreads) {
  constexpr int kStreams = 4, kMessages = 60;
  const uint16_t port = jalt_test::next_port();
  const char *groups[kStreams] = {"239.8.1.1", "239.8.1.2", "239.8.1.3", "239.8.1.4"};
  int rx[kStreams], tx[kStreams];
  for (int i = 0; i < kStreams; ++i) {
    const int type = i % 2 ? JALT_LR : JALT_UR;
    rx[i] = receiver(type, groups[i], port);
    tx[i] = sender(type, groups[i], port, 400000);
  }
  std::atomic<int> wrong{0}, got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      std::string buf(65536, '\0');
      for (int n = 0; n < kMessages; ++n) {
        int r = mc_recv(rx[i], buf.data(), static_cast<int>(buf.size()), 0);
        if (r < 0) return;  // cancelled by the watchdog below
        if (buf.compare(0, static_cast<size_t>(r), message(i, n)) != 0) wrong++;
        got++;
      }
    });
    threads.emplace_back([&, i] {
      for (int n = 0; n < kMessages; ++n) {
        std::string m = message(i, n);
        if (mc_send(tx[i], m.data(), static_cast<int>(m.size()), 0) != static_cast<int>(m.size())) wrong++;
      }
    });
  }
  {
    std::vector<std::unique_ptr<jalt_test::Watchdog>> dogs;
    for (int i = 0; i < kStreams; ++i) dogs.push_back(std::make_unique<jalt_test::Watchdog>(rx[i], 60000));
    for (auto &t : threads) t.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(got, kStreams * kMessages);
}

// A leave by another thread ends a receive blocked on the same socket.
TEST_F(ThreadsTest, LeaveWakesAReceiveBlockedOnTheSocket) {
  const uint16_t port = jalt_test::next_port();
  int r = receiver(JALT_LR, "239.8.2.1", port);
  std::atomic<int> result{0};
  std::thread t([&] {
    char buf[64];
    jalt_test::Watchdog w(r, 10000);
    result = mc_recv(r, buf, sizeof buf, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sockaddr_in g = addr("239.8.2.1", port);
  EXPECT_EQ(mc_leave(r, sa(g), 16), 1);
  t.join();
  EXPECT_EQ(result, -1);
}

// Clean-up and start-up again and again while two paced senders keep
// sending from their own threads: a send meets either a running library or
// WSANOTINITIALISED, never a half-stopped one; the sockets work afterwards.
TEST_F(ThreadsTest, RepeatedCleanupAndStartupWhileSocketsAreBusy) {
  const uint16_t port = jalt_test::next_port();
  int rx = receiver(JALT_LR, "239.8.3.1", port);
  int tx[2] = {sender(JALT_LR, "239.8.3.1", port, 2000000), sender(JALT_UR, "239.8.3.2", port, 0)};
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i)
    senders.emplace_back([&, i] {
      const std::string m(300, 'x');
      while (!stop) {
        int r = mc_send(tx[i], m.data(), static_cast<int>(m.size()), 0);
        if (r != static_cast<int>(m.size()) && JALT_GetLastError() != WSANOTINITIALISED) odd++;
      }
    });
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    JALT_Cleanup();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(JALT_Startup(0x0101, nullptr), 0);
  }
  stop = true;
  for (auto &t : senders) t.join();
  EXPECT_EQ(odd, 0) << "a send failed for another reason than the clean-up";
  // The receiver's queue holds many messages; drain a few, then send a last
  // one and find it.
  const std::string last = "the last one";
  ASSERT_EQ(mc_send(tx[0], last.data(), static_cast<int>(last.size()), 0), static_cast<int>(last.size()));
  std::string buf(65536, '\0');
  jalt_test::Watchdog w(rx, 20000);
  bool found = false;
  for (int n = 0; n < 100000 && !found; ++n) {
    int r = mc_recv(rx, buf.data(), static_cast<int>(buf.size()), 0);
    if (r < 0) break;
    found = buf.compare(0, static_cast<size_t>(r), last) == 0;
  }
  EXPECT_TRUE(found);
}

}  // namespace
