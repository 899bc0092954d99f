/*
 * Turns test vectors between text and memory, and replays them through the library without network
 * traffic. read_vector_file and format_vector_file handle the text; send_vector and receive_vector
 * run a vector through a real library socket whose send or receive calls are swapped for functions
 * working on global queues. Those queues and hooks belong to the whole process, so only one vector
 * can run at a time, and SeamGuard puts everything back afterwards. Separately, pcap_of wraps
 * datagrams in IP and UDP headers as a capture file, and datagrams_of_pcap checks such a file and
 * unwraps it.
 */
#include "vectors.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "secure.h"

#ifndef UDP_SEGMENT
// System headers may lack this name; 103 is its number in the Linux socket interface.
#define UDP_SEGMENT 103
#endif

namespace jalt_test {

std::string to_hex(const Bytes &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Pairs up hex digits and skips every other character, so "0a 1F" gives the bytes 0x0a and 0x1f.
// The variable hi holds the first digit of a pair, or -1 when none is waiting.
Bytes from_hex(const std::string &s) {
  Bytes b;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // spaces may group the digits
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

// Serves both as the set of names a stats line may use and as the order in which
// format_vector_file writes them.
const std::vector<std::string> &stats_names() {
  static const std::vector<std::string> n = {
      "data_sent",        "ctrl_sent",          "reserved2",           "reserved3",
      "proto_data_sent",  "data_received",      "stale_dropped",       "ctrl_received",
      "reserved8",        "proto_data_received", "proto_data_dropped", "reserved11",
      "bad_checksum",     "proto_data_corrected", "reserved14",        "udp_data_sent",
      "udp_data_received", "udp_data_dropped",  "reserved18",          "reserved19",
      "max_loss"};
  return n;
}

const std::vector<std::string> &secure_stats_names() {
  static const std::vector<std::string> n = {"sent",         "accepted",       "rejected",
                                             "rejected_unsecured", "rejected_tag",
                                             "rejected_session",   "rejected_replay", "other_mode"};
  return n;
}

namespace {

// Reads name=value items up to the end of the line, with values in decimal. A repeated name keeps
// its last value, and on failure the counters read before the bad item stay in *out.
bool parse_counts(std::istringstream &in, const std::vector<std::string> &names,
                  std::map<std::string, uint32_t> *out, std::string *why) {
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    // The comma form, used throughout these functions, stores the message first and then returns
    // false.
    if (eq == std::string::npos) return *why = "expected name=value: " + item, false;
    const std::string name = item.substr(0, eq);
    bool known = false;
    for (const auto &n : names) known |= n == name;
    if (!known) return *why = "unknown counter " + name, false;
    (*out)[name] = static_cast<uint32_t>(std::stoul(item.substr(eq + 1)));
  }
  return true;
}

// Takes what is left of the line after the words already read, without its leading spaces; inner
// spaces stay, which notes and grouped hex digits need.
std::string rest_of(std::istringstream &in) {
  std::string r;
  std::getline(in, r);
  const size_t b = r.find_first_not_of(' ');
  return b == std::string::npos ? "" : r.substr(b);
}

}  // namespace

// Works line by line with v as the state: it points to the vector being filled and is null outside
// one. Results are appended to *out, which is not cleared first, and an error leaves the earlier
// records there.
bool read_vector_file(const std::string &path, VectorFile *out, std::string *why) {
  std::ifstream f(path);
  if (!f) return *why = "cannot open " + path, false;
  std::string line;
  int lineno = 0;
  Vector *v = nullptr;
  bool head = true;
  auto fail = [&](const std::string &r) {
    *why = path + ":" + std::to_string(lineno) + ": " + r;
    return false;
  };
  while (std::getline(f, line)) {
    ++lineno;
    if (line.empty()) {
      head = false;
      continue;
    }
    if (line[0] == '#') {
      // Only the comments ahead of the first blank line or record are kept, so later ones are lost
      // when the file is formatted again.
      if (head) out->comments.push_back(line);
      continue;
    }
    head = false;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "checksum") {
      std::string hex, sum;
      in >> hex >> sum;
      // A dash marks an empty input, since the stream read needs some word in front of the sum.
      out->checksums.push_back({from_hex(hex == "-" ? "" : hex),
                                static_cast<uint16_t>(std::stoul(sum, nullptr, 16))});
      continue;
    }
    if (word == "header") {
      std::string hex, verdict;
      in >> hex >> verdict;
      if (verdict != "valid" && verdict != "bad" && verdict != "short")
        return fail("verdict must be valid, bad or short");
      out->headers.push_back({from_hex(hex), verdict});
      continue;
    }
    if (word == "vector") {
      out->vectors.emplace_back();
      // The pointer stays valid although the list may reallocate, because the list grows only here
      // and v is set again at once.
      v = &out->vectors.back();
      in >> v->name;
      continue;
    }
    // Checksum and header records were handled above and may stand anywhere; everything from here
    // on belongs to an open vector.
    if (!v) return fail("record outside a vector: " + word);
    std::string a;
    if (word == "end") {
      v = nullptr;
    } else if (word == "note") {
      v->notes.push_back(rest_of(in));
    } else if (word == "socket") {
      in >> a;
      if (a == "JALT_UR") v->type = JALT_UR;
      else if (a == "JALT_LR") v->type = JALT_LR;
      else return fail("socket must be JALT_UR or JALT_LR");
    } else if (word == "k") {
      in >> v->k;
    } else if (word == "m") {
      in >> v->m;
    } else if (word == "mtu") {
      in >> v->mtu;
    } else if (word == "stream") {
      in >> a;
      v->stream = static_cast<uint16_t>(std::stoul(a, nullptr, 16));
    } else if (word == "first_seq") {
      in >> a;
      v->first_seq = static_cast<uint32_t>(std::stoul(a, nullptr, 16));
    } else if (word == "first_block") {
      in >> a;
      v->first_block = static_cast<uint16_t>(std::stoul(a, nullptr, 16));
    } else if (word == "security") {
      // Read through an int because a stream reads a uint8_t as a character, which would turn the
      // digit 1 into 49.
      int s = 0;
      in >> s;
      v->security = static_cast<uint8_t>(s);
    } else if (word == "key") {
      v->key = from_hex(rest_of(in));
    } else if (word == "session") {
      // The first session line fills session and the following ones go to later_sessions, in the
      // order in which the sender will draw them.
      if (v->session.empty()) v->session = from_hex(rest_of(in));
      else v->later_sessions.push_back(from_hex(rest_of(in)));
    } else if (word == "message") {
      v->messages.push_back(from_hex(rest_of(in)));
    } else if (word == "datagram") {
      v->datagrams.push_back(from_hex(rest_of(in)));
    } else if (word == "lose") {
      size_t i;
      while (in >> i) v->lose.push_back(i);
    } else if (word == "extra") {
      // The number is a position in the datagram list, and the bytes after it are fed just before
      // the datagram at that position.
      size_t before = 0;
      in >> before;
      v->extra.emplace_back(before, from_hex(rest_of(in)));
    } else if (word == "recv_len") {
      in >> v->recv_len;
    } else if (word == "deliver") {
      v->deliver.push_back(from_hex(rest_of(in)));
    } else if (word == "stats") {
      // Passing *why back into fail is fine: the new text, with path and line number in front, is
      // complete before it is assigned.
      if (!parse_counts(in, stats_names(), &v->stats, why)) return fail(*why);
    } else if (word == "secure_stats") {
      if (!parse_counts(in, secure_stats_names(), &v->secure_stats, why)) return fail(*why);
    } else if (word == "frame") {
      v->frames.push_back(rest_of(in));
    } else if (word == "plan") {
      v->plan = rest_of(in);
    } else if (word == "file") {
      v->files.push_back(rest_of(in));
    } else if (word == "pull") {
      v->pull = rest_of(in);
    } else {
      return fail("unknown record " + word);
    }
  }
  // Catches a file that stops in the middle of a vector, which would otherwise pass as a complete
  // one.
  if (v) return *why = path + ": vector " + v->name + " has no end", false;
  return true;
}

// Writes records in a fixed order, whatever order they were read in, so equal contents give equal
// text. Values left out below come back on reading only if a new Vector starts with them.
std::string format_vector_file(const VectorFile &f) {
  std::ostringstream o;
  for (const auto &c : f.comments) o << c << "\n";
  o << "\n";
  for (const auto &c : f.checksums) {
    char sum[8];
    std::snprintf(sum, sizeof sum, "%04x", c.sum);
    o << "checksum " << (c.bytes.empty() ? "-" : to_hex(c.bytes)) << " " << sum << "\n";
  }
  if (!f.checksums.empty()) o << "\n";
  for (const auto &h : f.headers) o << "header " << to_hex(h.bytes) << " " << h.verdict << "\n";
  if (!f.headers.empty()) o << "\n";
  for (const auto &v : f.vectors) {
    o << "vector " << v.name << "\n";
    for (const auto &n : v.notes) o << "note " << n << "\n";
    o << "socket " << (v.type == JALT_LR ? "JALT_LR" : "JALT_UR") << "\n";
    if (v.type == JALT_LR) o << "k " << v.k << "\nm " << v.m << "\n";
    o << "mtu " << v.mtu << "\n";
    char s[8];
    std::snprintf(s, sizeof s, "%04x", v.stream);
    o << "stream " << s << "\n";
    // Written only when it differs from 1, as is first_block below; both are hexadecimal, matching
    // the base in which the reader parses them.
    if (v.first_seq != 1) {
      char q[12];
      std::snprintf(q, sizeof q, "%08x", v.first_seq);
      o << "first_seq " << q << "\n";
    }
    if (v.first_block != 1) {
      std::snprintf(s, sizeof s, "%04x", v.first_block);
      o << "first_block " << s << "\n";
    }
    if (v.security) {
      o << "security " << int(v.security) << "\n";
      o << "key " << to_hex(v.key) << "\n";
      o << "session " << to_hex(v.session) << "\n";
      for (const auto &l : v.later_sessions) o << "session " << to_hex(l) << "\n";
    }
    if (!v.plan.empty()) o << "plan " << v.plan << "\n";
    for (const auto &fi : v.files) o << "file " << fi << "\n";
    for (const auto &m : v.messages) o << "message " << to_hex(m) << "\n";
    for (const auto &fr : v.frames) o << "frame " << fr << "\n";
    for (const auto &d : v.datagrams) o << "datagram " << to_hex(d) << "\n";
    if (!v.lose.empty()) {
      o << "lose";
      for (size_t i : v.lose) o << " " << i;
      o << "\n";
    }
    for (const auto &e : v.extra) o << "extra " << e.first << " " << to_hex(e.second) << "\n";
    if (v.recv_len != 65535) o << "recv_len " << v.recv_len << "\n";
    for (const auto &d : v.deliver) o << "deliver " << to_hex(d) << "\n";
    o << "stats";
    for (const auto &n : stats_names()) {
      auto it = v.stats.find(n);
      // Counters that are zero are left out, so data_sent 3 with max_loss 0 becomes "stats
      // data_sent=3". The stats line itself is written even when it is empty.
      if (it != v.stats.end() && it->second) o << " " << n << "=" << it->second;
    }
    o << "\n";
    // Also without the mode: a receiver counts the secured packets it drops.
    if (v.security || !v.secure_stats.empty()) {
      o << "secure_stats";
      for (const auto &n : secure_stats_names()) {
        auto it = v.secure_stats.find(n);
        if (it != v.secure_stats.end() && it->second) o << " " << n << "=" << it->second;
      }
      o << "\n";
    }
    if (!v.pull.empty()) o << "pull " << v.pull << "\n";
    o << "end\n\n";
  }
  return o.str();
}

namespace {

// --- the seam: capture of what the sender hands over, feed of the receiver.

std::mutex g_seam_lock;
// Guarded by g_seam_lock, like the feed and its end flag. The hooks have the signatures of system
// calls and no argument for context, so what they share with the vector functions must be global.
std::vector<Bytes> g_captured;
std::deque<Bytes> g_feed;
bool g_feed_end = false;  // once the feed is empty: shut the read side down

// Records one message as the datagrams it would put on the wire. The caller must hold g_seam_lock.
void capture_msg(const msghdr *m) {
  Bytes all;
  for (size_t i = 0; i < m->msg_iovlen; ++i) {
    const auto *p = static_cast<const uint8_t *>(m->msg_iov[i].iov_base);
    all.insert(all.end(), p, p + m->msg_iov[i].iov_len);
  }
  // A segmentation-offload send carries several datagrams of the segment size
  // (the last may be shorter).
  size_t seg = 0;
  msghdr *mm = const_cast<msghdr *>(m);
  for (cmsghdr *c = CMSG_FIRSTHDR(mm); c; c = CMSG_NXTHDR(mm, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t s;
      // Copied bytewise, since control data need not be aligned for a uint16_t.
      std::memcpy(&s, CMSG_DATA(c), sizeof s);
      seg = s;
    }
  }
  // Without a segment size the whole message is one datagram. With one, 2500 bytes at a size of
  // 1000 are split into 1000, 1000 and 500. An empty message skips the loop and records nothing.
  if (seg == 0) seg = all.size();
  for (size_t off = 0; off < all.size(); off += seg) {
    const size_t n = all.size() - off < seg ? all.size() - off : seg;
    g_captured.emplace_back(all.begin() + static_cast<long>(off),
                            all.begin() + static_cast<long>(off + n));
  }
}

// Reports every byte as sent, as a successful system call would, so the library carries on
// normally although nothing leaves the process.
ssize_t capture_sendmsg(int, const msghdr *m, int) {
  std::lock_guard<std::mutex> g(g_seam_lock);
  capture_msg(m);
  ssize_t n = 0;
  for (size_t i = 0; i < m->msg_iovlen; ++i) n += static_cast<ssize_t>(m->msg_iov[i].iov_len);
  return n;
}

int capture_sendmmsg(int, mmsghdr *v, unsigned n, int) {
  std::lock_guard<std::mutex> g(g_seam_lock);
  for (unsigned i = 0; i < n; ++i) {
    capture_msg(&v[i].msg_hdr);
    unsigned len = 0;
    for (size_t j = 0; j < v[i].msg_hdr.msg_iovlen; ++j)
      len += static_cast<unsigned>(v[i].msg_hdr.msg_iov[j].iov_len);
    // sendmmsg returns the number of messages, so each message's byte count has to be reported
    // here.
    v[i].msg_len = len;
  }
  return static_cast<int>(n);
}

// The one source the fed datagrams come from.
constexpr const char *kSource = "127.0.0.1";
constexpr uint16_t kSourcePort = 40000;

// Hands out one queued datagram per call. With none left it fails with EAGAIN, as a non-blocking
// socket does when nothing is waiting.
ssize_t feed_recvmsg(int fd, msghdr *m, int) {
  std::lock_guard<std::mutex> g(g_seam_lock);
  if (g_feed.empty()) {
    // The read side is shut only once the queue is empty, so every fed datagram is handed over
    // before the receive is ended.
    if (g_feed_end) shutdown(fd, SHUT_RD);
    errno = EAGAIN;
    return -1;
  }
  Bytes d = std::move(g_feed.front());
  g_feed.pop_front();
  // As with a real UDP socket, a datagram longer than the buffer is cut and its remainder is gone.
  // Only the first buffer of the message is filled.
  size_t n = d.size() < m->msg_iov[0].iov_len ? d.size() : m->msg_iov[0].iov_len;
  std::memcpy(m->msg_iov[0].iov_base, d.data(), n);
  if (m->msg_name) {
    sockaddr_in src = addr(kSource, kSourcePort);
    std::memcpy(m->msg_name, &src, sizeof src);
    m->msg_namelen = sizeof src;
  }
  // Tells the caller that no control data came with the datagram; otherwise it could parse
  // leftover bytes in its own buffer.
  m->msg_controllen = 0;
  m->msg_flags = 0;
  return static_cast<ssize_t>(n);
}

// The sessions a vector's sender draws, in turn; one more draw than listed
// fails the seal (and so the send).
std::vector<Bytes> g_sessions;
size_t g_next_session = 0;
// Copies a fixed number of bytes without looking at the id's size, so send_vector checks every id
// before installing this function.
bool fixed_session(uint8_t *s) {
  if (g_next_session >= g_sessions.size()) return false;
  std::memcpy(s, g_sessions[g_next_session++].data(), MC_SECURE_SESSION_LEN);
  return true;
}

mc_pcb *pcb_of(int s) {
  std::lock_guard<std::mutex> g(mc_core_lock());
  return mc_pcb_find(static_cast<uint32_t>(s));
}

// A secured vector's session id starts with the time it was drawn: the
// clock is set to that time, so that its sender keeps the session and its
// receiver finds it within the replay window.
void clock_at_session(const Vector &v) {
  if (!v.security || v.session.size() != MC_SECURE_SESSION_LEN) return;
  const uint32_t t = mc_secure_session_time(v.session.data());
  // The unsigned difference wraps and the cast makes it signed: a session time of 1000 with the
  // clock at 1600 gives an offset of -600.
  mc_clock_set_unix_offset(static_cast<int32_t>(t - mc_clock_unix_s()));
}

bool set_params(int s, const Vector &v, std::string *why) {
  clock_at_session(v);
  if (v.type == JALT_LR) {
    // m first may not fit beside the default k (k + m <= 255), so k goes first
    // when it shrinks.
    const uint16_t one = 1;
    // Starting from k = 1 leaves the most room for m, and k then grows to its final value. For k =
    // 20 and m = 235 the sums are 1 + 235 = 236 and then 20 + 235 = 255.
    if (mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &one, 2) != 0 ||
        mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &v.m, 2) != 0 ||
        mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &v.k, 2) != 0)
      return *why = "k and m refused", false;
  }
  if (mc_setsockopt(s, MC_LEVEL, MC_OPT_MTU, &v.mtu, 2) != 0) return *why = "mtu refused", false;
  if (v.security) {
    if (mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, v.key.data(),
                      static_cast<int>(v.key.size())) != 0 ||
        mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &v.security, 1) != 0)
      return *why = "secure mode refused", false;
  }
  return true;
}

