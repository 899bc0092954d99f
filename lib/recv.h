// Receive path: ordering, delivery and block recovery.
#pragma once
#include <cstdint>

struct mc_pcb;
struct mc_buf;
struct mc_header;

// One received packet waiting in a control block's recv_queue.
struct mc_reorder_entry {
  uint32_t seq_no;
  uint32_t block_no;
  uint16_t block_index;
  uint16_t msg_len;
  uint8_t type;
  uint32_t payload_len;
  int64_t arrival_ns;  // clock when it was queued
  mc_buf *chain;  // owned
  mc_reorder_entry *next;
};

int mc_recv_impl(int s, void *buf, int len, int flags);
int mc_recv_loop(mc_pcb *pcb, uint8_t *buf, int len);
int mc_recv_control(mc_pcb *pcb, const mc_header *h, mc_buf *chain);
int mc_recv_data(mc_pcb *pcb, const mc_header *h, mc_buf *chain);
int mc_queue_insert(mc_pcb *pcb, mc_buf *chain, uint32_t payload_len, const mc_header *h);
// quiet: no datagram came for the quiet time while the first block could be
// delivered; it is decided as if its last position had arrived, and later
// packets of it are discarded as late.
//
// Reordering on JALT_LR: packets of the first undecided block are taken in
// any order, behind packets of later blocks too (before any block was
// decided, up to MC_SEQ_JUMP_MAX numbers back). The block is decided by its last position or by a packet of
// a later block: at once when it can be rebuilt (k packets here) and a block
// before it was decided; otherwise that packet first waits the quiet time
// (mc_quiet_ms, at least MC_QUIET_MIN_MS), until a read after it finds the
// socket empty, or four times the quiet time at most. The quiet time decides
// it too, after a read found nothing waiting. So a block's own packets may
// come out of order by up to the quiet time and are never lost to it while
// the block still needs them. A packet that comes after its block was
// decided is late and discarded (stale). JALT_UR delivers each packet at
// once: one numbered below the last taken is late.
int mc_block_check(mc_pcb *pcb, uint8_t *buf, int len, bool quiet = false);
// How long a receive waits for further packets of a block that can already be
// delivered before it decides the block: twice the recent largest gap between
// packets of one block, at least MC_QUIET_MIN_MS and at most MC_QUIET_MAX_MS.
constexpr int MC_QUIET_MIN_MS = 20;
constexpr int MC_QUIET_MAX_MS = 1000;
int mc_quiet_ms(const mc_pcb *pcb);
// Measurement hook (the latency benchmark): with it on, a JALT_LR block is
// delivered as soon as its k data packets are queued in order, and its
// redundancy packets are discarded as late when they come. Off by default:
// the block waits for its last position, and its counts stay exact.
void mc_recv_set_eager(bool on);
int mc_deliver(mc_pcb *pcb, uint8_t *buf, uint32_t last, int len);
int mc_drop_block(mc_pcb *pcb, uint32_t last);
inline int mc_seq_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// A data packet more than this many sequence numbers ahead of the last one
// taken is a jump: it is taken only when the next packet confirms the new
// numbering (see mc_recv_data).
constexpr uint32_t MC_SEQ_JUMP_MAX = 256;
// Frees every queue entry with its chain (control-block destruction).
void mc_queue_free(mc_pcb *pcb);
