#include "platform/net.h"

#include "platform/clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace {

ssize_t mc_sys_sendmsg(int fd, const msghdr *msg, int flags) { return ::sendmsg(fd, msg, flags); }
int mc_sys_sendmmsg(int fd, mmsghdr *vec, unsigned int n, int flags) {
  return ::sendmmsg(fd, vec, n, flags);
}
ssize_t mc_sys_recvmsg(int fd, msghdr *msg, int flags) { return ::recvmsg(fd, msg, flags); }

std::atomic<uint8_t> mc_forced_path{MC_NET_PATH_GSO};

sockaddr_in mc_sin(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = addr;
  return a;
}

// The errors with which a kernel or device turns segmentation offload away
// for this socket's route: the datagrams go again without it. EMSGSIZE: a
// segment above the route's MTU, which offload cannot cut but IP
// fragmentation of single datagrams can.
bool mc_gso_refused(int e) { return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == EMSGSIZE; }
bool mc_mmsg_refused(int e) { return e == ENOSYS || e == EOPNOTSUPP; }

// Whether the kernel knows UDP_SEGMENT on this socket.
uint8_t mc_probe_path(int fd) {
  int v = 0;
  socklen_t l = sizeof v;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &l) == 0 ? MC_NET_PATH_GSO : MC_NET_PATH_MMSG;
}

constexpr int MC_IOV_PER_DGRAM = 3;  // head, body, tail

uint32_t mc_dgram_len(const mc_net_dgram &d) { return d.head_len + d.body_len + d.tail_len; }

// Gathers d[0..n) into iov (MC_IOV_PER_DGRAM entries per datagram; an empty
// tail is an entry of length 0); the byte count.
size_t mc_gather(const mc_net_dgram *d, int n, iovec *iov) {
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    iovec *v = iov + MC_IOV_PER_DGRAM * i;
    v[0] = {const_cast<void *>(d[i].head), d[i].head_len};
    v[1] = {const_cast<void *>(d[i].body), d[i].body_len};
    v[2] = {const_cast<void *>(d[i].tail), d[i].tail_len};
    total += mc_dgram_len(d[i]);
  }
  return total;
}

