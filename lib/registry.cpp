#include "registry.h"

#include <netinet/in.h>
#include <mutex>
#include <new>
#include <unordered_map>

#include "api.h"
#include "jalt.h"
#include "pcb.h"
#include "platform/net.h"

mc_sock_entry *mc_sock_list = nullptr;
uint16_t mc_sock_count = 0;

// Index of the list by descriptor: the first entry with each descriptor, so
// that the lookup behind every send, receive and option call costs the same
// with one socket open or thousands. Guarded by mc_core_lock like the list.
static std::unordered_map<uint32_t, mc_sock_entry *> &mc_sock_index() {
  static auto *m = new std::unordered_map<uint32_t, mc_sock_entry *>;  // outlives static destructors
  return *m;
}

mc_sock_entry *mc_sock_find(uint32_t desc) {
  auto &index = mc_sock_index();
  auto it = index.find(desc);
  return it == index.end() ? nullptr : it->second;
}

static void mc_sock_append(mc_sock_entry *e) {
  mc_sock_entry **tail = &mc_sock_list;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  mc_sock_count++;
  mc_sock_index().emplace(e->desc, e);  // an earlier entry keeps its place
}

// Unlinks exactly this entry; the caller holds mc_core_lock and closes the
// descriptor only afterwards, so no other entry can carry its number yet.
static void mc_sock_remove(mc_sock_entry *e) {
  for (mc_sock_entry **pp = &mc_sock_list; *pp; pp = &(*pp)->next) {
    if (*pp == e) {
      *pp = (*pp)->next;
      mc_sock_count--;
      auto &index = mc_sock_index();
      auto it = index.find(e->desc);
      if (it != index.end() && it->second == e) {
        // The next entry with the descriptor, if any, is the first one now.
        mc_sock_entry *next = e->next;
        while (next && next->desc != e->desc) next = next->next;
        if (next)
          it->second = next;
        else
          index.erase(it);
      }
      return;
    }
  }
}

static bool mc_is_multicast(uint32_t addr_net) {
  return (reinterpret_cast<const uint8_t *>(&addr_net)[0]) >= 224;
}

// The address argument of bind/connect/join/leave: family AF_INET and a
// non-zero address. Stores the error and returns false otherwise.
static bool mc_check_addr(const sockaddr *addr, sockaddr_in *out) {
  if (!addr) {
    mc_set_error(WSAEFAULT);
    return false;
  }
  const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
  if (in->sin_family != AF_INET) {
    mc_set_error(WSAEAFNOSUPPORT);
    return false;
  }
  if (in->sin_addr.s_addr == 0) {
    mc_set_error(WSAEFAULT);
    return false;
  }
  *out = *in;
  return true;
}

// Registry entry of `s` in `state` whose block is still alive; stores the
// error otherwise. Caller holds mc_core_lock.
static mc_sock_entry *mc_sock_in_state(int s, uint16_t state) {
  mc_sock_entry *e = mc_sock_find(static_cast<uint32_t>(s));
  if (!e || e->state != state || e->closing) {
    mc_set_error(WSAENOTSOCK);
    return nullptr;
  }
  if (!e->pcb) {
    mc_set_error(WSAETIMEDOUT);
    return nullptr;
  }
  return e;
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

int mc_bind_impl(int s, const sockaddr *addr, int /*addrlen*/) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_OPEN);
  sockaddr_in a{};
  if (!e || !mc_check_addr(addr, &a)) return -1;
  if (mc_net_bind(s, a.sin_addr.s_addr, a.sin_port) != 0) {
    mc_set_error(mc_net_error());
    return -1;
  }
  e->pcb->local = {AF_INET, a.sin_port, a.sin_addr.s_addr};
  e->pcb->state = MC_PCB_BOUND;
  return 1;
}

int mc_connect_impl(int s, const sockaddr *addr, int /*addrlen*/) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_OPEN);
  sockaddr_in a{};
  if (!e || !mc_check_addr(addr, &a)) return -1;
  mc_pcb *pcb = e->pcb;
  if (mc_is_multicast(a.sin_addr.s_addr) && mc_net_set_multicast_if(s, pcb->local.addr) != 0) {
    mc_set_error(mc_net_error());
    return -1;
  }
  pcb->dest = {AF_INET, a.sin_port, a.sin_addr.s_addr};
  // A group destination is fixed on the UDP socket itself: no route lookup
  // per send. (A unicast one is not, so that no port-unreachable report of
  // the peer turns into a send error.) Without it, sends name the group.
  pcb->dest_connected = mc_is_multicast(a.sin_addr.s_addr) &&
                        mc_net_connect(s, a.sin_addr.s_addr, a.sin_port) == 0;
  e->state = MC_SOCK_ACTIVE;
  pcb->state = MC_PCB_SENDING;
  return 1;
}

// The interface of a membership: the bound interface address, or the one that
// multicast routing chooses when the socket is bound to the group itself.
static uint32_t mc_membership_iface(const mc_pcb *pcb, uint32_t group) {
  return pcb->local.addr == group ? htonl(INADDR_ANY) : pcb->local.addr;
}

int mc_join_impl(int s, const sockaddr *addr, int /*addrlen*/) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_OPEN);
  sockaddr_in a{};
  if (!e || !mc_check_addr(addr, &a)) return -1;
  mc_pcb *pcb = e->pcb;
  uint32_t group = a.sin_addr.s_addr;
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
  pcb->dest = {AF_INET, a.sin_port, group};
  e->state = MC_SOCK_ACTIVE;
  pcb->state = MC_PCB_JOINED;
  return 1;
}

int mc_leave_impl(int s, const sockaddr *addr, int /*addrlen*/) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_ACTIVE);
  sockaddr_in a{};
  if (!e || !mc_check_addr(addr, &a)) return -1;
  mc_pcb *pcb = e->pcb;
  uint32_t group = a.sin_addr.s_addr;
  if (mc_is_multicast(group) &&
      mc_net_drop_membership(s, group, mc_membership_iface(pcb, group)) != 0) {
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

mc_pcb *mc_sock_use_active(int s) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_ACTIVE);
  if (!e) return nullptr;
  mc_pcb *pcb = mc_pcb_acquire_locked(e->desc);
  if (!pcb) mc_set_error(WSAENOTSOCK);
  return pcb;
}
