// Our layer over the operating system's datagram sockets. Errors are errno
// values, returned unchanged by mc_net_error().
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

int mc_net_error();
// IPv4 datagram socket, or -1.
int mc_net_socket();
int mc_net_close(int fd);
// Binds to addr:port (both network order). 0 or -1.
int mc_net_bind(int fd, uint32_t addr, uint16_t port);
int mc_net_setsockopt(int fd, int level, int opt, const void *val, socklen_t len);
int mc_net_getsockopt(int fd, int level, int opt, void *val, socklen_t *len);
int mc_net_set_reuseaddr(int fd);
// Multicast interface for sending (network-order interface address).
int mc_net_set_multicast_if(int fd, uint32_t iface);
int mc_net_add_membership(int fd, uint32_t group, uint32_t iface);
int mc_net_drop_membership(int fd, uint32_t group, uint32_t iface);
// A fresh socket with SO_REUSEADDR bound to addr:port, to take the place of
// another with mc_net_replace. The new descriptor, or -1.
int mc_net_rebound_socket(uint32_t addr, uint16_t port);
// Puts socket nfd in place of fd (same descriptor number) and closes nfd.
int mc_net_replace(int fd, int nfd);
// The address the socket is bound to (network order). 0 or -1.
int mc_net_local(int fd, uint32_t *addr, uint16_t *port);
// Fixes the socket's destination to addr:port (network order): sends without
// an address go there, with the route looked up once. 0 or -1.
int mc_net_connect(int fd, uint32_t addr, uint16_t port);
// One datagram to addr:port (network order). Bytes sent, or -1.
ssize_t mc_net_sendto(int fd, const void *buf, size_t len, uint32_t addr, uint16_t port);

// IPv6. A protocol socket starts as an IPv4 socket; its first IPv6 bind,
// connect or join puts an IPv6 socket in its place (mc_net_replace).
// An IPv6 datagram socket that takes IPv6 traffic only, or -1.
int mc_net_socket6();
int mc_net_bind_sa(int fd, const sockaddr *a, socklen_t len);
// Multicast interface for sending, by interface index (0: the default).
int mc_net_set_multicast_if6(int fd, unsigned ifindex);
int mc_net_add_membership6(int fd, const uint8_t group[16], unsigned ifindex);
int mc_net_drop_membership6(int fd, const uint8_t group[16], unsigned ifindex);
// The index of the interface that holds the address, or 0 when none does.
unsigned mc_net_ifindex_of6(const uint8_t addr[16]);
// One datagram to a socket address of either family. Bytes sent, or -1.
ssize_t mc_net_sendto_sa(int fd, const void *buf, size_t len, const sockaddr *to, socklen_t tolen);
// The datagram seam: every datagram the library sends or receives passes
// through these three calls, with the meaning (and errno) of the system calls
// of the same names. Tests replace entries to inject faults or count calls,
// and put the defaults back with mc_net_io_reset.
struct mc_net_io {
  ssize_t (*sendmsg)(int fd, const msghdr *msg, int flags);
  int (*sendmmsg)(int fd, mmsghdr *vec, unsigned int n, int flags);
  ssize_t (*recvmsg)(int fd, msghdr *msg, int flags);
};
extern mc_net_io mc_net_io_ops;
void mc_net_io_reset();

// Batched sending. The ways of handing a run of datagrams to the kernel, from
// the fewest system calls to the most: one sendmsg with UDP generic
// segmentation offload (UDP_SEGMENT) for a run of equal-size datagrams (the
// last may be shorter), one sendmmsg, one sendmsg per datagram.
enum mc_net_path : uint8_t {
  MC_NET_PATH_GSO = 0,
  MC_NET_PATH_MMSG = 1,
  MC_NET_PATH_SINGLE = 2,
  MC_NET_PATH_UNKNOWN = 3,  // not chosen yet: the first batch probes the kernel
};
// At most this many datagrams and this many bytes go in one system call.
constexpr int MC_NET_BATCH_MAX = 64;
constexpr uint32_t MC_NET_BATCH_BYTES = 65000;

// One datagram of a batch: a header, a payload and an optional tail (the
// secure mode's trailer), gathered by the kernel.
struct mc_net_dgram {
  const void *head;
  uint32_t head_len;
  const void *body;
  uint32_t body_len;
  const void *tail = nullptr;
  uint32_t tail_len = 0;
};

