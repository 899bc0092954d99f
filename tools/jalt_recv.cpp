// jalt-recv: joins a group and writes the delivered messages to standard
// output or a file, then prints the statistics.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <map>
#include <vector>

#include "common.h"
#include "monitor.h"
#include "keys.h"

using namespace jalt_tools;

namespace {

const char *kTool = "jalt-recv";
constexpr int kDefaultRcvbuf = 8 << 20;

const char *kHelp = R"(usage: jalt-recv [options] GROUP:PORT

Joins GROUP:PORT and writes every delivered message to standard output (or
--output FILE), one after the other. The statistics go to standard error at
the end: nine labelled lines, then the message, loss and repair figures.
An IPv6 group is written [GROUP]:PORT and needs --interface or --bind.

  --type ur|lr        socket type: ur = JALT_UR, lr = JALT_LR (default lr)
  --k N               data packets per block (lr, default 4)
  --m N               redundancy packets per block (lr, default 3)
  -b, --bind ADDR[:PORT]  local interface to join on (default 127.0.0.1, port of GROUP;
                      [IPV6]:PORT)
  -i, --interface NAME    join on interface NAME (its address of the group's family)
  -c, --count N           stop after N messages
  -t, --timeout SEC       stop when no message came for SEC seconds (decimals allowed)
  -o, --output FILE       write the messages to FILE instead of standard output
  --check             check synthetic self-checking messages (see jalt-send
                      --count) and count good, corrupted, duplicated and
                      missing ones
  --discard           write no messages (only with --check or for statistics)
  --rcvbuf BYTES      UDP receive buffer size (default 8388608: room for a
                      burst; a warning says when the kernel grants less)
  -q, --quiet         no final statistics
  --stats-interval SEC  print the counters every SEC seconds while running:
                      messages/s, MB/s, repaired and lost packets per second
  -j, --json          every report, periodic and final, as one JSON object per
                      line on standard output (fields: see below)
  --json-file PATH    the JSON reports to PATH instead (implies --json)
  --secure auth|encrypt  take only packets authenticated (auth) or also
                      encrypted (encrypt) with the key of --key-file
  --key-file PATH     the group's 32-byte key; the file must not be readable
                      by group or others
)"
R"(  --sender-timeout MS follow a standby sender once the sender heard falls silent
                      for MS milliseconds (default 2000; 0: keep the first sender)
  --senders N         take up to N senders at once (1 to 1024), each with its own
                      stream; the final report has a line (and with --json an
                      object, report "sender") per sender, and --check checks
                      each sender's messages on their own. A sender silent for
                      --sender-timeout is dropped; one beyond N is refused
)"
R"(  -h, --help          this text
  -V, --version       the tool's name and version

SIGINT and SIGTERM end the run: the statistics are printed with the line
"jalt-recv: interrupted", and the exit status is 3. Text reports and warnings
go to standard error, JSON reports to standard output (or --json-file). JSON fields: tool, report ("interval" or
"final"), time_s, interval_s (what the rates cover: since the last report, or
the whole run), messages, bytes, messages_per_s, mb_per_s (10^6 bytes),
packets_repaired, repaired_per_s, packets_lost, lost_per_s, blocks_given_up,
the counters of JALT_STATS by their names in jalt.h, and with --check in the
final report messages_good, messages_corrupted, messages_duplicated,
messages_missing, and with --secure secured_accepted and secured_rejected;
the final report also kernel_drops and unfit_datagrams (the times the
receive buffer overflowed, and the datagrams that did not fit), stream_holes
(the holes in the stream that the warnings name) and interrupted (1 after
SIGINT or SIGTERM). With --senders the final report also has senders and
refused_datagrams, and is followed by one object per sender: report "sender",
sender (ADDRESS:PORT/STREAM_ID), messages, bytes, held (1 while the library
still held it at the end, with its packets, lost, stale and silent_ms), and
with --check its own messages_good, messages_corrupted, messages_duplicated
and messages_missing.
Warnings on standard error name what went wrong on the way: messages missing
(from the gaps in the block and sequence numbers), datagrams that do not fit
our --type or --k/--m, the holes in the stream (byte ranges), and a receive
buffer that overflowed.

)"
R"(The receiver locks onto the first sender it hears and ignores every other one
while that sender is heard; once it has been silent for --sender-timeout
milliseconds, the next sender heard takes its place: a second jalt-send run
is heard after the first one has ended.
)"
R"(
Exit status: 0 done, 1 a library or file error, 2 bad command line,
3 cut short or incomplete: interrupted (SIGINT, SIGTERM), nothing received,
stopped (time-out) before --count messages came,
messages missing (sequence gaps, blocks given up), datagrams that do not fit,
or --check found corrupted, duplicated or missing messages, or (--senders)
datagrams of senders beyond N were refused.
)";

