// Protocol control block, its operation table and companion records, and the
// process-wide list of control blocks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

#include "addr.h"

struct mc_buf;
struct mc_header;
struct mc_pcb;
struct mc_sock_entry;
struct mc_net_ring;
struct mc_secure;
struct mc_senders;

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
void mc_senders_free(mc_pcb *pcb);  // frees every sender's queue too (block destruction)


// Control-block states.
enum : uint8_t {
  MC_PCB_OPEN = 1,
  MC_PCB_BOUND = 2,
  MC_PCB_JOINED = 3,
  MC_PCB_SENDING = 4,
  MC_PCB_LOCKED = 6,
  MC_PCB_NEW = 7,
  MC_PCB_CLOSED = 8,
};

// type_flags values.
enum : uint8_t { MC_TYPE_UR = 1, MC_TYPE_LR = 2 };

constexpr int32_t MC_PACING_OFF = 3000000;  // rate at or above: no pacing
constexpr int32_t MC_IDLE_MS = 6000000;     // idle time-out, 100 minutes


using mc_on_packet_fn = int (*)(mc_pcb *, const mc_header *, mc_buf *);
using mc_encode_fn = uint16_t (*)(mc_buf *block, mc_buf *out, uint32_t p, uint8_t k, uint8_t m);
using mc_decode_fn = uint16_t (*)(mc_buf *area, uint32_t p, const uint8_t *map, uint8_t e,
                                  uint8_t k, uint8_t m);
using mc_send_fn = int (*)(mc_pcb *, uint32_t next_seq, uint32_t n);
using mc_send_control_fn = int (*)(mc_pcb *, int flags);

// Operation table (filled by whoever creates the socket: mc_pcb_install_ops
// in the registry) and pacing state.
struct mc_pcb_ops {
  mc_on_packet_fn on_control;
  mc_on_packet_fn on_data;
  mc_encode_fn encode_block;  // null on JALT_UR
  mc_decode_fn decode_block;  // null on JALT_UR
  mc_send_fn send;
  mc_send_control_fn send_control;
  std::atomic<int32_t> rate;    // refill amount per run; >= MC_PACING_OFF: unpaced
  std::atomic<int32_t> credit;  // bytes that may still leave before a wait
  std::atomic<uint8_t> first_send;  // 1 until the first send step; read by the rate option
};

// The block geometry one message or one block is handled with: read once
// (mc_pcb_geometry) and used throughout, so that an option set meanwhile
// never changes it halfway.
struct mc_geometry {
  uint16_t k;    // data packets per block
  uint16_t m;    // redundancy packets per block; k + m <= 255
  uint16_t mtu;  // largest datagram
};

// Sequence, block and timer state.
struct mc_seq_state {
  uint32_t next_seq;      // next packet's seq_no; 1.., skipping 0
  uint16_t block_no;      // current block number
  uint16_t block_index;   // next packet's position in the block
  uint16_t data_size;     // k; guarded by the block's geometry_lock
  uint16_t fec_size;      // m; data_size + fec_size <= 255; guarded by geometry_lock
  std::atomic<int32_t> idle_ms;       // MC_IDLE_MS while alive, 0 once timed out
  // Timer id of the pending refill, or -1; -2 while one thread arms it (only
  // the thread that set -2 stores the next value).
  std::atomic<int> refill_timer;
  std::atomic<int> idle_timer;        // -1: idle time-outs hold no timer slot (see idle_due)
  std::atomic<int> spare_timer;       // never scheduled; -1
  std::atomic<uint32_t> refill_epoch;  // timer-service epoch in which refill_timer was armed
  // List time (mc_timer_now) at which the block is idle: moved on by every
  // packet sent or taken, one store each.
  std::atomic<uint64_t> idle_due;
  // Set once the idle time-out is armed (first send, first data packet): from
  // then on the tick's sweep fires it when idle_due has passed.
  std::atomic<bool> idle_armed;
};

