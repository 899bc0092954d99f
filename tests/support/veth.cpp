/*
 * Builds the veth pair in a fresh network namespace, then polls the interface list until both ends
 * have a link-local address.
 */
#include "veth.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "netns.h"

namespace jalt_test {

namespace {

bool link_local_of(const char *ifname, in6_addr *out) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so that test must come
    // before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || strcmp(i->ifa_name, ifname) != 0)
      continue;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
      *out = in6->sin6_addr;
      found = true;
    }
  }
  // The address was copied out by value, so freeing the list leaves *out valid.
  freeifaddrs(list);
  return found;
}

}  // namespace

bool veth_pair(VethPair *out, std::string *why) {
  // Must come first: the pair and the index lookups below then belong to the new namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  if (!jalt_netns::veth_pair(VethPair::kA, VethPair::kB, VethPair::kAddrA, VethPair::kAddrB, why))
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
  // Stays in host order, unlike the port; a link-local address needs it to pick the interface.
  a.sin6_scope_id = scope_id;
  return a;
}

}  // namespace jalt_test