struct Options {
  std::string group;
  uint16_t port = 0;
  SocketType sock;  // --type, --k, --m
  std::string bind_addr;  // empty: 127.0.0.1 (IPv4)
  uint16_t bind_port = 0;
  std::string iface;
  uint64_t count = 0;
  double timeout = 0;
  std::string output;
  bool check = false, discard = false, quiet = false;
  int rcvbuf = kDefaultRcvbuf;
  uint32_t sender_timeout = 2000;  // ms; where the library can follow a new sender
  bool sender_timeout_set = false;
  uint32_t senders = 0;  // --senders: 0 locks onto one sender
  MonitorOptions monitor;  // --stats-interval, --json
  SecureOptions secure;  // --secure, --key-file
};

Options parse(int argc, char **argv) {
  Options o;
  Args a(argc, argv, kHelp);
  std::vector<std::string> pos;
  std::string opt;
  while (a.next(&opt, &pos)) {
    if (o.sock.parse_option(opt, a) || o.monitor.parse_option(opt, a)) {
      // --type, --k, --m, --stats-interval or --json
    } else if (opt == "--bind") {
      parse_addr_port(opt, a.value(), &o.bind_addr, &o.bind_port, false);
    } else if (opt == "--count") {
      o.count = parse_uint(opt, a.value(), 1, 1ull << 40);
    } else if (opt == "--timeout") {
      o.timeout = parse_double(opt, a.value(), 0.001, 86400.0);
    } else if (opt == "--output") {
      o.output = a.file_value();
    } else if (opt == "--check") {
      o.check = a.flag();
    } else if (opt == "--discard") {
      o.discard = a.flag();
    } else if (opt == "--rcvbuf") {
      o.rcvbuf = static_cast<int>(parse_uint(opt, a.value(), 1024, 1 << 30));
    } else if (opt == "--quiet") {
      o.quiet = a.flag();
    } else if (opt == "--interface") {
      o.iface = a.value();
    } else if (o.secure.parse_option(opt, a)) {
      // --secure or --key-file
    } else if (opt == "--senders") {
      o.senders = static_cast<uint32_t>(parse_uint(opt, a.value(), 1, 1024));
    } else if (opt == "--sender-timeout") {
      o.sender_timeout = static_cast<uint32_t>(parse_uint(opt, a.value(), 0, 86400000));
      o.sender_timeout_set = true;
    } else {
      throw UsageError{"unknown option " + opt};
    }
  }
  parse_group_port(pos, 1, &o.group, &o.port);
  if (!is_multicast(o.group)) throw UsageError{"GROUP:PORT: " + o.group + " is not a multicast group"};
  check_local(o.group, o.iface, &o.bind_addr);
  if (o.bind_port == 0) o.bind_port = o.port;
  o.sock.check();
  o.secure.check();
  if (o.discard && !o.output.empty()) throw UsageError{"--discard and --output exclude each other"};
  if (o.monitor.json && o.monitor.json_file.empty() && !o.discard &&
      (o.output.empty() || o.output == "-"))
    throw UsageError{"--json writes to standard output, where the messages go: "
                     "give --output FILE, --discard or --json-file PATH"};
  return o;
}

