// Receive path: ordering, delivery and block recovery.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>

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

// Several senders per receiver. With MC_OPT_MAX_SENDERS above 1 a receiving
// socket keeps up to that many senders (address, port and stream id), each
// with a receive state of its own: numbering, reorder queue, block and quiet
// time, sequence-jump rule, secure session, counters. The receive path works
// on one sender at a time: the sender's state is moved into the control
// block's receive fields while one of its packets is handled (or one of its
// blocks decided), and moved back afterwards, so that every rule of the
// single-sender path applies to each sender unchanged.
//
// A sender not heard from for the sender time-out (MC_OPT_SENDER_TIMEOUT, or
// MC_SENDER_IDLE_MS when that is 0) is dropped, what it left undelivered
// counted as lost. A new sender while all N slots hold live senders is
// refused and counted; a live sender is never evicted.
constexpr uint32_t MC_SENDER_IDLE_MS = 30000;
constexpr uint32_t MC_MAX_SENDERS_LIMIT = 1024;
constexpr uint32_t MC_SENDER_SWEEP_MS = 20;  // silent senders are looked for at most this often

struct mc_rx_sender {
  bool used;
  // Who: written under mc_senders::lock (read by the statistics option).
  uint16_t family, port;  // port in network order
  uint8_t addr[16];       // AF_INET: the first 4 bytes
  uint32_t scope_id;
  uint16_t stream_id;
  // The receive state moved in and out of the control block.
  uint32_t last_seq, late_seq, last_data_seq, decided_block, jump_seq, expected_seq, last_heard_ms;
  uint8_t first_data, any_decided;
  uint32_t queued_bytes;
  mc_reorder_entry *recv_queue, *recv_tail;
  bool block_ready;
  int64_t last_arrival_ns, arrival_gap_ns, reorder_due_ns;
  uint32_t last_arrival_block;
  uint8_t session[8];
  uint32_t session_time;
  bool pinned, past_first;
  // Counters, read by the statistics option while a receive runs.
  std::atomic<uint32_t> packets, messages, lost, stale;
  std::atomic<uint32_t> heard_ms;  // last_heard_ms, for the statistics option
  std::atomic<uint64_t> bytes;
};

struct mc_senders {
  std::atomic<uint32_t> max{1};     // MC_OPT_MAX_SENDERS
  std::atomic<uint32_t> refused{0}; // datagrams of new senders refused while full
  std::mutex lock;                  // slot identities and `slots` itself
  mc_rx_sender *slots = nullptr;    // `cap` slots, made by the first receive
  uint32_t cap = 0;
  uint32_t next = 0;                // round-robin cursor of the quiet-time decisions
  uint32_t last_sweep_ms = 0;
  int sweep_in = -1;                // at the last sweep: ms until the next sender falls silent
  mc_rx_sender *cur = nullptr;      // the sender whose state is in the control block
};

mc_senders *mc_senders_new();
void mc_senders_free(mc_pcb *pcb);  // frees every sender's queue too

// The sender of a delivered message.
struct mc_from {
  sockaddr_storage addr;
  int addr_len;  // 0: none known
  uint16_t stream_id;
};
// mc_recv with the sender of the delivered message stored in *from (may be
// null).
int mc_recvfrom_impl(int s, void *buf, int len, int flags, mc_from *from);
// MC_OPT_SENDER_STATS: the live senders, as JALT_SENDER_STATS records.
int mc_senders_stats(mc_pcb *pcb, void *value, int *len);
