// Receive path: reads datagrams, validates and matches them, keeps data and
// redundancy packets in sequence order, and delivers a message once the block
// check allows it (at once on JALT_UR; a whole, possibly rebuilt, block on
// JALT_LR).
#include "recv.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "buffers.h"
#include "fec/codec.h"
#include "ground.h"
#include "jalt.h"
#include "pcb.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "secure.h"
#include "send.h"
#include "stats.h"
#include "timer.h"
#include "wire.h"


namespace {
std::atomic<bool> mc_recv_eager{false};
constexpr int MC_RECV_TIMED_OUT = -2;  // mc_recv_loop: the idle time-out has fired
constexpr int MC_RECV_REMODE = -3;     // mc_recv_loop: several senders were allowed meanwhile
constexpr uint32_t MC_MAX_POSITIONS = 255;

uint32_t mc_next_seq(uint32_t s) { return s == 0xFFFFFFFFu ? 1u : s + 1u; }

// Notes the arrival time of a datagram taken from the sender. Only gaps
// between packets of one block count: the pause between two messages says
// nothing about how late a block's own packets can be.
void mc_note_arrival(mc_pcb *pcb, uint32_t block_no, int64_t now) {
  if (pcb->last_arrival_ns != 0 && block_no == pcb->last_arrival_block) {
    const int64_t gap = now - pcb->last_arrival_ns;
    const int64_t decayed = pcb->arrival_gap_ns - pcb->arrival_gap_ns / 8;
    pcb->arrival_gap_ns = gap > decayed ? gap : decayed;
  }
  pcb->last_arrival_ns = now;
  pcb->last_arrival_block = block_no;
}

// Losses and late packets, counted process-wide and, with several senders,
// for the sender whose state is in the block.
void mc_count_lost(mc_pcb *pcb, uint32_t n) {
  mc_stats_add(MC_STAT_proto_data_dropped, n);
  if (pcb->senders && pcb->senders->cur) pcb->senders->cur->lost.fetch_add(n, std::memory_order_relaxed);
}
void mc_count_stale(mc_pcb *pcb) {
  mc_stats_count_stale_dropped();
  if (pcb->senders && pcb->senders->cur) pcb->senders->cur->stale.fetch_add(1, std::memory_order_relaxed);
}

// The receive path's buffers. With a ring, a datagram is read where it lies
// there (pcb->rx_view) and copied into a buffer of the socket's stash only
// when it is queued; without one it is received into that buffer
// (pcb->rx_next) straight away. Buffers go back to the stash, not through
// the registry: no process-wide lock per datagram once the stash holds
// what the socket needs.
bool mc_rx_reserve(mc_pcb *pcb) {
  if (pcb->rx_next) return true;
  if (!pcb->rx_stash && !(pcb->rx_stash = mc_buf_stash_new(MC_MAX_DATAGRAM))) return false;
  pcb->rx_next = mc_buf_stash_get(pcb->rx_stash);
  return pcb->rx_next != nullptr;
}

// Gives back a chain the receive path owns (the ring's view needs nothing).
void mc_rx_free(mc_pcb *pcb, mc_buf *chain) {
  if (chain && chain != &pcb->rx_view) mc_buf_stash_put_chain(pcb->rx_stash, chain);
}

// The next datagram (as mc_net_recv_ring returns it), in *b on success;
// *at_ns: the clock read before the system call that brought it or found
// none. Needs a reserved buffer (mc_rx_reserve).
ssize_t mc_rx_read(mc_pcb *pcb, int fd, int wait_ms, sockaddr_storage *src, uint32_t *drops,
                   mc_buf **b, int64_t *at_ns) {
  if (!pcb->rx_ring) pcb->rx_ring = mc_net_ring_create(fd);  // null: one datagram a time
  if (pcb->rx_ring) {
    uint8_t *at = nullptr;
    const ssize_t got = mc_net_ring_next(pcb->rx_ring, fd, pcb->wake_fd, &at, MC_MAX_DATAGRAM,
                                         src, wait_ms, drops, at_ns);
    if (got > 0) {
      mc_buf &v = pcb->rx_view;
      v.data = at;
      v.flags = MC_BUF_PAYLOAD << 1;
      v.length = v.size = static_cast<uint32_t>(got);
      v.offset = 0;
      v.next = nullptr;
      v.stash = 0;
      *b = &v;
    } else if (got == 0) {
      *b = pcb->rx_next;  // an empty datagram: nothing in the ring to point at
      pcb->rx_next = nullptr;
    }
    return got;
  }
  *at_ns = mc_clock_ns();
  const ssize_t got = mc_net_recv_ring(nullptr, fd, pcb->wake_fd, pcb->rx_next->data,
                                       MC_MAX_DATAGRAM, src, wait_ms, drops);
  if (got >= 0) {
    *b = pcb->rx_next;
    pcb->rx_next = nullptr;
  }
  return got;
}

// Removes the redundancy packets of block `b` that lead the queue.
void mc_queue_drop_fec(mc_pcb *pcb, uint32_t b) {
  while (pcb->recv_queue && pcb->recv_queue->block_no == b && pcb->recv_queue->type == MC_PKT_FEC)
    mc_queue_pop(pcb);
}
}  // namespace

void mc_recv_set_eager(bool on) { mc_recv_eager.store(on, std::memory_order_relaxed); }

int mc_quiet_ms(const mc_pcb *pcb) {
  const int64_t ms = 2 * pcb->arrival_gap_ns / 1000000 + 1;
  if (ms < MC_QUIET_MIN_MS) return MC_QUIET_MIN_MS;
  return ms > MC_QUIET_MAX_MS ? MC_QUIET_MAX_MS : static_cast<int>(ms);
}

int mc_recv_control(mc_pcb * /*pcb*/, const mc_header * /*h*/, mc_buf * /*chain*/) {
  mc_stats_count_ctrl_received();
  return 0;
}

int mc_queue_insert(mc_pcb *pcb, mc_buf *chain, uint32_t payload_len, const mc_header *h) {
  mc_reorder_entry *n = mc_entry_get(pcb);
  if (!n) {
    mc_rx_free(pcb, chain);
    return -1;
  }
  n->seq_no = h->seq_no;
  n->block_no = h->block_no;
  n->block_index = h->block_index;
  n->msg_len = h->msg_len;
  n->type = h->type;
  n->payload_len = payload_len;
  n->arrival_ns = pcb->rx_now_ns ? pcb->rx_now_ns : mc_clock_ns();
  // In order, a packet goes behind the last one queued at once; the walk
  // from the head is for packets overtaken on the way.
  mc_reorder_entry **at = &pcb->recv_queue;
  mc_reorder_entry *prev = nullptr;
  if (pcb->recv_tail && pcb->recv_queue && mc_seq_before(pcb->recv_tail->seq_no, n->seq_no)) {
    prev = pcb->recv_tail;
    at = &prev->next;
  }
  while (*at && mc_seq_before((*at)->seq_no, n->seq_no)) {
    prev = *at;
    at = &(*at)->next;
  }
  if (*at && (*at)->seq_no == n->seq_no) {  // a duplicate of a queued packet
    mc_rx_free(pcb, chain);
    mc_entry_put(pcb, n);
    return -1;
  }
  // Within a JALT_LR block the positions rise with the numbers. A packet
  // whose position does not lie between its neighbours' (a second packet for
  // one position, under another number) is refused, so the block check never
  // counts, nor delivers, a position twice.
  const bool lr = n->type == MC_PKT_LR_DATA || n->type == MC_PKT_FEC;
  if (lr && ((prev && prev->block_no == n->block_no && prev->block_index >= n->block_index) ||
             (*at && (*at)->block_no == n->block_no && (*at)->block_index <= n->block_index))) {
    pcb->unfit_packets.fetch_add(1, std::memory_order_relaxed);
    mc_rx_free(pcb, chain);
    mc_entry_put(pcb, n);
    return -1;
  }
  if (chain == &pcb->rx_view) {
    // Kept: copied out of the ring, once, into the buffer reserved for it.
    mc_buf *c = pcb->rx_next;
    pcb->rx_next = nullptr;
    if (!c && !(c = pcb->rx_stash ? mc_buf_stash_get(pcb->rx_stash) : nullptr)) {
      mc_entry_put(pcb, n);
      return -1;
    }
    std::memcpy(c->data, chain->data + chain->offset, chain->length);
    c->length = chain->length;
    chain = c;
  }
  n->chain = chain;
  n->next = *at;
  *at = n;
  if (!n->next) {
    pcb->recv_tail = n;
  } else {
    pcb->walk.head = nullptr;  // placed among entries a walk may have passed
  }
  pcb->queued_bytes += payload_len;
  return 0;
}

