// Send path: one message per mc_send, cut into packets (JALT_UR) or sent as
// one block of k data and m redundancy packets (JALT_LR), every packet paced
// by the socket's credit.
#include "send.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "buffers.h"
#include "fec/codec.h"
#include "ground.h"
#include "jalt.h"
#include "pcb.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/oneshot.h"
#include "secure.h"
#include "stats.h"
#include "timer.h"
#include "wire.h"

namespace {

constexpr int MC_SEND_TIMED_OUT = -2;  // mc_pcb_send: the idle time-out has fired
constexpr int MC_SEND_RETRIES = 64;    // attempts for one JALT_LR packet

uint32_t mc_next_seq(uint32_t s) { return s == 0xFFFFFFFFu ? 1u : s + 1u; }

// One datagram to the IPv6 destination of the block.
ssize_t mc_send_to6(const mc_pcb *pcb, const uint8_t *d, size_t n) {
  sockaddr_storage to;
  socklen_t tolen = mc_addr_to_sockaddr(pcb->dest, &to);
  return mc_net_sendto_sa(static_cast<int>(pcb->desc), d, n, reinterpret_cast<sockaddr *>(&to), tolen);
}

}  // namespace

// Arms the idle time-out when the running service holds none for the block.
void mc_idle_arm(mc_pcb *pcb) { mc_timer_arm_idle(pcb); }

// What a packet of payload length L costs: its L payload bytes. The rate is
// promised in payload bytes per second (the message bytes on JALT_UR, the
// block's data and redundancy on JALT_LR), so every packet pays for what it
// carries, however small: none leaves for free.
int32_t mc_pace_cost(uint32_t len) { return static_cast<int32_t>(len); }

void mc_pace_charge(mc_pcb *pcb, uint32_t len) { pcb->ops->credit.fetch_sub(mc_pace_cost(len)); }

// Waits until the credit lets a packet of payload length L leave. The credit
// arithmetic is the refill's; the waiting thread sleeps until a refill can
// have changed it instead of spinning. Returns false, with the error stored,
// when the block is being destroyed or the timer service has stopped.
static bool mc_pace_wait(mc_pcb *pcb, uint32_t L, uint8_t type) {
  mc_pcb_ops *ops = pcb->ops;
  uint32_t start = mc_clock_ms();
  for (;;) {
    int32_t rate = ops->rate, credit = ops->credit, mtu = pcb->mtu;
    if (rate >= MC_PACING_OFF || credit > static_cast<int32_t>(L)) return true;
    // A credit above the MTU lets any packet go, whatever its length.
    if (credit > mtu) return true;
    if (pcb->dying) {
      mc_set_error(pcb->dying_error);
      return false;
    }
    // Without the timer service no refill can come: the library was cleaned
    // up while this send waited, and the send fails like any call after it.
    if (!mc_timer_running()) {
      mc_set_error(WSANOTINITIALISED);
      return false;
    }
    // A chain that ended (the credit had reached its bound, the service
    // restarted) is restarted; when no slot is free the send fails rather than wait for
    // a refill that cannot come.
    if (!mc_pace_arm(pcb)) {
      mc_set_error(mc_timer_running() ? WSAENOBUFS : WSANOTINITIALISED);
      return false;
    }
    uint32_t now = mc_clock_ms();
    if (now - start > MC_REFILL_MS) {
      // A redundancy packet refills by itself when no refill came for a tick.
      if (type == MC_PKT_FEC) mc_pace_credit(pcb);
      start = now;
      continue;
    }
    std::unique_lock<std::mutex> g(pcb->pace_lock);
    pcb->pace_cv.wait_for(g, std::chrono::milliseconds(MC_REFILL_MS + 1 - (now - start)), [&] {
      return pcb->dying || ops->credit > static_cast<int32_t>(L) || ops->credit > pcb->mtu ||
             ops->rate >= MC_PACING_OFF;
    });
  }
}

int mc_packet_output(mc_pcb *pcb, mc_buf *hdr, uint32_t offset, uint32_t len, uint8_t type) {
  uint32_t chain_len = 0;
  for (const mc_buf *b = hdr; b; b = b->next) chain_len += b->length;
  if (chain_len < len) {
    mc_set_error(WSAENOBUFS);
    return -1;
  }
  if (!mc_pace_wait(pcb, len, type)) return -1;
  mc_pace_charge(pcb, len);
  // The refill runs again once a packet has taken credit.
  mc_pace_arm(pcb);
  const uint32_t overhead = mc_secure_overhead(pcb);
  if (len + MC_HEADER_LEN + overhead > MC_MAX_DATAGRAM) {
    mc_set_error(WSAEMSGSIZE);
    return -1;
  }
  uint8_t *d = pcb->dgram;
  std::memcpy(d, hdr->data + hdr->offset, MC_HEADER_LEN);
  if (len > 0) {
    const mc_buf *p = hdr->next;
    std::memcpy(d + MC_HEADER_LEN, p->data + p->offset + offset, len);
  }
  const uint32_t dlen = mc_secure_finish(pcb, d, static_cast<uint16_t>(len));
  if (dlen == 0) return -1;
  ssize_t sent = pcb->dest.family == AF_INET6
                     ? mc_send_to6(pcb, d, dlen)
                     : mc_net_sendto(static_cast<int>(pcb->desc), d, dlen, pcb->dest.addr,
                                     pcb->dest.port);
  if (sent < 0) {
    mc_set_error(mc_net_error());
    return -1;
  }
  mc_stats_count_data_sent();
  mc_stats_count_udp_data_sent();
  return static_cast<int>(sent) - MC_HEADER_LEN - static_cast<int>(overhead);
}

