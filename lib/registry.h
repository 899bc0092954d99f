// Registry of protocol sockets and the socket calls that create, address
// and close them.
#pragma once
#include <cstdint>
#include <sys/socket.h>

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

int mc_socket_impl(int family, int type, int protocol);
int mc_bind_impl(int s, const sockaddr *addr, int addrlen);
int mc_connect_impl(int s, const sockaddr *addr, int addrlen);
int mc_join_impl(int s, const sockaddr *addr, int addrlen);
int mc_leave_impl(int s, const sockaddr *addr, int addrlen);
int mc_close_impl(int s);

// Takes a use of the block of an active (state 2) socket for a send, receive
// or option call. On failure stores the error (10038, or 10060 when the idle
// time-out destroyed the block) and returns null. Release with mc_pcb_release.
mc_pcb *mc_sock_use_active(int s);
