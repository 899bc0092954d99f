#include "registry.h"

#include <netinet/in.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "ground.h"
#include "jalt.h"
#include "pcb.h"
#include "platform/net.h"
#include "recv.h"
#include "send.h"
#include "sockets.h"

static bool mc_is_multicast(uint32_t addr_net) {
  return (reinterpret_cast<const uint8_t *>(&addr_net)[0]) >= 224;
}

// The family a socket took with its first bind, connect or join; 0 before.
static uint16_t mc_sock_family(const mc_pcb *pcb) {
  return pcb->local.family ? pcb->local.family : pcb->dest.family;
}

// The address argument of bind/connect/join/leave: AF_INET or AF_INET6 (the
// socket's family once it has one), a long enough length for IPv6, and not
// the wildcard. Stores the error and returns false otherwise.
static bool mc_check_addr(const mc_pcb *pcb, const sockaddr *addr, int addrlen, mc_addr *out) {
  if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    const uint16_t fixed = mc_sock_family(pcb);
    if (fixed != 0 && addr->sa_family != fixed) {
      mc_set_error(WSAEAFNOSUPPORT);
      return false;
    }
  }
  int err = mc_addr_from_sockaddr(addr, addrlen, out);
  if (err != 0) {
    mc_set_error(err);
    return false;
  }
  return true;
}

// A fresh IPv6 socket with SO_REUSEADDR, bound to `to` unless it is null, to
// take the place of an IPv4 socket (or of a socket bound elsewhere) with
// mc_net_replace. The descriptor, or -1 with the platform's error.
static int mc_fresh_socket6(const mc_addr *to) {
  int nfd = mc_net_socket6();
  if (nfd < 0) return -1;
  sockaddr_storage ss;
  if (mc_net_set_reuseaddr(nfd) != 0 ||
      (to && mc_net_bind_sa(nfd, reinterpret_cast<sockaddr *>(&ss), mc_addr_to_sockaddr(*to, &ss)) != 0)) {
    int e = mc_net_error();
    mc_net_close(nfd);
    errno = e;
    return -1;
  }
  return nfd;
}

// The interface of an IPv6 socket bound to `local`: the scope id of a
// link-local address, else the interface that holds the address; 0 (the
// default) when unbound or bound to no interface address.
static unsigned mc_iface6(const mc_addr &local) {
  if (local.family != AF_INET6) return 0;
  if (local.scope_id) return local.scope_id;
  return mc_net_ifindex_of6(local.addr6);
}

// Whether the socket is bound to the group itself (or not bound at all):
// its membership then goes on the interface the group's scope id names, or
// the default one.
static bool mc_bound_to_group6(const mc_pcb *pcb, const mc_addr &group) {
  return pcb->local.family != AF_INET6 ||
         std::memcmp(pcb->local.addr6, group.addr6, 16) == 0;
}

static unsigned mc_membership_iface6(const mc_pcb *pcb, const mc_addr &group) {
  if (!mc_bound_to_group6(pcb, group)) return mc_iface6(pcb->local);
  if (pcb->local.family == AF_INET6 && pcb->local.scope_id) return pcb->local.scope_id;
  return group.scope_id;
}

// Fails the call with the platform's error, closing a fresh socket.
static int mc_platform_fail(int nfd) {
  int e = mc_net_error();
  if (nfd >= 0) mc_net_close(nfd);
  mc_set_error(e);
  return -1;
}

int mc_pcb_install_ops(mc_pcb *pcb) {
  mc_pcb_ops *ops = pcb->ops;
  if (pcb->type_flags & MC_TYPE_LR) {
    ops->send = mc_send_lr;
    ops->encode_block = mc_fec_encode_adapter;
    ops->decode_block = mc_fec_decode_adapter;
  } else {
    ops->send = mc_send_ur;
    ops->encode_block = nullptr;
    ops->decode_block = nullptr;
  }
  ops->on_control = mc_recv_control;
  ops->on_data = mc_recv_data;
  ops->send_control = mc_send_control;
  return 1;
}

