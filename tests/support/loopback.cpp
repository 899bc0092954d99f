/*
 * Gives tests a view of the wire from outside the library and a way to write to it. Captures go
 * from raw_listener through drain to fields, which decodes the big-endian header; made-up packets
 * go from packet through header to send_to. Watchdog works beside them, ending a receive that
 * would otherwise block forever.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>

#include "jalt_test.h"
#include "wire.h"

namespace jalt_test {

int raw_listener(const char *group, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a = addr(group, port);
  // On Linux, binding to the group address instead of the wildcard keeps out datagrams sent to
  // other groups on the same port.
  if (bind(fd, sa(a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  ip_mreq m{};
  m.imr_multiaddr = a.sin_addr;
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  return fd;
}

std::vector<Datagram> drain(int fd, size_t max, int timeout_ms) {
  std::vector<Datagram> out;
  while (out.size() < max) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts again for each datagram, so three arriving 200 ms apart are all taken with
    // the default of 300 ms.
    if (poll(&p, 1, timeout_ms) != 1) break;
    Datagram d(65536);
    ssize_t n = recv(fd, d.data(), d.size(), 0);
    if (n < 0) break;
    d.resize(static_cast<size_t>(n));
    out.push_back(std::move(d));
  }
  return out;
}

int raw_sender() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in l = addr("127.0.0.1", 0);
  bind(fd, sa(l), sizeof l);
  in_addr lo{};
  inet_pton(AF_INET, "127.0.0.1", &lo);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  unsigned char ttl = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  return fd;
}

void send_to(int fd, const char *group, uint16_t port, const Datagram &d) {
  sockaddr_in a = addr(group, port);
  sendto(fd, d.data(), d.size(), 0, sa(a), sizeof a);
}

static void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
static void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
static uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
static uint32_t get32(const uint8_t *p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

Datagram header(uint8_t type, uint8_t subtype, uint16_t stream, uint16_t payload_len,
                uint16_t msg_len, uint32_t seq, uint32_t block, uint16_t index) {
  Datagram h(20, 0);
  h[0] = type;
  h[1] = subtype;
  put16(&h[2], stream);
  put16(&h[4], payload_len);
  put16(&h[6], msg_len);
  put32(&h[8], seq);
  put32(&h[12], block);
  put16(&h[16], index);
  // Has to come last, because the checksum covers bytes 0 to 17, which hold all the other fields.
  put16(&h[18], mc_checksum(h.data(), 18));
  return h;
}

Datagram packet(uint8_t type, uint16_t stream, uint16_t msg_len, uint32_t seq, uint32_t block,
                uint16_t index, const Datagram &payload) {
  Datagram d = header(type, 0, stream, static_cast<uint16_t>(payload.size()), msg_len, seq, block,
                      index);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Fields fields(const Datagram &d) {
  Fields f{};
  // A datagram too short for a header decodes as all zeros.
  if (d.size() < 20) return f;
  f.type = d[0];
  f.subtype = d[1];
  f.stream_id = get16(&d[2]);
  f.payload_len = get16(&d[4]);
  f.msg_len = get16(&d[6]);
  f.seq_no = get32(&d[8]);
  f.block_no = get32(&d[12]);
  f.block_index = get16(&d[16]);
  return f;
}

Watchdog::Watchdog(int fd, int ms)
    : thread_([this, fd, ms] {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Sleeping in 5 ms steps lets the destructor join soon after done_ is set instead of
        // waiting out the whole of ms.
        while (!done_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done_) {
          // Set before the shutdown, so a test woken by it already sees fired() as true.
          fired_ = true;
          shutdown(fd, SHUT_RD);
        }
      }) {}

// Joining ends the thread's use of fd, so destroy the watchdog before closing that descriptor.
Watchdog::~Watchdog() {
  done_ = true;
  thread_.join();
}

}  // namespace jalt_test
