#include "netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jalt_netns {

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

}  // namespace jalt_netns
