#include "pcb.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "api.h"
#include "buffers.h"
#include "fec/codec.h"
#include "jalt.h"
#include "platform/net.h"
#include "recv.h"
#include "registry.h"
#include "secure.h"
#include "send.h"
#include "stats.h"
#include "timer.h"
#include "wire.h"

mc_pcb *mc_pcb_list = nullptr;
uint16_t mc_pcb_count = 0;

// The listed blocks by handle, so that a timer callback finds its block
// without a walk however many are open. Guarded by mc_core_lock.
static std::unordered_map<uint32_t, mc_pcb *> &mc_pcb_handles() {
  static auto *m = new std::unordered_map<uint32_t, mc_pcb *>;  // outlives static destructors
  return *m;
}

std::mutex &mc_core_lock() {
  static std::mutex *m = new std::mutex;  // outlives static destructors
  return *m;
}

std::condition_variable &mc_core_cv() {
  static std::condition_variable *cv = new std::condition_variable;
  return *cv;
}

static void mc_pcb_free_records(mc_pcb *pcb) {
  if (!pcb) return;
  if (pcb->wake_fd >= 0) mc_net_wake_close(pcb->wake_fd);
  mc_net_ring_free(pcb->rx_ring);
  std::free(pcb->dgram);
  delete pcb->secure;  // wipes the key and the cipher states
  delete pcb->seq;
  delete pcb->ops;
  delete pcb->peer;
  delete pcb;
}

mc_pcb *mc_pcb_create(int *error) {
  if (error) *error = WSAENOBUFS;
  auto *pcb = new (std::nothrow) mc_pcb{};
  if (!pcb) return nullptr;
  pcb->wake_fd = -1;
  pcb->seq = new (std::nothrow) mc_seq_state{};
  pcb->ops = new (std::nothrow) mc_pcb_ops{};
  pcb->peer = new (std::nothrow) mc_peer_state{};
  pcb->secure = new (std::nothrow) mc_secure;
  if (pcb->seq && pcb->ops && pcb->peer && pcb->secure) {
    pcb->wake_fd = mc_net_wake_create();
    if (pcb->wake_fd < 0 && error) *error = mc_net_error();  // EMFILE near the limit
    pcb->dgram = static_cast<uint8_t *>(std::aligned_alloc(MC_MAX_DATAGRAM, MC_MAX_DATAGRAM));
    if (pcb->dgram) std::memset(pcb->dgram, 0, MC_MAX_DATAGRAM);
  }
  if (!pcb->seq || !pcb->ops || !pcb->peer || !pcb->secure || pcb->wake_fd < 0 || !pcb->dgram) {
    mc_pcb_free_records(pcb);
    return nullptr;
  }
  pcb->stream_id = static_cast<uint16_t>(mc_random15());
  pcb->next = nullptr;
  pcb->mtu = 4096;
  pcb->send_path = MC_NET_PATH_UNKNOWN;
  pcb->type_flags = 0;
  pcb->state = MC_PCB_NEW;

  mc_seq_state *seq = pcb->seq;
  seq->next_seq = 1;
  seq->idle_ms = MC_IDLE_MS;
  seq->data_size = 4;
  seq->fec_size = 3;
  seq->block_no = 1;
  seq->block_index = 0;
  seq->refill_timer = -1;
  seq->idle_timer = -1;
  seq->spare_timer = -1;

  pcb->send_bytes = 0;
  pcb->queued_bytes = 0;
  pcb->send_chain = nullptr;
  pcb->recv_queue = nullptr;
  pcb->recv_tail = nullptr;
  pcb->recv_spare = nullptr;
  pcb->recv_spares = 0;
  pcb->walk.head = nullptr;
  pcb->expected_seq = 1;

  pcb->peer->last_seq = 0;
  pcb->peer->late_seq = 0;
  pcb->peer->first_data = 1;
  pcb->peer->jump_seq = 0;

  pcb->ops->rate = MC_PACING_OFF;
  pcb->ops->credit = MC_PACING_OFF;
  pcb->ops->first_send = 1;

  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    static uint32_t last_handle = 0;
    do {
      pcb->handle = ++last_handle;
    } while (pcb->handle == 0 || mc_pcb_find_handle(pcb->handle));
    mc_pcb **tail = &mc_pcb_list;
    while (*tail) tail = &(*tail)->next;
    *tail = pcb;
    mc_pcb_count++;
    mc_pcb_handles().emplace(pcb->handle, pcb);
  }
  mc_stats_reset();
  return pcb;
}