// Ends a blocked receive when the run is over: after --timeout without a
// message, or on SIGINT/SIGTERM. It takes the statistics first, then closes
// the socket, which makes the blocked mc_recv return. finish() does the same
// from the receiving thread when the run ends by itself; whichever comes
// first closes the socket, and both see the same statistics.
class Stopper {
 public:
  Stopper(int s, double timeout)
      : s_(s), timeout_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread of the process
    signals_ = std::thread([this, set] {
      int sig = 0;
      sigwait(&set, &sig);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (done_) return;  // the wake-up of the destructor
      }
      interrupted_ = true;
      close_now();
    });
    timer_ = std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      while (!done_) {
        if (timeout_ <= Clock::duration::zero()) {
          cv_.wait(l);
        } else if (Clock::now() >= last_ + timeout_) {
          l.unlock();
          close_now();
          return;
        } else {
          cv_.wait_until(l, last_ + timeout_);
        }
      }
    });
  }
  ~Stopper() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    pthread_kill(signals_.native_handle(), SIGTERM);
    signals_.join();
  }
  void delivered() {
    std::lock_guard<std::mutex> l(mu_);
    last_ = Clock::now();
  }
  bool fired() const { return fired_.load(); }
  // The run was ended by SIGINT or SIGTERM.
  bool interrupted() const { return interrupted_.load(); }
  // The statistics now, or those taken at the close once it is closed.
  bool stats(JALT_STATS *st) {
    std::lock_guard<std::mutex> l(close_mu_);
    if (!closed_) {
      int err = 0;
      JALT_STATS now{};
      if (read_stats(s_, &now, &err)) {
        stats_ = now;
        have_stats_ = true;
      }
    }
    *st = stats_;
    return have_stats_;
  }
  // Closes the socket unless that has happened; the statistics taken just
  // before the close.
  bool finish(JALT_STATS *st, uint32_t *kernel_drops, uint32_t *unfit) {
    close_now(false);
    std::lock_guard<std::mutex> l(close_mu_);
    *st = stats_;
    *kernel_drops = kernel_drops_;
    *unfit = unfit_;
    return have_stats_;
  }
  // The socket's secure-mode counters, taken with the statistics.
  JALT_SECURITY_STATS security() {
    std::lock_guard<std::mutex> l(close_mu_);
    return security_;
  }
  // With several senders (up to n): their records are taken at the close too.
  void keep_senders(uint32_t n) {
    std::lock_guard<std::mutex> l(close_mu_);
    senders_max_ = n;
  }
  std::vector<JALT_SENDER_STATS> senders(uint32_t *refused) {
    std::lock_guard<std::mutex> l(close_mu_);
    *refused = refused_;
    return senders_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  void close_now(bool by_stopper = true) {
    std::lock_guard<std::mutex> l(close_mu_);
    if (closed_) return;
    closed_ = true;
    if (by_stopper) fired_ = true;
    int err = 0;
    have_stats_ = read_stats(s_, &stats_, &err);
    read_counter(s_, MC_OPT_KERNEL_DROPS, &kernel_drops_);
    read_counter(s_, MC_OPT_UNFIT_PACKETS, &unfit_);
    int len = sizeof security_;
    if (mc_getsockopt(s_, MC_LEVEL, MC_OPT_SECURITY_STATS, &security_, &len) != 0) security_ = {};
    if (senders_max_ > 0) {
      senders_.resize(senders_max_);
      len = static_cast<int>(senders_.size() * sizeof(JALT_SENDER_STATS));
      if (mc_getsockopt(s_, MC_LEVEL, MC_OPT_SENDER_STATS, senders_.data(), &len) != 0) len = 0;
      senders_.resize(static_cast<size_t>(len) / sizeof(JALT_SENDER_STATS));
      read_counter(s_, MC_OPT_REFUSED_SENDERS, &refused_);
    }
    mc_close(s_);
  }

  int s_;
  Clock::duration timeout_;
  std::mutex mu_, close_mu_;
  std::condition_variable cv_;
  bool done_ = false, closed_ = false;
  Clock::time_point last_ = Clock::now();
  std::atomic<bool> fired_{false}, interrupted_{false};
  JALT_STATS stats_{};
  uint32_t kernel_drops_ = 0, unfit_ = 0;
  JALT_SECURITY_STATS security_{};
  uint32_t senders_max_ = 0, refused_ = 0;
  std::vector<JALT_SENDER_STATS> senders_;
  bool have_stats_ = false;
  std::thread signals_, timer_;
};

// Asks for `want` bytes of receive buffer through the option; where the
// kernel caps it (net.core.rmem_max) and we may, the cap is lifted for this
// socket (SO_RCVBUFFORCE on the UDP socket behind the descriptor). The size
// granted, or -1 after printing the error. Warns when it is below `want`.
int set_rcvbuf(int s, int want) {
  if (mc_setsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &want, 4) != 0) {
    lib_error(kTool, "cannot set the receive buffer");
    return -1;
  }
  auto granted = [s] {
    int v = 0, len = 4;
    // Linux reports twice the size asked for: the half is what holds data.
    return mc_getsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &v, &len) == 0 ? v / 2 : 0;
  };
  int got = granted();
  if (got < want) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);  // refused without the right
    got = granted();
  }
  if (got < want)
    std::fprintf(stderr,
                 "%s: warning: the kernel grants a receive buffer of %d bytes, not %d: a burst may "
                 "overrun it (raise net.core.rmem_max, or run with CAP_NET_ADMIN)\n",
                 kTool, got, want);
  return got;
}

