#include "veth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

extern char **environ;

namespace jalt_test {

namespace {

// Runs "ip ARGS..." and reports whether it succeeded.
bool ip(std::vector<std::string> args, std::string *why) {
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
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
  close(fd);
  return ok;
}

bool link_local_of(const char *ifname, in6_addr *out) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || strcmp(i->ifa_name, ifname) != 0)
      continue;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
      *out = in6->sin6_addr;
      found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

bool veth_pair(VethPair *out, std::string *why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  // New interfaces of this namespace skip duplicate address detection, so
  // their addresses are usable as soon as they are up.
  if (!write_file("/proc/sys/net/ipv6/conf/default/accept_dad", "0")) {
    *why = "cannot switch duplicate address detection off (IPv6 disabled?)";
    return false;
  }
  const std::string a = VethPair::kA, b = VethPair::kB;
  if (!ip({"link", "set", "lo", "up"}, why) ||
      !ip({"link", "add", a, "type", "veth", "peer", "name", b}, why) ||
      !ip({"-6", "addr", "add", std::string(VethPair::kAddrA) + "/64", "dev", a, "nodad"}, why) ||
      !ip({"-6", "addr", "add", std::string(VethPair::kAddrB) + "/64", "dev", b, "nodad"}, why) ||
      !ip({"link", "set", a, "up"}, why) || !ip({"link", "set", b, "up"}, why))
    return false;
  out->index_a = if_nametoindex(VethPair::kA);
  out->index_b = if_nametoindex(VethPair::kB);
  // The link-local addresses appear when the links come up.
  for (int i = 0; i < 200; ++i) {
    if (link_local_of(VethPair::kA, &out->link_local_a) &&
        link_local_of(VethPair::kB, &out->link_local_b))
      return out->index_a && out->index_b;
    usleep(5000);
  }
  *why = "no link-local addresses on the pair";
  return false;
}

sockaddr_in6 addr6(const char *text, uint16_t port, uint32_t scope_id) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  a.sin6_scope_id = scope_id;
  return a;
}

}  // namespace jalt_test