namespace {

// The datagrams of one message that the credit has let go and that wait to
// be handed to the kernel together. Headers are written side by side into
// the socket's aligned area (pcb->dgram); payloads stay where they are (the
// message, the block, the redundancy) and the kernel gathers them, so no
// payload is copied on the way out.
struct mc_batch {
  mc_net_dgram d[MC_NET_BATCH_MAX];
  int n = 0;
  uint32_t bytes = 0;
  uint32_t first_seq = 0;     // seq_no of d[0]
  uint16_t first_index = 0;   // block_index of d[0]
};

// Sets the numbering back to the first packet of a batch that did not leave,
// so that the next one takes its number. Not in a secure mode: those packets
// were sealed, and a number once sealed is never sealed again over other
// bytes; the numbers are skipped instead (a receiver counts them as lost).
void mc_seq_back(mc_pcb *pcb, uint32_t seq, uint16_t index) {
  if (mc_secure_overhead(pcb) != 0) return;
  pcb->seq->next_seq = seq;
  pcb->seq->block_index = index;
}

// Whether a packet of payload length L may leave now without waiting.
bool mc_pace_ready(const mc_pcb *pcb, uint32_t L) {
  const int32_t rate = pcb->ops->rate, credit = pcb->ops->credit;
  return rate >= MC_PACING_OFF || credit > static_cast<int32_t>(L) || credit > pcb->mtu;
}

// Hands the batch to the kernel. A JALT_LR block retries what was refused a
// bounded number of times (the packets of a block must all leave); a
// JALT_UR message fails at once. On failure the sequence state is set back to
// the first packet that did not leave. True when every datagram left.
// Hands d[0..n) to the kernel by the socket's path: how many left, or -1.
int mc_batch_send(mc_pcb *pcb, const mc_net_dgram *d, int n) {
  sockaddr_storage to6;
  const socklen_t to6_len =
      pcb->dest.family == AF_INET6 ? mc_addr_to_sockaddr(pcb->dest, &to6) : 0;
  // A connected socket sends without an address (null, length 0).
  return to6_len || pcb->dest_connected
             ? mc_net_send_batch_to(&pcb->send_path, static_cast<int>(pcb->desc), d, n,
                                    to6_len ? reinterpret_cast<const sockaddr *>(&to6) : nullptr,
                                    to6_len)
             : mc_net_send_batch(&pcb->send_path, static_cast<int>(pcb->desc), d, n,
                                 pcb->dest.addr, pcb->dest.port);
}

bool mc_batch_flush(mc_pcb *pcb, mc_batch &b, bool retry) {
  int done = 0, attempt = 0;
  while (done < b.n) {
    int r = mc_batch_send(pcb, b.d + done, b.n - done);
    if (r > 0) {
      for (int i = 0; i < r; ++i) {
        mc_stats_count_data_sent();
        mc_stats_count_udp_data_sent();
      }
      done += r;
      attempt = 0;
      continue;
    }
    const int e = mc_net_error();
    if (!retry || e == EMSGSIZE || pcb->dying || ++attempt >= MC_SEND_RETRIES) {
      mc_set_error(e);
      uint32_t seq = b.first_seq;
      for (int i = 0; i < done; ++i) seq = mc_next_seq(seq);
      mc_seq_back(pcb, seq, static_cast<uint16_t>(b.first_index + done));
      b.n = 0;
      b.bytes = 0;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 << (attempt < 5 ? attempt : 5)));
  }
  b.n = 0;
  b.bytes = 0;
  return true;
}

