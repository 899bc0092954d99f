/*
 * Converts between a caller's socket address and the family-tagged form kept inside, and answers
 * questions about the kept form. Ports and addresses are copied without byte swapping, so both
 * directions stay in network order.
 */
#include "addr.h"

#include <cstring>

#include "jalt.h"

int mc_addr_from_sockaddr(const sockaddr *sa, int len, mc_addr *out) {
  if (!sa) return WSAEFAULT;
  *out = {};
  if (sa->sa_family == AF_INET) {
    // The length of an IPv4 address has never been checked; it stays so.
    const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    if (in->sin_addr.s_addr == 0) return WSAEFAULT;
    out->family = AF_INET;
    out->port = in->sin_port;
    out->addr = in->sin_addr.s_addr;
    return 0;
  }
  if (sa->sa_family != AF_INET6) return WSAEAFNOSUPPORT;
  if (len < 0 || static_cast<size_t>(len) < sizeof(sockaddr_in6)) return WSAEFAULT;
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
  if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return WSAEFAULT;  // "::", like 0.0.0.0
  out->family = AF_INET6;
  out->port = in6->sin6_port;
  std::memcpy(out->addr6, &in6->sin6_addr, 16);
  out->scope_id = in6->sin6_scope_id;
  return 0;
}

socklen_t mc_addr_to_sockaddr(const mc_addr &a, sockaddr_storage *out) {
  // Zeroes the fields not set below, such as sin_zero and sin6_flowinfo.
  std::memset(out, 0, sizeof *out);
  if (a.family == AF_INET6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = a.port;
    std::memcpy(&in6->sin6_addr, a.addr6, 16);
    in6->sin6_scope_id = a.scope_id;
    return sizeof(sockaddr_in6);
  }
  auto *in = reinterpret_cast<sockaddr_in *>(out);
  in->sin_family = AF_INET;
  in->sin_port = a.port;
  in->sin_addr.s_addr = a.addr;
  return sizeof(sockaddr_in);
}

bool mc_addr_is_multicast(const mc_addr &a) {
  if (a.family == AF_INET6) return a.addr6[0] == 0xFF;
  return reinterpret_cast<const uint8_t *>(&a.addr)[0] >= 224;
}

bool mc_addr_same_host(const mc_addr &a, const mc_addr &b) {
  if (a.family != b.family) return false;
  if (a.family == AF_INET6)
    return std::memcmp(a.addr6, b.addr6, 16) == 0 && a.scope_id == b.scope_id;
  return a.addr == b.addr;
}