int mc_recv_data(mc_pcb *pcb, const mc_header *h, mc_buf *chain) {
  // Frees what is left of the chain now: the consume below may already have
  // freed (and the pool handed to another thread) the buffers it took.
  auto discard = [&chain, pcb] {
    mc_rx_free(pcb, chain);
    chain = nullptr;
    return -1;
  };
  if (mc_chain_consume(&chain, MC_HEADER_LEN) != MC_HEADER_LEN) return discard();
  if (h->payload_len == 0 || !pcb->entry) return discard();
  // Packets that cannot belong to a block this socket can hold: a payload
  // shorter than its header says, a position beyond the block, or a message
  // longer than the block's data packets.
  uint32_t have = 0;
  for (const mc_buf *b = chain; b; b = b->next) have += b->length;
  if (have < h->payload_len) return discard();
  if (h->type != MC_PKT_UR_DATA) {
    const mc_geometry geo = mc_pcb_rx_geometry(pcb);
    const uint32_t k = geo.k, n = k + geo.m;
    if (h->block_index >= n || h->msg_len > k * h->payload_len) {
      pcb->unfit_packets.fetch_add(1, std::memory_order_relaxed);
      return discard();
    }
  }
  mc_peer_state *peer = pcb->peer;
  // A repeat of the last data packet taken is a duplicate, not new data.
  if (peer->last_data_seq != 0 && h->seq_no == peer->last_data_seq) return discard();
  if (h->seq_no == 1) {  // the sender started a new numbering
    peer->last_seq = 0;
    peer->late_seq = 0;
    peer->any_decided = 0;
  }
  // Late packets are discarded: on JALT_UR those numbered below the last one
  // taken, on JALT_LR those of blocks already decided (a block's packets are
  // taken in any order until then). Compared wrap-aware, so a stream whose
  // packet numbered 1 was lost at the wrap goes on.
  const uint32_t late = h->type == MC_PKT_UR_DATA ? peer->last_seq : peer->late_seq;
  if (late != 0 && mc_seq_before(h->seq_no, late)) {
    mc_rx_free(pcb, chain);
    mc_stats_count_stale_dropped();
    return 0;
  }
  // A JALT_LR packet overtaken on the way is taken while its block is open;
  // before any block was decided, never from further back than a jump could
  // reach ahead (it would open a block in front of the stream).
  const bool behind = peer->last_seq != 0 && mc_seq_before(h->seq_no, peer->last_seq);
  if (behind && peer->late_seq == 0 && peer->last_seq - h->seq_no > MC_SEQ_JUMP_MAX) {
    mc_rx_free(pcb, chain);
    mc_count_stale(pcb);
    return 0;
  }
  // A packet far ahead of the stream would make every packet before its
  // number late: one stray or forged datagram could silence the receiver for
  // up to 2^31 packets. Such a jump is taken only when the packet after it
  // lies just ahead of it too (a burst loss longer than the window costs one
  // more packet); until then the jump packet is dropped as stale and the
  // stream goes on. A packet up to MC_SEQ_JUMP_MAX ahead is taken at once,
  // so a receiver is never deaf for longer than that many packets.
  if (!behind && peer->last_seq != 0 && h->seq_no - peer->last_seq > MC_SEQ_JUMP_MAX) {
    const bool confirmed = peer->jump_seq != 0 && h->seq_no != peer->jump_seq &&
                           h->seq_no - peer->jump_seq <= MC_SEQ_JUMP_MAX;
    if (!confirmed) {
      peer->jump_seq = h->seq_no;
      mc_rx_free(pcb, chain);
      mc_count_stale(pcb);
      return 0;
    }
  }
  peer->jump_seq = 0;
  if (mc_queue_insert(pcb, chain, h->payload_len, h) == -1) return -1;
  peer->last_data_seq = h->seq_no;
  if (peer->first_data) {
    pcb->seq->idle_ms = MC_IDLE_MS;
    mc_idle_arm(pcb);
    peer->first_data = 0;
  }
  return h->payload_len;
}

int mc_deliver(mc_pcb *pcb, uint8_t *buf, uint32_t last, int len) {
  if (pcb->queued_bytes == 0 || !pcb->recv_queue) return 0;
  const uint32_t b = pcb->recv_queue->block_no;
  const uint32_t msg_len = pcb->recv_queue->msg_len;
  const uint32_t ulen = static_cast<uint32_t>(len);
  const uint32_t limit = (msg_len != 0 && msg_len < ulen) ? msg_len : ulen;
  uint32_t copied = 0;
  while (pcb->recv_queue && copied < limit && !mc_seq_before(last, pcb->recv_queue->seq_no)) {
    mc_reorder_entry *e = pcb->recv_queue;
    uint32_t avail = e->chain ? e->chain->length : 0;
    if (avail > e->payload_len) avail = e->payload_len;
    bool cut = copied + avail > limit;
    uint32_t take = cut ? limit - copied : avail;
    if (take) std::memcpy(buf + copied, e->chain->data + e->chain->offset, take);
    copied += take;
    bool other_block = e->block_no != b;
    mc_queue_pop(pcb);
    if (cut || other_block) break;
  }
  mc_queue_drop_fec(pcb, b);
  return static_cast<int>(copied);
}

int mc_drop_block(mc_pcb *pcb, uint32_t last) {
  if (!pcb->recv_queue) return 1;
  const uint32_t b = pcb->recv_queue->block_no;
  while (pcb->recv_queue && !mc_seq_before(last, pcb->recv_queue->seq_no)) {
    bool other_block = pcb->recv_queue->block_no != b;
    mc_queue_pop(pcb);
    if (other_block) break;
  }
  mc_queue_drop_fec(pcb, b);
  return 1;
}

