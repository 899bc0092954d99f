// Loopback multicast inside a private network namespace. Entering the
// namespace (unshare) is left to the caller: each one decides whether and
// how it may.
#pragma once

namespace jalt_netns {

// True when the only network interface is "lo": the process already runs in
// a private network namespace.
bool only_loopback();

// Brings "lo" up and routes 224.0.0.0/4 to it (a route already there is
// fine). False when a step failed.
bool loopback_up_with_multicast_route();

}  // namespace jalt_netns
