// Plain UDP sockets on loopback multicast for the tests: capture what the
// library sends, and inject hand-made or replayed datagrams.
#pragma once
#include <netinet/in.h>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace jalt_test {

using Datagram = std::vector<uint8_t>;

// A socket bound to group:port with a membership on 127.0.0.1.
int raw_listener(const char *group, uint16_t port);
// Up to `max` datagrams, waiting at most `timeout_ms` for each.
std::vector<Datagram> drain(int fd, size_t max, int timeout_ms = 300);
// A socket bound to 127.0.0.1 that sends multicast on loopback with TTL 0.
int raw_sender();
void send_to(int fd, const char *group, uint16_t port, const Datagram &d);

// The 20 header bytes, checksum included.
Datagram header(uint8_t type, uint8_t subtype, uint16_t stream, uint16_t payload_len,
                uint16_t msg_len, uint32_t seq, uint32_t block, uint16_t index);
// A whole packet: header (payload_len = payload size) and payload.
Datagram packet(uint8_t type, uint16_t stream, uint16_t msg_len, uint32_t seq, uint32_t block,
                uint16_t index, const Datagram &payload);

// Decoded view of a captured datagram's header (host order).
struct Fields {
  uint8_t type, subtype;
  uint16_t stream_id, payload_len, msg_len;
  uint32_t seq_no, block_no;
  uint16_t block_index;
};
Fields fields(const Datagram &d);

// Cancels receives blocked on `fd` after `ms` (shuts its read side down), so a
// test that waits for data that never comes fails instead of hanging.
class Watchdog {
 public:
  Watchdog(int fd, int ms);
  ~Watchdog();
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> done_{false}, fired_{false};
  std::thread thread_;
};

}  // namespace jalt_test
