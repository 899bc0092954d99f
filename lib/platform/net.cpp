#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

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

ssize_t mc_net_sendto(int fd, const void *buf, size_t len, uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = addr;
  ssize_t r;
  do {
    r = sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } while (r < 0 && errno == EINTR);
  return r;
}

int mc_net_wake_create() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void mc_net_wake_signal(int wake_fd) {
  if (wake_fd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(wake_fd, &one, sizeof one);
  (void)r;  // a full counter is still readable, which is all a wake needs
}

void mc_net_wake_close(int wake_fd) {
  if (wake_fd >= 0) close(wake_fd);
}

ssize_t mc_net_recvfrom(int fd, int wake_fd, void *buf, size_t len, sockaddr_in *src) {
  return mc_net_recv_wait(fd, wake_fd, buf, len, src, -1, nullptr);
}

namespace {
// One non-blocking receive; the drop count, when the kernel sends one, goes
// to *drops.
ssize_t mc_net_recv_now(int fd, void *buf, size_t len, sockaddr_in *src, uint32_t *drops) {
  iovec iov{buf, len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint32_t))];
  msghdr mh{};
  mh.msg_name = src;
  mh.msg_namelen = sizeof *src;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT);
  if (got < 0 || !drops) return got;
  for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
      std::memcpy(drops, CMSG_DATA(c), sizeof(uint32_t));
  }
  return got;
}
}  // namespace

ssize_t mc_net_recv_wait(int fd, int wake_fd, void *buf, size_t len, sockaddr_in *src,
                         int quiet_ms, uint32_t *drops) {
  // Try the socket first: while datagrams are queued a receive costs one
  // system call. poll() runs only when the queue is empty, or to tell a
  // zero-length read from a shut-down read side.
  for (;;) {
    ssize_t got = mc_net_recv_now(fd, buf, len, src, drops);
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
