/*
 * Answers whether the process sits alone with "lo", and prepares interfaces for multicast. The
 * IPv4 side works through ioctls on a throwaway socket, while the IPv6 side writes a /proc setting
 * and then runs a fixed chain of "ip" commands that stops at the first failure. Nothing is undone
 * on failure, so links and settings made before the failing step stay in the namespace.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char **environ;

namespace jalt_netns {

bool only_loopback() {
  struct if_nameindex *ifs = if_nameindex();
  // A failed listing counts as "not private", so the caller never mistakes an error for isolation.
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
  // The flags just read are written back with two bits added, which keeps the others. An interface
  // already up is not written at all.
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

namespace {

// Runs "ip ARGS..." quietly and reports whether it succeeded.
bool ip(std::vector<std::string> args, std::string *why) {
  // The program name must be in place before argv is built: argv holds pointers into these
  // strings, and a later insert would leave them dangling.
  args.insert(args.begin(), "ip");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // pid is set only if the spawn succeeded. The test below looks at rc first, so the initial
  // status of 0 cannot pass for success.
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (auto &a : args) cmd += (cmd.empty() ? "" : " ") + a;
    *why = "'" + cmd + "' failed";
    return false;
  }
  return true;
}

bool write_file(const char *path, const char *text) {
  // Without O_CREAT a missing setting is a failure.
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  close(fd);
  return ok;
}

bool has_link_local(const std::string &ifname) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || ifname != i->ifa_name) continue;
    found = IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr);
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

bool veth_pair(const std::string &a, const std::string &b, const std::string &addr_a,
               const std::string &addr_b, std::string *why) {
  // This has to come before "link add", because a new interface takes its settings from
  // conf/default when it is created.
  if (!write_file("/proc/sys/net/ipv6/conf/default/accept_dad", "0")) {
    *why = "cannot switch duplicate address detection off (IPv6 disabled?)";
    return false;
  }
  if (!ip({"link", "set", "lo", "up"}, why) ||
      !ip({"link", "add", a, "type", "veth", "peer", "name", b}, why) ||
      !ip({"-6", "addr", "add", addr_a + "/64", "dev", a, "nodad"}, why) ||
      !ip({"-6", "addr", "add", addr_b + "/64", "dev", b, "nodad"}, why) ||
      !ip({"link", "set", a, "up"}, why) || !ip({"link", "set", b, "up"}, why))
    return false;
  // The kernel configures IPv6 on a link (its link-local address and its
  // multicast route) only once it sees the carrier, which it reports a
  // moment after the link comes up: wait for both ends, at most 5 s.
  for (int i = 0; i < 500; ++i) {
    // Both ends must be ready in the same pass. 500 passes of 10 ms give the 5 s.
    if (has_link_local(a) && has_link_local(b)) return true;
    usleep(10000);
  }
  *why = "the pair's links never came up for IPv6";
  return false;
}

}  // namespace jalt_netns