// The sender a receiving block is locked to. The receiving thread (under
// recv_lock) is the only writer; the address fields and the block's stream_id
// change on locking and unlocking under `lock`, which the option reads take.
struct mc_peer_state {
  uint16_t family;    // 0 while unlocked, else AF_INET or AF_INET6
  uint16_t port;      // network order
  uint32_t addr;      // AF_INET: network order
  uint8_t addr6[16];  // AF_INET6
  uint32_t scope_id;  // AF_INET6: the interface of a link-local sender
  uint32_t last_seq;  // seq_no of the last packet taken
  uint32_t late_seq;  // JALT_LR: packets numbered below it belong to decided blocks; 0 none
  uint32_t last_data_seq; // seq_no of the last data packet queued; 0 before any
  uint8_t first_data; // 1 until the first data packet is queued
  uint32_t decided_block; // JALT_LR: block number of the last block decided
  uint8_t any_decided;    // 1 once a block of this numbering was decided
  uint32_t jump_seq;  // seq_no of a packet far ahead of last_seq, not yet confirmed; 0 none
  // Following a standby sender: 0 keeps the lock for the socket's life; above
  // 0, a locked receiver that took nothing from its sender for that many
  // milliseconds unlocks and locks onto the next sender heard. Atomic: set
  // by option calls while a receive runs.
  std::atomic<uint32_t> sender_timeout_ms;
  // Receive time-out: a receive that delivers nothing in this many
  // milliseconds fails and leaves what it read queued; 0 waits for ever.
  std::atomic<uint32_t> recv_timeout_ms;
  bool cancel_reported;  // a receive has reported the read side shut down
  uint32_t last_heard_ms;  // clock of the last packet taken from the sender
  bool relock;             // unlocked after a silence: the next lock starts
                           // the new sender's numbering where it is
  std::mutex lock;
};

struct mc_pcb {
  uint16_t stream_id;
  uint32_t desc;
  // Names the block for timer callbacks: unlike the descriptor, never reused
  // by a later block while this one may still be named by a pending timer.
  uint32_t handle;
  std::atomic<uint8_t> state;   // written by the receive path on locking
  uint8_t type_flags;
  std::atomic<uint16_t> mtu;    // written under geometry_lock; also read by the pacing refill
  mc_addr local;                // from mc_bind; its family is the socket's once set
  mc_addr dest;                 // from mc_connect / mc_join
  mc_sock_entry *entry;
  mc_pcb_ops *ops;
  mc_seq_state *seq;
  mc_peer_state *peer;
  uint32_t send_bytes;          // bytes in send_chain
  uint32_t queued_bytes;        // sum of payload_len over recv_queue
  mc_reorder_entry *recv_tail;  // the last entry of recv_queue; null when it is empty
  mc_buf *send_chain;
  const uint8_t *send_src;      // JALT_UR: the caller's message while mc_send runs, else null
  mc_reorder_entry *recv_queue;
  mc_pcb *next;

  // Lifetime: calls in flight on the block (send, receive, options) hold a
  // use; destruction waits until the uses are gone. users is guarded by
  // mc_core_lock.
  //
  //   alive --(mc_pcb_destroy_locked, or mc_close, sets dying)--> dying
  //   dying --(users reach 0; the path that set dying)--> freed
  //
  // Exactly one path sets dying, and that path alone destroys the block
  // (entry->pcb is null once it is freed). Every other path that finds it
  // dying backs off: a call in flight leaves, mc_close waits for entry->pcb
  // to become null. Only mc_close clears dying again, when closing the
  // descriptor failed.
  int users;
  std::atomic<bool> dying;
  std::atomic<int> dying_error; // error a woken call reports
  int wake_fd;                  // eventfd that wakes a blocked receive