// Adds one packet (payload body[0..len)) to the batch once the credit lets
// it go, flushing first when it has to wait or the batch is full; spends the
// credit and advances the sequence state as each packet would on its own.
bool mc_batch_add(mc_pcb *pcb, mc_batch &b, const uint8_t *body, uint32_t len, uint8_t type,
                  uint16_t msg_len, bool retry) {
  // In a secure mode each datagram also carries the trailer.
  const uint32_t overhead = mc_secure_overhead(pcb);
  if (len + MC_HEADER_LEN + overhead > MC_MAX_DATAGRAM) {
    mc_set_error(WSAEMSGSIZE);
    return false;
  }
  const uint32_t size = len + MC_HEADER_LEN + overhead;
  if (b.n == MC_NET_BATCH_MAX || b.bytes + size > MC_NET_BATCH_BYTES) {
    if (!mc_batch_flush(pcb, b, retry)) return false;
  }
  if (!mc_pace_ready(pcb, len)) {
    // Waiting: what the credit let go so far leaves first.
    if (b.n > 0 && !mc_batch_flush(pcb, b, retry)) return false;
    if (!mc_pace_wait(pcb, len, type)) return false;
  }
  mc_pace_charge(pcb, len);
  mc_pace_arm(pcb);  // the refill runs again once a packet has taken credit
  mc_seq_state *seq = pcb->seq;
  if (b.n == 0) {
    b.first_seq = seq->next_seq;
    b.first_index = seq->block_index;
  }
  uint8_t *h = pcb->dgram + static_cast<size_t>(b.n) * MC_HEADER_LEN;
  mc_header_put(pcb, h, type, 0, msg_len, static_cast<uint16_t>(len));
  if (overhead) {
    // The plain message or block stays as it is (the redundancy is computed
    // over it); the trailer, and in mode 2 the ciphertext, go to a slot of
    // the socket's secure area.
    if (!mc_secure_seal_packet(pcb, h, body, static_cast<uint16_t>(len), b.n, &b.d[b.n])) {
      // Not sealed: this packet never leaves, the numbering stays on it.
      if (b.n > 0) mc_batch_flush(pcb, b, retry);
      mc_set_error(WSAENOBUFS);
      return false;
    }
    b.n++;
  } else {
    b.d[b.n++] = {h, MC_HEADER_LEN, body, len};
  }
  b.bytes += size;
  seq->next_seq = mc_next_seq(seq->next_seq);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Batching across messages: one-packet JALT_UR messages of one size held
// back as whole datagrams (header, payload, trailer) in the socket's batch
// area, for at most the socket's bound.

namespace {

int64_t mc_steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// The flusher: one thread for the process (one-shot timer MC_ONESHOT_FLUSH)
// that sends a held batch once its bound has passed, when no later send on
// the socket has let it go first. Blocks are listed by handle with the
// deadline of their batch, earliest first, at most one live entry per block
// (batch_flush_due; a later batch of the block is listed again when the
// earlier entry comes due). Started by the first batch held, stopped at
// clean-up after the timer service. Locks: a sender holds its send lock and
// takes the flusher's lock (then the one-shot timer's); the flusher takes
// mc_core_lock and its own lock one at a time, and a socket's send lock
// only by try-lock with neither held, so it never waits for a sender.

struct mc_flush_entry {
  int64_t due;      // steady ns
  uint32_t handle;  // the block's
};

struct mc_flush_later {
  bool operator()(const mc_flush_entry &a, const mc_flush_entry &b) const { return a.due > b.due; }
};

struct mc_flusher {
  std::mutex lock;  // guards every field but `sends`, and each block's batch_flush_due
  std::priority_queue<mc_flush_entry, std::vector<mc_flush_entry>, mc_flush_later> due;
  bool open = false;  // the thread runs
  std::atomic<uint64_t> sends{0};
};

mc_flusher &mc_flush_state() {
  static mc_flusher *f = new mc_flusher;  // outlives static destructors
  return *f;
}

// A send held the socket when its batch came due: looked at again this much
// later, unless that send let the batch go meanwhile.
constexpr int64_t MC_FLUSH_RETRY_NS = 50000;

void mc_flush_event();

// Lists the block's batch, due at `due`. False when the flusher cannot run
// (the library is cleaned up, no thread): the caller sends the batch itself.
bool mc_flush_list(mc_pcb *pcb, int64_t due) {
  mc_flusher &f = mc_flush_state();
  std::lock_guard<std::mutex> g(f.lock);
  if (!f.open) {
    if (!mc_timer_running() || mc_oneshot_open(mc_flush_event, MC_ONESHOT_FLUSH) != 0) return false;
    f.open = true;
  }
  // An entry due no later looks at the block then and lists this batch again.
  if (pcb->batch_flush_due != 0 && pcb->batch_flush_due <= due) return true;
  try {
    f.due.push({due, pcb->handle});
  } catch (...) {
    return false;
  }
  pcb->batch_flush_due = due;
  mc_oneshot_arm_at(due, MC_ONESHOT_FLUSH);  // an earlier deadline armed stays
  return true;
}

// Sends the batch of the block `handle` if its bound has passed (or, with
// `all`, whatever it holds), unless a send runs on it now.
void mc_flush_one(uint32_t handle, int64_t due, bool all) {
  mc_pcb *pcb;
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    pcb = mc_pcb_find_handle(handle);
    if (!pcb || pcb->dying) return;  // gone, or mc_close sends what is held
    pcb->users++;
  }
  {
    std::lock_guard<std::mutex> g(mc_flush_state().lock);
    if (all || pcb->batch_flush_due == due) pcb->batch_flush_due = 0;
  }
  std::unique_lock<std::mutex> s(pcb->send_lock, std::try_to_lock);
  if (!s.owns_lock()) {
    // The send in flight lets the batch go when it finds the bound passed;
    // if it joined the batch just before, the batch is looked at again soon.
    if (!all) mc_flush_list(pcb, mc_steady_ns() + MC_FLUSH_RETRY_NS);
  } else if (pcb->batch_n > 0) {
    const int64_t batch_due =
        pcb->batch_since_ns + int64_t{pcb->batch_us.load(std::memory_order_relaxed)} * 1000;
    if (all || mc_steady_ns() >= batch_due) {
      mc_send_batch_drain(pcb);
      mc_flush_state().sends++;
    } else if (!mc_flush_list(pcb, batch_due)) {
      mc_send_batch_drain(pcb);  // a later batch than the entry's
    }
  }
  if (s.owns_lock()) s.unlock();
  mc_pcb_release(pcb);
}

// The flusher thread's call: sends the batches that have come due and arms
// itself for the earliest left.
void mc_flush_event() {
  mc_flusher &f = mc_flush_state();
  static std::vector<mc_flush_entry> ready;  // only this thread uses it
  ready.clear();
  {
    std::lock_guard<std::mutex> g(f.lock);
    const int64_t now = mc_steady_ns();
    while (!f.due.empty() && f.due.top().due <= now) {
      ready.push_back(f.due.top());
      f.due.pop();
    }
    if (!f.due.empty()) mc_oneshot_arm_at(f.due.top().due, MC_ONESHOT_FLUSH);
  }
  for (const mc_flush_entry &e : ready) mc_flush_one(e.handle, e.due, false);
}

// Holds the one datagram of b (a one-packet message that has taken its
// credit and number) back in the batch area; false when the area cannot be
// made (the caller sends it at once).
bool mc_batch_hold(mc_pcb *pcb, const mc_net_dgram &d, uint32_t size, int64_t now) {
  if (!pcb->batch_area) {
    pcb->batch_area = static_cast<uint8_t *>(std::malloc(MC_NET_BATCH_BYTES));
    if (!pcb->batch_area) return false;
  }
  uint8_t *at = pcb->batch_area + static_cast<size_t>(pcb->batch_n) * size;
  std::memcpy(at, d.head, d.head_len);
  if (d.body_len) std::memcpy(at + d.head_len, d.body, d.body_len);
  if (d.tail_len) std::memcpy(at + d.head_len + d.body_len, d.tail, d.tail_len);
  if (pcb->batch_n == 0) pcb->batch_since_ns = now;
  pcb->batch_size = size;
  pcb->batch_n++;
  return true;
}

}  // namespace

