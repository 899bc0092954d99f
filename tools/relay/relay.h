// A lossy datagram relay for loopback multicast: the test instrument of the
// tools and of the library's end-to-end tests.
//
// It receives datagrams on group A:port A and forwards each to group B:port B,
// dropping, duplicating, reordering or corrupting chosen ones on purpose. It
// never sends anywhere but a multicast group or 127.0.0.0/8, always through
// the interface 127.0.0.1 with multicast TTL 0. IPv6 groups of at most site
// scope (ffx1:: to ffx5::) or ::1 work alike; multicast IPv6 does not loop
// over "lo", so each IPv6 group names the interface it is joined on or sent
// through (a test's own veth end), and the relay sends with hop limit 1.
//
//   jalt_relay::Config c;
//   c.from = {"239.1.2.3", 7000};
//   c.to = {"239.1.2.4", 7001};
//   c.loss = 0.05;
//   c.seed = 42;
//   jalt_relay::Relay r(c);
//   if (!r.start()) { fprintf(stderr, "%s\n", r.error().c_str()); ... }
//   ...                       // traffic flows on its own thread
//   r.stop();                 // wakes the thread at once, flushes held datagrams
//   jalt_relay::Counters n = r.counters();
//
// Faults for one datagram are the union of: the random rates (loss, duplicate,
// reorder, corrupt), the burst model, the seq_no lists and the callback. A drop
// wins over every other fault. The random draws for each datagram are the same
// in number whatever is enabled, so one seed and one arrival order give one run.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace jalt_relay {

// The 20-byte packet header, decoded (host byte order).
struct Header {
  uint8_t type = 0;
  uint8_t subtype = 0;
  uint16_t stream_id = 0;
  uint16_t payload_len = 0;
  uint16_t msg_len = 0;
  uint32_t seq_no = 0;
  uint32_t block_no = 0;
  uint16_t block_index = 0;
  uint16_t checksum = 0;
};

constexpr size_t kHeaderLen = 20;

// The header checksum over bytes 0..17: 16-bit words formed first byte low,
// summed, carries folded, ones' complement. Stored big-endian in bytes 18-19.
uint16_t header_checksum(const uint8_t *bytes, size_t count);
// 1: valid header decoded; -1: decoded but the checksum does not match;
// 0: shorter than 20 bytes (h untouched).
int decode_header(const uint8_t *bytes, size_t len, Header *h);
// Writes the header into bytes[0..19], computing the checksum.
void encode_header(const Header &h, uint8_t *bytes);

// Fault bits. kDrop wins over the rest.
enum Fault : unsigned {
  kNone = 0,
  kDrop = 1u << 0,
  kDuplicate = 1u << 1,  // sent twice, back to back
  kReorder = 1u << 2,    // held, released after the next reorder_depth datagrams
  kCorrupt = 1u << 3,    // one byte changed
};

struct Endpoint {
  std::string addr;  // dotted IPv4, or IPv6 text
  uint16_t port = 0;
};

// Gilbert-Elliott burst loss: a two-state chain stepped once per datagram,
// then a loss draw with the loss probability of the state it is in.
// Long-run loss = (p_bad_good*loss_good + p_good_bad*loss_bad)/(p_good_bad+p_bad_good).
struct Burst {
  bool enabled = false;
  double p_good_bad = 0.0;
  double p_bad_good = 1.0;
  double loss_good = 0.0;
  double loss_bad = 1.0;
};

// Everything the decision callback is told about one datagram.
struct Datagram {
  uint64_t index;                 // 0 for the first datagram received
  int header_state;               // as decode_header returns
  const Header &header;           // zeros when header_state is 0
  std::span<const uint8_t> bytes;
};
using Decide = std::function<unsigned(const Datagram &)>;

struct Config {
  Endpoint from;  // group (or 127.x address) and port to receive on
  Endpoint to;    // group or 127.x address and port to forward to
  // The interface the input group is joined on and the one the output group
  // is sent through (names, such as a test's veth ends). Needed for IPv6
  // groups; for IPv4 the default is 127.0.0.1, and the TTL stays 0.
  std::string from_iface, to_iface;
  uint64_t seed = 1;

