// Loopback multicast inside a private network namespace. Entering the
// namespace (unshare) is left to the caller: each one decides whether and
// how it may.
#pragma once
#include <string>

namespace jalt_netns {

// True when the only network interface is "lo": the process already runs in
// a private network namespace.
bool only_loopback();

// Brings "lo" up and routes 224.0.0.0/4 to it (a route already there is
// fine). False when a step failed.
bool loopback_up_with_multicast_route();

// IPv6 multicast does not loop back over "lo": a test bed for it is a veth
// pair. Builds the pair a_name <-> b_name in the caller's network namespace
// (which must be a private one of its own), with addr_a/64 on A and addr_b/64
// on B, duplicate address detection off so that every address (the
// link-local ones too) is usable at once, both ends up. Runs "ip". False
// with *why set when a step is refused.
bool veth_pair(const std::string &a_name, const std::string &b_name, const std::string &addr_a,
               const std::string &addr_b, std::string *why);

}  // namespace jalt_netns