ssize_t mc_send_one(int fd, const sockaddr *to, socklen_t tolen, const mc_net_dgram &d) {
  iovec iov[MC_IOV_PER_DGRAM];
  mc_gather(&d, 1, iov);
  msghdr m{};
  m.msg_name = const_cast<sockaddr *>(to);
  m.msg_namelen = tolen;
  m.msg_iov = iov;
  m.msg_iovlen = MC_IOV_PER_DGRAM;
  ssize_t r;
  do {
    r = mc_net_io_ops.sendmsg(fd, &m, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Datagrams from d[0] that segmentation offload can send in one call: equal
// sizes, the last of the run possibly shorter, bounded in count and bytes.
int mc_gso_run(const mc_net_dgram *d, int n) {
  const uint32_t seg = mc_dgram_len(d[0]);
  uint32_t total = seg;
  int i = 1;
  while (i < n && i < MC_NET_BATCH_MAX) {
    const uint32_t len = mc_dgram_len(d[i]);
    if (len > seg || total + len > MC_NET_BATCH_BYTES) break;
    total += len;
    ++i;
    if (len < seg) break;  // a shorter datagram ends the run
  }
  return i;
}

}  // namespace

mc_net_io mc_net_io_ops = {mc_sys_sendmsg, mc_sys_sendmmsg, mc_sys_recvmsg};

void mc_net_io_reset() { mc_net_io_ops = {mc_sys_sendmsg, mc_sys_sendmmsg, mc_sys_recvmsg}; }

void mc_net_force_path(mc_net_path floor) { mc_forced_path.store(floor); }
mc_net_path mc_net_forced_path() { return static_cast<mc_net_path>(mc_forced_path.load()); }

int mc_net_send_batch(uint8_t *path, int fd, const mc_net_dgram *d, int n, uint32_t addr,
                      uint16_t port) {
  sockaddr_in to = mc_sin(addr, port);
  return mc_net_send_batch_to(path, fd, d, n, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

int mc_net_send_batch_to(uint8_t *path, int fd, const mc_net_dgram *d, int n, const sockaddr *to,
                         socklen_t tolen) {
  if (*path == MC_NET_PATH_UNKNOWN) *path = mc_probe_path(fd);
  iovec iov[MC_IOV_PER_DGRAM * MC_NET_BATCH_MAX];
  int done = 0;
  while (done < n) {
    const uint8_t forced = mc_forced_path.load();
    const uint8_t way = *path > forced ? *path : forced;
    const int left = n - done;
    if (way == MC_NET_PATH_GSO) {
      const int run = mc_gso_run(d + done, left);
      if (run == 1) {
        if (mc_send_one(fd, to, tolen, d[done]) < 0) return done > 0 ? done : -1;
        done += 1;
        continue;
      }
      msghdr m{};
      m.msg_name = const_cast<sockaddr *>(to);
      m.msg_namelen = tolen;
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(MC_IOV_PER_DGRAM * run);
      mc_gather(d + done, run, iov);
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      cmsghdr *c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = static_cast<uint16_t>(mc_dgram_len(d[done]));
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      ssize_t r = mc_net_io_ops.sendmsg(fd, &m, 0);
      if (r >= 0) {
        done += run;
      } else if (errno == EINTR) {
        continue;
      } else if (mc_gso_refused(errno)) {
        *path = MC_NET_PATH_MMSG;  // for good on this socket; the run goes again
      } else {
        return done > 0 ? done : -1;
      }
    } else if (way == MC_NET_PATH_MMSG) {
      const int run = left < MC_NET_BATCH_MAX ? left : MC_NET_BATCH_MAX;
      if (run == 1) {
        if (mc_send_one(fd, to, tolen, d[done]) < 0) return done > 0 ? done : -1;
        done += 1;
        continue;
      }
      mmsghdr v[MC_NET_BATCH_MAX];
      std::memset(v, 0, sizeof(mmsghdr) * static_cast<size_t>(run));
      mc_gather(d + done, run, iov);
      for (int i = 0; i < run; ++i) {
        v[i].msg_hdr.msg_name = const_cast<sockaddr *>(to);
        v[i].msg_hdr.msg_namelen = tolen;
        v[i].msg_hdr.msg_iov = &iov[MC_IOV_PER_DGRAM * i];
        v[i].msg_hdr.msg_iovlen = MC_IOV_PER_DGRAM;
      }
      int r = mc_net_io_ops.sendmmsg(fd, v, static_cast<unsigned>(run), 0);
      if (r > 0) {
        done += r;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && mc_mmsg_refused(errno)) {
        *path = MC_NET_PATH_SINGLE;
      } else {
        if (r == 0) errno = EIO;  // nothing sent and nothing said: never loop on it
        return done > 0 ? done : -1;
      }
    } else {
      if (mc_send_one(fd, to, tolen, d[done]) < 0) return done > 0 ? done : -1;
      done += 1;
    }
  }
  return done;
}

int mc_net_error() { return errno; }

int mc_net_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The kernel counts datagrams it drops for a full receive buffer and hands
  // the count out with every datagram received afterwards.
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  return fd;
}

int mc_net_close(int fd) { return close(fd); }

int mc_net_bind(int fd, uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = addr;
  return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

int mc_net_setsockopt(int fd, int level, int opt, const void *val, socklen_t len) {
  return setsockopt(fd, level, opt, val, len);
}

int mc_net_getsockopt(int fd, int level, int opt, void *val, socklen_t *len) {
  return getsockopt(fd, level, opt, val, len);
}

int mc_net_set_reuseaddr(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int mc_net_set_multicast_if(int fd, uint32_t iface) {
  in_addr a{};
  a.s_addr = iface;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

static int membership(int fd, int opt, uint32_t group, uint32_t iface) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = iface;
  return setsockopt(fd, IPPROTO_IP, opt, &m, sizeof m);
}

int mc_net_add_membership(int fd, uint32_t group, uint32_t iface) {
  return membership(fd, IP_ADD_MEMBERSHIP, group, iface);
}

int mc_net_drop_membership(int fd, uint32_t group, uint32_t iface) {
  return membership(fd, IP_DROP_MEMBERSHIP, group, iface);
}

int mc_net_rebound_socket(uint32_t addr, uint16_t port) {
  int nfd = mc_net_socket();
  if (nfd < 0) return -1;
  if (mc_net_set_reuseaddr(nfd) != 0 || mc_net_bind(nfd, addr, port) != 0) {
    int e = errno;
    close(nfd);
    errno = e;
    return -1;
  }
  return nfd;
}

int mc_net_replace(int fd, int nfd) {
  // dup3 keeps close-on-exec on the descriptor that takes the new socket.
  int r = dup3(nfd, fd, O_CLOEXEC) < 0 ? -1 : 0;
  int e = errno;
  close(nfd);
  errno = e;
  return r;
}

int mc_net_local(int fd, uint32_t *addr, uint16_t *port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
  *addr = a.sin_addr.s_addr;
  *port = a.sin_port;
  return 0;
}

int mc_net_connect(int fd, uint32_t addr, uint16_t port) {
  sockaddr_in a = mc_sin(addr, port);
  return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

ssize_t mc_net_sendto(int fd, const void *buf, size_t len, uint32_t addr, uint16_t port) {
  sockaddr_in a = mc_sin(addr, port);
  const mc_net_dgram d{buf, static_cast<uint32_t>(len), nullptr, 0};
  return mc_send_one(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a, d);
}

int mc_net_socket6() {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // The drop count, as on an IPv4 socket.
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  return fd;
}

int mc_net_bind_sa(int fd, const sockaddr *a, socklen_t len) { return bind(fd, a, len); }

int mc_net_set_multicast_if6(int fd, unsigned ifindex) {
  return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex);
}

static int membership6(int fd, int opt, const uint8_t group[16], unsigned ifindex) {
  ipv6_mreq m{};
  std::memcpy(&m.ipv6mr_multiaddr, group, 16);
  m.ipv6mr_interface = ifindex;
  return setsockopt(fd, IPPROTO_IPV6, opt, &m, sizeof m);
}

int mc_net_add_membership6(int fd, const uint8_t group[16], unsigned ifindex) {
  return membership6(fd, IPV6_JOIN_GROUP, group, ifindex);
}

int mc_net_drop_membership6(int fd, const uint8_t group[16], unsigned ifindex) {
  return membership6(fd, IPV6_LEAVE_GROUP, group, ifindex);
}

unsigned mc_net_ifindex_of6(const uint8_t addr[16]) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (ifaddrs *i = list; i && index == 0; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
    if (std::memcmp(&in6->sin6_addr, addr, 16) == 0) index = if_nametoindex(i->ifa_name);
  }
  freeifaddrs(list);
  return index;
}

ssize_t mc_net_sendto_sa(int fd, const void *buf, size_t len, const sockaddr *to, socklen_t tolen) {
  const mc_net_dgram d{buf, static_cast<uint32_t>(len), nullptr, 0};
  return mc_send_one(fd, to, tolen, d);
}

int mc_net_wake_create() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void mc_net_wake_signal(int wake_fd) {
  if (wake_fd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(wake_fd, &one, sizeof one);
  (void)r;  // a full counter is still readable, which is all a wake needs
}

void mc_net_wake_drain(int wake_fd) {
  if (wake_fd < 0) return;
  uint64_t n;
  ssize_t r = read(wake_fd, &n, sizeof n);  // non-blocking: nothing to read is fine
  (void)r;
}

void mc_net_wake_close(int wake_fd) {
  if (wake_fd >= 0) close(wake_fd);
}

ssize_t mc_net_recvfrom(int fd, int wake_fd, void *buf, size_t len, sockaddr_in *src) {
  sockaddr_storage from{};
  ssize_t r = mc_net_recv_wait(fd, wake_fd, buf, len, &from, -1, nullptr);
  std::memcpy(src, &from, sizeof *src);
  return r;
}

namespace {
// One non-blocking receive; the drop count, when the kernel sends one, goes
// to *drops.
ssize_t mc_net_recv_now(int fd, void *buf, size_t len, sockaddr_storage *src, uint32_t *drops) {
  iovec iov{buf, len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint32_t))];
  msghdr mh{};
  mh.msg_name = src;
  mh.msg_namelen = sizeof *src;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  ssize_t got = mc_net_io_ops.recvmsg(fd, &mh, MSG_DONTWAIT);
  if (got < 0 || !drops) return got;
  for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
      std::memcpy(drops, CMSG_DATA(c), sizeof(uint32_t));
  }
  return got;
}

std::atomic<bool> mc_single_recv{false};

}  // namespace

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

struct mc_net_ring {
  alignas(64) uint8_t data[65536];
  size_t len = 0;    // bytes of the last receive
  size_t off = 0;    // where the next datagram starts
  size_t seg = 0;    // datagram size of a coalesced run; 0: one datagram
  int64_t at_ns = 0; // clock read just before the last receive
  sockaddr_storage from{};  // either family
};

mc_net_ring *mc_net_ring_create(int fd) {
  if (mc_single_recv.load()) return nullptr;
  auto *r = new (std::nothrow) mc_net_ring;
  if (!r) return nullptr;
  int one = 1;
  // A kernel without it leaves every datagram on its own: the ring then
  // holds one at a time.
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  return r;
}

void mc_net_ring_free(mc_net_ring *ring) { delete ring; }
void mc_net_force_single_recv(bool on) { mc_single_recv.store(on); }
bool mc_net_ring_pending(const mc_net_ring *ring) { return ring && ring->off < ring->len; }

namespace {

// The next datagram of the ring, receiving first when it is empty (the clock
// is read once per receive, for the whole run it brings): its bytes stay in
// the ring, at *at, until the next call; at most len of them count (a longer
// datagram is cut, as a plain receive cuts it). The byte count, 0 for a
// datagram of zero bytes or a shut-down read side, -1 with errno.
ssize_t mc_ring_next(mc_net_ring *r, int fd, uint8_t **at, size_t len, sockaddr_storage *src,
                     uint32_t *drops) {
  if (r->off >= r->len) {
    iovec iov{r->data, sizeof r->data};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_name = &r->from;
    mh.msg_namelen = sizeof r->from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    r->at_ns = mc_clock_ns();
    ssize_t got = mc_net_io_ops.recvmsg(fd, &mh, MSG_DONTWAIT);
    if (got <= 0) {
      r->len = r->off = 0;
      return got;
    }
    r->len = static_cast<size_t>(got);
    r->off = 0;
    r->seg = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (drops && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
          c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
        std::memcpy(drops, CMSG_DATA(c), sizeof(uint32_t));
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) r->seg = static_cast<size_t>(seg);
      }
    }
  }
  const size_t left = r->len - r->off;
  const size_t dgram = r->seg && r->seg < left ? r->seg : left;
  const size_t n = dgram < len ? dgram : len;
  *at = r->data + r->off;
  r->off += dgram;
  *src = r->from;
  return static_cast<ssize_t>(n);
}

// The wait around a receive: the socket is tried first, so while datagrams
// are queued a receive costs one system call. poll() runs only when the
// queue is empty, or to tell a zero-length read from a shut-down read side.
template <typename Take>
ssize_t mc_recv_waiting(int fd, int wake_fd, int quiet_ms, Take take) {
  for (;;) {
    ssize_t got = take();
    if (got > 0) return got;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
    nfds_t n = wake_fd >= 0 ? 2 : 1;
    int r = poll(p, n, got == 0 ? 0 : quiet_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0 && got != 0) return MC_NET_QUIET;
    if (n == 2 && (p[1].revents & POLLIN)) return MC_NET_WOKEN;
    if (p[0].revents & POLLRDHUP) return MC_NET_CANCELLED;
    if (p[0].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    if (got == 0) return 0;  // a datagram of zero bytes
  }
}

}  // namespace

ssize_t mc_net_ring_next(mc_net_ring *ring, int fd, int wake_fd, uint8_t **data, size_t len,
                         sockaddr_storage *src, int quiet_ms, uint32_t *drops, int64_t *at_ns) {
  const ssize_t got = mc_recv_waiting(fd, wake_fd, quiet_ms, [&] {
    return mc_ring_next(ring, fd, data, len, src, drops);
  });
  *at_ns = ring->at_ns;
  return got;
}

ssize_t mc_net_recv_wait(int fd, int wake_fd, void *buf, size_t len, sockaddr_storage *src,
                         int quiet_ms, uint32_t *drops) {
  return mc_net_recv_ring(nullptr, fd, wake_fd, buf, len, src, quiet_ms, drops);
}

ssize_t mc_net_recv_ring(mc_net_ring *ring, int fd, int wake_fd, void *buf, size_t len,
                         sockaddr_in *src, int quiet_ms, uint32_t *drops) {
  sockaddr_storage from{};
  ssize_t r = mc_net_recv_ring(ring, fd, wake_fd, buf, len, &from, quiet_ms, drops);
  std::memcpy(src, &from, sizeof *src);
  return r;
}

ssize_t mc_net_recv_ring(mc_net_ring *ring, int fd, int wake_fd, void *buf, size_t len,
                         sockaddr_storage *src, int quiet_ms, uint32_t *drops) {
  if (!ring)
    return mc_recv_waiting(fd, wake_fd, quiet_ms,
                           [&] { return mc_net_recv_now(fd, buf, len, src, drops); });
  return mc_recv_waiting(fd, wake_fd, quiet_ms, [&]() -> ssize_t {
    uint8_t *at = nullptr;
    const ssize_t got = mc_ring_next(ring, fd, &at, len, src, drops);
    if (got > 0) std::memcpy(buf, at, static_cast<size_t>(got));
    return got;
  });
}

namespace {
std::atomic<mc_alloc_fail_fn> mc_alloc_fail_hook{nullptr};
}

void mc_alloc_fail_set(mc_alloc_fail_fn fn) { mc_alloc_fail_hook.store(fn); }

bool mc_alloc_fails() {
  mc_alloc_fail_fn fn = mc_alloc_fail_hook.load(std::memory_order_relaxed);
  return fn && fn();
}
