#include "pcb.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "buffers.h"
#include "ground.h"
#include "jalt.h"
#include "platform/net.h"
#include "secure.h"
#include "sockets.h"
#include "stats.h"
#include "timer.h"
#include "wire.h"

#if defined(__SANITIZE_ADDRESS__)
#define MC_PCB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MC_PCB_ASAN 1
#endif
#endif
#ifdef MC_PCB_ASAN
#include <sanitizer/asan_interface.h>
#endif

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
  std::free(pcb->batch_area);
  mc_senders_free(pcb);
  delete pcb->secure;  // wipes the key and the cipher states
  delete pcb->seq;
  delete pcb->ops;
  delete pcb->peer;
  delete pcb;
}

mc_pcb *mc_pcb_create(int *error) {
  mc_timer_set_idle_sweep(mc_pcb_idle_sweep);
  if (error) *error = WSAENOBUFS;
  auto *pcb = new (std::nothrow) mc_pcb{};
  if (!pcb) return nullptr;
  pcb->wake_fd = -1;
  pcb->seq = new (std::nothrow) mc_seq_state{};
  pcb->ops = new (std::nothrow) mc_pcb_ops{};
  pcb->peer = new (std::nothrow) mc_peer_state{};
  pcb->secure = new (std::nothrow) mc_secure;
  pcb->senders = mc_senders_new();
  if (pcb->seq && pcb->ops && pcb->peer && pcb->secure && pcb->senders) {
    pcb->wake_fd = mc_net_wake_create();
    if (pcb->wake_fd < 0 && error) *error = mc_net_error();  // EMFILE near the limit
    pcb->dgram = static_cast<uint8_t *>(std::aligned_alloc(MC_MAX_DATAGRAM, MC_MAX_DATAGRAM));
    if (pcb->dgram) std::memset(pcb->dgram, 0, MC_MAX_DATAGRAM);
  }
  if (!pcb->seq || !pcb->ops || !pcb->peer || !pcb->secure || !pcb->senders || pcb->wake_fd < 0 ||
      !pcb->dgram) {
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
  // A held batch's entry in the flusher names the block by its handle, which
  // no lookup finds any more: the flusher drops it when it comes due.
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

mc_pcb *mc_sock_use_active(int s) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_sock_entry *e = mc_sock_in_state(s, MC_SOCK_ACTIVE);
  if (!e) return nullptr;
  mc_pcb *pcb = mc_pcb_acquire_locked(e->desc);
  if (!pcb) mc_set_error(WSAENOTSOCK);
  return pcb;
}

// ---------------------------------------------------------------------------
// The receive queue's entries, freed here by the block's destruction too.

namespace {
// Queue entries are reused per socket, up to this many kept; a kept one is
// poisoned for AddressSanitizer until it is handed out again.
constexpr uint32_t MC_SPARE_ENTRIES = 1024;

void mc_entry_poison(mc_reorder_entry *e, bool on) {
#ifdef MC_PCB_ASAN
  if (on)
    ASAN_POISON_MEMORY_REGION(e, sizeof *e);
  else
    ASAN_UNPOISON_MEMORY_REGION(e, sizeof *e);
#else
  (void)e;
  (void)on;
#endif
}

}  // namespace

mc_reorder_entry *mc_entry_get(mc_pcb *pcb) {
  if (mc_alloc_fails()) return nullptr;
  mc_reorder_entry *e = pcb->recv_spare;
  if (!e) return new (std::nothrow) mc_reorder_entry{};
  mc_entry_poison(e, false);
  pcb->recv_spare = e->next;
  pcb->recv_spares--;
  *e = mc_reorder_entry{};
  return e;
}

void mc_entry_put(mc_pcb *pcb, mc_reorder_entry *e) {
  if (pcb->recv_spares >= MC_SPARE_ENTRIES) {
    delete e;
    return;
  }
  e->next = pcb->recv_spare;
  pcb->recv_spare = e;
  pcb->recv_spares++;
  mc_entry_poison(e, true);
}

// Removes the first queue entry and frees it with its chain.
void mc_queue_pop(mc_pcb *pcb) {
  mc_reorder_entry *e = pcb->recv_queue;
  pcb->recv_queue = e->next;
  if (!e->next) pcb->recv_tail = nullptr;
  pcb->walk.head = nullptr;
  pcb->queued_bytes -= e->payload_len;
  mc_buf_free_chain(e->chain);
  mc_entry_put(pcb, e);
}

void mc_queue_free(mc_pcb *pcb) {
  while (pcb->recv_queue) mc_queue_pop(pcb);
  pcb->queued_bytes = 0;
  while (mc_reorder_entry *e = pcb->recv_spare) {
    mc_entry_poison(e, false);
    pcb->recv_spare = e->next;
    delete e;
  }
  pcb->recv_spares = 0;
}


// ---------------------------------------------------------------------------
// Pacing: the refill chain of the block's credit, cancelled by destruction.

namespace {
// Whether a refill would still add to the credit (see mc_pace_credit for the
// bound of one MTU plus a tick's refill).
bool mc_pace_needed(const mc_pcb *pcb) {
  const int64_t rate = pcb->ops->rate;
  return rate < MC_PACING_OFF && pcb->ops->credit.load() < pcb->mtu.load() + 2 * rate;
}
}  // namespace

// Starts the refill chain of a paced socket when none is pending: on the
// first send, when a packet took credit, when a rate is set later, after the
// timer service restarted, or after the chain ended because the credit had
// reached its bound. Called on application threads only. False when a chain is
// needed but none could be scheduled (no free slot, or the service stopped).
bool mc_pace_arm(mc_pcb *pcb) {
  if (!mc_timer_running()) return false;
  if (!mc_pace_needed(pcb)) return true;  // unpaced, or nothing a refill could add
  mc_seq_state *seq = pcb->seq;
  int cur = seq->refill_timer.load();
  if (cur == MC_TIMER_CLAIMED) return true;  // being armed
  if (cur >= 0 && seq->refill_epoch == mc_timer_epoch()) return true;
  if (!seq->refill_timer.compare_exchange_strong(cur, MC_TIMER_CLAIMED)) return true;
  // An id of an earlier run names a slot of a table that is gone: dropped.
  uint32_t epoch = 0;
  const int id = mc_timer_schedule(mc_pace_refill, pcb->handle, MC_REFILL_MS, &epoch);
  seq->refill_epoch = epoch;
  seq->refill_timer = id;  // this thread holds the claim
  return id >= 0;
}

// Adds `rate` to the credit, up to one MTU plus a tick's refill (two runs of
// `rate`); wakes a waiting sender. Both runs of a tick add in full, so a
// sender that keeps sending gets exactly 2 x rate per 10 ms, while an idle
// one stores no more than one burst of mtu + 2 x rate. The check and the add
// are one atomic step, so concurrent refills never pass that bound.
void mc_pace_credit(mc_pcb *pcb) {
  const int64_t rate = pcb->ops->rate;
  const int64_t cap = static_cast<int64_t>(pcb->mtu) + 2 * rate;
  int32_t c = pcb->ops->credit.load();
  for (;;) {
    if (c >= cap) break;
    const int64_t next = c + rate < cap ? c + rate : cap;
    if (pcb->ops->credit.compare_exchange_weak(c, static_cast<int32_t>(next))) break;
  }
  { std::lock_guard<std::mutex> g(pcb->pace_lock); }
  pcb->pace_cv.notify_all();
}

int mc_pace_refill(uint32_t handle) {
  std::unique_lock<std::mutex> g(mc_core_lock());
  // By handle, not descriptor: a block closed meanwhile is not found, even
  // when a new socket has its descriptor number. Its pending refill id is
  // cancelled by the destruction, which checks that the slot is still its.
  mc_pcb *pcb = mc_pcb_find_handle(handle);
  if (!pcb || pcb->dying) return -1;
  mc_pace_credit(pcb);
  // Inside a tick the list is already held, so re-arming under mc_core_lock
  // takes no further lock. Elsewhere the lock order (list, then core) asks
  // for mc_core_lock to be let go first; a use keeps the block alive.
  const bool in_tick = mc_timer_in_tick();
  if (!in_tick) {
    pcb->users++;
    g.unlock();
  }
  mc_seq_state *seq = pcb->seq;
  int id = -1;
  int cur = seq->refill_timer.load();
  while (cur != MC_TIMER_CLAIMED &&
         !seq->refill_timer.compare_exchange_weak(cur, MC_TIMER_CLAIMED)) {
  }
  if (cur != MC_TIMER_CLAIMED) {
    // Exactly one refill stays pending: the previous one (the slot firing
    // now, which the cancel leaves alone, or a pending one when the refill
    // ran outside the tick) goes.
    if (cur >= 0 && seq->refill_epoch == mc_timer_epoch())
      mc_timer_cancel_owned(cur, mc_pace_refill, handle);
    // The chain ends once the credit is at its bound: a refill would add
    // nothing, and the socket holds no slot until a packet takes credit.
    uint32_t epoch = 0;
    if (mc_pace_needed(pcb)) id = mc_timer_schedule(mc_pace_refill, handle, MC_REFILL_MS, &epoch);
    seq->refill_epoch = epoch;
    seq->refill_timer = id;
  }
  // else another thread is arming the chain right now.
  if (!in_tick) mc_pcb_release(pcb);
  return id < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Idle time-outs: they hold no timer slot. Each block keeps its due time, and
// the tick runs the sweep below (registered by mc_pcb_create) once the
// earliest one comes due.

// The tick's sweep of idle time-outs: fires the blocks whose due time has
// passed and lowers the service's next sweep time to the earliest left, under
// mc_core_lock like every arm.
void mc_pcb_idle_sweep(uint64_t now) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  uint64_t earliest = 0;
  for (mc_pcb *p = mc_pcb_list; p; p = p->next) {
    mc_seq_state *seq = p->seq;
    if (!seq->idle_armed.load()) continue;
    const uint64_t due = seq->idle_due.load();
    if (due <= now)
      mc_idle_expire(p);
    else if (earliest == 0 || due < earliest)
      earliest = due;
  }
  mc_timer_idle_next().store(earliest);
}

int mc_timer_postpone_idle(mc_pcb *pcb) {
  if (!mc_timer_running()) return -1;
  if (pcb && pcb->seq) mc_timer_touch_idle(pcb);
  return 0;
}

void mc_timer_touch_idle(mc_pcb *pcb) {
  pcb->seq->idle_due.store(mc_timer_now() + MC_IDLE_MS, std::memory_order_relaxed);
}

int mc_timer_arm_idle(mc_pcb *pcb) {
  if (!mc_timer_running() || !pcb || !pcb->seq) return -1;
  mc_seq_state *seq = pcb->seq;
  if (seq->idle_armed.load()) return 0;  // every packet asks: no lock then
  std::lock_guard<std::mutex> g(mc_core_lock());
  if (seq->idle_ms.load() == 0) return -1;
  if (seq->idle_armed.load()) return 0;
  // List time never goes back, so an armed time-out stays valid across a
  // restart of the service; the sweep is told of it under mc_core_lock.
  mc_timer_touch_idle(pcb);
  seq->idle_armed.store(true);
  const uint64_t due = seq->idle_due.load();
  std::atomic<uint64_t> &idle_next = mc_timer_idle_next();
  uint64_t next = idle_next.load();
  while ((next == 0 || next > due) && !idle_next.compare_exchange_weak(next, due)) {
  }
  return 0;
}

void mc_idle_expire(mc_pcb *pcb) {
  // The next send or receive on the socket sees idle_ms 0 and fails; a
  // receive blocked on it now is woken to fail at once.
  pcb->seq->idle_armed.store(false);
  pcb->seq->idle_timer.store(-1);
  pcb->seq->idle_ms.store(0);
  mc_pcb_wake(pcb);
}

int64_t mc_timer_idle_left(const mc_pcb *pcb) {
  if (!mc_timer_running() || !pcb || !pcb->seq || !pcb->seq->idle_armed.load()) return -1;
  const uint64_t due = pcb->seq->idle_due.load(), base = mc_timer_now();
  return due > base ? static_cast<int64_t>(due - base) : 0;
}

int mc_idle_timeout(uint32_t handle) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_pcb *pcb = mc_pcb_find_handle(handle);
  if (!pcb) return -1;
  // Inside a tick, the time the tick advances to.
  if (pcb->seq->idle_due.load() <= mc_timer_tick_now()) mc_idle_expire(pcb);
  return 0;
}

mc_senders *mc_senders_new() { return new (std::nothrow) mc_senders; }

void mc_senders_free(mc_pcb *pcb) {
  mc_senders *ss = pcb->senders;
  if (!ss) return;
  for (uint32_t i = 0; i < ss->cap; ++i) {
    mc_reorder_entry *e = ss->slots[i].recv_queue;
    while (e) {
      mc_reorder_entry *n = e->next;
      mc_buf_free_chain(e->chain);
      delete e;
      e = n;
    }
  }
  delete[] ss->slots;
  delete ss;
  pcb->senders = nullptr;
}