int mc_socket_impl(int family, int type, int /*protocol*/) {
  if (family != MC_FAMILY) {
    mc_set_error(WSAEAFNOSUPPORT);
    return -1;
  }
  if (type != JALT_UR && type != JALT_LR) {
    mc_set_error(WSAEPROTOTYPE);
    return -1;
  }
  int fd = mc_net_socket();
  if (fd < 0) {
    mc_set_error(mc_net_error());
    return -1;
  }
  auto *e = new (std::nothrow) mc_sock_entry{};
  if (!e) {
    mc_net_close(fd);
    mc_set_error(WSAENOBUFS);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    e->state = MC_SOCK_INACTIVE;
    e->desc = static_cast<uint32_t>(fd);
    mc_sock_append(e);
  }
  int error = 0;
  mc_pcb *pcb = mc_pcb_create(&error);
  if (!pcb) {
    // Unlinked before the descriptor is closed: once closed, its number can
    // be handed to another mc_socket at once.
    {
      std::lock_guard<std::mutex> g(mc_core_lock());
      mc_sock_remove(e);
      mc_net_close(fd);
    }
    delete e;
    mc_set_error(error);
    return -1;
  }
  std::unique_lock<std::mutex> g(mc_core_lock());
  pcb->entry = e;
  e->pcb = pcb;
  pcb->desc = static_cast<uint32_t>(fd);
  pcb->type_flags = type == JALT_UR ? MC_TYPE_UR : MC_TYPE_LR;
  mc_pcb_install_ops(pcb);
  if (mc_net_set_reuseaddr(fd) != 0) {
    mc_set_error(mc_net_error());
    mc_pcb_destroy_locked(pcb, g, WSAENOTSOCK);
    mc_sock_remove(e);
    mc_net_close(fd);
    delete e;
    return -1;
  }
  pcb->state = MC_PCB_OPEN;
  e->state = MC_SOCK_OPEN;
  return fd;
}

int mc_bind_impl(int s, const sockaddr *addr, int addrlen) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_OPEN);
  mc_addr a{};
  if (!e || !mc_check_addr(e->pcb, addr, addrlen, &a)) return -1;
  if (a.family == AF_INET6) {
    if (e->pcb->local.family == AF_INET6) {
      // Bound before: the platform refuses the second bind.
      sockaddr_storage ss;
      if (mc_net_bind_sa(s, reinterpret_cast<sockaddr *>(&ss), mc_addr_to_sockaddr(a, &ss)) != 0)
        return mc_platform_fail(-1);
    } else {
      int nfd = mc_fresh_socket6(&a);
      if (nfd < 0 || mc_net_replace(s, nfd) != 0) return mc_platform_fail(-1);
    }
    e->pcb->local = a;
    e->pcb->state = MC_PCB_BOUND;
    return 1;
  }
  if (mc_net_bind(s, a.addr, a.port) != 0) {
    mc_set_error(mc_net_error());
    return -1;
  }
  e->pcb->local = {};
  e->pcb->local.family = AF_INET;
  e->pcb->local.port = a.port;
  e->pcb->local.addr = a.addr;
  e->pcb->state = MC_PCB_BOUND;
  return 1;
}

int mc_connect_impl(int s, const sockaddr *addr, int addrlen) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_OPEN);
  mc_addr a{};
  if (!e || !mc_check_addr(e->pcb, addr, addrlen, &a)) return -1;
  mc_pcb *pcb = e->pcb;
  if (a.family == AF_INET6) {
    // An unbound socket becomes an IPv6 socket here; every option is set on
    // it before it takes the descriptor's place, so a failure changes nothing.
    int nfd = pcb->local.family == AF_INET6 ? -1 : mc_fresh_socket6(nullptr);
    if (pcb->local.family != AF_INET6 && nfd < 0) return mc_platform_fail(-1);
    const int fd = nfd >= 0 ? nfd : s;
    if (mc_addr_is_multicast(a) && mc_net_set_multicast_if6(fd, mc_iface6(pcb->local)) != 0)
      return mc_platform_fail(nfd);
    if (nfd >= 0 && mc_net_replace(s, nfd) != 0) return mc_platform_fail(-1);
  } else if (mc_is_multicast(a.addr) && mc_net_set_multicast_if(s, pcb->local.addr) != 0) {
    mc_set_error(mc_net_error());
    return -1;
  }
  pcb->dest = a;
  // An IPv4 group destination is fixed on the UDP socket itself: no route
  // lookup per send. (A unicast one is not, so that no port-unreachable
  // report of the peer turns into a send error.) Without it, sends name the
  // group.
  pcb->dest_connected = a.family == AF_INET && mc_is_multicast(a.addr) &&
                        mc_net_connect(s, a.addr, a.port) == 0;
  e->state = MC_SOCK_ACTIVE;
  pcb->state = MC_PCB_SENDING;
  return 1;
}

// The interface of a membership: the bound interface address, or the one that
// multicast routing chooses when the socket is bound to the group itself.
static uint32_t mc_membership_iface(const mc_pcb *pcb, uint32_t group) {
  return pcb->local.addr == group ? htonl(INADDR_ANY) : pcb->local.addr;
}

