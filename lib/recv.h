// Receive path: ordering, delivery and block recovery.
#pragma once
#include <cstdint>
#include <sys/socket.h>

struct mc_pcb;
struct mc_buf;
struct mc_header;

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
// The decode_block slot of mc_pcb_ops. 1 on success (also when the buffer is
// missing: nothing to do), 0 on failure, including a buffer whose data area
// cannot hold the packets.
uint16_t mc_fec_decode_adapter(mc_buf *area, uint32_t p, const uint8_t *map, uint8_t e, uint8_t k,
                               uint8_t m);
// Rebuilds the block at the head of pcb->recv_queue (map marks the missing
// positions) and copies min(msg_len, len, k x p) bytes of its data to dst.
// Bytes delivered, 0 on failure. Queue entries are left in place. A present
// packet that is shorter than the first one, or out of place, is treated as
// missing.
uint32_t mc_fec_recover_block(mc_pcb *pcb, const uint8_t *map, uint8_t *dst, uint32_t len);
// The same with the geometry the block check used (k + m <= 255; map holds
// k + m entries).
uint32_t mc_fec_recover_block(mc_pcb *pcb, const uint8_t *map, uint8_t *dst, uint32_t len,
                              uint8_t k, uint8_t m);

// Receive path, on a datagram whose header parsed (receive lock held), before
// anything else uses it: in a secure mode, a packet that is not secured in
// that mode or fails verification is counted and refused (false); one that
// verifies is decrypted in place, its trailer dropped from b's length and
// the flags from h->type, and its session id kept in *session for
// mc_secure_take. With the mode off, every packet goes on unchanged.
// A verified packet outside the replay checks (mc_secure_fresh) is refused
// too, before it can lock the receiver.
bool mc_secure_accept(mc_pcb *pcb, mc_header *h, mc_buf *b, uint8_t *session,
                      const sockaddr *from);
// Receive path, before mc_secure_accept: whether a secured packet is late
// for a sender whose state is given (its pinned session, if any, and its
// numbers): a data packet of the socket's type, of that session, numbered
// before what the data path still takes (JALT_LR: the blocks decided;
// JALT_UR: the last packet taken), and not numbered 1 (a new numbering,
// which only verification can tell from a replay). Such a packet is dropped
// unverified: it would be discarded as late anyway. Reads only the header
// and the trailer's session id; a packet of any other session, or a
// malformed one, is left to mc_secure_accept.
bool mc_secure_late(const mc_pcb *pcb, const mc_header *h, const mc_buf *b, bool pinned,
                    const uint8_t *session, uint32_t last_seq, uint32_t late_seq);
// After the sender check took a verified packet: the session check of the
// locked receiver, counted. True with the mode off.
bool mc_secure_take(mc_pcb *pcb, const mc_header *h, const uint8_t *session,
                    const sockaddr *from);
// Receive path, at the start of a receive: false, with WSAEINVAL stored,
// when a mode is set without a key.
bool mc_secure_recv_ready(mc_pcb *pcb);
