// Packet buffers and buffer chains, with the process-wide buffer registry.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t { MC_BUF_PAYLOAD = 1, MC_BUF_HEADER = 2 };

// Data areas are aligned to this many bytes, so datagram and codec work
// buffers start on a cache line.
constexpr size_t MC_BUF_ALIGN = 64;

// One packet buffer. Valid bytes are data[offset] .. data[offset + length - 1].
// Invariants: offset + length <= the size the data area was created with;
// offset is a multiple of 4; the buffer is registered exactly once while alive.
// length and offset are 32-bit so that a block of k packets of a 65535-byte
// message (and the codec areas built from it) fit in one buffer.
struct mc_buf {
  uint8_t *data;   // data area (zero-filled unless made unfilled), owned by the buffer
  uint32_t flags;  // kind in bits 1..7; other bits 0
  uint32_t length; // valid bytes
  uint32_t offset; // first valid byte
  mc_buf *next;    // next buffer of the chain, or null
  uint32_t size;   // size the data area was created with
  uint32_t stash;  // id of the receive stash the buffer goes back to, or 0
};

// Counters of the registry; bookkeeping only.
struct mc_buf_registry_counts {
  int32_t live;
  int32_t allocated;
  int32_t freed;
  uint64_t locks;  // times the registry's lock was taken (not by the snapshot)
};

inline uint32_t mc_buf_kind(const mc_buf *b) { return (b->flags >> 1) & 0x7F; }

// New zero-filled buffer of `size` bytes (length = size, offset 0), or null.
mc_buf *mc_buf_alloc(uint32_t kind, uint32_t size);
// The same with the data area left as it is, for a buffer about to be filled
// whole (a datagram received into it).
mc_buf *mc_buf_alloc_unfilled(uint32_t kind, uint32_t size);
// Frees a registered buffer and returns its `next`; an unregistered pointer
// (already freed, never allocated) is left alone and null is returned.
mc_buf *mc_buf_free(mc_buf *b);
// Frees buffers along the chain, stopping at the first unregistered one.
void mc_buf_free_chain(mc_buf *first);
// Appends a copy of `count` bytes as one new payload buffer. 1 or 0.
int mc_chain_append_copy(mc_buf **chain, const void *src, uint32_t count);
// Removes n bytes from the front. Returns n if all were removed, else 0
// (what could be removed is removed).
uint32_t mc_chain_consume(mc_buf **chain, uint32_t n);
// Detaches the first *n bytes as a chain of their own; *n is set to the
// bytes it holds. Returns the front chain (null when empty or *n is 0).
mc_buf *mc_chain_split(mc_buf **chain, int32_t *n);
// Sum of the lengths, modulo 65536.
uint16_t mc_chain_length(const mc_buf *first);

// A receive path's own store of datagram buffers, so that taking a buffer
// and giving it back take no process-wide lock. Its buffers are ordinary
// registered buffers (made through the registry once, tagged with the
// stash's id): one handed out may be freed with mc_buf_free like any other.
// Given back, a buffer stays registered and is poisoned under
// AddressSanitizer until it is handed out again or the stash is freed. One
// user at a time: the caller serialises.
constexpr uint32_t MC_BUF_STASH_MAX = 512;  // buffers kept at most
struct mc_buf_stash;
// A stash of buffers of `size` bytes, or null.
mc_buf_stash *mc_buf_stash_new(uint32_t size);
// Frees the stash and the buffers it keeps (those handed out stay live).
void mc_buf_stash_free(mc_buf_stash *s);
// A buffer of the stash's size (length = size, offset 0, data area left as
// it is), kept or newly made; null when memory runs out.
mc_buf *mc_buf_stash_get(mc_buf_stash *s);
// Gives back a live buffer the caller owns and returns its `next`: the
// stash's own are kept while there is room; any other is freed (as
// mc_buf_free: an unregistered one is left alone and null returned).
mc_buf *mc_buf_stash_put(mc_buf_stash *s, mc_buf *b);
// The same along a chain, stopping where mc_buf_free_chain would.
void mc_buf_stash_put_chain(mc_buf_stash *s, mc_buf *first);
// Buffers the stash keeps now.
uint32_t mc_buf_stash_kept(const mc_buf_stash *s);

// Registry inspection, for tests and leak checks.
mc_buf_registry_counts mc_buf_registry_snapshot();
bool mc_buf_is_registered(const mc_buf *b);