// Undoes the changes to process-wide state on every way out of a vector function, early returns
// included. Declare it before opening the socket and call mc_close before returning, so that the
// socket closes while the hooks are still in place.
struct SeamGuard {
  ~SeamGuard() {
    mc_net_io_reset();
    mc_net_force_path(MC_NET_PATH_GSO);
    mc_secure_set_session_source(nullptr);
    mc_clock_set_unix_offset(0);
    std::lock_guard<std::mutex> g(g_seam_lock);
    g_captured.clear();
    g_feed.clear();
    g_feed_end = false;
  }
};

}  // namespace

// Runs the messages through a real library sender and collects the datagrams it hands to the
// socket layer. *datagrams is written only on success.
bool send_vector(const Vector &v, std::vector<Bytes> *datagrams, std::string *why) {
  SeamGuard guard;
  const uint16_t port = next_port();
  int s = mc_socket(MC_FAMILY, v.type, 0);
  if (s < 0) return *why = "mc_socket failed", false;
  // A lambda, so that each failure inside returns to one place where the socket is closed.
  bool ok = [&] {
    sockaddr_in l = addr("127.0.0.1", 0), g = addr("239.9.9.9", port);
    if (mc_bind(s, sa(l), 16) != 1 || mc_connect(s, sa(g), 16) != 1)
      return *why = "bind/connect failed", false;
    if (!set_params(s, v, why)) return false;
    mc_pcb *pcb = pcb_of(s);
    // Set before the first mc_send, so that the datagrams carry the vector's stream and starting
    // numbers and can be compared byte for byte.
    pcb->stream_id = v.stream;
    pcb->seq->next_seq = v.first_seq;
    pcb->seq->block_no = v.first_block;
    if (v.security) {
      g_sessions = {v.session};
      g_sessions.insert(g_sessions.end(), v.later_sessions.begin(), v.later_sessions.end());
      // SeamGuard does not reset the session list or this index, so both are set afresh for each
      // secured vector.
      g_next_session = 0;
      for (const auto &id : g_sessions)
        if (id.size() != MC_SECURE_SESSION_LEN) return *why = "session id: 8 bytes", false;
      mc_secure_set_session_source(fixed_session);
    }
    // Every datagram in a call of its own: the capture sees them one by one
    // (it splits the other ways' calls just the same).
    mc_net_io_ops.sendmsg = capture_sendmsg;
    mc_net_io_ops.sendmmsg = capture_sendmmsg;
    for (const auto &msg : v.messages) {
      if (mc_send(s, msg.data(), static_cast<int>(msg.size()), 0) != static_cast<int>(msg.size()))
        return *why = "mc_send failed: " + std::to_string(JALT_GetLastError()), false;
    }
    // Copied before mc_close, so anything the socket might send while closing stays out of the
    // result.
    std::lock_guard<std::mutex> g2(g_seam_lock);
    *datagrams = g_captured;
    return true;
  }();
  mc_close(s);
  return ok;
}

