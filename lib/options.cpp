// Socket options at level MC_LEVEL.
#include "options.h"

#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ground.h"
#include "jalt.h"
#include "pcb.h"
#include "platform/net.h"
#include "recv.h"
#include "registry.h"
#include "secure.h"
#include "send.h"
#include "stats.h"
#include "wire.h"


namespace {

// The option numbers at level MC_LEVEL.
bool mc_opt_known(int option) {
  return (option >= MC_OPT_MULTICAST_TTL && option <= MC_OPT_STREAM_ID) ||
         (option >= MC_OPT_GROUP_KEY && option <= MC_OPT_SECURITY_STATS) ||
         (option >= MC_OPT_RECV_TIMEOUT && option <= MC_OPT_THREAD_ERROR) ||
         option == MC_OPT_SEND_BATCH || option == MC_OPT_SENDER_STATS ||
         option == MC_OPT_REFUSED_SENDERS;
}

// The platform option behind a passed-through option number; the TTL of an
// IPv6 socket is its multicast hop limit.
bool mc_platform_opt(const mc_pcb *pcb, int option, int *level, int *name) {
  switch (option) {
    case MC_OPT_MULTICAST_TTL:
      if (pcb->dest.family == AF_INET6) {
        *level = IPPROTO_IPV6;
        *name = IPV6_MULTICAST_HOPS;
      } else {
        *level = IPPROTO_IP;
        *name = IP_MULTICAST_TTL;
      }
      return true;
    case MC_OPT_RCVBUF: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
    case MC_OPT_SNDBUF: *level = SOL_SOCKET; *name = SO_SNDBUF; return true;
    default: return false;
  }
}

// Lengths are compared as unsigned counts: a negative length is large enough.
bool mc_len_ok(int len, uint32_t width) { return static_cast<uint32_t>(len) >= width; }

uint16_t mc_read_u16(const void *v) {
  uint16_t x;
  std::memcpy(&x, v, 2);
  return x;
}

int mc_fail(int code) {
  mc_set_error(code);
  return -1;
}

int mc_set(mc_pcb *pcb, int option, const void *value, int len) {
  int plevel, pname;
  if (mc_platform_opt(pcb, option, &plevel, &pname)) {
    // The hop limit is an int; the one-byte TTL an IPv4 socket also takes
    // is widened, so that one call sets either family.
    int hops;
    if (plevel == IPPROTO_IPV6 && len == 1 && value) {
      hops = *static_cast<const uint8_t *>(value);
      value = &hops;
      len = sizeof hops;
    }
    if (mc_net_setsockopt(static_cast<int>(pcb->desc), plevel, pname, value,
                          static_cast<socklen_t>(len)) != 0)
      return mc_fail(mc_net_error());
    return 0;
  }
  mc_seq_state *seq = pcb->seq;
  switch (option) {
    case MC_OPT_MTU: {
      if (!mc_len_ok(len, 2) || !value) return mc_fail(WSAEFAULT);
      uint16_t mtu = mc_read_u16(value);
      // A packet must fit a datagram and carry at least one payload byte.
      if (mtu > MC_MAX_DATAGRAM || mtu <= MC_HEADER_LEN) return mc_fail(WSAEFAULT);
      std::lock_guard<std::mutex> g(pcb->geometry_lock);
      pcb->mtu = mtu;
      return 0;
    }
    case MC_OPT_RATE: {
      if (!mc_len_ok(len, 4) || !value) return mc_fail(WSAEFAULT);
      int32_t r;
      std::memcpy(&r, value, 4);
      // A negative rate is no rate; the JALT_LR scaling below wraps it into a
      // large positive one that would switch pacing off.
      if (r < 0) return mc_fail(WSAEFAULT);
      // k = 0 cannot be stored, so the JALT_LR scaling never divides by zero.
      const mc_geometry geo = mc_pcb_geometry(pcb);
      int32_t rate = mc_scale_rate(r, pcb->type_flags & MC_TYPE_UR, geo.k, geo.m);
      // A refill amount of 0 or below would never let a paced packet leave.
      if (rate <= 0) return mc_fail(WSAEFAULT);
      const int32_t old = pcb->ops->rate.exchange(rate);
      if (!pcb->ops->first_send) {
        // Unpaced packets drove the credit far below zero; pacing switched on
        // later starts from zero credit, as on a first send, instead of
        // waiting for refills to pay that back.
        if (old >= MC_PACING_OFF) pcb->ops->credit = 0;
        // A rate set after the first send starts the refill itself.
        mc_pace_arm(pcb);
      }
      { std::lock_guard<std::mutex> g(pcb->pace_lock); }
      pcb->pace_cv.notify_all();
      return 0;
    }
    case MC_OPT_DATA_SIZE: {
      if (!mc_len_ok(len, 2) || !value) return mc_fail(WSAEFAULT);
      uint16_t k = mc_read_u16(value);
      // Checked against m and stored under one lock: two setters at once
      // can never leave k + m above 255.
      std::lock_guard<std::mutex> g(pcb->geometry_lock);
      if (k == 0 || k > 255 - seq->fec_size) return mc_fail(WSAEFAULT);
      seq->data_size = k;
      return 0;
    }
    case MC_OPT_FEC_SIZE: {
      if (!mc_len_ok(len, 2) || !value) return mc_fail(WSAEFAULT);
      uint16_t m = mc_read_u16(value);
      std::lock_guard<std::mutex> g(pcb->geometry_lock);
      if (m > 255 - seq->data_size) return mc_fail(WSAEFAULT);
      seq->fec_size = m;
      return 0;
    }
    case MC_OPT_STATISTICS:
      mc_stats_reset();
      return 0;
    case MC_OPT_SENDER_TIMEOUT: {
      if (!mc_len_ok(len, 4) || !value) return mc_fail(WSAEFAULT);
      uint32_t ms;
      std::memcpy(&ms, value, 4);
      pcb->peer->sender_timeout_ms = ms;
      // A receive waiting without a time limit takes the new value up now.
      mc_net_wake_signal(pcb->wake_fd);
      return 0;
    }
    case MC_OPT_RECV_TIMEOUT: {
      if (!mc_len_ok(len, 4) || !value) return mc_fail(WSAEFAULT);
      uint32_t ms;
      std::memcpy(&ms, value, 4);
      pcb->peer->recv_timeout_ms = ms;
      // A receive already waiting takes the new limit up now.
      mc_net_wake_signal(pcb->wake_fd);
      return 0;
    }
    case MC_OPT_SEND_BATCH: {
      if (!mc_len_ok(len, 4) || !value) return mc_fail(WSAEFAULT);
      uint32_t us;
      std::memcpy(&us, value, 4);
      // Datagrams already held leave by the next send or their timer.
      pcb->batch_us = us;
      return 0;
    }
    case MC_OPT_MAX_SENDERS: {
      if (!mc_len_ok(len, 4) || !value) return mc_fail(WSAEFAULT);
      uint32_t n;
      std::memcpy(&n, value, 4);
      if (n == 0 || n > MC_MAX_SENDERS_LIMIT) return mc_fail(WSAEINVAL);
      // Fixed once a packet was taken: the state kept so far is one sender's
      // or several senders', never turned into the other.
      std::lock_guard<std::mutex> g(pcb->senders->lock);
      if (pcb->state == MC_PCB_LOCKED || pcb->senders->cap != 0) return mc_fail(WSAEINVAL);
      pcb->senders->max = n;
      mc_net_wake_signal(pcb->wake_fd);  // a receive waiting in the other mode starts over
      return 0;
    }
    case MC_OPT_LOCKED_SENDER:
    case MC_OPT_STREAM_ID:  // read only
    case MC_OPT_THREAD_ERROR:
    case MC_OPT_SENDER_STATS:
    case MC_OPT_REFUSED_SENDERS:
      return mc_fail(WSAEINVAL);
    case MC_OPT_GROUP_KEY: {
      if (len != 0 && !value) return mc_fail(WSAEFAULT);
      const int e = mc_secure_set_key(pcb->secure, value, len);
      return e ? mc_fail(e) : 0;
    }
    case MC_OPT_SECURITY: {
      if (!mc_len_ok(len, 1) || !value) return mc_fail(WSAEFAULT);
      const uint8_t mode = *static_cast<const uint8_t *>(value);
      if (mode > MC_SECURE_ENCRYPT) return mc_fail(WSAEFAULT);
      pcb->secure->mode = mode;
      return 0;
    }
    case MC_OPT_SECURITY_STATS: {
      mc_secure_counters &c = pcb->secure->counters;
      for (auto *v : {&c.sent, &c.accepted, &c.rejected_unsecured, &c.rejected_tag,
                      &c.rejected_session, &c.rejected_replay, &c.other_mode})
        *v = 0;
      return 0;
    }
    case MC_OPT_KERNEL_DROPS:
    case MC_OPT_UNFIT_PACKETS:
      return mc_fail(WSAEINVAL);  // counts kept by the receive path: read only
    default:  // 5, 6, 7: accepted, no effect
      return 0;
  }
}

// The locked sender as a socket address of its family; length 0 when the
// block is locked to none.
int mc_get_locked_sender(mc_pcb *pcb, void *value, int *len) {
  if (!len) return mc_fail(WSAEFAULT);
  mc_peer_state *peer = pcb->peer;
  sockaddr_storage a{};
  uint32_t width = 0;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    if (peer->family == AF_INET6) {
      auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = peer->port;
      std::memcpy(&in6->sin6_addr, peer->addr6, 16);
      in6->sin6_scope_id = peer->scope_id;
      width = sizeof(sockaddr_in6);
    } else if (peer->family == AF_INET) {
      auto *in = reinterpret_cast<sockaddr_in *>(&a);
      in->sin_family = AF_INET;
      in->sin_port = peer->port;
      in->sin_addr.s_addr = peer->addr;
      width = sizeof(sockaddr_in);
    }
  }
  if (width == 0) {
    *len = 0;
    return 0;
  }
  if (!value || !mc_len_ok(*len, width)) return mc_fail(WSAEFAULT);
  std::memcpy(value, &a, width);
  *len = static_cast<int>(width);
  return 0;
}