  std::mutex send_lock;         // one message in flight per socket
  std::mutex recv_lock;         // one receive at a time per socket
  std::mutex pace_lock;         // with pace_cv: a paced sender sleeps until a refill
  std::mutex geometry_lock;     // k and m (in seq) and writes of mtu: checked and set together
  mc_geometry msg_geometry;     // guarded by send_lock: the geometry of the message in flight
  std::condition_variable pace_cv;
  mc_secure *secure;            // secure mode: key, mode, cipher states (see secure.h)
  uint8_t *dgram;               // datagram assembly area (MC_MAX_DATAGRAM bytes, aligned):
                                // one datagram, or the headers of a send batch
  uint8_t send_path;            // how batches reach the kernel (mc_net_path)
  bool dest_connected;          // the UDP socket is connected to dest (a multicast group)
  // Batching across messages (JALT_UR): whole datagrams of one size held back
  // for at most batch_us microseconds (0: off), sent together by the next
  // send, the flusher (lib/send.cpp) or mc_close. Guarded by send_lock,
  // except batch_us and batch_flush_due (the flusher's lock).
  std::atomic<uint32_t> batch_us;
  int64_t batch_flush_due;      // deadline of this block's entry in the flusher; 0: none
  int64_t batch_last_ns;        // steady time of the last message sent with a bound set
  uint8_t *batch_area;          // MC_NET_BATCH_BYTES, made by the first message held
  int batch_n;                  // datagrams held
  uint32_t batch_size;          // their common size
  int64_t batch_since_ns;       // steady time the first was held
  mc_net_ring *rx_ring;         // received datagrams not yet taken; made by the first receive
  uint32_t expected_seq;        // next seq_no the block check expects
  mc_reorder_entry *recv_spare;  // entries kept for reuse (a list through next)
  uint32_t recv_spares;          // how many
  // JALT_LR: where the block check's walk of the first queued block stopped
  // (at the last entry queued, undecided), so the next check goes on from
  // there instead of walking the block again. head null: start afresh.
  struct block_walk {
    const mc_reorder_entry *head;  // recv_queue when the walk was made
    const mc_reorder_entry *at;    // last entry walked
    uint8_t k, m;
    uint32_t i, last, last_data, held, missing, expected;
    uint8_t map[255];
  } walk;

  // Receive side, kept by the receive path.
  bool block_ready;             // JALT_LR: the first queued block can be delivered as it is
  int64_t last_arrival_ns;      // steady time of the last datagram taken
  uint32_t last_arrival_block;  // its block number
  int64_t arrival_gap_ns;       // recent largest gap between datagrams (decays)
  int64_t drained_ns;           // JALT_LR: a read after this time found no datagram waiting
  int64_t reorder_due_ns;       // JALT_LR: when the head block's wait for overtaken packets ends; 0 none
  std::atomic<uint32_t> kernel_drops;   // the kernel's drop count of the UDP socket
  std::atomic<uint32_t> unfit_packets;  // datagrams of another type or block geometry
  // Several senders per receiver (MC_OPT_MAX_SENDERS above 1): each sender's
  // receive state, kept apart (see recv.h).
  mc_senders *senders;
};

// The one lock of the control plane: registry list, control-block list, block
// lifetimes and the timer callbacks' lookups. Never held while calling into
// the timer service from an application thread.
std::mutex &mc_core_lock();
std::condition_variable &mc_core_cv();

extern mc_pcb *mc_pcb_list;
extern uint16_t mc_pcb_count;

// New block with all four records and defaults, appended to the list; resets
// the statistics. Null on failure, with *error (when given) set to the
// platform's error when the wake descriptor could not be made, else 10055.
mc_pcb *mc_pcb_create(int *error = nullptr);
// Destroys the block of the descriptor (waits for calls in flight on it to
// leave, waking a blocked receive). 1, also when there is none.
int mc_pcb_destroy(uint32_t desc);
// The same, for a caller that holds a use of the block (a send or receive that
// found the idle time-out fired); the caller's use is consumed. Receives
// blocked on the block wake and fail with `error`.
void mc_pcb_destroy_from_user(mc_pcb *pcb, int error);
// Destroys a block found with mc_pcb_find; mc_core_lock is held through `g`
// and released while calls in flight leave, and again (with the block no
// longer findable, entry->pcb null) while its timer is cancelled.
void mc_pcb_destroy_locked(mc_pcb *pcb, std::unique_lock<std::mutex> &g, int error);
// First block with this descriptor, or null. Caller holds mc_core_lock.
mc_pcb *mc_pcb_find(uint32_t desc);
// The block with this handle, or null (destroyed). Caller holds mc_core_lock.
mc_pcb *mc_pcb_find_handle(uint32_t handle);
// Locks a joined receiver onto the sender of its first packet, or checks a
// locked one: the packet must come from the locked sender's address and port
// and carry its stream id. Returns whether the block takes the packet. The
// caller holds a use of the block.
bool mc_pcb_take(mc_pcb *pcb, const mc_header *h, const sockaddr *src);
inline bool mc_pcb_take(mc_pcb *pcb, const mc_header *h, const sockaddr_in *src) {
  return mc_pcb_take(pcb, h, reinterpret_cast<const sockaddr *>(src));
}
// Returns a locked block to the joined state, its sender and stream id
// forgotten, so that the next sender heard is locked onto. The receive queue
// is the caller's to give up first. Called by the receiving thread.
void mc_pcb_unlock(mc_pcb *pcb);
// The block that takes a datagram read from `desc`: the descriptor's own block
// if it is locked to exactly this sender and stream, or locks it when it is a
// joined receiver. Null otherwise.
mc_pcb *mc_pcb_match(uint32_t desc, const mc_header *h, const sockaddr *src);
inline mc_pcb *mc_pcb_match(uint32_t desc, const mc_header *h, const sockaddr_in *src) {
  return mc_pcb_match(desc, h, reinterpret_cast<const sockaddr *>(src));
}