uint64_t mc_send_flusher_sends() { return mc_flush_state().sends.load(); }

void mc_send_flusher_release() {
  mc_flusher &f = mc_flush_state();
  {
    std::lock_guard<std::mutex> g(f.lock);
    if (!f.open) return;
  }
  // A call in progress finishes; batches listed meanwhile are taken below.
  mc_oneshot_close(MC_ONESHOT_FLUSH);
  std::vector<mc_flush_entry> left;
  {
    std::lock_guard<std::mutex> g(f.lock);
    for (; !f.due.empty(); f.due.pop()) left.push_back(f.due.top());
    f.open = false;
  }
  // What is held leaves now rather than wait for a send or mc_close.
  for (const mc_flush_entry &e : left) mc_flush_one(e.handle, e.due, true);
}

bool mc_send_batch_drain(mc_pcb *pcb) {
  const int n = pcb->batch_n;
  if (n == 0) return true;
  mc_net_dgram d[MC_NET_BATCH_MAX];
  for (int i = 0; i < n; ++i)
    d[i] = {pcb->batch_area + static_cast<size_t>(i) * pcb->batch_size, pcb->batch_size, nullptr, 0};
  int done = 0;
  while (done < n) {
    const int r = mc_batch_send(pcb, d + done, n - done);
    if (r <= 0) break;  // the rest is lost, as a refused JALT_UR packet is
    for (int i = 0; i < r; ++i) {
      mc_stats_count_data_sent();
      mc_stats_count_udp_data_sent();
    }
    done += r;
  }
  pcb->batch_n = 0;
  return done == n;
}