int mc_get(mc_pcb *pcb, int option, void *value, int *len) {
  int plevel, pname;
  if (mc_platform_opt(pcb, option, &plevel, &pname)) {
    if (!len) return mc_fail(WSAEFAULT);
    socklen_t l = static_cast<socklen_t>(*len);
    if (mc_net_getsockopt(static_cast<int>(pcb->desc), plevel, pname, value, &l) != 0)
      return mc_fail(mc_net_error());
    *len = static_cast<int>(l);
    return 0;
  }
  auto put = [&](const void *src, uint32_t width) {
    if (!len || !value || !mc_len_ok(*len, width)) return mc_fail(WSAEFAULT);
    std::memcpy(value, src, width);
    *len = static_cast<int>(width);
    return 0;
  };
  switch (option) {
    case MC_OPT_MTU: {
      uint16_t v = pcb->mtu;
      return put(&v, 2);
    }
    case MC_OPT_RATE: {
      int32_t v = pcb->ops->rate;
      return put(&v, 4);
    }
    case MC_OPT_DATA_SIZE: {
      uint16_t v = mc_pcb_geometry(pcb).k;
      return put(&v, 2);
    }
    case MC_OPT_FEC_SIZE: {
      uint16_t v = mc_pcb_geometry(pcb).m;
      return put(&v, 2);
    }
    case MC_OPT_STATISTICS: {
      if (!len || !value || !mc_len_ok(*len, sizeof(JALT_STATS))) return mc_fail(WSAEFAULT);
      return put(mc_stats_snapshot(), sizeof(JALT_STATS));
    }
    case MC_OPT_SENDER_TIMEOUT: {
      uint32_t v = pcb->peer->sender_timeout_ms;
      return put(&v, 4);
    }
    case MC_OPT_RECV_TIMEOUT: {
      uint32_t v = pcb->peer->recv_timeout_ms;
      return put(&v, 4);
    }
    case MC_OPT_SEND_BATCH: {
      uint32_t v = pcb->batch_us;
      return put(&v, 4);
    }
    case MC_OPT_LOCKED_SENDER: return mc_get_locked_sender(pcb, value, len);
    case MC_OPT_MAX_SENDERS: {
      uint32_t v = pcb->senders->max;
      return put(&v, 4);
    }
    case MC_OPT_SENDER_STATS: return mc_senders_stats(pcb, value, len) == 0 ? 0 : mc_fail(WSAEFAULT);
    case MC_OPT_REFUSED_SENDERS: {
      uint32_t v = pcb->senders->refused.load(std::memory_order_relaxed);
      return put(&v, 4);
    }
    case MC_OPT_THREAD_ERROR: return mc_thread_error_get(value, len);
    case MC_OPT_STREAM_ID: {
      mc_peer_state *peer = pcb->peer;
      uint16_t v;
      {
        std::lock_guard<std::mutex> g(peer->lock);
        if (peer->family == 0) return mc_fail(WSAEINVAL);
        v = pcb->stream_id;
      }
      return put(&v, 2);
    }
    case MC_OPT_GROUP_KEY:  // never read back
      return mc_fail(WSAENOPROTOOPT);
    case MC_OPT_SECURITY: {
      uint8_t v = pcb->secure->mode;
      return put(&v, 1);
    }
    case MC_OPT_SECURITY_STATS: {
      const mc_secure_counters &c = pcb->secure->counters;
      JALT_SECURITY_STATS st{};
      st.sent = c.sent;
      st.accepted = c.accepted;
      st.rejected_unsecured = c.rejected_unsecured;
      st.rejected_tag = c.rejected_tag;
      st.rejected_session = c.rejected_session;
      st.rejected_replay = c.rejected_replay;
      st.other_mode = c.other_mode;
      st.rejected = st.rejected_unsecured + st.rejected_tag + st.rejected_session +
                    st.rejected_replay;
      return put(&st, sizeof st);
    }
    case MC_OPT_KERNEL_DROPS: {
      uint32_t v = pcb->kernel_drops.load(std::memory_order_relaxed);
      return put(&v, 4);
    }
    case MC_OPT_UNFIT_PACKETS: {
      uint32_t v = pcb->unfit_packets.load(std::memory_order_relaxed);
      return put(&v, 4);
    }
    default:  // 5, 6, 7: nothing returned
      return 0;
  }
}

