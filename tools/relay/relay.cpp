/*
 * Forwards UDP datagrams from one local group or loopback address to another, injecting drops,
 * duplicates, delays and corrupted bytes on the way. start() checks the configuration, opens the
 * sockets of one address family and hands over to launch(), which starts the thread. That thread
 * alone receives, asks faults_for() what to do with each datagram, and sends through emit(), which
 * also writes the capture. Delayed datagrams wait in held_ until enough others have passed, a
 * quiet spell flushes them, or the run ends. Descriptors and the capture file are closed only once
 * the thread has been joined.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace jalt_relay {
namespace {

using Clock = std::chrono::steady_clock;

// Big-endian whatever the host: bytes 0x12 0x34 give 0x1234. The caller must know that the bytes
// are there.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

bool parse_ipv4(const std::string &dotted, in_addr *out) {
  return inet_pton(AF_INET, dotted.c_str(), out) == 1;
}
// The top four bits 1110 mean a first byte of 224 to 239.
bool is_multicast(in_addr a) { return (ntohl(a.s_addr) >> 28) == 0xE; }
bool is_loopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

in_addr loopback_if() {
  in_addr a{};
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool parse_ipv6(const std::string &text, in6_addr *out) {
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}
// Multicast of interface-, link-, realm-, admin- or site-local scope: a hop
// limit of 1 keeps it on the link anyway, the scope says so to routers too.
bool is_local_multicast6(const in6_addr &a) {
  // The low four bits of the second byte are the scope: ff02::1 has scope 2 and passes, ff0e::1
  // has scope 14 and does not. Scope 0 is refused too.
  return a.s6_addr[0] == 0xFF && (a.s6_addr[1] & 0x0F) >= 1 && (a.s6_addr[1] & 0x0F) <= 5;
}

// The first IPv4 address of interface `name`.
bool ipv4_of(const std::string &name, in_addr *out) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
    *out = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
    found = true;
  }
  freeifaddrs(list);
  return found;
}

// Reads errno, so it has to be called before another system call can change it.
std::string sys_error(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  // The cast truncates, so 1 is added: with 0.4 ms left the result is 1, not 0, and poll() does
  // not spin until the time comes. The cap keeps a far deadline within int.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

// Pairs are added with the first byte as the low one, unlike get16 and put16: bytes 01 00 add 1
// and give 0xFFFE. Encoder and decoder both go through here, so the order must stay the same for
// both.
uint16_t header_checksum(const uint8_t *bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < count; i += 2) sum += static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8);
  if (count % 2) sum += bytes[count - 1];
  // Two folds are needed because the first can carry again: 0x1FFFF becomes 0x10000, then 0x10001,
  // and the cast keeps 0x0001 before inverting.
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

// Returns 0 if the buffer is too short, leaving *h untouched, 1 if the checksum matches and -1 if
// it does not. On -1 the fields are filled all the same, so a caller must look at the result
// before relying on them. The length fields are not compared with len.
int decode_header(const uint8_t *b, size_t len, Header *h) {
  if (len < kHeaderLen) return 0;
  h->type = b[0];
  h->subtype = b[1];
  h->stream_id = get16(b + 2);
  h->payload_len = get16(b + 4);
  h->msg_len = get16(b + 6);
  h->seq_no = get32(b + 8);
  h->block_no = get32(b + 12);
  h->block_index = get16(b + 16);
  h->checksum = get16(b + 18);
  return header_checksum(b, 18) == h->checksum ? 1 : -1;
}

// The checksum goes in last because it covers the 18 bytes written before it. h.checksum is
// ignored, and b must have room for 20 bytes.
void encode_header(const Header &h, uint8_t *b) {
  b[0] = h.type;
  b[1] = h.subtype;
  put16(b + 2, h.stream_id);
  put16(b + 4, h.payload_len);
  put16(b + 6, h.msg_len);
  put32(b + 8, h.seq_no);
  put32(b + 12, h.block_no);
  put16(b + 16, h.block_index);
  put16(b + 18, header_checksum(b, 18));
}

bool allowed_destination(const std::string &dotted, std::string *why) {
  in6_addr a6{};
  if (parse_ipv6(dotted, &a6)) {
    if (!is_local_multicast6(a6) && !IN6_IS_ADDR_LOOPBACK(&a6)) {
      *why = "refusing " + dotted +
             ": only IPv6 multicast groups of at most site scope (ffx1:: to ffx5::) and ::1 are allowed";
      return false;
    }
    return true;
  }
  in_addr a{};
  if (!parse_ipv4(dotted, &a)) {
    *why = "not an IPv4 address: '" + dotted + "'";
    return false;
  }
  if (!is_multicast(a) && !is_loopback(a)) {
    *why = "refusing " + dotted + ": only multicast groups (224.0.0.0/4) and 127.0.0.0/8 are allowed";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- pcap

std::FILE *PcapWriter::open(const std::string &path, std::string *why) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *why = sys_error(("cannot open " + path).c_str());
    return nullptr;
  }
  struct {
    uint32_t magic = 0xa1b2c3d4;  // microsecond timestamps, writer's byte order
    uint16_t major = 2, minor = 4;
    int32_t thiszone = 0;
    uint32_t sigfigs = 0;
    uint32_t snaplen = 65535;
    uint32_t linktype = 101;  // LINKTYPE_RAW: each record starts with an IP header
  } g;
  // The struct is written to the file as it lies in memory, so padding would shift the fields: 4 +
  // 2 + 2 + 4 + 4 + 4 + 4 = 24.
  static_assert(sizeof g == 24);
  if (std::fwrite(&g, sizeof g, 1, f) != 1) {
    *why = sys_error(("cannot write " + path).c_str());
    std::fclose(f);
    return nullptr;
  }
  // The caller owns the open file and has to close it; in the relay, close_all() does.
  return f;
}

void PcapWriter::write(std::FILE *f, const sockaddr_in &src, const sockaddr_in &dst,
                       const uint8_t *payload, size_t n) {
  // The IPv4 total length has 16 bits and must include 20 bytes of IP header and 8 of UDP. A
  // payload of 100 bytes gives a total of 128 and a UDP length of 108.
  n = std::min<size_t>(n, 65535 - 28);
  const size_t total = 28 + n;
  uint8_t hdr[28] = {};
  static uint16_t ip_id = 0;
  // IPv4 header, no options.
  hdr[0] = 0x45;
  put16(hdr + 2, static_cast<uint16_t>(total));
  put16(hdr + 4, ip_id++);
  hdr[8] = 0;   // TTL: what the relay's socket sends with
  hdr[9] = 17;  // UDP
  std::memcpy(hdr + 12, &src.sin_addr, 4);
  std::memcpy(hdr + 16, &dst.sin_addr, 4);
  uint32_t sum = 0;
  // The checksum field is still zero here, as the algorithm requires, so every other field of the
  // IP header must be set before this loop.
  for (int i = 0; i < 20; i += 2) sum += get16(hdr + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(hdr + 10, static_cast<uint16_t>(~sum));
  // UDP header; checksum 0 means "not computed", which IPv4 allows.
  std::memcpy(hdr + 20, &src.sin_port, 2);
  // Ports and addresses are copied as raw bytes because a sockaddr already holds them in network
  // order.
  std::memcpy(hdr + 22, &dst.sin_port, 2);
  put16(hdr + 24, static_cast<uint16_t>(8 + n));

  timeval tv{};
  gettimeofday(&tv, nullptr);
  // A record header is seconds, microseconds, bytes stored and bytes on the wire. Both lengths are
  // the same total, even for a payload cut above.
  uint32_t rec[4] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec),
                     static_cast<uint32_t>(total), static_cast<uint32_t>(total)};
  std::fwrite(rec, sizeof rec, 1, f);
  std::fwrite(hdr, sizeof hdr, 1, f);
  if (n) std::fwrite(payload, n, 1, f);
}

void PcapWriter::write(std::FILE *f, const sockaddr_in6 &src, const sockaddr_in6 &dst,
                       const uint8_t *payload, size_t n) {
  // 40 bytes of IPv6 header plus 8 of UDP. The IPv6 length field counts only what follows its own
  // header, hence udp_len there and total in the record.
  n = std::min<size_t>(n, 65535 - 48);
  const size_t udp_len = 8 + n, total = 40 + udp_len;
  uint8_t hdr[48] = {};
  // IPv6 header: version 6, no extension headers.
  hdr[0] = 0x60;
  put16(hdr + 4, static_cast<uint16_t>(udp_len));
  hdr[6] = 17;  // UDP
  hdr[7] = 1;   // hop limit: what the relay's socket sends with
  std::memcpy(hdr + 8, &src.sin6_addr, 16);
  std::memcpy(hdr + 24, &dst.sin6_addr, 16);
  std::memcpy(hdr + 40, &src.sin6_port, 2);
  std::memcpy(hdr + 42, &dst.sin6_port, 2);
  put16(hdr + 44, static_cast<uint16_t>(udp_len));
  // The UDP checksum is mandatory over IPv6: pseudo-header (addresses,
  // length, next header), UDP header and payload.
  uint32_t sum = 0;
  // Bytes 8 to 39 are the two addresses. The 32-bit sum cannot overflow: the largest payload has
  // 32743 pairs, which add at most about 2.15 billion.
  for (int i = 8; i < 40; i += 2) sum += get16(hdr + i);
  sum += static_cast<uint32_t>(udp_len) + 17;
  for (int i = 40; i < 48; i += 2) sum += get16(hdr + i);
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(payload + i);
  // A last odd byte counts as if a zero byte followed it: 0xAB is added as 0xAB00.
  if (n % 2) sum += static_cast<uint32_t>(payload[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  // A zero field would mean "no checksum", so a computed 0 is sent as 0xFFFF, which is the same
  // value in one's complement arithmetic.
  put16(hdr + 46, c == 0 ? 0xFFFF : c);

  timeval tv{};
  gettimeofday(&tv, nullptr);
  uint32_t rec[4] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec),
                     static_cast<uint32_t>(total), static_cast<uint32_t>(total)};
  std::fwrite(rec, sizeof rec, 1, f);
  std::fwrite(hdr, sizeof hdr, 1, f);
  if (n) std::fwrite(payload, n, 1, f);
}

// ---------------------------------------------------------------- relay

Relay::Relay(Config c) : cfg_(std::move(c)), rng_(cfg_.seed) {}

// A std::thread must not be destroyed while joinable, and run() uses this object's members, so the
// thread is joined here first.
Relay::~Relay() { stop(); }

// Returns false with error_ set and everything opened so far closed again. After stop() it may be
// called again, but the counters, the random generator and the burst state then carry on from
// where they were.
bool Relay::start() {
  if (started_) {
    error_ = "relay already started";
    return false;
  }
  // Usable at any stage, since close_all() skips descriptors still at -1.
  auto fail = [this](std::string why) {
    error_ = std::move(why);
    close_all();
    return false;
  };
  // Written as "not inside the range" so that NaN, for which both comparisons are false, is
  // refused too.
  for (double p : {cfg_.loss, cfg_.duplicate, cfg_.reorder, cfg_.corrupt, cfg_.burst.p_good_bad,
                   cfg_.burst.p_bad_good, cfg_.burst.loss_good, cfg_.burst.loss_bad})
    if (!(p >= 0.0 && p <= 1.0)) return fail("probabilities must lie in [0, 1]");
  if (cfg_.reorder_depth < 1) return fail("reorder depth must be at least 1");

  in6_addr from6{};
  // One IPv6 address is enough to take this path. A mixed pair then fails in open_ipv6(), which
  // names the address that is not IPv6.
  if (parse_ipv6(cfg_.from.addr, &from6) || cfg_.to.addr.find(':') != std::string::npos) {
    if (!open_ipv6()) return fail(error_);
    return launch();
  }

  in_addr from{}, to{};
  if (!parse_ipv4(cfg_.from.addr, &from)) return fail("not an IPv4 address: '" + cfg_.from.addr + "'");
  if (!is_multicast(from) && !is_loopback(from))
    return fail("refusing to listen on " + cfg_.from.addr + ": only multicast groups and 127.0.0.0/8");
  std::string why;
  if (!allowed_destination(cfg_.to.addr, &why)) return fail(why);
  // The result needs no check: this address has no colon and allowed_destination() has just
  // accepted it, so it parsed as IPv4.
  parse_ipv4(cfg_.to.addr, &to);
  if (cfg_.from.port == 0 || cfg_.to.port == 0) return fail("ports must be 1 to 65535");
  // Output is looped back to this host, so each datagram sent would be received and sent again.
  // The same group on another port is fine.
  if (from.s_addr == to.s_addr && cfg_.from.port == cfg_.to.port)
    return fail("input and output are the same group and port: the relay would feed itself");

  // The interfaces: 127.0.0.1, or the IPv4 address of a named one (the TTL
  // stays 0 either way, so nothing leaves the host).
  in_addr in_if = loopback_if(), out_if = loopback_if();
  if (!cfg_.from_iface.empty() && !ipv4_of(cfg_.from_iface, &in_if))
    return fail("no IPv4 address on interface '" + cfg_.from_iface + "'");
  if (!cfg_.to_iface.empty() && !ipv4_of(cfg_.to_iface, &out_if))
    return fail("no IPv4 address on interface '" + cfg_.to_iface + "'");

  // Input: bound to the group itself, so only that group's traffic arrives.
  in_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (in_fd_ < 0) return fail(sys_error("socket"));
  int one = 1;
  setsockopt(in_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int big = 8 << 20;
  // The FORCE variant may exceed the system's limit but needs a privilege. Without it the plain
  // option asks for the same 8 MiB and the kernel caps it. A smaller buffer only makes loss in
  // bursts likelier, so failure is not an error.
  if (setsockopt(in_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(in_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in in_addr_{};
  in_addr_.sin_family = AF_INET;
  in_addr_.sin_addr = from;
  in_addr_.sin_port = htons(cfg_.from.port);
  if (bind(in_fd_, reinterpret_cast<sockaddr *>(&in_addr_), sizeof in_addr_) != 0)
    return fail(sys_error(("bind " + cfg_.from.addr).c_str()));
  // A 127.x.x.x input is ordinary unicast and has no group to join.
  if (is_multicast(from)) {
    ip_mreq m{};
    m.imr_multiaddr = from;
    m.imr_interface = in_if;
    if (setsockopt(in_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
      return fail(sys_error(("join " + cfg_.from.addr).c_str()));
  }

  // Output: from 127.0.0.1, multicast through 127.0.0.1 only, TTL 0, loop on.
  out_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (out_fd_ < 0) return fail(sys_error("socket"));
  if (setsockopt(out_fd_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(out_fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // The port stays 0, so bind() picks a free one. It is read back with getsockname() below,
  // because the capture needs the real source port.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr = out_if;
  if (bind(out_fd_, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0)
    return fail(sys_error("bind 127.0.0.1"));
  in_addr ifa = out_if;
  unsigned char ttl = 0, loop = 1;
  if (setsockopt(out_fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0 ||
      setsockopt(out_fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(out_fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return fail(sys_error("multicast options"));
  socklen_t sl = sizeof src;
  getsockname(out_fd_, reinterpret_cast<sockaddr *>(&src), &sl);
  src_port_ = ntohs(src.sin_port);
  // src_ and dest_ have room for either family. emit() tells them apart by dest_.ss_family and
  // passes dest_len_ to sendto().
  src_ = {};
  std::memcpy(&src_, &src, sizeof src);
  dest_ = {};
  auto *d4 = reinterpret_cast<sockaddr_in *>(&dest_);
  d4->sin_family = AF_INET;
  d4->sin_addr = to;
  d4->sin_port = htons(cfg_.to.port);
  dest_len_ = sizeof(sockaddr_in);
  return launch();
}

// The steps after the sockets of either family are open: the wake-up
// descriptor, the capture file, the forwarding thread.
bool Relay::launch() {
  auto fail = [this](std::string why) {
    error_ = std::move(why);
    close_all();
    return false;
  };
  // Lets stop() interrupt a poll() that has no timeout.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail(sys_error("eventfd"));
  if (!cfg_.pcap_path.empty()) {
    std::string why;
    pcap_ = PcapWriter::open(cfg_.pcap_path, &why);
    if (!pcap_) return fail(why);
  }
  // The flags are set before the thread exists. Set afterwards, running_ = true could overwrite
  // the false of a run that had already ended, and wait() would never return.
  started_ = true;
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

// Does the IPv6 checks and opens both sockets. On failure it only records the reason and may leave
// a descriptor open; start() closes it through its own fail().
bool Relay::open_ipv6() {
  auto fail = [this](std::string why) {
    error_ = std::move(why);
    return false;
  };
  in6_addr from{}, to{};
  if (!parse_ipv6(cfg_.from.addr, &from)) return fail("not an IPv6 address: '" + cfg_.from.addr + "'");
  if (!parse_ipv6(cfg_.to.addr, &to)) return fail("not an IPv6 address: '" + cfg_.to.addr + "'");
  if (!is_local_multicast6(from) && !IN6_IS_ADDR_LOOPBACK(&from))
    return fail("refusing to listen on " + cfg_.from.addr +
                ": only IPv6 multicast groups of at most site scope and ::1");
  std::string why;
  if (!allowed_destination(cfg_.to.addr, &why)) return fail(why);
  if (cfg_.from.port == 0 || cfg_.to.port == 0) return fail("ports must be 1 to 65535");
  if (std::memcmp(&from, &to, 16) == 0 && cfg_.from.port == cfg_.to.port)
    return fail("input and output are the same group and port: the relay would feed itself");
  unsigned in_if = 0, out_if = 0;
  // For ::1 the index stays 0, and the code below takes that as "no group": no join and no
  // multicast options.
  if (IN6_IS_ADDR_MULTICAST(&from)) {
    // if_nametoindex() returns 0 for an unknown name, so a missing and a misspelt interface are
    // refused alike.
    if (cfg_.from_iface.empty() || !(in_if = if_nametoindex(cfg_.from_iface.c_str())))
      return fail("an IPv6 group needs the interface it is joined on: '" + cfg_.from_iface + "'");
  }
  if (IN6_IS_ADDR_MULTICAST(&to)) {
    if (cfg_.to_iface.empty() || !(out_if = if_nametoindex(cfg_.to_iface.c_str())))
      return fail("an IPv6 group needs the interface it is sent through: '" + cfg_.to_iface + "'");
  }

  // Input: bound to the group itself, joined on its interface.
  in_fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (in_fd_ < 0) return fail(sys_error("socket"));
  int one = 1;
  setsockopt(in_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(in_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int big = 8 << 20;
  if (setsockopt(in_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(in_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_addr = from;
  in.sin6_port = htons(cfg_.from.port);
  // A link-local group exists once per link, so the address alone does not say which one is meant.
  in.sin6_scope_id = in_if;
  if (bind(in_fd_, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0)
    return fail(sys_error(("bind " + cfg_.from.addr).c_str()));
  if (in_if) {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = from;
    m.ipv6mr_interface = in_if;
    if (setsockopt(in_fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0)
      return fail(sys_error(("join " + cfg_.from.addr + " on " + cfg_.from_iface).c_str()));
  }

  // Output: through the named interface only, hop limit 1, loop on.
  out_fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (out_fd_ < 0) return fail(sys_error("socket"));
  setsockopt(out_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (setsockopt(out_fd_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(out_fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  int hops = 1;
  unsigned loop = 1;
  if (out_if && (setsockopt(out_fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &out_if, sizeof out_if) != 0 ||
                 setsockopt(out_fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
                 setsockopt(out_fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) != 0))
    return fail(sys_error("multicast options"));
  sockaddr_in6 d{};
  d.sin6_family = AF_INET6;
  d.sin6_addr = to;
  d.sin6_port = htons(cfg_.to.port);
  d.sin6_scope_id = out_if;
  // Connecting picks the source address the datagrams leave with, for the
  // capture; sendto with the same destination then works as before.
  if (connect(out_fd_, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0)
    return fail(sys_error(("route to " + cfg_.to.addr).c_str()));
  sockaddr_in6 src{};
  socklen_t sl = sizeof src;
  // Has to follow connect(): before it the socket has no definite source address to report.
  getsockname(out_fd_, reinterpret_cast<sockaddr *>(&src), &sl);
  src_port_ = ntohs(src.sin6_port);
  src_ = {};
  std::memcpy(&src_, &src, sizeof src);
  dest_ = {};
  std::memcpy(&dest_, &d, sizeof d);
  dest_len_ = sizeof d;
  return true;
}

// The order matters: set the flag, wake the thread, join it, and only then close the descriptors
// it polls and sends on. Must also be called after a run that ended by itself, to join and close;
// a second call does nothing.
void Relay::stop() {
  if (!started_) return;
  stop_ = true;
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) { /* the flag alone stops it at the next wake */ }
  if (thread_.joinable()) thread_.join();
  close_all();
  started_ = false;
}