namespace {
int mc_block_check_first(mc_pcb *pcb, uint8_t *buf, int len, bool quiet, bool *gave_up) {
  pcb->block_ready = false;
  if (!pcb->recv_queue) return 0;
  if (len > 65535) len = 65535;
  const bool lr = pcb->type_flags & MC_TYPE_LR;
  // One geometry for the whole decision on the block: k + m <= 255 holds for
  // it, so the loss map cannot overflow.
  const mc_geometry geo = mc_pcb_rx_geometry(pcb);
  const uint32_t k = geo.k, m = geo.m, n = k + m;
  mc_pcb::block_walk &w = pcb->walk;
  uint8_t local_map[MC_MAX_POSITIONS];
  uint8_t *map = lr ? w.map : local_map;
  uint32_t missing = 0;  // JALT_UR: the sequence gaps; JALT_LR: positions marked in map
  uint32_t i = 0, last = 0;
  uint32_t last_data = 0;  // JALT_LR: seq_no of the block's last data packet
  uint32_t held = 0;       // entries of the first block walked
  bool decided = false;
  bool later = false;      // JALT_LR: its last position or a later block waits to decide it
  const mc_reorder_entry *from = pcb->recv_queue;
  if (lr && w.head == pcb->recv_queue && w.k == k && w.m == m) {
    // Go on where the last check of this block stopped.
    i = w.i;
    last = w.last;
    last_data = w.last_data;
    held = w.held;
    missing = w.missing;
    pcb->expected_seq = w.expected;
    from = w.at->next;
  } else {
    std::memset(map, 0, MC_MAX_POSITIONS);
    if (lr) pcb->expected_seq = pcb->recv_queue->seq_no;
  }
  w.head = nullptr;
  const mc_reorder_entry *walked = nullptr;
  uint32_t &expected = pcb->expected_seq;
  const uint32_t b = pcb->recv_queue->block_no;
  // Reordering: a block that cannot be rebuilt yet, or one after a block of
  // which nothing came, may still get packets that were overtaken on the way
  // (by its own last position or by a later block). The packet that would
  // decide it then waits the quiet time first, with packets still coming.
  const uint32_t step = static_cast<uint16_t>(b - pcb->peer->decided_block);
  const bool unseen_before = pcb->peer->any_decided && step > 1 && step < 0x8000;
  // The wait ends once the socket was found empty the quiet time after the
  // deciding packet was read, so a receive running late reads what came
  // meanwhile first; it ends regardless after four times the quiet time.
  const int64_t reorder_ns = int64_t{mc_quiet_ms(pcb)} * 1000000;
  const int64_t cap_ns = 4 * reorder_ns;
  pcb->reorder_due_ns = 0;
  auto must_wait = [&](const mc_reorder_entry *t) {
    if (!lr || quiet || (held >= k && !unseen_before)) return false;
    if (pcb->drained_ns - t->arrival_ns >= reorder_ns) return false;
    if (mc_clock_ns() - t->arrival_ns >= cap_ns) return false;
    pcb->reorder_due_ns = t->arrival_ns + reorder_ns;
    return true;
  };
  auto mark = [&](uint32_t from, uint32_t to) {
    for (uint32_t j = from; j < to && j < n; ++j) {
      if (!map[j]) missing += lr;
      map[j] = 1;
    }
  };
  auto gap = [&](const mc_reorder_entry *e) {
    // The distance between the numbers the shorter way round, in unsigned
    // arithmetic: numbers 2^31 apart have no signed distance.
    uint32_t d = e->seq_no - expected;
    if (d > 0x80000000u) d = 0u - d;
    const int32_t di = static_cast<int32_t>(e->block_index) - static_cast<int32_t>(i);
    const uint32_t udi = di > 0 ? static_cast<uint32_t>(di) : 0u;
    return d > udi ? d : udi;
  };
  for (const mc_reorder_entry *e = from; e; e = e->next) {
    if (e->block_no != b) {
      if (must_wait(e)) {
        later = true;
        break;
      }
      if (!lr) missing += gap(e);
      mark(i, n);
      decided = true;
      break;
    }
    if (e->seq_no != expected || e->block_index != i) {
      if (!lr) missing += gap(e);
      mark(i, e->block_index);
    }
    last = e->seq_no;
    ++held;
    if (e->block_index < k) last_data = e->seq_no;
    if (e->block_index == n - 1) {
      if (must_wait(e)) {
        later = true;
        break;
      }
      decided = true;
      break;
    }
    expected = mc_next_seq(e->seq_no);
    i = e->block_index + 1u;
    walked = e;
  }
  // In a secure mode a block of which k packets were taken is decided at
  // once (delivered, or rebuilt from those k), unless a block before it is
  // still awaited: its other packets are then late and dropped before they
  // are verified. `unneeded` counts the positions marked for that, which
  // were not lost.
  uint32_t unneeded = 0;
  if (lr && !decided && held >= k && !unseen_before && pcb->secure->mode != MC_SECURE_OFF) {
    const uint32_t before = missing;
    mark(i, n);
    unneeded = missing - before;
    decided = true;
  }
  // The measurement hook: all k data packets queued in order decide the block.
  const bool eager = lr && !decided && i >= k && missing == 0 &&
                     mc_recv_eager.load(std::memory_order_relaxed);
  if (!decided && (quiet || eager) && lr) {
    // Nothing came for the quiet time: the positions after the last one
    // queued are taken as lost, and packets up to the block's last position
    // that come later are discarded as late.
    mark(i, n);
    decided = true;
    uint32_t bound = last;
    for (uint32_t j = i; j <= n; ++j) bound = mc_next_seq(bound);
    if (pcb->peer->last_seq == 0 || mc_seq_before(pcb->peer->last_seq, bound))
      pcb->peer->last_seq = bound;
  }
  const uint16_t missing16 = static_cast<uint16_t>(missing);
  const uint16_t lost16 = static_cast<uint16_t>(missing - unneeded);
  mc_stats_max_loss(lost16);

  if (!lr) {
    int d = mc_deliver(pcb, buf, last, len);
    mc_stats_add(MC_STAT_udp_data_dropped, missing16);
    mc_count_lost(pcb, missing16);
    return d;
  }
  if (!decided) {
    // The walk ended at the last entry queued: the next check resumes there.
    // Not after a wait for overtaken packets, whose break may leave the
    // counts one entry past the last one walked: that check starts afresh.
    const mc_reorder_entry *at = walked ? walked : (from != pcb->recv_queue ? w.at : nullptr);
    if (at && !later) {
      w.head = pcb->recv_queue;
      w.at = at;
      w.k = static_cast<uint8_t>(k);
      w.m = static_cast<uint8_t>(m);
      w.i = i;
      w.last = last;
      w.last_data = last_data;
      w.held = held;
      w.missing = missing;
      w.expected = expected;
    }
    // At least k packets of the block are here: it can be delivered, rebuilt
    // if need be, without waiting for more. With a later block queued it is
    // decided by the quiet time too, whatever it holds.
    pcb->block_ready = held >= k || later;
    return 0;
  }
  // Packets up to the block's last position that come from now on are late.
  mc_peer_state *peer = pcb->peer;
  {
    uint32_t bound = pcb->recv_queue->seq_no;
    uint32_t end = bound;  // the block's last position
    for (uint32_t j = pcb->recv_queue->block_index; j < n; ++j) {
      end = bound;
      bound = mc_next_seq(bound);
    }
    if (peer->late_seq == 0 || mc_seq_before(peer->late_seq, bound)) peer->late_seq = bound;
    // Decided before its last positions came: the stream has passed them, so
    // the next block's first packet is no gap.
    if (unneeded != 0 && (peer->last_seq == 0 || mc_seq_before(peer->last_seq, end)))
      peer->last_seq = end;
  }
  // Blocks between the one decided before and this one never showed a
  // packet: they were lost whole and are given up, too.
  if (peer->any_decided) {
    if (step > 1 && step < 0x8000) {
      mc_count_lost(pcb, step - 1);
      mc_stats_add(MC_STAT_udp_data_dropped, (step - 1) * n);
    }
  }
  peer->any_decided = 1;
  peer->decided_block = b;
  int d = 0;
  if (lost16 == 0) {
    d = mc_deliver(pcb, buf, last_data, len);
    mc_drop_block(pcb, last);
  } else if (missing16 > m) {
    mc_drop_block(pcb, last);
    mc_stats_add(MC_STAT_udp_data_dropped, n);
    mc_count_lost(pcb, 1);
    *gave_up = true;
  } else {
    bool data_lost = false;
    for (uint32_t j = 0; j < k; ++j) data_lost |= map[j] != 0;
    if (data_lost)
      d = static_cast<int>(mc_fec_recover_block(pcb, map, buf, static_cast<uint32_t>(len),
                                                static_cast<uint8_t>(k), static_cast<uint8_t>(m)));
    else
      d = mc_deliver(pcb, buf, last, len);
    mc_drop_block(pcb, last);
    mc_stats_add(MC_STAT_proto_data_corrected, lost16);
    mc_stats_add(MC_STAT_data_received, lost16);
  }
  return d;
}
}  // namespace

int mc_block_check(mc_pcb *pcb, uint8_t *buf, int len, bool quiet) {
  // A block given up leaves the next one at the head of the queue, perhaps
  // already decidable: it is checked at once (bounded by the queue's length).
  for (;;) {
    bool gave_up = false;
    const int d = mc_block_check_first(pcb, buf, len, quiet, &gave_up);
    if (d != 0 || !gave_up || !pcb->recv_queue) return d;
    quiet = false;
  }
}

// Gives up what is queued of the silent sender's undelivered data, counted as
// losses are (JALT_LR: a block given up; JALT_UR: each packet lost), and
// unlocks the block for the next sender.
static void mc_give_up_queue(mc_pcb *pcb) {
  if (pcb->recv_queue) {
    if (pcb->type_flags & MC_TYPE_LR) {
      uint32_t blocks = 0, b = 0;
      for (const mc_reorder_entry *e = pcb->recv_queue; e; e = e->next)
        if (blocks == 0 || e->block_no != b) {
          blocks++;
          b = e->block_no;
        }
      const mc_geometry geo = mc_pcb_geometry(pcb);
      const uint32_t n = static_cast<uint32_t>(geo.k) + geo.m;
      mc_stats_add(MC_STAT_udp_data_dropped, n * blocks);
      mc_count_lost(pcb, blocks);
    } else {
      uint32_t packets = 0;
      for (const mc_reorder_entry *e = pcb->recv_queue; e; e = e->next) packets++;
      mc_stats_add(MC_STAT_udp_data_dropped, packets);
      mc_count_lost(pcb, packets);
    }
    mc_queue_free(pcb);
  }
  pcb->block_ready = false;
}

static void mc_sender_gone(mc_pcb *pcb) {
  mc_give_up_queue(pcb);
  mc_secure_unpin(pcb->secure->rx);  // the next sender's session is its own
  mc_pcb_unlock(pcb);
}

// The standby check of a locked receiver: -1 when the lock is kept for good
// (no sender time-out, or not locked), else the milliseconds of silence the
// sender has left (0 when the time-out has passed).
static int mc_sender_time_left(const mc_pcb *pcb, uint32_t now) {
  const uint32_t timeout = pcb->peer->sender_timeout_ms;
  if (timeout == 0 || pcb->state != MC_PCB_LOCKED) return -1;
  const uint32_t silent = now - pcb->peer->last_heard_ms;
  if (silent >= timeout) return 0;
  const uint32_t left = timeout - silent;
  return left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left);
}
// The same, reading the clock only when there is a time-out to measure.
static int mc_sender_time_left(const mc_pcb *pcb) {
  if (pcb->peer->sender_timeout_ms == 0 || pcb->state != MC_PCB_LOCKED) return -1;
  return mc_sender_time_left(pcb, mc_clock_ms());
}