// The likely cause, in one line, when the sender's secure mode or key is
// not ours; empty when nothing says so.
std::string secure_mismatch(int mode, const JALT_SECURITY_STATS &s) {
  const auto n = [](uint32_t v) { return std::to_string(v); };
  const char *names[] = {"", "auth", "encrypt"};
  if (mode == 0 && s.other_mode > 0)
    return n(s.other_mode) + " secured packets came, but --secure is not set: the sender uses "
           "--secure; give its mode and --key-file";
  if (mode == 0) return "";
  if (s.other_mode > 0)
    return n(s.other_mode) + " packets secured in the other mode came: the sender uses --secure " +
           names[3 - mode] + ", we --secure " + names[mode];
  if (s.rejected_unsecured > 0 && s.accepted == 0)
    return n(s.rejected_unsecured) + " unsecured packets came: the sender has no --secure";
  if (s.rejected_tag > 0)
    return n(s.rejected_tag) + " packets failed authentication: " +
           (s.accepted == 0 ? "wrong key? (the sender's --key-file is not ours)"
                            : "altered, or sent with another key");
  return "";
}

// Where the stream has holes. The library counts what it lost (JALT_LR:
// messages, whole blocks given up or never seen; JALT_UR: packets) as it
// moves past it, before it delivers what follows; the count read after each
// delivery therefore places every loss in the stream. JALT_LR messages of a
// stream are of one size (a file's last one excepted), so a hole of d
// messages there is d times that size.
struct Gap {
  uint64_t offset;  // bytes of the stream before the hole
  uint64_t bytes;   // 0: size unknown (JALT_UR packets, or at the end)
  uint32_t lost;    // messages (JALT_LR) or packets (JALT_UR)
};

void print_gaps(const std::vector<Gap> &gaps, bool lr, bool tail) {
  const size_t shown = gaps.size() < 10 ? gaps.size() : 10;
  for (size_t i = 0; i < shown; ++i) {
    const Gap &g = gaps[i];
    const unsigned long long from = g.offset, n = g.lost;
    if (g.bytes > 0)
      std::fprintf(stderr, "%s: warning: bytes %llu to %llu of the stream missing (%llu message(s))\n",
                   kTool, from, from + g.bytes - 1, n);
    else if (tail && i + 1 == gaps.size())
      std::fprintf(stderr, "%s: warning: %llu %s missing after byte %llu of the stream, at its end\n",
                   kTool, n, lr ? "message(s)" : "packet(s)", from);
    else
      std::fprintf(stderr, "%s: warning: %llu packet(s) missing at byte %llu of the stream\n", kTool,
                   n, from);
  }
  if (gaps.size() > shown)
    std::fprintf(stderr, "%s: warning: and %zu more holes in the stream\n", kTool, gaps.size() - shown);
}