int mc_send_ur(mc_pcb *pcb, uint32_t /*next_seq*/, uint32_t n) {
  if (n == 0) {
    mc_stats_count_proto_data_sent();
    return 0;
  }
  // The message is the caller's buffer (send_src) or, without one, the first
  // buffer of send_chain; packets are read from it in place at increasing
  // offsets.
  mc_buf *msg = pcb->send_src ? nullptr : pcb->send_chain;
  if (!pcb->send_src && (!msg || msg->length < n)) {
    mc_set_error(WSAENOBUFS);
    return -1;
  }
  const uint8_t *data = pcb->send_src ? pcb->send_src : msg->data + msg->offset;
  const uint32_t max_cut = pcb->msg_geometry.mtu - MC_HEADER_LEN - mc_secure_overhead(pcb);
  const uint32_t bound_us = pcb->batch_us.load(std::memory_order_relaxed);
  const int64_t bound_ns = int64_t{bound_us} * 1000;
  const int64_t now = bound_us != 0 ? mc_steady_ns() : 0;
  const uint32_t size = n + MC_HEADER_LEN + mc_secure_overhead(pcb);
  bool holdable = bound_us != 0 && n <= max_cut;
  if (pcb->batch_n > 0) {
    // What is held leaves first unless this message can join it.
    const bool joins =
        holdable && size == pcb->batch_size && pcb->batch_n < MC_NET_BATCH_MAX &&
        (static_cast<uint32_t>(pcb->batch_n) + 1) * size <= MC_NET_BATCH_BYTES &&
        now - pcb->batch_since_ns < bound_ns && mc_pace_ready(pcb, n);
    if (!joins) mc_send_batch_drain(pcb);
  }
  // Only a message of a stream waits for others: on a socket that has sent
  // nothing for the bound (idle) nothing is likely to join it, so it leaves
  // at once, as it would unbatched.
  holdable = holdable && (pcb->batch_n > 0 || now - pcb->batch_last_ns < bound_ns);
  if (bound_us != 0) pcb->batch_last_ns = now;
  mc_batch b;
  if (holdable) {
    if (!mc_batch_add(pcb, b, data, n, MC_PKT_UR_DATA, 0, false)) {
      if (b.n > 0) mc_seq_back(pcb, b.first_seq, pcb->seq->block_index);
      return -1;
    }
    if (mc_batch_hold(pcb, b.d[0], size, now)) {
      b.n = 0;
      // A full batch leaves now; a new one is listed with the flusher, which
      // sends it once the bound has passed unless a later send does first.
      if (pcb->batch_n == MC_NET_BATCH_MAX ||
          (static_cast<uint32_t>(pcb->batch_n) + 1) * size > MC_NET_BATCH_BYTES ||
          (pcb->batch_n == 1 && !mc_flush_list(pcb, pcb->batch_since_ns + bound_ns)))
        mc_send_batch_drain(pcb);
    }
  }
  for (uint32_t total = holdable ? n : 0; total < n;) {
    const uint32_t left = n - total;
    const uint32_t cut = left < max_cut ? left : max_cut;
    if (!mc_batch_add(pcb, b, data + total, cut, MC_PKT_UR_DATA, 0, false)) {
      // The sequence state is that of the first packet that did not leave.
      if (b.n > 0) mc_seq_back(pcb, b.first_seq, pcb->seq->block_index);
      return -1;
    }
    total += cut;
  }
  if (!mc_batch_flush(pcb, b, false)) return -1;
  pcb->send_bytes -= n;
  if (pcb->send_src)
    pcb->send_src += n;
  else
    mc_chain_consume(&pcb->send_chain, n);
  mc_stats_count_proto_data_sent();
  return static_cast<int>(n);
}

int mc_send_lr(mc_pcb *pcb, uint32_t /*next_seq*/, uint32_t n) {
  // The geometry the block buffer was made for; options set meanwhile apply
  // to the next message.
  const uint32_t k = pcb->msg_geometry.k, m = pcb->msg_geometry.m;
  const uint32_t p = (n + k - 1) / k;
  mc_buf *block = pcb->send_chain;
  auto fail = [pcb] {
    mc_buf_free_chain(pcb->send_chain);
    pcb->send_chain = nullptr;
    pcb->send_bytes = 0;
    return -1;
  };
  const uint16_t msg_len = static_cast<uint16_t>(n);
  mc_batch b;
  // Every packet of a block has the same size: the whole block goes out in
  // as few calls as the batch bounds allow.
  auto add = [&](const uint8_t *body, uint8_t type) {
    if (!mc_batch_add(pcb, b, body, p, type, msg_len, true)) return false;
    pcb->seq->block_index++;
    return true;
  };
  auto unsent = [&] {
    // Packets still in the batch never left: the numbering resumes at the
    // first of them.
    if (b.n > 0) mc_seq_back(pcb, b.first_seq, b.first_index);
  };
  for (uint32_t i = 0; i < k; ++i) {
    if (!add(block->data + block->offset + i * p, MC_PKT_LR_DATA)) {
      unsent();
      return fail();
    }
  }

  mc_buf *red = nullptr;
  if (!mc_fec_make_redundancy(pcb, block, &red, p, static_cast<uint8_t>(k),
                              static_cast<uint8_t>(m))) {
    if (mc_batch_flush(pcb, b, true)) mc_set_error(WSAENOBUFS);
    return fail();
  }
  for (uint32_t t = 0; t < m; ++t) {
    if (!add(red->data + red->offset + t * p, MC_PKT_FEC)) {
      unsent();
      mc_buf_free(red);
      return -1;
    }
  }
  if (!mc_batch_flush(pcb, b, true)) {
    mc_buf_free(red);
    return -1;
  }
  int32_t cut = static_cast<int32_t>(n);
  mc_buf *msg = mc_chain_split(&pcb->send_chain, &cut);
  if (!msg) {
    mc_buf_free(red);
    return fail();
  }
  mc_buf_free_chain(msg);
  mc_buf_free(red);
  pcb->send_bytes -= n;
  mc_stats_count_proto_data_sent();
  return static_cast<int>(n);
}