// The receive time-out: -1 when the receive may wait for ever, else the
// milliseconds left before the receive that started at `start_ns` gives up
// (0 once they have passed).
static int mc_recv_time_left(const mc_pcb *pcb, int64_t start_ns) {
  const uint32_t limit = pcb->peer->recv_timeout_ms.load(std::memory_order_relaxed);
  if (limit == 0) return -1;
  const int64_t left = start_ns + int64_t{limit} * 1000000 - mc_clock_ns();
  if (left <= 0) return 0;
  const int64_t ms = (left + 999999) / 1000000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// The shorter of two waits, -1 standing for no limit.
static int mc_shorter_wait(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

int mc_recv_loop(mc_pcb *pcb, uint8_t *buf, int len) {
  const int fd = static_cast<int>(pcb->desc);
  const bool lr = pcb->type_flags & MC_TYPE_LR;
  const int64_t start_ns = mc_clock_ns();
  // Blocks queued behind one that waited for overtaken packets may be whole
  // already: the head of the queue is checked before anything is read.
  if (lr && pcb->recv_queue && !pcb->dying && pcb->state != MC_PCB_CLOSED) {
    int d = mc_block_check(pcb, buf, len);
    if (d > 0) {
      mc_stats_count_proto_data_received();
      return d;
    }
  }
  // The quiet time has passed and a read that waits for nothing found no
  // datagram: a receive that ran late (a busy machine) first reads what came
  // meanwhile, and only then decides the block by the quiet time.
  bool polled = false;
  for (;;) {
    if (pcb->dying) {
      mc_set_error(pcb->dying_error);
      return -1;
    }
    if (pcb->state == MC_PCB_CLOSED) {  // left its group
      mc_set_error(WSAENOTSOCK);
      return -1;
    }
    if (pcb->seq->idle_ms == 0) {  // the idle time-out fired, perhaps while blocked
      mc_set_error(WSAETIMEDOUT);
      return MC_RECV_TIMED_OUT;
    }
    if (pcb->senders->max.load(std::memory_order_relaxed) != 1 && pcb->state == MC_PCB_JOINED)
      return MC_RECV_REMODE;
    // A block that can be delivered is decided once no packet of the sender
    // came for the quiet time, so the last block of a stream never waits for
    // a packet that was lost. The time counts from the last packet taken:
    // datagrams of other senders do not hold the decision up.
    int quiet = -1;
    if (lr && pcb->block_ready && !polled && mc_net_ring_pending(pcb->rx_ring)) {
      // The next datagram is in the ring already: no wait is made, so the
      // time left to the quiet time need not be known (no clock read).
      quiet = 0;
    } else if (lr && pcb->block_ready) {
      const int64_t left =
          pcb->last_arrival_ns + int64_t{mc_quiet_ms(pcb)} * 1000000 - mc_clock_ns();
      if (left <= 0 && polled) {
        polled = false;
        int d = mc_block_check(pcb, buf, len, true);
        if (d > 0) {
          mc_stats_count_proto_data_received();
          return d;
        }
        continue;
      }
      if (left > 0) polled = false;
      quiet = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
      // A block waiting for overtaken packets: once its wait is due, a read
      // that waits for nothing tells whether the socket has caught up.
      if (pcb->reorder_due_ns != 0) {
        const int64_t due = pcb->reorder_due_ns - mc_clock_ns();
        const int due_ms = due <= 0 ? 0 : static_cast<int>((due + 999999) / 1000000);
        if (due_ms < quiet) quiet = due_ms;
      }
    }
    // What can be delivered has gone out above; past the receive time-out
    // the call ends with nothing taken: what it read stays queued.
    const int recv_left = mc_recv_time_left(pcb, start_ns);
    if (recv_left == 0) {
      mc_set_error(WSAETIMEDOUT);
      return -1;
    }
    // The buffer a datagram is kept in, reserved before the read: a lack of
    // memory fails the receive before anything is read.
    if (!mc_rx_reserve(pcb)) {
      mc_set_error(WSAENOBUFS);
      return -1;
    }
    mc_buf *b = nullptr;
    sockaddr_storage src{};
    // A locked receiver with a sender time-out waits no longer than the
    // silence its sender has left; a wait that ends without a datagram then
    // unlocks it. A block the sender left deliverable is decided first (by
    // the quiet time above). Datagrams already queued are read first, so a
    // receive called late does not give up a sender whose packets are waiting.
    const int sender_left = quiet >= 0 ? -1 : mc_sender_time_left(pcb);
    const int wait_ms = mc_shorter_wait(quiet >= 0 ? quiet : sender_left, recv_left);
    uint32_t drops = pcb->kernel_drops.load(std::memory_order_relaxed);
    int64_t read_ns = 0;
    ssize_t got = mc_rx_read(pcb, fd, wait_ms, &src, &drops, &b, &read_ns);
    pcb->kernel_drops.store(drops, std::memory_order_relaxed);
    if (got == MC_NET_QUIET) {  // decided at the top of the next pass
      mc_rx_free(pcb, b);
      polled = quiet == 0;
      pcb->drained_ns = read_ns;  // everything that came before it has been read
      if (lr && pcb->block_ready && pcb->reorder_due_ns != 0) {
        int d = mc_block_check(pcb, buf, len);
        if (d > 0) {
          mc_stats_count_proto_data_received();
          return d;
        }
      }
      if (quiet < 0 && mc_sender_time_left(pcb, mc_clock_ms()) == 0) mc_sender_gone(pcb);
      continue;
    }
    if (got == MC_NET_WOKEN && !pcb->dying && pcb->state != MC_PCB_CLOSED) {
      // Neither closed nor left: an option call nudged the receive (a sender
      // time-out set while it waits), or the idle time-out fired; the top of
      // the next pass tells which.
      mc_rx_free(pcb, b);
      mc_net_wake_drain(pcb->wake_fd);
      continue;
    }
    if (got < 0) {
      mc_rx_free(pcb, b);
      if (got == MC_NET_WOKEN && !pcb->dying && pcb->seq->idle_ms == 0) {
        mc_set_error(WSAETIMEDOUT);  // woken by the idle time-out
        return MC_RECV_TIMED_OUT;
      }
      if (got == MC_NET_CANCELLED) {
        // The read side stays shut: the receive that meets the cancel first
        // reports it, every later one that nothing can ever come to again.
        mc_set_error(pcb->peer->cancel_reported ? WSAESHUTDOWN : WSAEINTR);
        pcb->peer->cancel_reported = true;
      }
      else if (got == MC_NET_WOKEN)
        mc_set_error(pcb->dying ? pcb->dying_error.load() : WSAENOTSOCK);
      else
        mc_set_error(mc_net_error());
      return -1;
    }
    b->length = static_cast<uint32_t>(got);

    // Datagrams that are not ours (short, bad checksum, another sender, an
    // unknown or foreign packet type) are counted as their checks say and
    // skipped; the receive goes on with the next datagram.
    mc_header h;
    if (!mc_header_parse(&h, &b)) {
      mc_rx_free(pcb, b);
      continue;
    }
    // A late packet of the locked sender's session is dropped unverified;
    // nothing is learned from it (not heard, not counted as refused).
    const mc_secure_dir &rx = pcb->secure->rx;
    if (mc_secure_late(pcb, &h, b, rx.pinned, rx.session, pcb->peer->last_seq,
                       pcb->peer->late_seq)) {
      mc_buf_free(b);
      mc_stats_count_stale_dropped();
      continue;
    }
    // In a secure mode a packet is verified before anything else uses it.
    uint8_t session[MC_SECURE_SESSION_LEN];
    const auto *from = reinterpret_cast<const sockaddr *>(&src);
    if (!mc_secure_accept(pcb, &h, b, session, from)) {
      mc_buf_free(b);
      continue;
    }
    const bool data = h.type == MC_PKT_LR_DATA || h.type == MC_PKT_FEC || h.type == MC_PKT_UR_DATA;
    // Unknown types and the other socket type's data are rejected before the
    // sender lookup, so they never lock a receiver either.
    if (data && (h.type == MC_PKT_UR_DATA) == lr) {
      pcb->unfit_packets.fetch_add(1, std::memory_order_relaxed);
      mc_rx_free(pcb, b);
      continue;
    }
    if (!data && h.type != MC_PKT_CONTROL) {
      mc_rx_free(pcb, b);
      continue;
    }
    // The clock of the run the datagram came in (read once per system
    // call), for its arrival time and the sender's silence alike (the
    // millisecond clock is the same one).
    const int64_t now_ns = read_ns;
    const uint32_t now = static_cast<uint32_t>(static_cast<uint64_t>(now_ns) / 1000000u);
    // A packet that locks the receiver counts as heard, whatever it holds.
    bool locking = pcb->state == MC_PCB_JOINED;
    if (!mc_pcb_take(pcb, &h, from)) {
      // Another sender's packet: after the locked sender's silence it is the
      // standby taking over; before it, it is refused like any other.
      if (mc_sender_time_left(pcb, now) != 0) {
        mc_rx_free(pcb, b);
        continue;
      }
      if (lr && pcb->block_ready) {
        // What the silent sender left deliverable goes out before it is
        // given up; this first packet of the standby is dropped with it.
        mc_rx_free(pcb, b);
        int d = mc_block_check(pcb, buf, len, true);
        if (d > 0) {
          mc_stats_count_proto_data_received();
          return d;
        }
        continue;
      }
      mc_sender_gone(pcb);
      locking = true;
      if (!mc_pcb_take(pcb, &h, from)) {
        mc_rx_free(pcb, b);
        continue;
      }
    }
    if (!mc_secure_take(pcb, &h, session, from)) {
      mc_rx_free(pcb, b);
      continue;
    }
    // Only a packet the receive path takes as new counts as heard from the
    // sender (its silence, the quiet time): a replayed copy of an earlier
    // one, stale or a duplicate, must not hold a block back or keep the
    // receiver on a sender that is gone.
    auto heard = [&] {
      pcb->peer->last_heard_ms = now;
      mc_note_arrival(pcb, h.block_no, now_ns);
    };
    if (data) {
      pcb->rx_now_ns = now_ns;
      const int r = pcb->ops->on_data(pcb, &h, b);
      pcb->rx_now_ns = 0;
      if (r > 0 || locking) heard();
      if (r == 0) continue;  // stale: counted and freed
      mc_stats_count_udp_data_received();
    } else {
      const uint32_t last = pcb->peer->last_seq;
      if (locking || last == 0 || mc_seq_before(last, h.seq_no)) heard();
      pcb->ops->on_control(pcb, &h, b);
      mc_rx_free(pcb, b);
    }
    mc_stats_count_data_received();
    if (pcb->seq->idle_ms == 0) {
      mc_set_error(WSAETIMEDOUT);
      return MC_RECV_TIMED_OUT;
    }
    mc_idle_arm(pcb);  // again after a restart of the timer service
    mc_timer_touch_idle(pcb);
    int d = mc_block_check(pcb, buf, len);
    mc_peer_state *peer = pcb->peer;
    if (h.seq_no > peer->last_seq && h.seq_no - peer->last_seq > 1)
      mc_stats_max_loss(h.seq_no - peer->last_seq - 1);
    // Never lowered: a block decided early has set it past its own packets.
    if (peer->last_seq == 0 || !mc_seq_before(h.seq_no, peer->last_seq)) peer->last_seq = h.seq_no;
    if (d > 0) {
      mc_stats_count_proto_data_received();
      return d;
    }
  }
}

// Several senders per receiver.

namespace {

// Moves a sender's receive state into the control block.
void mc_sender_load(mc_pcb *pcb, mc_rx_sender &s) {
  mc_peer_state *p = pcb->peer;
  p->last_seq = s.last_seq;
  p->late_seq = s.late_seq;
  p->last_data_seq = s.last_data_seq;
  p->decided_block = s.decided_block;
  p->jump_seq = s.jump_seq;
  p->last_heard_ms = s.last_heard_ms;
  p->first_data = s.first_data;
  p->any_decided = s.any_decided;
  pcb->expected_seq = s.expected_seq;
  pcb->queued_bytes = s.queued_bytes;
  pcb->recv_queue = s.recv_queue;
  pcb->recv_tail = s.recv_tail;
  // The block check's resumed walk belongs to the queue it was made on; an
  // entry freed by one sender may head another's queue later.
  pcb->walk.head = nullptr;
  pcb->reorder_due_ns = s.reorder_due_ns;
  pcb->block_ready = s.block_ready;
  pcb->last_arrival_ns = s.last_arrival_ns;
  pcb->arrival_gap_ns = s.arrival_gap_ns;
  pcb->last_arrival_block = s.last_arrival_block;
  mc_secure_dir &rx = pcb->secure->rx;
  std::memcpy(rx.session, s.session, sizeof s.session);
  rx.session_time = s.session_time;
  rx.pinned = s.pinned;
  rx.past_first = s.past_first;
  pcb->senders->cur = &s;
}

// Moves it back; the control block's receive fields hold none afterwards.
void mc_sender_save(mc_pcb *pcb, mc_rx_sender &s) {
  mc_peer_state *p = pcb->peer;
  s.last_seq = p->last_seq;
  s.late_seq = p->late_seq;
  s.last_data_seq = p->last_data_seq;
  s.decided_block = p->decided_block;
  s.jump_seq = p->jump_seq;
  s.last_heard_ms = p->last_heard_ms;
  s.first_data = p->first_data;
  s.any_decided = p->any_decided;
  s.expected_seq = pcb->expected_seq;
  s.queued_bytes = pcb->queued_bytes;
  s.recv_queue = pcb->recv_queue;
  s.recv_tail = pcb->recv_tail;
  s.reorder_due_ns = pcb->reorder_due_ns;
  s.block_ready = pcb->block_ready;
  s.last_arrival_ns = pcb->last_arrival_ns;
  s.arrival_gap_ns = pcb->arrival_gap_ns;
  s.last_arrival_block = pcb->last_arrival_block;
  mc_secure_dir &rx = pcb->secure->rx;
  std::memcpy(s.session, rx.session, sizeof s.session);
  s.session_time = rx.session_time;
  s.pinned = rx.pinned;
  s.past_first = rx.past_first;
  pcb->recv_queue = nullptr;
  pcb->recv_tail = nullptr;
  pcb->walk.head = nullptr;
  pcb->reorder_due_ns = 0;
  pcb->queued_bytes = 0;
  pcb->block_ready = false;
  pcb->senders->cur = nullptr;
}

bool mc_sender_is(const mc_rx_sender &s, const sockaddr *src, uint16_t stream_id) {
  if (!s.used || s.stream_id != stream_id || s.family != src->sa_family) return false;
  if (src->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(src);
    return s.port == in6->sin6_port && s.scope_id == in6->sin6_scope_id &&
           std::memcmp(s.addr, &in6->sin6_addr, 16) == 0;
  }
  const auto *in = reinterpret_cast<const sockaddr_in *>(src);
  return s.port == in->sin_port && std::memcmp(s.addr, &in->sin_addr, 4) == 0;
}

uint32_t mc_sender_bound_ms(const mc_pcb *pcb) {
  const uint32_t t = pcb->peer->sender_timeout_ms;
  return t ? t : MC_SENDER_IDLE_MS;
}

// Drops a sender: what it left undelivered is counted as lost, its session
// forgotten, its slot freed.
void mc_sender_drop(mc_pcb *pcb, mc_rx_sender &s) {
  mc_sender_load(pcb, s);
  mc_give_up_queue(pcb);
  mc_secure_unpin(pcb->secure->rx);
  mc_sender_save(pcb, s);
  std::lock_guard<std::mutex> g(pcb->senders->lock);
  s.used = false;
}

// Drops every sender silent for the bound, except one whose block waits
// only for its quiet time (that block is decided first). Returns the
// milliseconds until the next sender held would reach the bound, or -1.
int mc_senders_sweep(mc_pcb *pcb, uint32_t now) {
  mc_senders *ss = pcb->senders;
  const uint32_t bound = mc_sender_bound_ms(pcb);
  uint32_t next = UINT32_MAX;
  for (uint32_t i = 0; i < ss->cap; ++i) {
    mc_rx_sender &s = ss->slots[i];
    if (!s.used) continue;
    const uint32_t silent = now - s.last_heard_ms;
    if (!s.block_ready && silent >= bound)
      mc_sender_drop(pcb, s);
    else if (silent < bound && bound - silent < next)
      next = bound - silent;
  }
  ss->last_sweep_ms = now;
  return next == UINT32_MAX ? -1 : static_cast<int>(next > 0x7FFFFFFF ? 0x7FFFFFFF : next);
}

// A slot for a new sender, or null when every slot holds a live sender.
mc_rx_sender *mc_sender_new(mc_pcb *pcb, const mc_header *h, const sockaddr *src, uint32_t now) {
  mc_senders *ss = pcb->senders;
  mc_rx_sender *free_slot = nullptr;
  for (int pass = 0; pass < 2 && !free_slot; ++pass) {
    if (pass == 1) ss->sweep_in = mc_senders_sweep(pcb, now);
    for (uint32_t i = 0; i < ss->cap && !free_slot; ++i)
      if (!ss->slots[i].used) free_slot = &ss->slots[i];
  }
  if (!free_slot) return nullptr;
  mc_rx_sender &s = *free_slot;
  std::lock_guard<std::mutex> g(ss->lock);
  s.used = true;
  s.family = src->sa_family;
  std::memset(s.addr, 0, sizeof s.addr);
  s.scope_id = 0;
  if (src->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(src);
    std::memcpy(s.addr, &in6->sin6_addr, 16);
    s.port = in6->sin6_port;
    s.scope_id = in6->sin6_scope_id;
  } else {
    const auto *in = reinterpret_cast<const sockaddr_in *>(src);
    std::memcpy(s.addr, &in->sin_addr, 4);
    s.port = in->sin_port;
  }
  s.stream_id = h->stream_id;
  // The sender's numbering goes on from this packet, as when a standby is
  // taken over: a sender heard first mid-stream is not measured from 1.
  s.last_seq = h->seq_no == 1 ? 0 : h->seq_no - 1;
  s.expected_seq = h->seq_no;
  s.late_seq = 0;
  s.last_data_seq = 0;
  s.decided_block = 0;
  s.jump_seq = 0;
  s.last_heard_ms = now;
  s.first_data = 1;
  s.any_decided = 0;
  s.queued_bytes = 0;
  s.recv_queue = nullptr;
  s.recv_tail = nullptr;
  s.reorder_due_ns = 0;
  s.block_ready = false;
  s.last_arrival_ns = 0;
  s.arrival_gap_ns = 0;
  s.last_arrival_block = 0;
  std::memset(s.session, 0, sizeof s.session);
  s.session_time = 0;
  s.pinned = false;
  s.past_first = false;
  for (auto *c : {&s.packets, &s.messages, &s.lost, &s.stale}) c->store(0, std::memory_order_relaxed);
  s.bytes.store(0, std::memory_order_relaxed);
  s.heard_ms.store(now, std::memory_order_relaxed);
  return &s;
}

int mc_quiet_of(int64_t gap_ns) {
  const int64_t ms = 2 * gap_ns / 1000000 + 1;
  if (ms < MC_QUIET_MIN_MS) return MC_QUIET_MIN_MS;
  return ms > MC_QUIET_MAX_MS ? MC_QUIET_MAX_MS : static_cast<int>(ms);
}

void mc_sender_address(const mc_rx_sender &s, mc_from *from) {
  std::memset(&from->addr, 0, sizeof from->addr);
  if (s.family == AF_INET6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&from->addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = s.port;
    std::memcpy(&in6->sin6_addr, s.addr, 16);
    in6->sin6_scope_id = s.scope_id;
    from->addr_len = sizeof(sockaddr_in6);
  } else {
    auto *in = reinterpret_cast<sockaddr_in *>(&from->addr);
    in->sin_family = AF_INET;
    in->sin_port = s.port;
    std::memcpy(&in->sin_addr, s.addr, 4);
    from->addr_len = sizeof(sockaddr_in);
  }
  from->stream_id = s.stream_id;
}

// The receive loop of a socket that takes several senders. Each datagram is
// handled with its sender's state moved in; a message leaves as soon as it
// can be delivered. Blocks that wait only for their quiet time are decided
// at the top of each pass, round-robin over the senders from the one after
// the sender served last, so that no sender's finished blocks wait behind
// another's.
int mc_recv_multi(mc_pcb *pcb, uint8_t *buf, int len, mc_from *from) {
  mc_senders *ss = pcb->senders;
  {
    std::lock_guard<std::mutex> g(ss->lock);
    if (!ss->slots) {
      const uint32_t n = ss->max;
      ss->slots = new (std::nothrow) mc_rx_sender[n]{};
      try {
        // The secure mode remembers the newest session of every sender the
        // slots may hold, and of MC_SECURE_SENDERS more dropped meanwhile.
        if (ss->slots) pcb->secure->seen.resize(n + MC_SECURE_SENDERS);
      } catch (const std::bad_alloc &) {
        delete[] ss->slots;
        ss->slots = nullptr;
      }
      if (!ss->slots) {
        mc_set_error(WSAENOBUFS);
        return -1;
      }
      ss->cap = n;
    }
  }
  const int fd = static_cast<int>(pcb->desc);
  const bool lr = pcb->type_flags & MC_TYPE_LR;
  const int64_t start_ns = mc_clock_ns();
  auto delivered = [&](uint32_t i, int d) {
    mc_rx_sender &s = ss->slots[i];
    s.messages.fetch_add(1, std::memory_order_relaxed);
    s.bytes.fetch_add(static_cast<uint64_t>(d), std::memory_order_relaxed);
    ss->next = (i + 1) % ss->cap;
    mc_from who;
    mc_sender_address(s, &who);
    if (from) *from = who;
    {
      // The sender of the last message delivered, for the lock's options.
      mc_peer_state *peer = pcb->peer;
      std::lock_guard<std::mutex> g(peer->lock);
      peer->family = s.family;
      peer->port = s.port;
      std::memcpy(&peer->addr, s.addr, 4);
      std::memcpy(peer->addr6, s.addr, 16);
      peer->scope_id = s.scope_id;
      pcb->stream_id = s.stream_id;
    }
    mc_stats_count_proto_data_received();
    return d;
  };
  // Blocks queued behind one that waited for overtaken packets may be whole
  // already: each sender's queue is checked before anything is read.
  if (lr && !pcb->dying && pcb->state != MC_PCB_CLOSED) {
    for (uint32_t k = 0; k < ss->cap; ++k) {
      const uint32_t i = (ss->next + k) % ss->cap;
      mc_rx_sender &s = ss->slots[i];
      if (!s.used || !s.recv_queue) continue;
      mc_sender_load(pcb, s);
      const int d = mc_block_check(pcb, buf, len);
      mc_sender_save(pcb, s);
      if (d > 0) return delivered(i, d);
    }
  }
  bool polled = false;  // the last read waited for nothing and found nothing
  for (;;) {
    if (pcb->dying) {
      mc_set_error(pcb->dying_error);
      return -1;
    }
    if (pcb->state == MC_PCB_CLOSED) {
      mc_set_error(WSAENOTSOCK);
      return -1;
    }
    if (pcb->seq->idle_ms == 0) {
      mc_set_error(WSAETIMEDOUT);
      return MC_RECV_TIMED_OUT;
    }
    // Silent senders go, in a sweep at most every MC_SENDER_SWEEP_MS (and
    // whenever a new sender finds no free slot); the wait below ends by the
    // time the next one falls silent for the bound.
    // While the ring holds datagrams no wait is made: the sweep and the quiet
    // times wait for the ring to empty, with no clock read per datagram.
    const bool pending = !polled && mc_net_ring_pending(pcb->rx_ring);
    const uint32_t now_ms = pending ? ss->last_sweep_ms : mc_clock_ms();
    if (now_ms - ss->last_sweep_ms >= MC_SENDER_SWEEP_MS) ss->sweep_in = mc_senders_sweep(pcb, now_ms);
    int sweep = -1;
    if (ss->sweep_in >= 0) {
      const uint32_t since = now_ms - ss->last_sweep_ms;
      const uint32_t due = static_cast<uint32_t>(ss->sweep_in) + 1;  // +1: past the bound then
      sweep = since >= due ? 0 : static_cast<int>(due - since);
      if (sweep < static_cast<int>(MC_SENDER_SWEEP_MS)) sweep = static_cast<int>(MC_SENDER_SWEEP_MS);
    }
    // Blocks that can be delivered and waited the quiet time are decided,
    // round-robin from the sender after the one served last; as for one
    // sender, the quiet time decides only after a read that waited for
    // nothing found the socket empty (a receive running late reads what came
    // first). The wait is bounded by the nearest quiet time, and by the end
    // of a block's wait for overtaken packets.
    int quiet = -1;
    if (lr && !pending) {
      const int64_t now_ns = mc_clock_ns();
      const bool was_polled = polled;
      polled = false;
      for (uint32_t k = 0; k < ss->cap; ++k) {
        const uint32_t i = (ss->next + k) % ss->cap;
        mc_rx_sender &s = ss->slots[i];
        if (!s.used || !s.block_ready) continue;
        const int64_t left = s.last_arrival_ns + int64_t{mc_quiet_of(s.arrival_gap_ns)} * 1000000 - now_ns;
        if (left <= 0 && was_polled) {
          mc_sender_load(pcb, s);
          const int d = mc_block_check(pcb, buf, len, true);
          mc_sender_save(pcb, s);
          if (d > 0) return delivered(i, d);
          continue;
        }
        int q = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        if (s.reorder_due_ns != 0) {
          const int64_t due = s.reorder_due_ns - now_ns;
          const int due_ms = due <= 0 ? 0 : static_cast<int>((due + 999999) / 1000000);
          if (due_ms < q) q = due_ms;
        }
        quiet = quiet < 0 || q < quiet ? q : quiet;
      }
    }
    const int recv_left = mc_recv_time_left(pcb, start_ns);
    if (recv_left == 0) {
      mc_set_error(WSAETIMEDOUT);
      return -1;
    }
    if (!mc_rx_reserve(pcb)) {
      mc_set_error(WSAENOBUFS);
      return -1;
    }
    mc_buf *b = nullptr;
    sockaddr_storage src{};
    // Waits no longer than the next quiet time, nor than the next sender's
    // fall into silence.
    int wait_ms = mc_shorter_wait(mc_shorter_wait(quiet, sweep), recv_left);
    uint32_t drops = pcb->kernel_drops.load(std::memory_order_relaxed);
    int64_t read_ns = 0;
    ssize_t got = mc_rx_read(pcb, fd, wait_ms, &src, &drops, &b, &read_ns);
    pcb->kernel_drops.store(drops, std::memory_order_relaxed);
    if (got == MC_NET_QUIET) {
      mc_rx_free(pcb, b);
      polled = quiet == 0;
      pcb->drained_ns = read_ns;  // everything that came before it has been read
      // Blocks waiting for overtaken packets may be decided now.
      for (uint32_t k = 0; lr && k < ss->cap; ++k) {
        const uint32_t i = (ss->next + k) % ss->cap;
        mc_rx_sender &s = ss->slots[i];
        if (!s.used || !s.block_ready || s.reorder_due_ns == 0) continue;
        mc_sender_load(pcb, s);
        const int d = mc_block_check(pcb, buf, len);
        mc_sender_save(pcb, s);
        if (d > 0) return delivered(i, d);
      }
      continue;
    }
    if (got == MC_NET_WOKEN && !pcb->dying && pcb->state != MC_PCB_CLOSED) {
      mc_rx_free(pcb, b);
      mc_net_wake_drain(pcb->wake_fd);
      continue;
    }
    if (got < 0) {
      mc_rx_free(pcb, b);
      if (got == MC_NET_WOKEN && !pcb->dying && pcb->seq->idle_ms == 0) {
        mc_set_error(WSAETIMEDOUT);
        return MC_RECV_TIMED_OUT;
      }
      if (got == MC_NET_CANCELLED) {
        mc_set_error(pcb->peer->cancel_reported ? WSAESHUTDOWN : WSAEINTR);
        pcb->peer->cancel_reported = true;
      } else if (got == MC_NET_WOKEN)
        mc_set_error(pcb->dying ? pcb->dying_error.load() : WSAENOTSOCK);
      else
        mc_set_error(mc_net_error());
      return -1;
    }
    b->length = static_cast<uint32_t>(got);
    mc_header h;
    if (!mc_header_parse(&h, &b)) {
      mc_rx_free(pcb, b);
      continue;
    }
    uint8_t session[MC_SECURE_SESSION_LEN];
    const auto *who = reinterpret_cast<const sockaddr *>(&src);
    if (pcb->secure->mode != MC_SECURE_OFF) {
      // A late packet of a known sender's session: dropped unverified.
      uint32_t j = 0;
      while (j < ss->cap && !mc_sender_is(ss->slots[j], who, h.stream_id)) ++j;
      if (j < ss->cap) {
        const mc_rx_sender &s = ss->slots[j];
        if (mc_secure_late(pcb, &h, b, s.pinned, s.session, s.last_seq, s.late_seq)) {
          mc_buf_free(b);
          mc_stats_count_stale_dropped();
          continue;
        }
      }
    }
    if (!mc_secure_accept(pcb, &h, b, session, who)) {
      mc_buf_free(b);
      continue;
    }
    const bool data = h.type == MC_PKT_LR_DATA || h.type == MC_PKT_FEC || h.type == MC_PKT_UR_DATA;
    if (data && (h.type == MC_PKT_UR_DATA) == lr) {
      pcb->unfit_packets.fetch_add(1, std::memory_order_relaxed);
      mc_rx_free(pcb, b);
      continue;
    }
    if (!data && h.type != MC_PKT_CONTROL) {
      mc_rx_free(pcb, b);
      continue;
    }
    const int64_t now_ns = read_ns;
    const uint32_t now = static_cast<uint32_t>(static_cast<uint64_t>(now_ns) / 1000000u);
    uint32_t i = 0;
    while (i < ss->cap && !mc_sender_is(ss->slots[i], who, h.stream_id)) ++i;
    // A packet that takes a slot counts as heard, whatever it holds.
    const bool taking = i == ss->cap;
    if (taking) {
      mc_secure *sec = pcb->secure;
      if (sec->mode != MC_SECURE_OFF &&
          mc_secure_replayed(sec->seen.data(), static_cast<int>(sec->seen.size()), who, session,
                             h.seq_no)) {
        // An old packet of a sender dropped for its silence, sent again.
        sec->counters.rejected_replay++;
        mc_rx_free(pcb, b);
        continue;
      }
      mc_rx_sender *s = mc_sender_new(pcb, &h, who, now);
      if (!s) {  // every slot holds a live sender
        ss->refused.fetch_add(1, std::memory_order_relaxed);
        mc_rx_free(pcb, b);
        continue;
      }
      i = static_cast<uint32_t>(s - ss->slots);
      uint8_t joined = MC_PCB_JOINED;
      pcb->state.compare_exchange_strong(joined, MC_PCB_LOCKED);
    }
    mc_rx_sender &s = ss->slots[i];
    mc_sender_load(pcb, s);
    int d = 0;
    bool timed_out = false;
    [&] {
      if (!mc_secure_take(pcb, &h, session, who)) {
        mc_rx_free(pcb, b);
        return;
      }
      s.packets.fetch_add(1, std::memory_order_relaxed);
      // Only a packet taken as new counts as heard from the sender (its
      // silence, the quiet time), as for a locked sender.
      auto heard = [&] {
        pcb->peer->last_heard_ms = now;
        s.heard_ms.store(now, std::memory_order_relaxed);
        mc_note_arrival(pcb, h.block_no, now_ns);
      };
      if (data) {
        pcb->rx_now_ns = now_ns;
        const int r = pcb->ops->on_data(pcb, &h, b);
        pcb->rx_now_ns = 0;
        if (r > 0 || taking) heard();
        if (r == 0) return;  // stale: counted and freed
        mc_stats_count_udp_data_received();
      } else {
        const uint32_t last = pcb->peer->last_seq;
        if (taking || last == 0 || mc_seq_before(last, h.seq_no)) heard();
        pcb->ops->on_control(pcb, &h, b);
        mc_rx_free(pcb, b);
      }
      mc_stats_count_data_received();
      if (pcb->seq->idle_ms == 0) {
        timed_out = true;
        return;
      }
      mc_idle_arm(pcb);
      mc_timer_touch_idle(pcb);
      d = mc_block_check(pcb, buf, len);
      mc_peer_state *peer = pcb->peer;
      if (h.seq_no > peer->last_seq && h.seq_no - peer->last_seq > 1)
        mc_stats_max_loss(h.seq_no - peer->last_seq - 1);
      if (peer->last_seq == 0 || !mc_seq_before(h.seq_no, peer->last_seq)) peer->last_seq = h.seq_no;
    }();
    mc_sender_save(pcb, s);
    if (timed_out) {
      mc_set_error(WSAETIMEDOUT);
      return MC_RECV_TIMED_OUT;
    }
    if (d > 0) return delivered(i, d);
  }
}

}  // namespace

int mc_senders_stats(mc_pcb *pcb, void *value, int *len) {
  if (!len || *len < 0 || (*len > 0 && !value)) return -1;
  mc_senders *ss = pcb->senders;
  const uint32_t fit = static_cast<uint32_t>(*len) / sizeof(JALT_SENDER_STATS);
  uint32_t n = 0;
  const uint32_t now = mc_clock_ms();
  std::lock_guard<std::mutex> g(ss->lock);
  for (uint32_t i = 0; i < ss->cap && n < fit; ++i) {
    const mc_rx_sender &s = ss->slots[i];
    if (!s.used) continue;
    JALT_SENDER_STATS r{};
    r.family = s.family;
    r.port = s.port;
    r.stream_id = s.stream_id;
    std::memcpy(r.addr, s.addr, sizeof r.addr);
    r.scope_id = s.scope_id;
    r.packets = s.packets.load(std::memory_order_relaxed);
    r.messages = s.messages.load(std::memory_order_relaxed);
    r.lost = s.lost.load(std::memory_order_relaxed);
    r.stale = s.stale.load(std::memory_order_relaxed);
    r.silent_ms = now - s.heard_ms.load(std::memory_order_relaxed);
    r.bytes = s.bytes.load(std::memory_order_relaxed);
    std::memcpy(static_cast<uint8_t *>(value) + n * sizeof r, &r, sizeof r);
    ++n;
  }
  *len = static_cast<int>(n * sizeof(JALT_SENDER_STATS));
  return 0;
}

int mc_recvfrom_impl(int s, void *buf, int len, int /*flags*/, mc_from *from) {
  mc_pcb *pcb = mc_sock_use_active(s);
  if (!pcb) return -1;
  if (!buf || len <= 0) {
    mc_set_error(WSAEINVAL);
    mc_pcb_release(pcb);
    return -1;
  }
  int r;
  {
    std::lock_guard<std::mutex> g(pcb->recv_lock);
    if (!mc_secure_recv_ready(pcb)) {
      r = -1;
    } else {
      uint8_t *out = static_cast<uint8_t *>(buf);
      r = pcb->senders->max.load() == 1 ? mc_recv_loop(pcb, out, len) : MC_RECV_REMODE;
      if (r == MC_RECV_REMODE) r = mc_recv_multi(pcb, out, len, from);
      else if (r > 0 && from) {
        // The locked sender; only the receiving thread changes it.
        mc_peer_state *peer = pcb->peer;
        mc_rx_sender one{};
        one.family = peer->family;
        one.port = peer->port;
        std::memcpy(one.addr, peer->family == AF_INET6 ? peer->addr6 : reinterpret_cast<uint8_t *>(&peer->addr),
                    peer->family == AF_INET6 ? 16 : 4);
        one.scope_id = peer->scope_id;
        one.stream_id = pcb->stream_id;
        mc_sender_address(one, from);
      }
    }
  }
  if (r == MC_RECV_TIMED_OUT) {
    mc_pcb_destroy_from_user(pcb, WSAETIMEDOUT);
    mc_set_error(WSAETIMEDOUT);
    return -1;
  }
  mc_pcb_release(pcb);
  return r > 0 ? r : -1;
}

int mc_recv_impl(int s, void *buf, int len, int flags) {
  return mc_recvfrom_impl(s, buf, len, flags, nullptr);
}

// ---------------------------------------------------------------------------
// The codec on the receive side: the decode slot of the operation table, and
// the recovery of the block at the head of the queue.

namespace {
// Bytes a buffer's data area holds from data + offset on.
uint64_t room(const mc_buf *b) { return b->size > b->offset ? b->size - b->offset : 0; }

// Copies p bytes of a received packet's payload (which may span the buffers of
// its chain) to dst. False when the packet holds fewer than p bytes.
bool copy_payload(const mc_reorder_entry *en, uint8_t *dst, uint32_t p) {
  if (en->payload_len < p) return false;
  uint32_t got = 0;
  for (const mc_buf *b = en->chain; b && got < p; b = b->next) {
    const uint32_t take = b->length < p - got ? b->length : p - got;
    if (take) std::memcpy(dst + got, b->data + b->offset, take);
    got += take;
  }
  return got == p;
}
}  // namespace

uint16_t mc_fec_decode_adapter(mc_buf *area, uint32_t p, const uint8_t *map, uint8_t e, uint8_t k,
                               uint8_t m) {
  if (!area) return 1;
  if (room(area) < (uint64_t(k) + m) * p) return 0;
  return mc_fec_decode(area->data + area->offset, p, map, e, k, m) == -1 ? 0 : 1;
}

uint32_t mc_fec_recover_block(mc_pcb *pcb, const uint8_t *map, uint8_t *dst, uint32_t len) {
  if (!pcb || !pcb->seq) return 0;
  const mc_geometry g = mc_pcb_geometry(pcb);
  return mc_fec_recover_block(pcb, map, dst, len, uint8_t(g.k), uint8_t(g.m));
}

uint32_t mc_fec_recover_block(mc_pcb *pcb, const uint8_t *map, uint8_t *dst, uint32_t len,
                              uint8_t k, uint8_t m) {
  if (!pcb || !pcb->ops || !pcb->ops->decode_block || !map) return 0;
  const mc_reorder_entry *first = pcb->recv_queue;
  if (!first) return 0;
  const uint32_t p = first->payload_len;
  const uint32_t n_msg = first->msg_len;
  const uint32_t n = uint32_t(k) + m;
  const uint64_t size = uint64_t(n) * p;
  if (n > 255 || size > UINT32_MAX) return 0;
  mc_buf *area = mc_buf_alloc(MC_BUF_PAYLOAD, uint32_t(size));
  if (!area) return 0;
  uint8_t *a = area->data + area->offset;

  // Present packets are the queue's first entries, in position order. One
  // that is not where the map says, or shorter than p, counts as missing:
  // rebuilding it is right, copying part of it would not be.
  uint8_t lost[255];
  uint32_t e = 0;
  const mc_reorder_entry *cur = first;
  for (uint32_t j = 0; j < n; ++j) {
    bool have = false;
    if (!map[j]) {
      while (cur && cur->block_no == first->block_no && cur->block_index < j) cur = cur->next;
      if (cur && cur->block_no == first->block_no && cur->block_index == j) {
        have = copy_payload(cur, a + size_t(j) * p, p);
        if (!have) std::memset(a + size_t(j) * p, 0, p);
        cur = cur->next;
      }
    }
    lost[j] = !have;
    e += !have;
  }

  uint32_t d = 0;
  if (pcb->ops->decode_block(area, p, lost, uint8_t(e), k, m) != 0) {
    d = n_msg < len ? n_msg : len;
    const uint64_t data_bytes = uint64_t(k) * p;
    if (d > data_bytes) d = uint32_t(data_bytes);
    if (d && !dst) d = 0;
    if (d) std::memcpy(dst, a, d);
  }
  mc_buf_free(area);
  return d;
}

// ---------------------------------------------------------------------------
// The secure mode on the receive side: the block's secure record for each
// arrived datagram.

bool mc_secure_recv_ready(mc_pcb *pcb) {
  mc_secure *sec = pcb->secure;
  if (sec->mode == MC_SECURE_OFF || mc_secure_current_key(sec)) return true;
  mc_set_error(WSAEINVAL);
  return false;
}

bool mc_secure_accept(mc_pcb *pcb, mc_header *h, mc_buf *b, uint8_t *session,
                      const sockaddr *from) {
  mc_secure *sec = pcb->secure;
  const uint8_t mode = sec->mode;
  const bool secured = h->type & MC_PKT_SECURED;
  if (mode == MC_SECURE_OFF) {
    // Left to the type check, which drops it; counted so that a receiver
    // can tell a secured stream from silence.
    if (secured) sec->counters.other_mode++;
    return true;
  }
  const uint8_t want = MC_PKT_SECURED | (mode == MC_SECURE_ENCRYPT ? MC_PKT_ENCRYPTED : 0);
  if ((h->type & MC_PKT_SECURE_FLAGS) != want) {
    if (secured) sec->counters.other_mode++;
    sec->counters.rejected_unsecured++;
    return false;
  }
  mc_secure_key_ref key = mc_secure_current_key(sec);
  const bool opened = key && mc_secure_open(sec->rx, *key, mode, b->data + b->offset, b->length,
                                             h->payload_len, h->seq_no, session);
  // The key was replaced or removed while this packet was opened with it.
  if (key && key->generation != sec->key_generation)
    mc_secure_drop_ctx(sec->rx, sec->key_generation);
  if (!opened) {
    sec->counters.rejected_tag++;
    return false;
  }
  if (!mc_secure_fresh(sec->seen.data(), static_cast<int>(sec->seen.size()), from, session,
                       mc_clock_unix_s())) {
    sec->counters.rejected_replay++;
    return false;
  }
  h->type &= static_cast<uint8_t>(~MC_PKT_SECURE_FLAGS);
  b->length -= MC_SECURE_TRAILER;
  return true;
}

bool mc_secure_late(const mc_pcb *pcb, const mc_header *h, const mc_buf *b, bool pinned,
                    const uint8_t *session, uint32_t last_seq, uint32_t late_seq) {
  const uint8_t mode = pcb->secure->mode;
  if (mode == MC_SECURE_OFF || !pinned || h->seq_no == 1) return false;
  const uint8_t want = MC_PKT_SECURED | (mode == MC_SECURE_ENCRYPT ? MC_PKT_ENCRYPTED : 0);
  if ((h->type & MC_PKT_SECURE_FLAGS) != want) return false;
  if (b->length != MC_HEADER_LEN + static_cast<uint32_t>(h->payload_len) + MC_SECURE_TRAILER)
    return false;
  const uint8_t type = h->type & static_cast<uint8_t>(~MC_PKT_SECURE_FLAGS);
  uint32_t late = 0;
  if (pcb->type_flags & MC_TYPE_LR) {
    if (type != MC_PKT_LR_DATA && type != MC_PKT_FEC) return false;
    late = late_seq;
  } else {
    if (type != MC_PKT_UR_DATA) return false;
    late = last_seq;
  }
  if (late == 0 || !mc_seq_before(h->seq_no, late)) return false;
  const uint8_t *trailer = b->data + b->offset + MC_HEADER_LEN + h->payload_len;
  return std::memcmp(trailer, session, MC_SECURE_SESSION_LEN) == 0;
}

bool mc_secure_take(mc_pcb *pcb, const mc_header *h, const uint8_t *session,
                    const sockaddr *from) {
  mc_secure *sec = pcb->secure;
  if (sec->mode == MC_SECURE_OFF) return true;
  switch (mc_secure_pin(sec->rx, session, h->seq_no)) {
    case mc_secure_verdict::take: break;
    case mc_secure_verdict::other_session: sec->counters.rejected_session++; return false;
    case mc_secure_verdict::replay: sec->counters.rejected_replay++; return false;
  }
  mc_secure_remember(sec->seen.data(), static_cast<int>(sec->seen.size()), from, session, h->seq_no);
  sec->counters.accepted++;
  return true;
}