int run(const Options &o) {
  std::FILE *out = nullptr;
  if (!o.discard) {
    if (o.output.empty() || o.output == "-") {
      out = stdout;
    } else {
      out = std::fopen(o.output.c_str(), "wb");
      if (!out) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kTool, o.output.c_str(), std::strerror(errno));
        return kExitFailure;
      }
    }
  }
  int s = open_socket(kTool, o.sock.type);
  if (s < 0) return kExitFailure;
  std::string bind_addr = o.bind_addr;
  SockAddr local;
  if (!local_sockaddr(kTool, o.group, o.iface, o.bind_port, &bind_addr, &local)) return kExitFailure;
  SockAddr group = make_sockaddr(o.group, o.port);
  if (mc_bind(s, local.sa(), local.len) != 1) {
    lib_error(kTool, "cannot bind to " + bind_addr + " port " + std::to_string(o.bind_port));
    return kExitFailure;
  }
  if (mc_join(s, group.sa(), group.len) != 1) {
    lib_error(kTool, "cannot join " + o.group);
    return kExitFailure;
  }
  if (o.sock.type == JALT_LR) {
    uint16_t k = static_cast<uint16_t>(o.sock.k), m = static_cast<uint16_t>(o.sock.m);
    if (mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2) != 0 ||
        mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2) != 0) {
      lib_error(kTool, "cannot set k and m");
      return kExitFailure;
    }
  }
  const int rcvbuf = set_rcvbuf(s, o.rcvbuf);
  if (rcvbuf < 0) return kExitFailure;
  {
    // A new run of the sender is heard once the old one went quiet. Asked for
    // explicitly, a refusal is an error; by default, the run goes on without.
    uint32_t ms = o.sender_timeout;
    if (mc_setsockopt(s, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &ms, 4) != 0 && o.sender_timeout_set) {
      lib_error(kTool, "cannot set the sender time-out");
      return kExitFailure;
    }
  }
  if (o.senders > 0 && mc_setsockopt(s, MC_LEVEL, MC_OPT_MAX_SENDERS, &o.senders, 4) != 0) {
    lib_error(kTool, "cannot take several senders");
    return kExitFailure;
  }
  if (!o.secure.apply(kTool, s)) return kExitFailure;

  // --senders: what each sender delivered, by its address and stream id.
  struct PerSender {
    uint64_t messages = 0, bytes = 0, good = 0, corrupt = 0, duplicated = 0;
    uint32_t max_index = 0;
    bool any_index = false;
    std::vector<bool> seen;
    JALT_SENDER_STATS lib{};
    bool have_lib = false;
  };
  std::map<std::string, PerSender> per_sender;
  std::vector<JALT_SENDER_STATS> lib_senders;  // the library's records, read before the close
  uint32_t refused = 0;  // datagrams of senders beyond --senders
  auto sender_name = [](const sockaddr_storage &a, uint16_t stream) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (a.ss_family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
      return "[" + std::string(host) + "]:" + std::to_string(port) + "/" + std::to_string(stream);
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port) + "/" + std::to_string(stream);
  };
  auto check_into = [](const uint8_t *p, size_t n, uint64_t *good, uint64_t *corrupt,
                       uint64_t *duplicated, std::vector<bool> *seen, uint32_t *max_index,
                       bool *any_index) {
    uint32_t idx = 0;
    if (check_payload(p, n, &idx) != PayloadCheck::kGood) {
      ++*corrupt;
      return;
    }
    if (idx >= seen->size()) seen->resize(idx + 1u, false);
    if ((*seen)[idx]) {
      ++*duplicated;
    } else {
      (*seen)[idx] = true;
      ++*good;
    }
    if (!*any_index || idx > *max_index) *max_index = idx;
    *any_index = true;
  };

  std::vector<uint8_t> buf(65535);
  std::atomic<uint64_t> messages{0}, bytes{0};  // read by the monitor's thread too
  uint64_t good = 0, corrupt = 0, duplicated = 0;
  uint32_t max_index = 0;
  bool any_index = false;
  std::vector<bool> seen;  // --check: indices delivered good, to tell repeats
  std::vector<Gap> gaps;
  uint32_t lost_seen = 0;
  uint64_t stream_pos = 0, msg_size = 0;
  // A regular output file gets its holes as zero bytes, so that everything
  // else sits at its place in the stream; other output cannot.
  struct stat out_st {};
  const bool seekable = out && fstat(fileno(out), &out_st) == 0 && S_ISREG(out_st.st_mode);
  const bool lr = o.sock.type == JALT_LR;
  std::chrono::steady_clock::time_point first_at, last_at;
  int status = kExitOk;
  JALT_STATS st{};
  uint32_t kernel_drops = 0, unfit = 0;
  bool have_stats = false, receive_failed = false, interrupted = false;
  JALT_SECURITY_STATS security{};
  Monitor monitor(kTool, Monitor::Kind::kReceiver, o.monitor);
  if (!monitor.open()) return kExitFailure;
  {
    Stopper stopper(s, o.timeout);
    stopper.keep_senders(o.senders);
    monitor.start([&] {
      Counters c;
      c.messages = messages;
      c.bytes = bytes;
      c.have_stats = stopper.stats(&c.stats);
      return c;
    });
    while (o.count == 0 || messages < o.count) {
      sockaddr_storage from{};
      int fromlen = sizeof from;
      uint16_t stream = 0;
      int r = o.senders > 0 ? mc_recvfrom(s, buf.data(), static_cast<int>(buf.size()), 0,
                                          reinterpret_cast<sockaddr *>(&from), &fromlen, &stream)
                            : mc_recv(s, buf.data(), static_cast<int>(buf.size()), 0);
      if (r < 0) {
        if (!stopper.fired()) {
          lib_error(kTool, "receive failed");
          status = kExitFailure;
          receive_failed = true;
        }
        break;
      }
      stopper.delivered();
      if (messages == 0) msg_size = static_cast<uint64_t>(r);
      {
        JALT_STATS now{};
        int e = 0;
        if (read_stats(s, &now, &e)) {
          const uint32_t lost = lr ? now.proto_data_dropped : now.udp_data_dropped;
          if (lost > lost_seen) {
            const uint32_t d = lost - lost_seen;
            const uint64_t hole = lr ? uint64_t{d} * msg_size : 0;
            gaps.push_back({stream_pos, hole, d});
            stream_pos += hole;
            if (out && seekable && hole > 0 && fseeko(out, static_cast<off_t>(hole), SEEK_CUR) != 0) {
              std::fprintf(stderr, "%s: seek error: %s\n", kTool, std::strerror(errno));
              status = kExitFailure;
              break;
            }
          }
          lost_seen = lost;
        }
      }
      stream_pos += static_cast<uint64_t>(r);
      last_at = std::chrono::steady_clock::now();
      if (messages == 0) first_at = last_at;
      ++messages;
      bytes += static_cast<uint64_t>(r);
      if (o.senders > 0) {
        // Each sender's synthetic stream is checked on its own: the indices
        // of different senders overlap.
        PerSender &ps = per_sender[sender_name(from, stream)];
        ps.messages++;
        ps.bytes += static_cast<uint64_t>(r);
        if (o.check) {
          const uint64_t c0 = ps.corrupt, d0 = ps.duplicated, g0 = ps.good;
          check_into(buf.data(), static_cast<size_t>(r), &ps.good, &ps.corrupt, &ps.duplicated,
                     &ps.seen, &ps.max_index, &ps.any_index);
          good += ps.good - g0;
          corrupt += ps.corrupt - c0;
          duplicated += ps.duplicated - d0;
        }
      } else if (o.check) {
        check_into(buf.data(), static_cast<size_t>(r), &good, &corrupt, &duplicated, &seen,
                   &max_index, &any_index);
      }
      if (out && std::fwrite(buf.data(), 1, static_cast<size_t>(r), out) != static_cast<size_t>(r)) {
        std::fprintf(stderr, "%s: write error: %s\n", kTool, std::strerror(errno));
        status = kExitFailure;
        break;
      }
    }
    have_stats = stopper.finish(&st, &kernel_drops, &unfit);
    if (o.senders > 0) {
      // The library's records of the senders still held at the close.
      lib_senders = stopper.senders(&refused);
      for (const auto &r : lib_senders) {
        sockaddr_storage a{};
        if (r.family == AF_INET6) {
          auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
          in6->sin6_family = AF_INET6;
          in6->sin6_port = r.port;
          std::memcpy(&in6->sin6_addr, r.addr, 16);
        } else {
          auto *in = reinterpret_cast<sockaddr_in *>(&a);
          in->sin_family = AF_INET;
          in->sin_port = r.port;
          std::memcpy(&in->sin_addr, r.addr, 4);
        }
        PerSender &ps = per_sender[sender_name(a, r.stream_id)];
        ps.lib = r;
        ps.have_lib = true;
      }
    }
    interrupted = stopper.interrupted();
    monitor.stop();
    security = stopper.security();
  }
  if (out && std::fflush(out) != 0) {
    std::fprintf(stderr, "%s: write error: %s\n", kTool, std::strerror(errno));
    status = kExitFailure;
  }
  if (out && out != stdout) std::fclose(out);

  // A receive that failed before anything came is a start-up failure: the
  // statistics would only show zeros.
  const bool startup_failure = receive_failed && messages == 0 && st.data_received == 0;
  bool tail = false;
  if (have_stats && (lr ? st.proto_data_dropped : st.udp_data_dropped) > lost_seen) {
    gaps.push_back({stream_pos, 0, (lr ? st.proto_data_dropped : st.udp_data_dropped) - lost_seen});
    tail = true;
  }
  uint64_t span = any_index ? uint64_t{max_index} + 1 : 0;
  uint64_t check_missing = span > good ? span - good : 0;
  if (o.senders > 0) {
    span = 0;
    check_missing = 0;
    for (const auto &[name, ps] : per_sender) {
      const uint64_t sp = ps.any_index ? uint64_t{ps.max_index} + 1 : 0;
      span += sp;
      check_missing += sp > ps.good ? sp - ps.good : 0;
    }
  }
  // One line (or JSON object) per sender: what it delivered, and with
  // --check its own stream's counts.
  auto report_senders = [&] {
    for (const auto &[name, ps] : per_sender) {
      const uint64_t sp = ps.any_index ? uint64_t{ps.max_index} + 1 : 0;
      const uint64_t miss = sp > ps.good ? sp - ps.good : 0;
      if (o.monitor.json) {
        std::vector<std::pair<std::string, uint64_t>> f = {{"messages", ps.messages}, {"bytes", ps.bytes}};
        if (ps.have_lib)
          f.insert(f.end(), {{"packets", ps.lib.packets}, {"lost", ps.lib.lost}, {"stale", ps.lib.stale},
                             {"silent_ms", ps.lib.silent_ms}});
        f.push_back({"held", ps.have_lib ? 1u : 0u});
        if (o.check)
          f.insert(f.end(), {{"messages_good", ps.good}, {"messages_corrupted", ps.corrupt},
                             {"messages_duplicated", ps.duplicated}, {"messages_missing", miss}});
        monitor.sender_json(name, f);
        continue;
      }
      std::fprintf(stderr, "Sender %s: %llu messages, %llu bytes", name.c_str(),
                   static_cast<unsigned long long>(ps.messages), static_cast<unsigned long long>(ps.bytes));
      if (ps.have_lib)
        std::fprintf(stderr, ", %lu packets, %lu lost, %lu late", static_cast<unsigned long>(ps.lib.packets),
                     static_cast<unsigned long>(ps.lib.lost), static_cast<unsigned long>(ps.lib.stale));
      else
        std::fprintf(stderr, ", dropped (silent)");
      if (o.check)
        std::fprintf(stderr, "; good %llu, corrupted %llu, duplicated %llu, missing %llu of %llu",
                     static_cast<unsigned long long>(ps.good), static_cast<unsigned long long>(ps.corrupt),
                     static_cast<unsigned long long>(ps.duplicated), static_cast<unsigned long long>(miss),
                     static_cast<unsigned long long>(sp));
      std::fprintf(stderr, "\n");
    }
  };
  if (!o.quiet && !startup_failure && o.monitor.json) {
    Counters c;
    c.messages = messages;
    c.bytes = bytes;
    c.stats = st;
    c.have_stats = have_stats;
    std::vector<std::pair<std::string, uint64_t>> extra;
    if (o.check)
      extra = {{"messages_good", good}, {"messages_corrupted", corrupt},
               {"messages_duplicated", duplicated}, {"messages_missing", check_missing}};
    if (o.secure.mode != 0)
      extra.insert(extra.end(), {{"secured_accepted", security.accepted}, {"secured_rejected", security.rejected}});
    extra.insert(extra.end(), {{"kernel_drops", kernel_drops}, {"unfit_datagrams", unfit},
                               {"stream_holes", gaps.size()},
                               {"interrupted", interrupted ? 1u : 0u}});
    if (o.senders > 0) extra.insert(extra.end(), {{"senders", per_sender.size()}, {"refused_datagrams", refused}});
    monitor.final_json(c, extra);
    report_senders();
  } else if (!o.quiet && !startup_failure) {
    if (have_stats) {
      print_stats(stderr, st);
    } else {
      std::fprintf(stderr, "%s: statistics not available\n", kTool);
    }
    std::fprintf(stderr, "Messages delivered       = %llu\n", static_cast<unsigned long long>(messages));
    std::fprintf(stderr, "Bytes delivered          = %llu\n", static_cast<unsigned long long>(bytes));
    if (have_stats && lr) {
      std::fprintf(stderr, "Blocks given up          = %lu\n", static_cast<unsigned long>(st.proto_data_dropped));
      std::fprintf(stderr, "Packets repaired         = %lu\n", static_cast<unsigned long>(st.proto_data_corrected));
    } else if (have_stats) {
      double taken = st.udp_data_received, lost = st.udp_data_dropped;
      std::fprintf(stderr, "Packets lost             = %lu (%.2f %%)\n", static_cast<unsigned long>(st.udp_data_dropped),
                   taken + lost > 0 ? 100.0 * lost / (taken + lost) : 0.0);
    }
    if (have_stats) std::fprintf(stderr, "Largest loss             = %lu\n", static_cast<unsigned long>(st.max_loss));
    if (o.secure.mode != 0) {
      std::fprintf(stderr, "Secured packets accepted = %lu\n", static_cast<unsigned long>(security.accepted));
      std::fprintf(stderr, "Secured packets rejected = %lu (tag %lu, unsecured %lu, session %lu, replay %lu)\n",
                   static_cast<unsigned long>(security.rejected),
                   static_cast<unsigned long>(security.rejected_tag),
                   static_cast<unsigned long>(security.rejected_unsecured),
                   static_cast<unsigned long>(security.rejected_session),
                   static_cast<unsigned long>(security.rejected_replay));
    }
    if (messages > 1) {
      // Bytes after the first message over the time from the first to the
      // last delivery: the rate the stream arrived at.
      double secs = std::chrono::duration<double>(last_at - first_at).count();
      double rate = secs > 0 ? static_cast<double>(bytes - bytes / messages) / secs : 0.0;
      std::fprintf(stderr, "Receive rate             = %.0f bytes/s\n", rate);
    }
    std::fprintf(stderr, "Kernel buffer overflows  = %lu\n", static_cast<unsigned long>(kernel_drops));
    std::fprintf(stderr, "Unfit datagrams          = %lu\n", static_cast<unsigned long>(unfit));
    std::fprintf(stderr, "Receive buffer           = %d\n", rcvbuf);
    if (o.check) {
      std::fprintf(stderr, "Messages good            = %llu\n", static_cast<unsigned long long>(good));
      std::fprintf(stderr, "Messages corrupted       = %llu\n", static_cast<unsigned long long>(corrupt));
      std::fprintf(stderr, "Messages duplicated      = %llu\n", static_cast<unsigned long long>(duplicated));
      std::fprintf(stderr, "Messages missing         = %llu of %llu\n",
                   static_cast<unsigned long long>(check_missing), static_cast<unsigned long long>(span));
    }
    if (o.senders > 0) {
      std::fprintf(stderr, "Senders                  = %zu\n", per_sender.size());
      report_senders();
    }
  }

  // Warnings: what the figures above mean for the run.
  if (!startup_failure) {
    if (o.count > 0 && messages < o.count)
      std::fprintf(stderr, "%s: warning: %llu of %llu messages came\n", kTool,
                   static_cast<unsigned long long>(messages), static_cast<unsigned long long>(o.count));
    const uint32_t missing = lr ? st.proto_data_dropped : st.udp_data_dropped;
    if (have_stats && missing > 0) {
      if (lr)
        std::fprintf(stderr,
                     "%s: warning: %lu message(s) missing: blocks given up or lost whole "
                     "(gaps in the block and sequence numbers)\n",
                     kTool, static_cast<unsigned long>(missing));
      else
        std::fprintf(stderr,
                     "%s: warning: %lu packet(s) missing (gaps in the sequence numbers): the messages "
                     "they belong to came incomplete or not at all\n",
                     kTool, static_cast<unsigned long>(missing));
    }
    if (!gaps.empty()) {
      print_gaps(gaps, lr, tail);
      const bool inner = gaps.size() > 1 || !tail;
      if (out && seekable && lr && inner)
        std::fprintf(stderr, "%s: warning: %s holds zero bytes where the stream has holes; "
                     "everything else is at its place\n", kTool,
                     out == stdout ? "the output" : o.output.c_str());
      else if (out && inner)
        std::fprintf(stderr, "%s: warning: the output lacks what is missing: what follows a hole "
                     "comes earlier than in the stream\n", kTool);
    }
    if (unfit > 0 || (have_stats && lr && messages == 0 && st.proto_data_dropped > 0)) {
      if (lr)
        std::fprintf(stderr,
                     "%s: warning: %lu datagrams did not fit JALT_LR with k = %d, m = %d "
                     "(JALT_UR packets, positions beyond k + m or messages beyond k packets)%s: "
                     "the sender's k/m differ from ours?\n",
                     kTool, static_cast<unsigned long>(unfit), o.sock.k, o.sock.m,
                     messages == 0 && st.proto_data_dropped > 0 ? ", and every block was given up" : "");
      else
        std::fprintf(stderr,
                     "%s: warning: %lu JALT_LR datagrams came to this JALT_UR receiver: "
                     "the sender's --type differs from ours?\n",
                     kTool, static_cast<unsigned long>(unfit));
    }
    const std::string mismatch = secure_mismatch(o.secure.mode, security);
    if (!mismatch.empty()) std::fprintf(stderr, "%s: warning: %s\n", kTool, mismatch.c_str());
    // The packets lost are counted once, above, from the sequence gaps; the
    // kernel's count is of overflows, one of which may drop a run of datagrams.
    if (kernel_drops > 0)
      std::fprintf(stderr,
                   "%s: warning: the receive buffer overflowed (raise --rcvbuf, or lower the "
                   "sender's --rate)\n",
                   kTool);
    if (o.check && check_missing > 0)
      std::fprintf(stderr, "%s: warning: %llu of %llu checked messages missing\n", kTool,
                   static_cast<unsigned long long>(check_missing), static_cast<unsigned long long>(span));
    if (refused > 0)
      std::fprintf(stderr,
                   "%s: warning: %lu datagram(s) of further senders refused: all %lu --senders "
                   "slots held live senders\n",
                   kTool, static_cast<unsigned long>(refused), static_cast<unsigned long>(o.senders));
    if (interrupted) std::fprintf(stderr, "%s: interrupted\n", kTool);
    if (messages == 0 && !interrupted && status == kExitOk)
      std::fprintf(stderr, "%s: nothing received\n", kTool);
    if (status == kExitOk) {
      if (interrupted || messages == 0 || (o.count > 0 && messages < o.count) || (have_stats && missing > 0) || unfit > 0 ||
          corrupt > 0 || duplicated > 0 || (o.check && check_missing > 0) || refused > 0)
        status = kExitShort;
    }
  }
  JALT_Cleanup();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!parse_command_line(kTool, [&] { o = parse(argc, argv); })) return kExitUsage;
  return run(o);
}