// Sends d[0..n) in order to addr:port (network order) by the socket's path
// (*path, chosen on the first call and lowered for good when the kernel
// refuses a way: EIO, EINVAL or EOPNOTSUPP from segmentation, ENOSYS or
// EOPNOTSUPP from sendmmsg; the refused datagrams go again the next way, so
// nothing is lost). Returns how many datagrams left, from the first; -1 with
// errno when not even the first did.
int mc_net_send_batch(uint8_t *path, int fd, const mc_net_dgram *d, int n, uint32_t addr,
                      uint16_t port);
// The same to a socket address of either family; `to` null (tolen 0) on a
// socket whose destination is fixed (mc_net_connect): the datagrams go
// without an address, and the kernel looks no route up per call.
int mc_net_send_batch_to(uint8_t *path, int fd, const mc_net_dgram *d, int n, const sockaddr *to,
                         socklen_t tolen);

// Test switch: no socket uses a way before `floor` (MC_NET_PATH_GSO: every
// way allowed, the default; MC_NET_PATH_SINGLE: batching off).
void mc_net_force_path(mc_net_path floor);
mc_net_path mc_net_forced_path();

// Wake-up descriptors: a blocked mc_net_recvfrom returns when its wake
// descriptor is signalled.
int mc_net_wake_create();
void mc_net_wake_signal(int wake_fd);
void mc_net_wake_close(int wake_fd);
// Clears a signal, so that the next wait blocks again.
void mc_net_wake_drain(int wake_fd);

enum : int {
  MC_NET_WOKEN = -2,     // the wake descriptor was signalled
  MC_NET_CANCELLED = -3, // the socket's read side was shut down (a cancel)
  MC_NET_QUIET = -4,     // no datagram came within the time given
};
// Blocks until a datagram arrives, the wake descriptor is signalled or the
// socket's read side is shut down. Bytes received, -1 (error),
// MC_NET_WOKEN or MC_NET_CANCELLED.
ssize_t mc_net_recvfrom(int fd, int wake_fd, void *buf, size_t len, sockaddr_in *src);
// The same, waiting at most quiet_ms for a datagram when none is queued
// (-1: no limit; then MC_NET_QUIET). When the kernel reports the socket's
// drop count with the datagram (sockets of mc_net_socket ask for it), it is
// stored in *drops; otherwise *drops is left alone.
// Coalesced receiving. The datagrams of one segmentation-offload send stay
// together in the kernel (UDP_GRO) and come out of one receive of up to 64 KB
// into the socket's ring, which hands them out one at a time, each as a
// plain receive would have returned it.
struct mc_net_ring;
// A new ring for socket fd, which from now on keeps such runs together; null
// when memory runs out (or the test switch below is on).
mc_net_ring *mc_net_ring_create(int fd);
void mc_net_ring_free(mc_net_ring *ring);
// Test switch: no ring is made; every receive takes one datagram.
void mc_net_force_single_recv(bool on);
// mc_net_recv_wait, served from `ring` first (a null ring: the same as
// mc_net_recv_wait).
ssize_t mc_net_recv_ring(mc_net_ring *ring, int fd, int wake_fd, void *buf, size_t len,
                         sockaddr_storage *src, int quiet_ms, uint32_t *drops);
// The next datagram where it lies in the ring, without a copy: *data points
// at it until the next call on the ring (the bytes may be changed in place
// meanwhile). Returns as mc_net_recv_ring, a datagram longer than len
// counting as len bytes. *at_ns is the clock read just before the system
// call that brought it (or found none): once per run of datagrams.
ssize_t mc_net_ring_next(mc_net_ring *ring, int fd, int wake_fd, uint8_t **data, size_t len,
                         sockaddr_storage *src, int quiet_ms, uint32_t *drops, int64_t *at_ns);
// Whether the ring holds datagrams not yet taken (a receive then makes no
// system call). False for a null ring.
bool mc_net_ring_pending(const mc_net_ring *ring);
// The same for an IPv4 socket.
ssize_t mc_net_recv_ring(mc_net_ring *ring, int fd, int wake_fd, void *buf, size_t len,
                         sockaddr_in *src, int quiet_ms, uint32_t *drops);
// src receives the source address of either family.
ssize_t mc_net_recv_wait(int fd, int wake_fd, void *buf, size_t len, sockaddr_storage *src,
                         int quiet_ms, uint32_t *drops);

// Allocation failures injected by tests: when a hook is set, every allocation
// point of the send and receive paths asks it first, and fails as if memory
// were exhausted when it answers true.
using mc_alloc_fail_fn = bool (*)();
void mc_alloc_fail_set(mc_alloc_fail_fn fn);
bool mc_alloc_fails();
