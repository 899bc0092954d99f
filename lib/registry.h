// Registry of protocol sockets and the socket calls that create, address
// and close them.
#pragma once
#include <cstdint>
#include <sys/socket.h>

#include "sockets.h"

struct mc_pcb;

// Fills the block's operation table for its type (JALT_UR or JALT_LR) with
// the send and receive paths and, on JALT_LR, the codec's slots.
int mc_pcb_install_ops(mc_pcb *pcb);

int mc_socket_impl(int family, int type, int protocol);
int mc_bind_impl(int s, const sockaddr *addr, int addrlen);
int mc_connect_impl(int s, const sockaddr *addr, int addrlen);
int mc_join_impl(int s, const sockaddr *addr, int addrlen);
int mc_leave_impl(int s, const sockaddr *addr, int addrlen);
int mc_close_impl(int s);
