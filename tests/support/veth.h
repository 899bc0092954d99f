// A two-ended test network for IPv6 multicast, which does not loop back over
// "lo": a veth pair inside a network namespace of the test's own.
#pragma once
#include <netinet/in.h>
#include <string>

namespace jalt_test {

// The pair made by veth_pair(): end A and end B, each with a ULA address of
// the test's own /64 (fd00:16::1 on A, fd00:16::2 on B) and its link-local
// address. A datagram sent to a group through A arrives at B and the other
// way round.
struct VethPair {
  static constexpr const char *kA = "jalt6a";
  static constexpr const char *kB = "jalt6b";
  static constexpr const char *kAddrA = "fd00:16::1";
  static constexpr const char *kAddrB = "fd00:16::2";
  unsigned index_a = 0, index_b = 0;
  in6_addr link_local_a{}, link_local_b{};
};

// Moves the calling process (its threads made from now on) into a new
// network namespace and builds the pair there, addresses usable at once (no
// duplicate address detection). Never touches an interface of the machine:
// the namespace holds only "lo" and the pair, and goes away with the process.
// False, with *why set, when any step is refused; tests then skip.
bool veth_pair(VethPair *out, std::string *why);

// IPv6 socket address from text, a host-order port and a scope id.
sockaddr_in6 addr6(const char *text, uint16_t port, uint32_t scope_id = 0);
inline const sockaddr *sa(const sockaddr_in6 &a) { return reinterpret_cast<const sockaddr *>(&a); }

}  // namespace jalt_test