// Builds the arrival order the receiver sees. With three datagrams, datagram 1 lost and one extra
// at position 1, the feed is datagram 0, the extra, datagram 2.
std::vector<Bytes> feed_of(const Vector &v) {
  std::vector<Bytes> feed;
  // Runs one past the last index so that an extra placed at datagrams.size() follows the final
  // datagram. Extras with a higher position are never fed.
  for (size_t i = 0; i <= v.datagrams.size(); ++i) {
    for (const auto &e : v.extra)
      if (e.first == i) feed.push_back(e.second);
    if (i == v.datagrams.size()) break;
    bool lost = false;
    for (size_t j : v.lose) lost |= j == i;
    if (!lost) feed.push_back(v.datagrams[i]);
  }
  return feed;
}

// Feeds the vector to a real library receiver and records its deliveries and counters. It returns
// true even if the deliveries differ from v.deliver; comparing them is left to the caller.
bool receive_vector(const Vector &v, Received *out, std::string *why, bool discover) {
  SeamGuard guard;
  const uint16_t port = next_port();
  int s = mc_socket(MC_FAMILY, v.type, 0);
  if (s < 0) return *why = "mc_socket failed", false;
  bool ok = [&] {
    sockaddr_in g = addr("239.9.9.10", port);
    if (mc_bind(s, sa(g), 16) != 1 || mc_join(s, sa(g), 16) != 1)
      return *why = "bind/join failed", false;
    if (!set_params(s, v, why)) return false;
    if (mc_setsockopt(s, MC_LEVEL, MC_OPT_STATISTICS, "", 0) != 0)
      return *why = "statistics reset refused", false;
    {
      std::lock_guard<std::mutex> g2(g_seam_lock);
      // Queued before the hook is installed, so the first hooked receive already finds the whole
      // feed.
      for (auto &d : feed_of(v)) g_feed.push_back(d);
    }
    mc_net_io_ops.recvmsg = feed_recvmsg;
    std::vector<uint8_t> buf(static_cast<size_t>(v.recv_len));
    // The expected receives first: a missing delivery is cut off by the
    // watchdog. Then one more receive, with the feed shut once used up, must
    // deliver nothing. Without expectations (the generator) receives go on
    // until one waits for a second and a half (longer than any quiet time).
    for (size_t i = 0;; ++i) {
      // With two expected deliveries, passes 0 and 1 fetch them and pass 2 sets the end flag
      // first, so its receive should end as soon as the feed is used up.
      if (!discover && i == v.deliver.size()) {
        std::lock_guard<std::mutex> g2(g_seam_lock);
        g_feed_end = true;
      }
      // A new watchdog on each pass gives every receive its full time limit, and leaving the pass
      // joins its thread.
      Watchdog dog(s, discover ? 1500 : 5000);
      const int r = mc_recv(s, buf.data(), v.recv_len, 0);
      if (r <= 0) break;
      out->deliveries.emplace_back(buf.begin(), buf.begin() + r);
      // The surplus delivery is already in out->deliveries, which then holds one entry more than
      // v.deliver.
      if (!discover && i == v.deliver.size()) break;  // one too many
    }
    JALT_STATS st{};
    int len = sizeof st;
    if (mc_getsockopt(s, MC_LEVEL, MC_OPT_STATISTICS, &st, &len) != 0)
      return *why = "statistics unreadable", false;
    out->stats = st;
    JALT_SECURITY_STATS sec{};
    len = sizeof sec;
    if (mc_getsockopt(s, MC_LEVEL, MC_OPT_SECURITY_STATS, &sec, &len) != 0)
      return *why = "security statistics unreadable", false;
    out->secure = sec;
    return true;
  }();
  mc_close(s);
  return ok;
}