// True once run() has finished, false if the time ran out first. A negative timeout waits without
// limit, and 0 checks once. It looks every 2 ms and neither stops the relay nor joins its thread.
bool Relay::wait(int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (running_.load()) {
    if (timeout_ms >= 0 && Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The values are read one after another, so while the relay runs they may not add up: a datagram
// can be in received and not yet in forwarded.
Counters Relay::counters() const {
  Counters c;
  c.received = received_;
  c.forwarded = forwarded_;
  c.dropped = dropped_;
  c.duplicated = duplicated_;
  c.reordered = reordered_;
  c.corrupted = corrupted_;
  c.bad_header = bad_header_;
  c.send_errors = send_errors_;
  return c;
}

// Can be repeated: each handle is reset once closed. The thread must not be running, since it uses
// all of them without a lock.
void Relay::close_all() {
  for (int *fd : {&in_fd_, &out_fd_, &wake_fd_})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  if (pcap_) {
    std::fclose(pcap_);
    pcap_ = nullptr;
  }
}

// Keeps 53 bits, as many as a double holds exactly, and scales them to 0 <= u < 1. With the test u
// < p, a probability of 0 therefore never fires and 1 always does.
double Relay::uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

// Combines four sources with OR: independent probabilities, the burst model, the lists of sequence
// numbers and the decide hook. Each can add a fault but none can cancel another's. Call it once
// per received datagram, after received_ has been incremented, since it draws random numbers and
// moves the burst state.
unsigned Relay::faults_for(const uint8_t *p, size_t n) {
  Header h;
  int state = decode_header(p, n, &h);
  // Counts short datagrams and wrong checksums alike. They are still forwarded and still subject
  // to the random faults.
  if (state != 1) ++bad_header_;

  // A fixed number of draws per datagram keeps a seed's run repeatable
  // whatever faults are enabled.
  double u_step = uniform(), u_burst = uniform(), u_loss = uniform(), u_dup = uniform(),
         u_reorder = uniform(), u_corrupt = uniform();
  // Drawn even if nothing gets corrupted, for the same reason; run() takes the position and the
  // new value from it.
  corrupt_draw_ = rng_();

  unsigned f = kNone;
  if (u_loss < cfg_.loss) f |= kDrop;
  if (u_dup < cfg_.duplicate) f |= kDuplicate;
  if (u_reorder < cfg_.reorder) f |= kReorder;
  if (u_corrupt < cfg_.corrupt) f |= kCorrupt;
  if (cfg_.burst.enabled) {
    // The state moves first and the new state sets the loss rate for this same datagram. With
    // p_good_bad at 0.1, a good state and u_step = 0.05 turn bad, and u_burst is then compared
    // with loss_bad.
    bad_state_ = bad_state_ ? !(u_step < cfg_.burst.p_bad_good) : (u_step < cfg_.burst.p_good_bad);
    if (u_burst < (bad_state_ ? cfg_.burst.loss_bad : cfg_.burst.loss_good)) f |= kDrop;
  }
  // A sequence number counts only if the checksum vouches for it. Entries are not used up, so a
  // datagram repeating a listed number is hit again.
  if (state == 1) {
    if (cfg_.drop_seq.count(h.seq_no)) f |= kDrop;
    if (cfg_.duplicate_seq.count(h.seq_no)) f |= kDuplicate;
    if (cfg_.reorder_seq.count(h.seq_no)) f |= kReorder;
    if (cfg_.corrupt_seq.count(h.seq_no)) f |= kCorrupt;
  }
  if (cfg_.decide) {
    // The index starts at 0, hence the minus 1. The span points into the receive buffer, so the
    // hook must copy any bytes it wants to keep after it returns.
    Datagram d{received_.load() - 1, state, h, std::span<const uint8_t>(p, n)};
    f |= cfg_.decide(d);
  }
  return f;
}

void Relay::emit(const uint8_t *p, size_t n) {
  // A failed send is counted and not retried, and it stays out of the capture, which holds only
  // what was really sent.
  ssize_t r = sendto(out_fd_, p, n, 0, reinterpret_cast<const sockaddr *>(&dest_), dest_len_);
  if (r != static_cast<ssize_t>(n)) {
    ++send_errors_;
    return;
  }
  // Counts sends, not inputs: a duplicated datagram adds 2, so forwarded can exceed received.
  ++forwarded_;
  if (pcap_) {
    if (dest_.ss_family == AF_INET6)
      PcapWriter::write(pcap_, reinterpret_cast<const sockaddr_in6 &>(src_),
                        reinterpret_cast<const sockaddr_in6 &>(dest_), p, n);
    else
      PcapWriter::write(pcap_, reinterpret_cast<const sockaddr_in &>(src_),
                        reinterpret_cast<const sockaddr_in &>(dest_), p, n);
  }
}

// Called after a datagram was sent without being held. With depth 2, if A is held and B and C go
// out, A's count falls to 1 and then 0, and the order becomes B, C, A. Dropped and newly held
// datagrams do not count as passing.
void Relay::pass_one() {
  // Release, oldest first, every held datagram whose count has run out.
  for (auto &h : held_)
    if (h.left > 0) --h.left;
  while (!held_.empty() && held_.front().left == 0) {
    emit(held_.front().bytes.data(), held_.front().bytes.size());
    held_.pop_front();
  }
  // A later hold with a shorter wait than an earlier one cannot happen: all
  // holds wait the same depth, so the queue is in release order.
}

// Ignores the remaining counts but keeps the order of arrival. Without it a held datagram would
// wait forever once traffic stops.
void Relay::release_all() {
  while (!held_.empty()) {
    emit(held_.front().bytes.data(), held_.front().bytes.size());
    held_.pop_front();
  }
}

// Each pass works out the nearest deadline, sleeps in poll() until data, a wake-up or that
// deadline, checks the limits, then drains the socket. It ends on stop(), the total or idle time,
// the datagram limit or a poll error.
void Relay::run() {
  // Larger than any UDP payload, so recv() never truncates one.
  std::vector<uint8_t> buf(65536);
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::milliseconds(cfg_.max_ms);
  auto last_rx = started;
  bool any = false;

  while (!stop_.load()) {
    auto now = Clock::now();
    // -1 makes poll() wait without limit. bound() replaces it with the first deadline and then
    // keeps the smallest: 500 ms and 80 ms give 80.
    int timeout = -1;
    auto bound = [&](Clock::time_point t) {
      int ms = ms_until(t, now);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (cfg_.max_ms > 0) bound(deadline);
    // The idle limit applies only after a first datagram, so a relay started before its sender
    // does not give up.
    if (cfg_.idle_ms > 0 && any) bound(last_rx + std::chrono::milliseconds(cfg_.idle_ms));
    if (cfg_.reorder_flush_ms > 0 && !held_.empty())
      bound(last_rx + std::chrono::milliseconds(cfg_.reorder_flush_ms));

    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    // After an interrupted poll() revents is still 0, so the pass just checks the time limits and
    // starts over.
    if (r < 0 && errno != EINTR) break;
    if (stop_.load() || (fds[1].revents & POLLIN)) break;

    // Taken again because poll() may have slept; the earlier value would miss a deadline that has
    // just passed.
    now = Clock::now();
    if (cfg_.max_ms > 0 && now >= deadline) break;
    if (cfg_.idle_ms > 0 && any && now >= last_rx + std::chrono::milliseconds(cfg_.idle_ms)) break;
    if (cfg_.reorder_flush_ms > 0 && !held_.empty() &&
        now >= last_rx + std::chrono::milliseconds(cfg_.reorder_flush_ms))
      release_all();
    if (!(fds[0].revents & POLLIN)) continue;

    bool limit = false;
    // Drain what is queued, a bounded batch at a time.
    for (int batch = 0; batch < 256; ++batch) {
      // Returns at once when the queue is empty, which ends the batch. The bound of 256 brings a
      // steady flood back to the outer loop, where stop_ and the time limits are checked.
      ssize_t n = recv(in_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      any = true;
      // Dropped datagrams count as activity too, so the idle and flush timers measure silence at
      // the input, not at the output.
      last_rx = Clock::now();
      ++received_;
      const size_t len = static_cast<size_t>(n);
      unsigned f = faults_for(buf.data(), len);
      // A drop overrides the other faults, which are then neither applied nor counted.
      if (f & kDrop) {
        ++dropped_;
      } else {
        if ((f & kCorrupt) && len > 0) {
          const uint64_t draw = corrupt_draw_;
          // A fixed offset past the end falls on the last byte: offset 50 in a 20-byte datagram
          // changes byte 19. A negative offset means a random position. len > 0 was checked above,
          // so neither len - 1 nor the modulo can go wrong.
          size_t pos = cfg_.corrupt_offset >= 0
                           ? std::min<size_t>(static_cast<size_t>(cfg_.corrupt_offset), len - 1)
                           : static_cast<size_t>(draw % len);
          // The result is 1 to 255, and XOR with a non-zero value always changes the byte.
          uint8_t x = static_cast<uint8_t>(1 + (draw >> 32) % 255);  // never 0
          buf[pos] ^= x;
          ++corrupted_;
        }
        // Copies are made after the corruption, so both carry the same damaged byte.
        int copies = (f & kDuplicate) ? 2 : 1;
        if (f & kDuplicate) ++duplicated_;
        if (f & kReorder) {
          // Counted once even if two copies are held. They are queued together with the same count
          // and leave together.
          ++reordered_;
          for (int i = 0; i < copies; ++i)
            held_.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + n), cfg_.reorder_depth});
        } else {
          for (int i = 0; i < copies; ++i) emit(buf.data(), len);
          pass_one();
        }
      }
      // Counts datagrams received, including those dropped, so the number sent may differ from the
      // limit.
      if (cfg_.max_datagrams > 0 && received_.load() >= cfg_.max_datagrams) {
        limit = true;
        break;
      }
    }
    if (limit) break;
  }
  // Whatever ended the loop, held datagrams still go out. The sockets are open at this point
  // because stop() joins this thread before closing them.
  release_all();
  if (pcap_) std::fflush(pcap_);
  // Comes last, so that once wait() returns true the final sends are done and the capture has been
  // flushed.
  running_ = false;
}

}  // namespace jalt_relay