mc_pcb *mc_pcb_find(uint32_t desc) {
  // A socket's block is reached through the registry's index without a walk;
  // only a block that no registry entry holds (one being set up, or made by
  // a test) is searched for along the list.
  if (mc_sock_entry *e = mc_sock_find(desc)) {
    mc_pcb *p = e->pcb;
    if (p && p->desc == desc) return p;
  }
  for (mc_pcb *p = mc_pcb_list; p; p = p->next)
    if (p->desc == desc) return p;
  return nullptr;
}

mc_pcb *mc_pcb_find_handle(uint32_t handle) {
  auto &m = mc_pcb_handles();
  auto it = m.find(handle);
  return it == m.end() ? nullptr : it->second;
}

void mc_pcb_destroy_locked(mc_pcb *pcb, std::unique_lock<std::mutex> &g, int error) {
  // Wake every call in flight on the block and wait until they have left.
  pcb->dying_error = error;
  pcb->dying = true;
  mc_pcb_wake(pcb);
  mc_core_cv().notify_all();
  mc_core_cv().wait(g, [pcb] { return pcb->users == 0; });

  pcb->state = MC_PCB_CLOSED;
  for (mc_pcb **pp = &mc_pcb_list; *pp; pp = &(*pp)->next) {
    if (*pp == pcb) {
      *pp = pcb->next;
      mc_pcb_count--;
      mc_pcb_handles().erase(pcb->handle);
      break;
    }
  }
  mc_queue_free(pcb);
  pcb->queued_bytes = 0;
  pcb->recv_queue = nullptr;
  pcb->recv_tail = nullptr;
  pcb->walk.head = nullptr;
  if (pcb->send_chain) {
    mc_buf_free_chain(pcb->send_chain);
    pcb->send_bytes = 0;
    pcb->send_chain = nullptr;
  }
  if (pcb->entry && pcb->entry->pcb == pcb) pcb->entry->pcb = nullptr;
  // No call holds a use and no lookup finds the block any more: a refill
  // callback already waiting for the lock finds no block by its handle. The
  // pending refill is cancelled without mc_core_lock (the cancel waits for
  // the timer list), and only if its slot still holds this block's refill.
  // Idle time-outs hold no slot; spare_timer is never scheduled.
  const int refill = pcb->seq->refill_timer.exchange(-1);
  const uint32_t refill_epoch = pcb->seq->refill_epoch;
  g.unlock();
  if (refill >= 0 && refill_epoch == mc_timer_epoch())
    mc_timer_cancel_owned(refill, mc_pace_refill, pcb->handle);
  mc_pcb_free_records(pcb);
  g.lock();
  // An mc_close that found the block dying waits for entry->pcb to go.
  mc_core_cv().notify_all();
}

int mc_pcb_destroy(uint32_t desc) {
  std::unique_lock<std::mutex> g(mc_core_lock());
  mc_pcb *pcb = mc_pcb_find(desc);
  if (!pcb || pcb->dying) return 1;
  mc_pcb_destroy_locked(pcb, g, WSAENOTSOCK);
  return 1;
}

void mc_pcb_destroy_from_user(mc_pcb *pcb, int error) {
  std::unique_lock<std::mutex> g(mc_core_lock());
  pcb->users--;
  if (pcb->dying) {
    // Whoever marked it dying destroys it; this use just leaves.
    mc_core_cv().notify_all();
    return;
  }
  mc_pcb_destroy_locked(pcb, g, error);
}