namespace {

// The capture file's own headers are little-endian here, while the IP and UDP headers inside it
// are big-endian, hence the two sets of helpers.
void le32(Bytes *b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void be16(Bytes *b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
// The top byte is widened before the shift because 0x80 or more shifted by 24 would not fit in an
// int.
uint32_t rd_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t rd_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The Internet checksum (ones' complement sum of big-endian words).
uint32_t sum_words(const uint8_t *p, size_t n, uint32_t sum = 0) {
  // An odd last byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402.
  // When sums are chained through the sum argument, only the last piece may therefore have an odd
  // length.
  for (size_t i = 0; i + 1 < n; i += 2) sum += rd_be16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
// Adds the carries back in until 16 bits remain, then inverts. One pass may not do: 0x1FFFF
// becomes 0x10000, then 0x0001, and the result is 0xFFFE. Data that includes its own correct
// checksum folds to 0.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

const uint8_t kSrc4[4] = {127, 0, 0, 1}, kDst4[4] = {239, 9, 9, 9};
const uint8_t kSrc6[16] = {0xfd, 0, 0, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kDst6[16] = {0xff, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16, 0, 1};
constexpr uint16_t kPcapSrcPort = 40000, kPcapDstPort = 7000;

// UDP checksum over the pseudo-header of either family and the UDP bytes.
uint16_t udp_sum(bool v6, const uint8_t *src, const uint8_t *dst, const uint8_t *udp, size_t n) {
  // The checksum field inside udp must still be zero. One sum serves both families, because the
  // protocol number 17 and the length add the same amount whatever the width of their
  // pseudo-header fields.
  uint32_t s = sum_words(src, v6 ? 16 : 4);
  s = sum_words(dst, v6 ? 16 : 4, s);
  s += 17;
  s += static_cast<uint32_t>(n);
  s = sum_words(udp, n, s);
  uint16_t c = fold(s);
  // In UDP over IPv4 a stored zero means that no checksum was made, so a computed zero is sent as
  // 0xFFFF, its equal in ones' complement.
  return c == 0 ? 0xFFFF : c;
}

}  // namespace

// Builds a 24-byte file header and then, for each datagram, a 16-byte record header and an IP
// packet. Addresses, ports and times are fixed, so the same input gives the same file. The 16-bit
// length fields limit an IPv4 payload to 65507 bytes.
Bytes pcap_of(const std::vector<Bytes> &datagrams, bool ipv6) {
  Bytes f;
  le32(&f, 0xa1b2c3d4);
  f.push_back(2), f.push_back(0), f.push_back(4), f.push_back(0);  // version 2.4
  le32(&f, 0);
  le32(&f, 0);
  le32(&f, 65535);
  le32(&f, 101);  // raw IP
  uint32_t usec = 0;
  for (const auto &d : datagrams) {
    Bytes udp;
    be16(&udp, kPcapSrcPort);
    be16(&udp, kPcapDstPort);
    be16(&udp, static_cast<uint16_t>(8 + d.size()));
    // Holds the checksum's place as zero while the sum is taken; bytes 6 and 7 are filled in
    // below.
    be16(&udp, 0);
    udp.insert(udp.end(), d.begin(), d.end());
    const uint16_t us = udp_sum(ipv6, ipv6 ? kSrc6 : kSrc4, ipv6 ? kDst6 : kDst4, udp.data(), udp.size());
    udp[6] = static_cast<uint8_t>(us >> 8);
    udp[7] = static_cast<uint8_t>(us);
    Bytes ip;
    if (ipv6) {
      ip = {0x60, 0, 0, 0};
      // IPv6 counts only what follows its 40-byte header, whereas the IPv4 length further down
      // includes its own 20 bytes.
      be16(&ip, static_cast<uint16_t>(udp.size()));
      ip.push_back(17);
      ip.push_back(1);  // hop limit
      ip.insert(ip.end(), kSrc6, kSrc6 + 16);
      ip.insert(ip.end(), kDst6, kDst6 + 16);
    } else {
      ip = {0x45, 0};
      be16(&ip, static_cast<uint16_t>(20 + udp.size()));
      be16(&ip, 0);
      be16(&ip, 0x4000);  // don't fragment
      ip.push_back(1);    // TTL
      ip.push_back(17);
      be16(&ip, 0);
      ip.insert(ip.end(), kSrc4, kSrc4 + 4);
      ip.insert(ip.end(), kDst4, kDst4 + 4);
      const uint16_t hs = fold(sum_words(ip.data(), 20));
      ip[10] = static_cast<uint8_t>(hs >> 8);
      ip[11] = static_cast<uint8_t>(hs);
    }
    ip.insert(ip.end(), udp.begin(), udp.end());
    le32(&f, 1767225600);  // 2026-01-01 00:00:00 UTC
    le32(&f, usec);
    // The stored length and the original length are the same, as no packet is cut.
    le32(&f, static_cast<uint32_t>(ip.size()));
    le32(&f, static_cast<uint32_t>(ip.size()));
    f.insert(f.end(), ip.begin(), ip.end());
    usec += 1000;
  }
  return f;
}

// Accepts the plain form that pcap_of writes and checks each length and checksum on the way.
// Payloads are appended to *out as they pass, so after a failure those from earlier records
// remain.
bool datagrams_of_pcap(const Bytes &f, std::vector<Bytes> *out, std::string *why) {
  if (f.size() < 24 || rd_le32(f.data()) != 0xa1b2c3d4 || rd_le32(f.data() + 20) != 101)
    return *why = "not a little-endian pcap of raw IP packets", false;
  size_t off = 24;
  while (off < f.size()) {
    // off never exceeds the file size, so this subtraction cannot wrap; the check on len below
    // relies on the same rule.
    if (f.size() - off < 16) return *why = "record header cut", false;
    const uint32_t len = rd_le32(f.data() + off + 8);
    off += 16;
    if (f.size() - off < len) return *why = "record cut", false;
    const uint8_t *ip = f.data() + off;
    off += len;
    // The length test comes first because an empty record has no version byte to read; such a
    // record then fails the size check below.
    const bool v6 = len > 0 && ip[0] >> 4 == 6;
    const size_t iph = v6 ? 40 : 20;
    if (len < iph + 8) return *why = "packet too short", false;
    if (v6) {
      // Requiring 17 as the next header refuses extension headers, which keeps the UDP header at
      // offset 40.
      if (ip[6] != 17 || rd_be16(ip + 4) != len - 40) return *why = "bad IPv6 header", false;
    } else {
      // 0x45 means version 4 with a 20-byte header, so packets with IP options are refused and the
      // fixed offset of 20 holds.
      if (ip[0] != 0x45 || ip[9] != 17 || rd_be16(ip + 2) != len || fold(sum_words(ip, 20)) != 0)
        return *why = "bad IPv4 header", false;
    }
    const uint8_t *udp = ip + iph;
    const size_t ulen = len - iph;
    if (rd_be16(udp + 4) != ulen) return *why = "bad UDP length", false;
    // Sums the pseudo-header straight from the packet: the addresses start at bytes 8 and 24 in
    // IPv6, and at 12 and 16 in IPv4.
    const uint32_t s = sum_words(v6 ? ip + 8 : ip + 12, v6 ? 16 : 4,
                                 sum_words(v6 ? ip + 24 : ip + 16, v6 ? 16 : 4)) +
                       17 + static_cast<uint32_t>(ulen);
    // The stored checksum is part of the sum, so an intact packet folds to 0.
    if (fold(sum_words(udp, ulen, s)) != 0) return *why = "bad UDP checksum", false;
    out->emplace_back(udp + 8, udp + ulen);
  }
  return true;
}

}  // namespace jalt_test
