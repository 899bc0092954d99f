// Socket addresses of either family as the library keeps them, and the
// checks that the addressing calls make of a caller's address.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// An IPv4 or IPv6 socket address: port and addresses in network order. The
// family is 0 while nothing is set.
struct mc_addr {
  uint16_t family;     // 0, AF_INET or AF_INET6
  uint16_t port;       // network order
  uint32_t addr;       // AF_INET: the address, network order
  uint8_t addr6[16];   // AF_INET6: the address
  uint32_t scope_id;   // AF_INET6: interface index of a link-local address, or 0
};

// Takes a caller's address for bind/connect/join/leave. Returns 0, or the
// error to report: WSAEFAULT for a null pointer, a length below the size of
// a sockaddr_in6 (IPv6 only; an IPv4 length is not checked), or the wildcard
// address; WSAEAFNOSUPPORT for a family other than AF_INET and AF_INET6.
int mc_addr_from_sockaddr(const sockaddr *sa, int len, mc_addr *out);
// The address as a socket address of its family; returns its length.
socklen_t mc_addr_to_sockaddr(const mc_addr &a, sockaddr_storage *out);
// IPv4: first octet 224 or above; IPv6: ff00::/8.
bool mc_addr_is_multicast(const mc_addr &a);
// Same family, address (and scope) - the port is not compared.
bool mc_addr_same_host(const mc_addr &a, const mc_addr &b);
