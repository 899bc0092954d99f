#include "jalt_test.h"

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>
#include <atomic>

#include "buffers.h"
#include "jalt.h"
#include "netns.h"
#include "pcb.h"
#include "timer.h"

namespace jalt_test {

bool private_net() {
  static const bool ok = [] {
    if (!jalt_netns::only_loopback() && unshare(CLONE_NEWNET) != 0) return false;
    return jalt_netns::only_loopback() && jalt_netns::loopback_up_with_multicast_route();
  }();
  return ok;
}

sockaddr_in addr(const char *dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// Each test process takes ports from a block of 128 of its own, chosen by its
// process id: the suite runs many processes at once in one namespace, and
// processes started one after another have neighbouring ids, which with
// consecutive bases shared ports (and so each other's datagrams).
uint16_t next_port() {
  static const uint16_t base = static_cast<uint16_t>(20000 + (getpid() % 312) * 128);
  static std::atomic<uint32_t> used{0};
  return static_cast<uint16_t>(base + used++ % 128);
}

void fire_idle_timeout(int s) {
  uint32_t handle;
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_pcb *p = mc_pcb_find(static_cast<uint32_t>(s));
    ASSERT_NE(p, nullptr);
    handle = p->handle;
    p->seq->idle_due = 0;  // the last traffic is long enough ago
  }
  ASSERT_EQ(mc_idle_timeout(handle), 0);
}

void LibraryTest::SetUp() {
  JALTDATA d{};
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
  live_buffers_at_start_ = mc_buf_registry_snapshot().live;
}

void LibraryTest::TearDown() {
  EXPECT_EQ(mc_buf_registry_snapshot().live, live_buffers_at_start_) << "buffers leaked";
  EXPECT_EQ(mc_pcb_count, 0) << "control blocks left open";
  int armed = 0;
  for (int id = 0; id < MC_TIMER_SLOTS; ++id) armed += mc_timer_state(id) == MC_TIMER_ARMED;
  EXPECT_EQ(armed, 0) << "timers left armed";
}

void NetTest::SetUp() {
  if (!private_net()) GTEST_SKIP() << "no private network namespace";
  LibraryTest::SetUp();
}

}  // namespace jalt_test
