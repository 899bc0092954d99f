// Send path and rate pacing.
#pragma once
#include <cstdint>

struct mc_pcb;
struct mc_buf;

int mc_send_impl(int s, const void *data, int len, int flags);
int mc_pcb_send(mc_pcb *pcb, uint32_t n);
int mc_send_ur(mc_pcb *pcb, uint32_t next_seq, uint32_t n);
int mc_send_lr(mc_pcb *pcb, uint32_t next_seq, uint32_t n);
// Sends the datagrams held back for a batch (send lock held, or no call in
// flight on the block). True when none is left held.
bool mc_send_batch_drain(mc_pcb *pcb);
// Stops the flusher of held batches (its thread is joined) and sends what
// the sockets still hold, but for a socket with a send in flight. Called at
// clean-up, after the timer service stopped; the next batch held starts the
// flusher again once the service runs.
void mc_send_flusher_release();
// Test hook: batches the flusher has sent since the process started.
uint64_t mc_send_flusher_sends();
int mc_send_control(mc_pcb *pcb, int flags);
int mc_packet_output(mc_pcb *pcb, mc_buf *hdr, uint32_t offset, uint32_t len, uint8_t type);
// The credit a packet of payload length len takes when it leaves, paced or
// not.
int32_t mc_pace_cost(uint32_t len);
// Takes that cost from the block's credit.
void mc_pace_charge(mc_pcb *pcb, uint32_t len);
// Arms the block's idle time-out when the running service holds none.
void mc_idle_arm(mc_pcb *pcb);
// The encode_block slot of mc_pcb_ops. 1 on success (also when a buffer is
// missing: nothing to do), 0 on failure, including a buffer whose data area
// cannot hold the packets.
uint16_t mc_fec_encode_adapter(mc_buf *block, mc_buf *out, uint32_t p, uint8_t k, uint8_t m);
// Allocates the m x p redundancy packets of the block held in `block` (k x p
// bytes from data + offset) and stores the buffer in *out; the caller owns
// it. 1 or 0 (*out null). A missing block is 1 with *out untouched.
uint16_t mc_fec_make_redundancy(mc_pcb *pcb, mc_buf *block, mc_buf **out, uint32_t p);
// The same with the geometry the block was made for (k + m <= 255).
uint16_t mc_fec_make_redundancy(mc_pcb *pcb, mc_buf *block, mc_buf **out, uint32_t p, uint8_t k,
                                uint8_t m);
// New 20-byte header buffer (kind 2) for the block's current sequence state,
// with `payload` linked behind it; payload_len and checksum stay 0. Null if
// the buffer cannot be allocated.
mc_buf *mc_header_build(mc_pcb *pcb, mc_buf *payload, uint8_t type, uint8_t subtype,
                        uint16_t msg_len);
// Writes the 20-byte header for the block's current sequence state into
// out[0..20), payload_len and checksum included.
void mc_header_put(const mc_pcb *pcb, uint8_t *out, uint8_t type, uint8_t subtype,
                   uint16_t msg_len, uint16_t payload_len);

struct mc_net_dgram;

// Send path, at the start of a message (send lock held): takes the mode and
// key for the message. False, with WSAEINVAL stored, when a mode is set
// without a key: nothing may be sent.
bool mc_secure_send_begin(mc_pcb *pcb);
// The same at the end of the message: lets the key go.
void mc_secure_send_end(mc_pcb *pcb);
// Bytes of a datagram that the secure mode of the message in flight takes
// from the payload room (0 or the trailer).
uint32_t mc_secure_overhead(const mc_pcb *pcb);
// Seals one packet of a send batch: h is its finished header (flagged and
// checksummed again here), payload its len bytes, left unchanged. Slot
// `slot` of the socket's secure area takes the trailer (mode 1: the payload
// leaves from where it is) or the encrypted payload and the trailer (mode 2).
// Fills *d with the datagram's pieces; false when sealing failed.
bool mc_secure_seal_packet(mc_pcb *pcb, uint8_t *h, const uint8_t *payload, uint16_t len, int slot,
                           mc_net_dgram *d);
// Called on the assembled datagram d (header built, payload_len bytes of
// payload behind it, room for the trailer) in place of mc_header_finish:
// finishes the header and, in a secure mode, flags the type and seals the
// packet. Returns the datagram's length, or 0 when sealing failed (error
// stored; nothing may be sent).
uint32_t mc_secure_finish(mc_pcb *pcb, uint8_t *d, uint16_t payload_len);