// IPv6 membership: on the interface of the bound address, or, for a socket
// bound to the group, on the one its scope id names (or the default). A
// socket bound to an interface address moves to the group address on the
// same port, as an IPv4 one does.
static int mc_join6(int s, mc_pcb *pcb, const mc_addr &group) {
  const unsigned iface = mc_membership_iface6(pcb, group);
  const bool unbound = pcb->local.family != AF_INET6;
  const bool multicast = mc_addr_is_multicast(group);
  if (!unbound && (!multicast || mc_bound_to_group6(pcb, group))) {
    if (multicast && mc_net_add_membership6(s, group.addr6, iface) != 0) return mc_platform_fail(-1);
    return 0;
  }
  mc_addr at = group;
  at.port = pcb->local.port;
  at.scope_id = iface;
  int nfd = mc_fresh_socket6(unbound ? nullptr : &at);
  if (nfd < 0) return mc_platform_fail(-1);
  if (multicast && mc_net_add_membership6(nfd, group.addr6, iface) != 0) return mc_platform_fail(nfd);
  if (mc_net_replace(s, nfd) != 0) return mc_platform_fail(-1);
  return 0;
}

int mc_join_impl(int s, const sockaddr *addr, int addrlen) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_OPEN);
  mc_addr a{};
  if (!e || !mc_check_addr(e->pcb, addr, addrlen, &a)) return -1;
  mc_pcb *pcb = e->pcb;
  if (a.family == AF_INET6) {
    if (mc_join6(s, pcb, a) != 0) return -1;
    pcb->dest = a;
    e->state = MC_SOCK_ACTIVE;
    pcb->state = MC_PCB_JOINED;
    return 1;
  }
  uint32_t group = a.addr;
  if (mc_is_multicast(group)) {
    uint32_t iface = mc_membership_iface(pcb, group);
    if (pcb->local.addr != 0 && pcb->local.addr != group) {
      // A socket bound to an interface address sees no group datagrams here:
      // move its binding to the group address on the same port, keeping the
      // descriptor, and join on the bound interface.
      int nfd = mc_net_rebound_socket(group, pcb->local.port);
      if (nfd < 0 || mc_net_add_membership(nfd, group, iface) != 0 ||
          mc_net_replace(s, nfd) != 0) {
        mc_set_error(mc_net_error());
        if (nfd >= 0) mc_net_close(nfd);
        return -1;
      }
    } else if (mc_net_add_membership(s, group, iface) != 0) {
      mc_set_error(mc_net_error());
      return -1;
    }
  }
  pcb->dest = a;
  e->state = MC_SOCK_ACTIVE;
  pcb->state = MC_PCB_JOINED;
  return 1;
}

int mc_leave_impl(int s, const sockaddr *addr, int addrlen) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_ACTIVE);
  mc_addr a{};
  if (!e || !mc_check_addr(e->pcb, addr, addrlen, &a)) return -1;
  mc_pcb *pcb = e->pcb;
  if (a.family == AF_INET6) {
    if (mc_addr_is_multicast(a) &&
        mc_net_drop_membership6(s, a.addr6, mc_membership_iface6(pcb, a)) != 0)
      return mc_platform_fail(-1);
  } else if (mc_is_multicast(a.addr) &&
             mc_net_drop_membership(s, a.addr, mc_membership_iface(pcb, a.addr)) != 0) {
    mc_set_error(mc_net_error());
    return -1;
  }
  e->state = MC_SOCK_INACTIVE;
  pcb->state = MC_PCB_CLOSED;
  // A receive blocked on the socket wakes and fails: the socket serves only
  // mc_close now.
  mc_pcb_wake(pcb);
  return 1;
}

int mc_close_impl(int s) {
  std::unique_lock<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_find(static_cast<uint32_t>(s));
  if (!e || e->closing) {
    mc_set_error(WSAENOTSOCK);
    return -1;
  }
  e->closing = true;
  mc_pcb *pcb = e->pcb;
  if (pcb && pcb->dying) {
    // Another path (a send or receive that found the idle time-out) marked
    // the block dying and destroys it: wait for that, never free it too.
    mc_core_cv().wait(g, [e] { return e->pcb == nullptr; });
    pcb = nullptr;
  }
  if (pcb) {
    // Let calls in flight (a blocked receive, a paced send) leave first, so
    // the descriptor is never used after it is closed.
    pcb->dying_error = WSAENOTSOCK;
    pcb->dying = true;
    mc_pcb_wake(pcb);
    mc_core_cv().notify_all();
    mc_core_cv().wait(g, [pcb] { return pcb->users == 0; });
    // No call is in flight and none can start: the messages held back for a
    // batch leave before the descriptor goes.
    mc_send_batch_drain(pcb);
  }
  if (mc_net_close(s) != 0) {
    mc_set_error(mc_net_error());
    e->closing = false;
    if (pcb) pcb->dying = false;
    return -1;
  }
  // The descriptor is closed: unlink its entry before the destruction lets
  // the lock go, since mc_socket may be handed the same number meanwhile.
  mc_sock_remove(e);
  if (pcb) mc_pcb_destroy_locked(pcb, g, WSAENOTSOCK);
  delete e;
  return 1;
}