mc_geometry mc_pcb_geometry(mc_pcb *pcb) {
  std::lock_guard<std::mutex> g(pcb->geometry_lock);
  return {pcb->seq->data_size, pcb->seq->fec_size, pcb->mtu.load()};
}

mc_pcb *mc_pcb_acquire_locked(uint32_t desc) {
  mc_pcb *pcb = mc_pcb_find(desc);
  if (!pcb || pcb->dying) return nullptr;
  pcb->users++;
  return pcb;
}

void mc_pcb_release(mc_pcb *pcb) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  pcb->users--;
  if (pcb->dying) mc_core_cv().notify_all();
}

void mc_pcb_wake(mc_pcb *pcb) {
  mc_net_wake_signal(pcb->wake_fd);
  { std::lock_guard<std::mutex> g(pcb->pace_lock); }
  pcb->pace_cv.notify_all();
}

// Whether the datagram source is the sender the peer record names.
static bool mc_peer_is(const mc_peer_state *peer, const sockaddr *src) {
  if (src->sa_family != peer->family) return false;
  if (src->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(src);
    return peer->port == in6->sin6_port && peer->scope_id == in6->sin6_scope_id &&
           std::memcmp(peer->addr6, &in6->sin6_addr, 16) == 0;
  }
  const auto *in = reinterpret_cast<const sockaddr_in *>(src);
  return peer->addr == in->sin_addr.s_addr && peer->port == in->sin_port;
}

bool mc_pcb_take(mc_pcb *pcb, const mc_header *h, const sockaddr *src) {
  uint8_t st = pcb->state;
  mc_peer_state *peer = pcb->peer;
  if (st == MC_PCB_LOCKED) return mc_peer_is(peer, src) && pcb->stream_id == h->stream_id;
  if (st != MC_PCB_JOINED) return false;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    pcb->stream_id = h->stream_id;
    peer->family = src->sa_family;
    if (src->sa_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(src);
      std::memcpy(peer->addr6, &in6->sin6_addr, 16);
      peer->scope_id = in6->sin6_scope_id;
      peer->port = in6->sin6_port;
    } else {
      const auto *in = reinterpret_cast<const sockaddr_in *>(src);
      peer->addr = in->sin_addr.s_addr;
      peer->port = in->sin_port;
    }
  }
  if (peer->relock) {
    // A standby sender taken over mid-stream: its numbering goes on from
    // this packet, so neither the stale test nor the loss counts measure it
    // against the sender that fell silent.
    peer->relock = false;
    peer->last_seq = h->seq_no == 1 ? 0 : h->seq_no - 1;
    peer->late_seq = peer->last_seq;
    peer->last_data_seq = 0;
    peer->any_decided = 0;
    peer->jump_seq = 0;
    pcb->expected_seq = h->seq_no;
  }
  // One step from JOINED: a socket that left its group meanwhile (mc_leave
  // stores CLOSED) stays left, and its receive fails.
  uint8_t joined = MC_PCB_JOINED;
  return pcb->state.compare_exchange_strong(joined, MC_PCB_LOCKED);
}

void mc_pcb_unlock(mc_pcb *pcb) {
  mc_peer_state *peer = pcb->peer;
  {
    std::lock_guard<std::mutex> g(peer->lock);
    peer->family = 0;
    peer->port = 0;
    peer->addr = 0;
    std::memset(peer->addr6, 0, sizeof peer->addr6);
    peer->scope_id = 0;
  }
  peer->relock = true;
  uint8_t locked = MC_PCB_LOCKED;
  pcb->state.compare_exchange_strong(locked, MC_PCB_JOINED);
}

mc_pcb *mc_pcb_match(uint32_t desc, const mc_header *h, const sockaddr *src) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_pcb *pcb = mc_pcb_find(desc);
  if (!pcb || pcb->dying) return nullptr;
  return mc_pcb_take(pcb, h, src) ? pcb : nullptr;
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