int mc_send_control(mc_pcb *pcb, int flags) {
  std::lock_guard<std::mutex> g(pcb->send_lock);
  // Messages held for a batch leave before the announcement.
  mc_send_batch_drain(pcb);
  for (uint8_t sub = 1; sub <= 2; ++sub) {
    if (!(flags & sub)) continue;
    mc_buf *hdr = mc_header_build(pcb, nullptr, MC_PKT_CONTROL, sub, 0);
    if (!hdr) continue;
    int r = mc_packet_output(pcb, hdr, 0, 0, MC_PKT_CONTROL);
    mc_buf_free(hdr);
    if (r == -1) return -1;
  }
  mc_stats_count_ctrl_sent();
  return 0;
}

int mc_pcb_send(mc_pcb *pcb, uint32_t n) {
  mc_pcb_ops *ops = pcb->ops;
  mc_seq_state *seq = pcb->seq;
  if (ops->first_send.exchange(0)) {
    ops->credit = 0;
    seq->idle_ms = MC_IDLE_MS;
  }
  // Arms the refill (when paced) and the idle time-out on the first send, and
  // again whenever the running timer service holds none for the block.
  mc_pace_arm(pcb);
  mc_idle_arm(pcb);
  if (seq->idle_ms == 0) {
    mc_set_error(WSAETIMEDOUT);
    return MC_SEND_TIMED_OUT;
  }
  seq->block_index = 0;
  const uint32_t first_seq = seq->next_seq;
  int r = ops->send(pcb, seq->next_seq, n);
  // A block some of whose packets left has used its number, even when the
  // send then failed: the next message must not come as more packets of it
  // (the receiver would take them for the same block and never decide it).
  if (r > 0 || seq->next_seq != first_seq) seq->block_no = static_cast<uint16_t>(seq->block_no + 1);
  if (r <= 0) {
    mc_buf_free_chain(pcb->send_chain);
    pcb->send_chain = nullptr;
    pcb->send_bytes = 0;
  }
  mc_timer_touch_idle(pcb);
  return r;
}

// In a secure mode every datagram carries the trailer within the MTU: a
// JALT_UR socket needs room for a payload byte, a JALT_LR packet of the
// message must fit. Checked against the MTU the message is cut by (its
// snapshot), never the live one: an MTU of 44 or less there would leave no
// room, or less than none, for the payload.
static bool mc_secure_fits(const mc_pcb *pcb, bool lr, uint32_t k, uint32_t n) {
  const uint32_t overhead = mc_secure_overhead(pcb);
  if (overhead == 0) return true;
  uint32_t limit = pcb->msg_geometry.mtu;
  if (limit > MC_MAX_DATAGRAM) limit = MC_MAX_DATAGRAM;
  if (limit <= MC_HEADER_LEN + overhead) return false;
  return !lr || (n + k - 1) / k <= limit - MC_HEADER_LEN - overhead;
}

