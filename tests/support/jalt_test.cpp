#include "jalt_test.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "buffers.h"
#include "jalt.h"
#include "pcb.h"

namespace jalt_test {
namespace {

bool only_loopback() {
  struct if_nameindex *ifs = if_nameindex();
  if (!ifs) return false;
  bool only_lo = true;
  for (auto *i = ifs; i->if_index != 0; ++i)
    if (std::strcmp(i->if_name, "lo") != 0) only_lo = false;
  if_freenameindex(ifs);
  return only_lo;
}

bool loopback_up_with_multicast_route() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (ok) {
    rtentry rt{};
    auto *dst = reinterpret_cast<sockaddr_in *>(&rt.rt_dst);
    auto *mask = reinterpret_cast<sockaddr_in *>(&rt.rt_genmask);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xE0000000);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xF0000000);
    rt.rt_flags = RTF_UP;
    char dev[] = "lo";
    rt.rt_dev = dev;
    ok = ioctl(fd, SIOCADDRT, &rt) == 0 || errno == EEXIST;
  }
  close(fd);
  return ok;
}

}  // namespace

bool private_net() {
  static const bool ok = [] {
    if (!only_loopback() && unshare(CLONE_NEWNET) != 0) return false;
    return only_loopback() && loopback_up_with_multicast_route();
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

uint16_t next_port() {
  static std::atomic<uint16_t> port{static_cast<uint16_t>(20000 + (getpid() % 20000))};
  return port++;
}

void LibraryTest::SetUp() {
  JALTDATA d{};
  ASSERT_EQ(JALT_Startup(0x0101, &d), 0);
  live_buffers_at_start_ = mc_buf_registry_snapshot().live;
}

void LibraryTest::TearDown() {
  EXPECT_EQ(mc_buf_registry_snapshot().live, live_buffers_at_start_) << "buffers leaked";
  EXPECT_EQ(mc_pcb_count, 0) << "control blocks left open";
}

void NetTest::SetUp() {
  if (!private_net()) GTEST_SKIP() << "no private network namespace";
  LibraryTest::SetUp();
}

}  // namespace jalt_test
