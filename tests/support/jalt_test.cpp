#include "jalt_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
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

// Each test process takes its ports from a block of 32 of its own. The suite
// runs many test processes at once in one network namespace, so the blocks
// are handed out in turn through a counter in a file that every process
// locks while it takes one: no two processes running together share a port
// (and so each other's datagrams). Without the file, the process id picks.
uint16_t next_port() {
  static const uint32_t block = [] {
    uint32_t n = static_cast<uint32_t>(getpid());
    const int fd = open("/tmp/jalt-test-ports", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (flock(fd, LOCK_EX) == 0) {
        uint32_t next = 0;
        if (pread(fd, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) next = 0;
        n = next;
        next++;
        if (pwrite(fd, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) n = static_cast<uint32_t>(getpid());
        flock(fd, LOCK_UN);
      }
      close(fd);
    }
    // 398 blocks of 32 ports from 20000 on, below the kernel's ephemeral
    // ports (32768 and up), which a socket bound to port 0 may be given.
    return n % 398;
  }();
  static std::atomic<uint32_t> used{0};
  return static_cast<uint16_t>(20000 + block * 32 + used++ % 32);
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