int mc_send_impl(int s, const void *data, int len, int /*flags*/) {
  mc_pcb *pcb = mc_sock_use_active(s);
  if (!pcb) return -1;
  int result = -1;
  bool timed_out = false;
  {
    std::lock_guard<std::mutex> g(pcb->send_lock);
    const uint32_t n = static_cast<uint32_t>(len);
    const bool lr = pcb->type_flags & MC_TYPE_LR;
    // One snapshot of k, m and the MTU for the whole message.
    pcb->msg_geometry = mc_pcb_geometry(pcb);
    const uint32_t k = pcb->msg_geometry.k;
    if (len == 0) {
      result = 0;
    } else if (len < 0) {
      mc_set_error(WSAEINVAL);
    } else if (!data) {
      mc_set_error(WSAEFAULT);
    } else if (!mc_secure_send_begin(pcb)) {
      // a secure mode without a key: nothing is sent
    } else if (n > 65535 || (lr && (k == 0 || (n + k - 1) / k > MC_MAX_PAYLOAD)) ||
               !mc_secure_fits(pcb, lr, k, n)) {
      // msg_len and payload_len are 16-bit, and a block packet must fit one
      // datagram: refuse before anything is sent.
      mc_set_error(WSAEMSGSIZE);
    } else {
      bool queued;
      if (lr) {
        // The block buffer holds the message followed by its zero fill, so the
        // packets and the encoder read it in place.
        const uint32_t p = (n + k - 1) / k;
        mc_buf *b = mc_buf_alloc_unfilled(MC_BUF_PAYLOAD, k * p);
        queued = b != nullptr;
        if (b) {
          // Only the fill after the message is zeroed: the rest is copied over.
          std::memcpy(b->data, data, n);
          std::memset(b->data + n, 0, k * p - n);
          b->length = n;
          mc_buf **tail = &pcb->send_chain;
          while (*tail) tail = &(*tail)->next;
          *tail = b;
        }
      } else {
        // The packets are cut from the caller's buffer in place: the kernel
        // copies each payload once, and nothing else does.
        pcb->send_src = static_cast<const uint8_t *>(data);
        queued = true;
      }
      if (!queued) {
        mc_set_error(WSAENOBUFS);
      } else {
        pcb->send_bytes += n;
        uint32_t left = n;
        for (;;) {
          int r = mc_pcb_send(pcb, left);
          if (r == MC_SEND_TIMED_OUT) {
            timed_out = true;
            break;
          }
          if (r == -1) break;
          left -= static_cast<uint32_t>(r);
          if (left == 0) {
            result = r;
            break;
          }
          if (pcb->state < MC_PCB_SENDING) {
            mc_set_error(WSAENOTCONN);
            break;
          }
        }
      }
    }
    pcb->send_src = nullptr;
    mc_secure_send_end(pcb);
  }
  if (timed_out) {
    mc_pcb_destroy_from_user(pcb, WSAETIMEDOUT);
    mc_set_error(WSAETIMEDOUT);
    return -1;
  }
  mc_pcb_release(pcb);
  return result;
}

// ---------------------------------------------------------------------------
// The codec on the send side: the encode slot of the operation table, and the
// redundancy packets of a block.

namespace {
// Bytes a buffer's data area holds from data + offset on.
uint64_t room(const mc_buf *b) { return b->size > b->offset ? b->size - b->offset : 0; }
}  // namespace

uint16_t mc_fec_encode_adapter(mc_buf *block, mc_buf *out, uint32_t p, uint8_t k, uint8_t m) {
  if (!block || !out) return 1;
  if (room(block) < uint64_t(k) * p || room(out) < uint64_t(m) * p) return 0;
  return mc_fec_encode(block->data + block->offset, out->data + out->offset, p, k, m) == -1 ? 0 : 1;
}

uint16_t mc_fec_make_redundancy(mc_pcb *pcb, mc_buf *block, mc_buf **out, uint32_t p) {
  if (!block) return 1;
  if (!pcb || !pcb->seq) return 0;
  const mc_geometry g = mc_pcb_geometry(pcb);
  return mc_fec_make_redundancy(pcb, block, out, p, uint8_t(g.k), uint8_t(g.m));
}

