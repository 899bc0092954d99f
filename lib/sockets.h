// The table of sockets: one entry per descriptor handed out by mc_socket,
// linking it to its control block. Guarded by mc_core_lock; below the
// control block, which it names only by pointer.
#pragma once
#include <cstdint>

struct mc_pcb;

// Entry states.
enum : uint16_t { MC_SOCK_ACTIVE = 2, MC_SOCK_OPEN = 4, MC_SOCK_INACTIVE = 8 };

struct mc_sock_entry {
  uint16_t state;
  uint32_t desc;
  mc_pcb *pcb;         // null once the block was destroyed by the idle time-out
  mc_sock_entry *next;
  bool closing;        // an mc_close is waiting for calls in flight to leave
};

extern mc_sock_entry *mc_sock_list;
extern uint16_t mc_sock_count;

// First entry with the descriptor, or null. Caller holds mc_core_lock.
mc_sock_entry *mc_sock_find(uint32_t desc);
// Appends an entry (mc_socket) and unlinks exactly this one (mc_close);
// an earlier entry with the same descriptor keeps its place in the index.
// Caller holds mc_core_lock.
void mc_sock_append(mc_sock_entry *e);
void mc_sock_remove(mc_sock_entry *e);
// Entry of `s` in `state` whose block is still alive; stores the error
// otherwise (10038, or 10060 when the idle time-out destroyed the block).
// Caller holds mc_core_lock.
mc_sock_entry *mc_sock_in_state(int s, uint16_t state);
