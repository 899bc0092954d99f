// Many threads on many sockets at once, for a bounded time: sends (paced and
// unpaced), receives, option changes in the middle of sends, closes and
// opens, and 20-byte junk datagrams at a receiver of their own. Run under
// ThreadSanitizer and AddressSanitizer (with the buffer pool poisoned), the
// library must draw no report; in every build each delivered message must be
// whole and unchanged. Time: JALT_STRESS_MS (default 3000) ms of load.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jalt.h"
#include "jalt_test.h"
#include "loopback.h"
#include "soak_payload.h"
#include "wire.h"

namespace {

using jalt_test::addr;
using jalt_test::sa;

int stress_ms() {
  const char *v = std::getenv("JALT_STRESS_MS");
  int ms = v ? std::atoi(v) : 0;
  return ms > 0 ? ms : 3000;
}

class ConcurrencyTest : public jalt_test::NetTest {
 protected:
  // A sender bound to loopback and connected to group:port.
  static int sender(int type, const char *group, uint16_t port) {
    int s = mc_socket(MC_FAMILY, type, 0);
    if (s < 0) return -1;
    sockaddr_in l = addr("127.0.0.1", 0), g = addr(group, port);
    unsigned char ttl = 0;
    if (mc_bind(s, sa(l), 16) != 1 || mc_connect(s, sa(g), 16) != 1 ||
        mc_setsockopt(s, MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, 1) != 0) {
      mc_close(s);
      return -1;
    }
    return s;
  }
  // A receiver bound to and joined to group:port.
  static int receiver(int type, const char *group, uint16_t port) {
    int s = mc_socket(MC_FAMILY, type, 0);
    if (s < 0) return -1;
    sockaddr_in g = addr(group, port);
    if (mc_bind(s, sa(g), 16) != 1 || mc_join(s, sa(g), 16) != 1) {
      mc_close(s);
      return -1;
    }
    return s;
  }
  static int send_payload(int s, std::vector<uint8_t> &buf, size_t n, uint32_t index) {
    soak_fill(buf.data(), n, index);
    return mc_send(s, buf.data(), static_cast<int>(n), 0);
  }
};

TEST_F(ConcurrencyTest, SendsReceivesOptionsClosesAndOpensAtOnce) {
  const uint16_t port = jalt_test::next_port();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stress_ms());
  auto running = [&] { return std::chrono::steady_clock::now() < until; };
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0}, corrupted{0};
  std::vector<std::thread> threads;

  // Checked streams: one sender and one receiver each, JALT_UR (one packet per
  // message) and JALT_LR with the default geometry; the UR sender's rate is
  // switched between paced and unpaced while it sends.
  struct Pair {
    int type;
    const char *group;
    int tx = -1, rx = -1;
  } pairs[] = {{JALT_UR, "239.9.0.1"}, {JALT_LR, "239.9.0.2"}};
  for (Pair &p : pairs) {
    p.rx = receiver(p.type, p.group, port);
    p.tx = sender(p.type, p.group, port);
    ASSERT_GE(p.rx, 0);
    ASSERT_GE(p.tx, 0);
  }
  for (Pair &p : pairs) {
    threads.emplace_back([&, p] {
      std::vector<uint8_t> buf(65536);
      while (true) {
        int r = mc_recv(p.rx, buf.data(), static_cast<int>(buf.size()), 0);
        if (r < 0) break;  // closed at the end
        uint32_t index;
        if (soak_check(buf.data(), static_cast<size_t>(r), &index))
          delivered++;
        else
          corrupted++;
      }
    });
    threads.emplace_back([&, p] {
      std::mt19937 rng(p.type);
      std::vector<uint8_t> buf(16000);
      for (uint32_t i = 0; running(); ++i) {
        size_t n = 12 + rng() % (p.type == JALT_UR ? 1000 : 15000);
        // A failure (the kernel's buffer full for a JALT_UR datagram) loses
        // the message; it never delivers a changed one.
        send_payload(p.tx, buf, n, i);
        if (p.type == JALT_UR && i % 50 == 0) {
          int32_t rate = (i / 50) % 2 ? 700000000 : 20000000;  // unpaced, 20 MB/s
          mc_setsockopt(p.tx, MC_LEVEL, MC_OPT_RATE, &rate, 4);
        }
      }
    });
  }

  // Junk: 20-byte data datagrams (bare headers) at a receiver of their own,
  // whose discards must never free a buffer that another socket uses.
  int junk_rx = receiver(JALT_UR, "239.9.0.3", port);
  ASSERT_GE(junk_rx, 0);
  threads.emplace_back([&] {
    char buf[256];
    while (mc_recv(junk_rx, buf, sizeof buf, 0) >= 0) {
    }
  });
  threads.emplace_back([&] {
    int raw = jalt_test::raw_sender();
    for (uint32_t i = 1; running(); ++i) {
      for (uint16_t len : {0, 8})
        jalt_test::send_to(raw, "239.9.0.3", port,
                           jalt_test::header(MC_PKT_UR_DATA, 0, 5, len, 0, i, 1, 0));
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(raw);
  });

  // Option changes while sends run: k, m, MTU and rate on sockets whose
  // traffic nobody receives.
  std::vector<int> changed;
  for (int type : {JALT_LR, JALT_LR, JALT_UR}) {
    changed.push_back(sender(type, "239.9.0.4", port));
    ASSERT_GE(changed.back(), 0);
  }
  for (int s : changed) {
    threads.emplace_back([&, s] {
      std::vector<uint8_t> buf(16000);
      std::mt19937 rng(s);
      for (uint32_t i = 0; running(); ++i) {
        // May fail: a message too long for the k set meanwhile is refused.
        // (The last-error value is the process's, so another thread's
        // failure may show in it: it is not checked here.)
        send_payload(s, buf, 12 + rng() % 15000, i);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (running()) {
        int s = changed[rng() % changed.size()];
        uint16_t v16;
        int32_t v32;
        switch (rng() % 4) {
          case 0: v16 = static_cast<uint16_t>(1 + rng() % 254); mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &v16, 2); break;
          case 1: v16 = static_cast<uint16_t>(rng() % 254); mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &v16, 2); break;
          case 2: v16 = static_cast<uint16_t>(100 + rng() % 3997); mc_setsockopt(s, MC_LEVEL, MC_OPT_MTU, &v16, 2); break;
          default: v32 = rng() % 2 ? 700000000 : 50000000; mc_setsockopt(s, MC_LEVEL, MC_OPT_RATE, &v32, 4); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }

  // Opens and closes: short-lived senders (some paced) and receivers that a
  // closer thread closes under a blocked receive.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(5000);
      for (uint32_t i = 0; running(); ++i) {
        int s = sender(i % 2 ? JALT_UR : JALT_LR, "239.9.0.5", port);
        if (s < 0) continue;
        if (i % 3 == 0) {
          int32_t rate = 50000000;
          mc_setsockopt(s, MC_LEVEL, MC_OPT_RATE, &rate, 4);
        }
        for (int j = 0; j < 3; ++j) send_payload(s, buf, 12 + (i * 131 + t) % 4900, i);
        EXPECT_EQ(mc_close(s), 1);
      }
    });
  }
  std::atomic<int> churn_rx{-1};
  std::atomic<bool> churn_done{false};
  threads.emplace_back([&] {
    std::vector<uint8_t> buf(65536);
    while (running()) {
      int s = receiver(JALT_UR, "239.9.0.5", port);
      if (s < 0) continue;
      churn_rx = s;
      while (mc_recv(s, buf.data(), static_cast<int>(buf.size()), 0) >= 0) {
      }
      // Closed by the closer, or failed otherwise: then it is closed here.
      int mine = s;
      if (churn_rx.compare_exchange_strong(mine, -1)) mc_close(s);
    }
    churn_done = true;
  });
  threads.emplace_back([&] {
    while (running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      int s = churn_rx.exchange(-1);
      if (s >= 0) {
        EXPECT_EQ(mc_close(s), 1);
      }
    }
    stop = true;
  });

  // Bounded: every loop ends with the time; blocked receives end with their
  // sockets.
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (Pair &p : pairs) {
    mc_close(p.tx);
    mc_close(p.rx);
  }
  mc_close(junk_rx);
  for (int s : changed) mc_close(s);
  while (!churn_done) {  // the churning receiver may have blocked after the closer left
    int s = churn_rx.exchange(-1);
    if (s >= 0) mc_close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto &t : threads) t.join();
  std::printf("stress: %d messages delivered and checked\n", delivered.load());
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(corrupted, 0) << "messages delivered changed or cut";
}

}  // namespace