// The block's current k, m and MTU, read together under its geometry_lock.
mc_geometry mc_pcb_geometry(mc_pcb *pcb);

// Takes a use of the descriptor's block for a call in flight; null when there
// is none or it is being destroyed. Caller holds mc_core_lock.
mc_pcb *mc_pcb_acquire_locked(uint32_t desc);
void mc_pcb_release(mc_pcb *pcb);
// Wakes every call in flight on the block: a blocked receive and a paced send.
void mc_pcb_wake(mc_pcb *pcb);
// Takes a use of the block of an active (state 2) socket for a send, receive
// or option call. On failure stores the error (10038, or 10060 when the idle
// time-out destroyed the block) and returns null. Release with mc_pcb_release.
mc_pcb *mc_sock_use_active(int s);
// Removes the entry at the head of recv_queue and frees it with its chain.
void mc_queue_pop(mc_pcb *pcb);
// Frees every queue entry with its chain, and the entries kept for reuse
// (control-block destruction).
void mc_queue_free(mc_pcb *pcb);
// A cleared queue entry, reused from the socket's spares when there is one;
// null when out of memory. Owner thread of the receive path only.
mc_reorder_entry *mc_entry_get(mc_pcb *pcb);
// Gives an entry back: kept for reuse (poisoned under AddressSanitizer), or
// freed once enough are kept. Its chain must be freed or taken already.
void mc_entry_put(mc_pcb *pcb, mc_reorder_entry *e);

// Pacing: a refill runs every MC_REFILL_MS while the credit is below its bound.
constexpr uint32_t MC_REFILL_MS = 10;
constexpr int MC_TIMER_CLAIMED = -2;   // refill_timer while one thread arms it
// Adds the rate to the credit, up to one MTU plus a tick's refill; wakes a
// waiting sender.
void mc_pace_credit(mc_pcb *pcb);
// Timer callback: user value is the block's handle. Adds the rate to the
// credit and re-arms itself while the credit is at most the MTU. 0 when
// re-armed, else -1.
int mc_pace_refill(uint32_t handle);
// Starts the block's refill chain when it is paced and none is pending. False
// when one is needed and cannot be scheduled.
bool mc_pace_arm(mc_pcb *pcb);

// Idle time-outs (the timer runs mc_pcb_idle_sweep from its tick).
void mc_pcb_idle_sweep(uint64_t now);
// Makes the block's idle time-out due MC_IDLE_MS from now (as
// mc_timer_touch_idle does). 0, or -1 when the service is stopped.
int mc_timer_postpone_idle(mc_pcb *pcb);
// Records traffic on the block: its idle time-out falls due MC_IDLE_MS after
// now (list time). One atomic store, no lock: called for every packet.
void mc_timer_touch_idle(mc_pcb *pcb);
// Arms the block's idle time-out (unless it has fired: idle_ms 0): from now on
// the tick's sweep fires it once idle_due has passed; the traffic of this
// call counts. 0 when armed afterwards, else -1. Takes mc_core_lock.
int mc_timer_arm_idle(mc_pcb *pcb);
// Idle time-out of one block, found by its handle: marks it timed out when its
// last traffic is MC_IDLE_MS or more ago (0), otherwise leaves it to the
// sweep (0); -1 when no block has the handle. Usable as a timer callback.
int mc_idle_timeout(uint32_t handle);
// Marks the block timed out (idle_ms 0) and wakes the calls blocked on it.
// Caller holds mc_core_lock.
void mc_idle_expire(mc_pcb *pcb);
// Time left until the block's idle time-out, or -1 when none is armed (or
// the service is stopped).
int64_t mc_timer_idle_left(const mc_pcb *pcb);