// The read-only counters above the numbered options.
bool mc_counter_opt(int option) {
  return option == MC_OPT_KERNEL_DROPS || option == MC_OPT_UNFIT_PACKETS;
}

// Common first steps: an active socket, level 100, a known option.
mc_pcb *mc_opt_begin(int s, int level, int option) {
  mc_pcb *pcb = mc_sock_use_active(s);
  if (!pcb) return nullptr;
  if (level != MC_LEVEL || (!mc_opt_known(option) && !mc_counter_opt(option))) {
    mc_set_error(WSAEINVAL);
    mc_pcb_release(pcb);
    return nullptr;
  }
  return pcb;
}

}  // namespace

int32_t mc_scale_rate(int32_t r, bool ur, uint16_t k, uint16_t m) {
  int32_t rate;
  if (ur) {
    rate = static_cast<int32_t>(static_cast<double>(r) * 0.01);
  } else {
    int32_t prod = static_cast<int32_t>(static_cast<uint32_t>(m) * static_cast<uint32_t>(r));
    int32_t o = static_cast<int32_t>(static_cast<double>(prod) / static_cast<double>(k));
    uint32_t s = static_cast<uint32_t>(r) + static_cast<uint32_t>(o);
    rate = static_cast<int32_t>(static_cast<double>(s) * 0.01);
  }
  // Signed 32-bit arithmetic, wrapping like the original scaling.
  return static_cast<int32_t>(static_cast<uint32_t>(rate) * 50u) / 100;
}

int mc_thread_error_get(void *value, int *len) {
  if (!len || !value || !mc_len_ok(*len, sizeof(int))) return -1;
  const int e = mc_thread_error;
  std::memcpy(value, &e, sizeof e);
  *len = static_cast<int>(sizeof e);
  return 0;
}

int mc_setsockopt_impl(int s, int level, int option, const void *value, int len) {
  mc_pcb *pcb = mc_opt_begin(s, level, option);
  if (!pcb) return -1;
  int r = mc_set(pcb, option, value, len);
  mc_pcb_release(pcb);
  return r;
}

int mc_getsockopt_impl(int s, int level, int option, void *value, int *len) {
  mc_pcb *pcb = mc_opt_begin(s, level, option);
  if (!pcb) return -1;
  int r = mc_get(pcb, option, value, len);
  mc_pcb_release(pcb);
  return r;
}