  double loss = 0.0;       // probability of a drop
  double duplicate = 0.0;  // probability of a duplicate
  double reorder = 0.0;    // probability of a hold
  double corrupt = 0.0;    // probability of a changed byte
  Burst burst;

  // Header seq_no values (of datagrams with a valid header) and their faults.
  std::set<uint32_t> drop_seq, duplicate_seq, reorder_seq, corrupt_seq;

  Decide decide;  // optional; runs on the relay's thread

  unsigned reorder_depth = 1;  // a held datagram goes out after this many others
  int reorder_flush_ms = 200;  // ... or after this long without traffic (0: never)
  int corrupt_offset = -1;     // byte to change; -1: a random byte of the datagram

  std::string pcap_path;  // when set, what is sent (after faults) is written here

  // Bounds: the relay stops by itself after this many received datagrams,
  // this long after start, or this long without a datagram once one came.
  // 0 means no bound.
  uint64_t max_datagrams = 0;
  int max_ms = 0;
  int idle_ms = 0;
};

struct Counters {
  uint64_t received = 0;    // datagrams read from the input group
  uint64_t forwarded = 0;   // datagrams sent (duplicates and released holds included)
  uint64_t dropped = 0;
  uint64_t duplicated = 0;  // extra copies sent
  uint64_t reordered = 0;   // datagrams held and released later
  uint64_t corrupted = 0;
  uint64_t bad_header = 0;  // received with a short header or a bad checksum (forwarded anyway)
  uint64_t send_errors = 0;
};

// Checks that an address is one the relay may send to: 224.0.0.0/4 or
// 127.0.0.0/8; IPv6 multicast of at most site scope, or ::1. On failure
// returns false and says why in *why.
bool allowed_destination(const std::string &dotted, std::string *why);

class Relay {
 public:
  explicit Relay(Config c);
  ~Relay();  // stops the thread
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  // Opens the sockets (and the capture) and starts the thread. False with
  // error() set when the configuration or a socket call is refused.
  bool start();
  // Asks the thread to stop, waits for it, sends what is still held and
  // closes the capture. Idempotent.
  void stop();
  // Waits until the thread has ended by one of its bounds (or stop), at most
  // timeout_ms (negative: for ever). True when it has ended.
  bool wait(int timeout_ms = -1);
  bool running() const { return running_.load(); }

  Counters counters() const;
  const std::string &error() const { return error_; }
  // The local port datagrams leave from (0 before start).
  uint16_t source_port() const { return src_port_; }

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    unsigned left;  // datagrams still to pass before it goes out
  };

  bool open_ipv6();  // start() for IPv6 endpoints
  bool launch();     // start()'s last steps, once the sockets are open
  void run();
  unsigned faults_for(const uint8_t *p, size_t n);
  void emit(const uint8_t *p, size_t n);
  void pass_one();      // a datagram went out: count down the held ones
  void release_all();
  void close_all();
  double uniform();

  Config cfg_;
  std::string error_;
  int in_fd_ = -1, out_fd_ = -1, wake_fd_ = -1;
  sockaddr_storage dest_{}, src_{};  // either family
  socklen_t dest_len_ = 0;
  uint16_t src_port_ = 0;
  std::FILE *pcap_ = nullptr;
  std::mt19937_64 rng_;
  bool bad_state_ = false;
  uint64_t corrupt_draw_ = 0;
  std::deque<Held> held_;
  std::thread thread_;
  std::atomic<bool> running_{false}, stop_{false};
  bool started_ = false;

  std::atomic<uint64_t> received_{0}, forwarded_{0}, dropped_{0}, duplicated_{0},
      reordered_{0}, corrupted_{0}, bad_header_{0}, send_errors_{0};
};

// Writes a pcap capture (link type "raw IP") of UDP datagrams; each record
// gets synthesized IPv4 or IPv6 and UDP headers so that capture tools see
// UDP ports.
class PcapWriter {
 public:
  static std::FILE *open(const std::string &path, std::string *why);
  static void write(std::FILE *f, const sockaddr_in &src, const sockaddr_in &dst,
                    const uint8_t *payload, size_t n);
  static void write(std::FILE *f, const sockaddr_in6 &src, const sockaddr_in6 &dst,
                    const uint8_t *payload, size_t n);
};

}  // namespace jalt_relay
