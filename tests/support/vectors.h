// Test vectors: the plain-text files of tests/vectors/ (format in
// tests/vectors/README.md), and the library's sender and receiver run on one
// vector with every datagram passing the platform seam, so nothing reaches a
// network: the sender's datagrams are captured there, the receiver is fed
// there.
#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "jalt.h"

namespace jalt_test {

using Bytes = std::vector<uint8_t>;

struct Vector {
  std::string name;
  std::vector<std::string> notes;
  int type = JALT_UR;
  uint16_t k = 4, m = 3, mtu = 4096;
  uint16_t stream = 0x1234;
  uint32_t first_seq = 1;     // the sender's first seq_no
  uint16_t first_block = 1;   // the sender's first block_no
  uint8_t security = 0;
  Bytes key, session;
  // Secure mode: the sessions the sender draws after the first, in turn
  // (say at the wrap of seq_no).
  std::vector<Bytes> later_sessions;
  std::vector<Bytes> messages;    // one mc_send each, in order
  std::vector<Bytes> datagrams;   // what the sender sends, in order
  std::vector<size_t> lose;       // datagrams the receiver does not get
  std::vector<std::pair<size_t, Bytes>> extra;  // fed before datagram `first`
  int recv_len = 65535;
  std::vector<Bytes> deliver;     // each delivering receive, in order
  std::map<std::string, uint32_t> stats;         // unnamed counters are 0
  std::map<std::string, uint32_t> secure_stats;  // unnamed counters are 0
  std::vector<std::string> frames;  // file-distribution fields of each message
  // File distribution as jalt-push and jalt-pull run it: the file sender's
  // settings, the files of the set (fields of each), and what the file
  // receiver counts once it has taken the delivered messages. Empty: none.
  std::string plan;
  std::vector<std::string> files;
  std::string pull;
};

// Test output names a vector by its name.
inline void PrintTo(const Vector &v, std::ostream *os) { *os << v.name; }

// Checksum records: bytes and their checksum; whole headers and verdicts.
struct ChecksumRecord {
  Bytes bytes;
  uint16_t sum;
};
struct HeaderRecord {
  Bytes bytes;
  std::string verdict;  // "valid", "bad" or "short"
};

struct VectorFile {
  std::vector<std::string> comments;  // the leading '#' lines
  std::vector<Vector> vectors;
  std::vector<ChecksumRecord> checksums;
  std::vector<HeaderRecord> headers;
};

std::string to_hex(const Bytes &b);
Bytes from_hex(const std::string &s);

// Parses a vector file; false with the line and reason in *why.
bool read_vector_file(const std::string &path, VectorFile *out, std::string *why);
std::string format_vector_file(const VectorFile &f);

// The counter names of JALT_STATS and JALT_SECURITY_STATS, in order.
const std::vector<std::string> &stats_names();
const std::vector<std::string> &secure_stats_names();

// The library's sender: a socket of the vector's type and parameters, its
// stream id (and session id) fixed, sends the messages; the datagrams are
// those handed to the seam. Needs the library started and a private network
// namespace (the socket is connected to a loopback group). False with *why.
bool send_vector(const Vector &v, std::vector<Bytes> *datagrams, std::string *why);

// What the receiver is fed: the datagrams without the lost ones, the extras
// in their places.
std::vector<Bytes> feed_of(const Vector &v);

struct Received {
  std::vector<Bytes> deliveries;
  JALT_STATS stats{};
  JALT_SECURITY_STATS secure{};
};
// The library's receiver, joined to a loopback group, fed feed_of(v) at the
// seam from one source address; receives until the feed is used up and no
// further receive delivers. False with *why (a receive that hung is cut off
// after a few seconds). With `discover`, v.deliver is not looked at: the
// receives go on until one has waited for a second and a half.
bool receive_vector(const Vector &v, Received *out, std::string *why, bool discover = false);

// Captures: datagrams as IPv4 or IPv6 UDP packets from a fixed source to a
// fixed group (port 7000), in a classic pcap file of raw IP packets
// (link type 101), one millisecond apart from a fixed time, UDP checksums
// filled in.
Bytes pcap_of(const std::vector<Bytes> &datagrams, bool ipv6);
// The UDP payloads of such a file; false with *why when a record is not a
// well-formed IPv4 or IPv6 UDP packet (lengths, checksums).
bool datagrams_of_pcap(const Bytes &pcap, std::vector<Bytes> *out, std::string *why);

}  // namespace jalt_test