uint16_t mc_fec_make_redundancy(mc_pcb *pcb, mc_buf *block, mc_buf **out, uint32_t p, uint8_t k,
                                uint8_t m) {
  if (!block) return 1;
  if (!pcb || !pcb->ops || !pcb->ops->encode_block || !out) return 0;
  const uint64_t size = uint64_t(m) * p;
  if (size > UINT32_MAX) return 0;
  // The library's encoder writes every byte of the redundancy, so its area
  // is not zeroed first; any other encoder in the slot gets a zeroed one.
  mc_buf *b = pcb->ops->encode_block == mc_fec_encode_adapter
                  ? mc_buf_alloc_unfilled(MC_BUF_PAYLOAD, uint32_t(size))
                  : mc_buf_alloc(MC_BUF_PAYLOAD, uint32_t(size));
  *out = b;
  if (!b) return 0;
  if (pcb->ops->encode_block(block, b, p, k, m) == 0) {
    mc_buf_free(b);
    *out = nullptr;
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Headers for the block's current sequence state.

namespace {

void mc_header_fields(const mc_pcb *pcb, uint8_t *p, uint8_t type, uint8_t subtype,
                      uint16_t msg_len) {
  const mc_seq_state *seq = pcb->seq;
  p[mc_wire_off::type] = type;
  p[mc_wire_off::subtype] = subtype;
  mc_put16(p + mc_wire_off::stream_id, pcb->stream_id);
  mc_put16(p + mc_wire_off::msg_len, msg_len);
  mc_put32(p + mc_wire_off::seq_no, seq->next_seq);
  mc_put32(p + mc_wire_off::block_no, seq->block_no);
  mc_put16(p + mc_wire_off::block_index, seq->block_index);
}

}  // namespace

mc_buf *mc_header_build(mc_pcb *pcb, mc_buf *payload, uint8_t type, uint8_t subtype,
                        uint16_t msg_len) {
  mc_buf *b = mc_buf_alloc(MC_BUF_HEADER, MC_HEADER_LEN);
  if (!b) return nullptr;
  b->length = MC_HEADER_LEN;
  // payload_len and checksum stay 0: mc_header_finish writes them into the
  // assembled datagram.
  mc_header_fields(pcb, b->data + b->offset, type, subtype, msg_len);
  b->next = payload;
  return b;
}

void mc_header_put(const mc_pcb *pcb, uint8_t *out, uint8_t type, uint8_t subtype,
                   uint16_t msg_len, uint16_t payload_len) {
  mc_header_fields(pcb, out, type, subtype, msg_len);
  mc_header_finish(out, payload_len);
}

// ---------------------------------------------------------------------------
// The secure mode on the send side: the block's secure record for the
// message in flight.

bool mc_secure_send_begin(mc_pcb *pcb) {
  mc_secure *sec = pcb->secure;
  sec->tx_mode = sec->mode;
  if (sec->tx_mode == MC_SECURE_OFF) return true;
  sec->tx_key = mc_secure_current_key(sec);
  if (sec->tx_key && !sec->tx_area) {
    sec->tx_area = static_cast<uint8_t *>(
        std::calloc(static_cast<size_t>(MC_NET_BATCH_MAX), MC_MAX_DATAGRAM));
    if (!sec->tx_area) {
      mc_secure_send_end(pcb);
      mc_set_error(WSAENOBUFS);
      return false;
    }
  }
  if (!sec->tx_key) {
    sec->tx_mode = MC_SECURE_OFF;
    mc_set_error(WSAEINVAL);
    return false;
  }
  return true;
}

void mc_secure_send_end(mc_pcb *pcb) {
  mc_secure *sec = pcb->secure;
  // The key was replaced or removed while the message was sealed with it.
  if (sec->tx_key && sec->tx_key->generation != sec->key_generation)
    mc_secure_drop_ctx(sec->tx, sec->key_generation);
  sec->tx_key.reset();
  sec->tx_mode = MC_SECURE_OFF;
}

uint32_t mc_secure_overhead(const mc_pcb *pcb) {
  return pcb->secure->tx_mode == MC_SECURE_OFF ? 0 : MC_SECURE_TRAILER;
}

bool mc_secure_seal_packet(mc_pcb *pcb, uint8_t *h, const uint8_t *payload, uint16_t len, int slot,
                           mc_net_dgram *d) {
  mc_secure *sec = pcb->secure;
  const uint8_t mode = sec->tx_mode;
  h[mc_wire_off::type] |= MC_PKT_SECURED | (mode == MC_SECURE_ENCRYPT ? MC_PKT_ENCRYPTED : 0);
  mc_header_finish(h, len);
  uint8_t *area = sec->tx_area + static_cast<size_t>(slot) * MC_MAX_DATAGRAM;
  if (mode == MC_SECURE_ENCRYPT) {
    // The ciphertext and the trailer behind it: one body.
    if (!mc_secure_seal_to(sec->tx, *sec->tx_key, mode, h, payload, len, area, area + len))
      return false;
    *d = {h, MC_HEADER_LEN, area, static_cast<uint32_t>(len) + MC_SECURE_TRAILER};
  } else {
    // The payload leaves from where it is; only the trailer is written.
    if (!mc_secure_seal_to(sec->tx, *sec->tx_key, mode, h, payload, len, nullptr, area))
      return false;
    *d = {h, MC_HEADER_LEN, payload, len, area, MC_SECURE_TRAILER};
  }
  sec->counters.sent++;
  return true;
}

uint32_t mc_secure_finish(mc_pcb *pcb, uint8_t *d, uint16_t payload_len) {
  mc_secure *sec = pcb->secure;
  const uint8_t mode = sec->tx_mode;
  if (mode == MC_SECURE_OFF) {
    mc_header_finish(d, payload_len);
    return MC_HEADER_LEN + payload_len;
  }
  d[mc_wire_off::type] |= MC_PKT_SECURED | (mode == MC_SECURE_ENCRYPT ? MC_PKT_ENCRYPTED : 0);
  mc_header_finish(d, payload_len);
  const uint32_t seq = (uint32_t{d[8]} << 24) | (uint32_t{d[9]} << 16) | (uint32_t{d[10]} << 8) | d[11];
  if (!mc_secure_seal(sec->tx, *sec->tx_key, mode, d, payload_len, seq)) {
    mc_set_error(WSAENOBUFS);
    return 0;
  }
  sec->counters.sent++;
  return MC_HEADER_LEN + payload_len + MC_SECURE_TRAILER;
}
