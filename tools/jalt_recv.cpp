// jalt-recv: joins a group and writes the delivered messages to standard
// output or a file, then prints the statistics.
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
#include <vector>

#include "common.h"
#include "monitor.h"
#include "keys.h"

using namespace jalt_tools;

namespace {

// Leads the messages that this tool prints to standard error, and is passed to the shared helpers
// (open_socket, lib_error, Monitor) so that theirs carry the same prefix.
const char *kTool = "jalt-recv";
// 8 << 20 is 8388608 bytes. The help text quotes the number literally, so both have to change
// together.
constexpr int kDefaultRcvbuf = 8 << 20;

// The text is cut into several raw strings that the compiler joins into one, so each piece has to
// end with its own line break. It repeats defaults and exit codes that are set elsewhere in the
// code, and nothing keeps the two in step.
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
SIGINT or SIGTERM).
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
or --check found corrupted, duplicated or missing messages.
)";

// The member initialisers are the defaults of the command line. Zero or empty means "not given"
// for count, timeout, bind_port, iface and output, and run() tests for exactly these values.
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
  // Tells a --sender-timeout given by the user from the default of the same value: run() treats a
  // refusal by the library as fatal only when this is set.
  bool sender_timeout_set = false;
  MonitorOptions monitor;  // --stats-interval, --json
  SecureOptions secure;  // --secure, --key-file
};

// Turns the command line into Options or throws UsageError. The loop takes options in any order
// and only stores them. Checks that involve more than one option come after the loop, when all
// values are known.
Options parse(int argc, char **argv) {
  Options o;
  Args a(argc, argv, kHelp);
  std::vector<std::string> pos;
  std::string opt;
  while (a.next(&opt, &pos)) {
    // The option groups shared through the common headers get the first look at each option. A
    // true result means that the group has taken it, so the empty branch has nothing left to do.
    if (o.sock.parse_option(opt, a) || o.monitor.parse_option(opt, a)) {
      // --type, --k, --m, --stats-interval or --json
    } else if (opt == "--bind") {
      parse_addr_port(opt, a.value(), &o.bind_addr, &o.bind_port, false);
    } else if (opt == "--count") {
      // The lower bound of 1 keeps 0 free to mean "no limit" in run()'s loop condition.
      o.count = parse_uint(opt, a.value(), 1, 1ull << 40);
    } else if (opt == "--timeout") {
      // At least a millisecond, so a given time-out can't be 0, the value for which Stopper's
      // timer never fires. The upper bound is one day.
      o.timeout = parse_double(opt, a.value(), 0.001, 86400.0);
    } else if (opt == "--output") {
      o.output = a.file_value();
    } else if (opt == "--check") {
      o.check = a.flag();
    } else if (opt == "--discard") {
      o.discard = a.flag();
    } else if (opt == "--rcvbuf") {
      // The upper bound of 1 << 30 fits in an int, so the cast can't change the value.
      o.rcvbuf = static_cast<int>(parse_uint(opt, a.value(), 1024, 1 << 30));
    } else if (opt == "--quiet") {
      o.quiet = a.flag();
    } else if (opt == "--interface") {
      o.iface = a.value();
    } else if (o.secure.parse_option(opt, a)) {
      // --secure or --key-file
    } else if (opt == "--sender-timeout") {
      // In milliseconds, up to one day. Here 0 is a legal value with a meaning of its own (keep
      // the first sender), which is why a separate flag records that the option was given.
      o.sender_timeout = static_cast<uint32_t>(parse_uint(opt, a.value(), 0, 86400000));
      o.sender_timeout_set = true;
    } else {
      throw UsageError{"unknown option " + opt};
    }
  }
  // Exactly one positional argument is asked for. The group has to be known before the next steps,
  // because the local address and the default port depend on it.
  parse_group_port(pos, 1, &o.group, &o.port);
  if (!is_multicast(o.group)) throw UsageError{"GROUP:PORT: " + o.group + " is not a multicast group"};
  // Takes bind_addr by pointer, so it can fill in or change the address as well as reject it.
  // run() later starts from the result.
  check_local(o.group, o.iface, &o.bind_addr);
  // Datagrams for the group arrive on the group's port, so that is the port to bind unless another
  // was named.
  if (o.bind_port == 0) o.bind_port = o.port;
  o.sock.check();
  o.secure.check();
  if (o.discard && !o.output.empty()) throw UsageError{"--discard and --output exclude each other"};
  // JSON lines and raw messages on one stream could not be told apart by a reader. The clash
  // exists only if all of these hold: JSON is on, it has no file of its own, messages are written,
  // and they go to standard output (no --output, or "-").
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
  // Starts two threads, one waiting for signals and one for the time-out. The socket must already
  // be open. From here on close_now() is what closes it, so the caller must not call mc_close
  // itself.
  Stopper(int s, double timeout)
      : s_(s), timeout_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // sigwait needs the signals blocked, and threads started later inherit this mask. The call
    // therefore comes before both threads here and before the monitor's thread, so that none of
    // them is killed by a SIGINT meant for the waiting thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread of the process
    // The set is captured by copy, because the constructor's local variable is gone by the time a
    // signal arrives.
    signals_ = std::thread([this, set] {
      int sig = 0;
      sigwait(&set, &sig);
      {
        std::lock_guard<std::mutex> l(mu_);
        // done_ is set before the destructor sends its SIGTERM, so seeing it here means that the
        // run is already over: the thread leaves without marking the run as interrupted.
        if (done_) return;  // the wake-up of the destructor
      }
      // Set before the close, so that the receiving thread, woken by the close, already finds
      // interrupted() true.
      interrupted_ = true;
      close_now();
    });
    timer_ = std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      while (!done_) {
        // Without --timeout the thread just sleeps until the destructor sets done_ and notifies
        // it.
        if (timeout_ <= Clock::duration::zero()) {
          cv_.wait(l);
        } else if (Clock::now() >= last_ + timeout_) {
          // close_now() works under close_mu_ and calls into the library. Letting go of mu_ first
          // means that the two locks are never held together and delivered() isn't held up
          // meanwhile.
          l.unlock();
          close_now();
          return;
        } else {
          // delivered() moves last_ without waking this thread, which keeps the cost per message
          // low. The thread wakes at the old deadline and works out a new one: with a 5 s time-out
          // and a message at second 3, it wakes at 5, finds 3 + 5 = 8, and sleeps on until 8.
          cv_.wait_until(l, last_ + timeout_);
        }
      }
    });
  }
  // The order matters: done_ first, then the wake-ups, then the joins. Whatever calls stats() from
  // another thread has to be stopped before this runs; run() calls monitor.stop() for that.
  ~Stopper() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    // Sent to this one thread, where SIGTERM is blocked, so sigwait picks it up and the process
    // isn't ended by it. If the thread has already returned after a real signal, its handle still
    // stands until the join below.
    pthread_kill(signals_.native_handle(), SIGTERM);
    signals_.join();
  }
  // Restarts the time-out. run() calls it after each successful receive, before any work on the
  // message.
  void delivered() {
    std::lock_guard<std::mutex> l(mu_);
    last_ = Clock::now();
  }
  // True only if the timer or the signal thread closed the socket. run() uses it to tell a wanted
  // end of mc_recv from a real receive error.
  bool fired() const { return fired_.load(); }
  // The run was ended by SIGINT or SIGTERM.
  bool interrupted() const { return interrupted_.load(); }
  // The statistics now, or those taken at the close once it is closed.
  bool stats(JALT_STATS *st) {
    // Held across the read, so the socket can't be closed by another thread between the test of
    // closed_ and the use of s_.
    std::lock_guard<std::mutex> l(close_mu_);
    if (!closed_) {
      int err = 0;
      JALT_STATS now{};
      if (read_stats(s_, &now, &err)) {
        // Read into a local first and copied only on success: a failed read leaves the last good
        // figures in place.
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
    // Passes false, so fired() stays false when the run ended by itself. If the socket is already
    // closed this does nothing, and the values stored at that close are returned.
    close_now(false);
    std::lock_guard<std::mutex> l(close_mu_);
    *st = stats_;
    *kernel_drops = kernel_drops_;
    *unfit = unfit_;
    return have_stats_;
  }
  // The socket's secure-mode counters, taken with the statistics.
  JALT_SECURITY_STATS security() {
    // Filled in only by close_now(), so before finish() or a stop the counters are all zero.
    std::lock_guard<std::mutex> l(close_mu_);
    return security_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The single place that closes the socket. The first caller does the work; a later one waits for
  // the lock and returns at once, which rules out a second mc_close on a descriptor number that
  // may have been reused.
  void close_now(bool by_stopper = true) {
    std::lock_guard<std::mutex> l(close_mu_);
    if (closed_) return;
    closed_ = true;
    // Has to be set before mc_close below: the receiving thread returns from mc_recv because of
    // the close and tests fired() straight away. Set later, a normal time-out could be reported as
    // "receive failed".
    if (by_stopper) fired_ = true;
    int err = 0;
    // All counters are read before mc_close, since they are asked for through the socket.
    have_stats_ = read_stats(s_, &stats_, &err);
    read_counter(s_, MC_OPT_KERNEL_DROPS, &kernel_drops_);
    read_counter(s_, MC_OPT_UNFIT_PACKETS, &unfit_);
    int len = sizeof security_;
    // On failure the counters go back to zero, so secure_mismatch() and the report see "nothing
    // counted" rather than a half-filled structure.
    if (mc_getsockopt(s_, MC_LEVEL, MC_OPT_SECURITY_STATS, &security_, &len) != 0) security_ = {};
    mc_close(s_);
  }

  int s_;
  Clock::duration timeout_;
  // mu_ guards done_ and last_; close_mu_ guards closed_, the socket's close and the stored
  // statistics.
  std::mutex mu_, close_mu_;
  std::condition_variable cv_;
  bool done_ = false, closed_ = false;
  // Starts at construction, so --timeout also ends a run in which no message ever came.
  Clock::time_point last_ = Clock::now();
  std::atomic<bool> fired_{false}, interrupted_{false};
  JALT_STATS stats_{};
  uint32_t kernel_drops_ = 0, unfit_ = 0;
  JALT_SECURITY_STATS security_{};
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
  // For a request of 8388608 that is granted in full the kernel reports 16777216, and the half
  // equals the request. A failed query counts as 0, which leads to the second attempt and then to
  // the warning, but not to an error.
  auto granted = [s] {
    int v = 0, len = 4;
    // Linux reports twice the size asked for: the half is what holds data.
    return mc_getsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &v, &len) == 0 ? v / 2 : 0;
  };
  int got = granted();
  if (got < want) {
    // The result is ignored on purpose: the size is read back next, and that decides whether to
    // warn.
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);  // refused without the right
    got = granted();
  }
  if (got < want)
    std::fprintf(stderr,
                 "%s: warning: the kernel grants a receive buffer of %d bytes, not %d: a burst may "
                 "overrun it (raise net.core.rmem_max, or run with CAP_NET_ADMIN)\n",
                 kTool, got, want);
  // The caller treats only a negative value as fatal. A smaller buffer than asked for goes on and
  // shows up in the final report.
  return got;
}

// The likely cause, in one line, when the sender's secure mode or key is
// not ours; empty when nothing says so.
std::string secure_mismatch(int mode, const JALT_SECURITY_STATS &s) {
  const auto n = [](uint32_t v) { return std::to_string(v); };
  // Indexed by mode: 1 is auth, 2 is encrypt. Since there are just two modes, 3 - mode names the
  // other one: 3 - 1 = 2 gives "encrypt", 3 - 2 = 1 gives "auth".
  const char *names[] = {"", "auth", "encrypt"};
  if (mode == 0 && s.other_mode > 0)
    return n(s.other_mode) + " secured packets came, but --secure is not set: the sender uses "
           "--secure; give its mode and --key-file";
  if (mode == 0) return "";
  if (s.other_mode > 0)
    return n(s.other_mode) + " packets secured in the other mode came: the sender uses --secure " +
           names[3 - mode] + ", we --secure " + names[mode];
  // Reported only if no packet was accepted: once some were, the sender evidently does secure its
  // packets and the unsecured ones came from elsewhere.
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

// Prints at most ten holes and sums up the rest in one line. `tail` says that the last entry was
// found after the final delivery, so nothing of the stream follows it.
void print_gaps(const std::vector<Gap> &gaps, bool lr, bool tail) {
  const size_t shown = gaps.size() < 10 ? gaps.size() : 10;
  for (size_t i = 0; i < shown; ++i) {
    const Gap &g = gaps[i];
    const unsigned long long from = g.offset, n = g.lost;
    // The range is inclusive: a hole of 2000 bytes at offset 3000 prints as "bytes 3000 to 4999".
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

// Sets up the socket, receives until the count, a stop or an error, then reports. The set-up steps
// return at once on failure. Once receiving has begun, errors only set `status` and leave the
// loop, so that the statistics and warnings still come out.
int run(const Options &o) {
  std::FILE *out = nullptr;
  if (!o.discard) {
    if (o.output.empty() || o.output == "-") {
      out = stdout;
    } else {
      // Opened before the socket, so a bad path is reported before the group is joined. "wb"
      // empties an existing file.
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
  // k and m apply to JALT_LR only. They are copied into 16-bit variables because the options are
  // passed with a length of 2 bytes.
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
  if (!o.secure.apply(kTool, s)) return kExitFailure;

  // 65535 is the largest value of UDP's 16-bit length field, so any single datagram's payload
  // fits.
  std::vector<uint8_t> buf(65535);
  std::atomic<uint64_t> messages{0}, bytes{0};  // read by the monitor's thread too
  uint64_t good = 0, corrupt = 0, duplicated = 0;
  uint32_t max_index = 0;
  bool any_index = false;
  std::vector<bool> seen;  // --check: indices delivered good, to tell repeats
  std::vector<Gap> gaps;
  // The loss counter as of the last delivery. The difference to the next reading is what was lost
  // between two messages.
  uint32_t lost_seen = 0;
  uint64_t stream_pos = 0, msg_size = 0;
  // A regular output file gets its holes as zero bytes, so that everything
  // else sits at its place in the stream; other output cannot.
  struct stat out_st {};
  // Decided by what the descriptor is, not by the option: standard output redirected to a regular
  // file counts as seekable too, while a pipe or terminal does not.
  const bool seekable = out && fstat(fileno(out), &out_st) == 0 && S_ISREG(out_st.st_mode);
  const bool lr = o.sock.type == JALT_LR;
  std::chrono::steady_clock::time_point first_at, last_at;
  int status = kExitOk;
  JALT_STATS st{};
  uint32_t kernel_drops = 0, unfit = 0;
  bool have_stats = false, receive_failed = false, interrupted = false;
  JALT_SECURITY_STATS security{};
  Monitor monitor(kTool, Monitor::Kind::kReceiver, o.monitor);
  // Done before the receive loop, so that a JSON output that can't be opened ends the run before
  // any message is taken.
  if (!monitor.open()) return kExitFailure;
  {
    // The block limits the Stopper's life: its destructor joins both threads before the output is
    // flushed and the reports are printed.
    Stopper stopper(s, o.timeout);
    // The callback runs on the monitor's thread and refers to `stopper`, so monitor.stop() must
    // come before the end of this block. The two atomics are read one after the other, so a report
    // may count a message whose bytes aren't added yet.
    monitor.start([&] {
      Counters c;
      c.messages = messages;
      c.bytes = bytes;
      c.have_stats = stopper.stats(&c.stats);
      return c;
    });
    // A count of 0 means no limit. Duplicated and corrupted messages count towards --count as
    // well, since `messages` rises with every delivery.
    while (o.count == 0 || messages < o.count) {
      int r = mc_recv(s, buf.data(), static_cast<int>(buf.size()), 0);
      if (r < 0) {
        // When the Stopper closed the socket the failure is expected and `status` stays as it is.
        // Anything else is a library error.
        if (!stopper.fired()) {
          lib_error(kTool, "receive failed");
          status = kExitFailure;
          receive_failed = true;
        }
        break;
      }
      stopper.delivered();
      // The size of the first message stands for all of them when holes are measured. It has to be
      // taken before `messages` is raised below.
      if (messages == 0) msg_size = static_cast<uint64_t>(r);
      {
        JALT_STATS now{};
        int e = 0;
        // Read before this message is added to stream_pos, because the loss lies in front of it.
        // If the read fails, lost_seen stays and the loss shows up at a later delivery or as the
        // tail.
        if (read_stats(s, &now, &e)) {
          const uint32_t lost = lr ? now.proto_data_dropped : now.udp_data_dropped;
          if (lost > lost_seen) {
            const uint32_t d = lost - lost_seen;
            // Example with JALT_LR and 1000-byte messages: two were delivered (stream_pos 2000)
            // and the counter goes from 0 to 3. The hole is 3 * 1000 = 3000 bytes at offset 2000,
            // and this message then starts at 5000. For JALT_UR the size is unknown and stays 0.
            const uint64_t hole = lr ? uint64_t{d} * msg_size : 0;
            gaps.push_back({stream_pos, hole, d});
            stream_pos += hole;
            // Moving past the end and writing there makes the file read as zeros in between.
            // Without the seek, everything after the hole would sit too early in the file.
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
      // Both times are equal after the first message. The rate below covers the span from the
      // first delivery to the last.
      if (messages == 0) first_at = last_at;
      ++messages;
      bytes += static_cast<uint64_t>(r);
      if (o.check) {
        uint32_t idx = 0;
        // The index is used only if the payload checks out. That of a corrupted message could be
        // anything, and would spoil `seen` and max_index.
        if (check_payload(buf.data(), static_cast<size_t>(r), &idx) == PayloadCheck::kGood) {
          // Grows on demand, as the number of messages isn't known beforehand. Indices skipped by
          // the growth start as false, that is, not yet seen.
          if (idx >= seen.size()) seen.resize(idx + 1u, false);
          if (seen[idx]) {
            ++duplicated;
          } else {
            seen[idx] = true;
            ++good;
          }
          // any_index is needed because max_index 0 is also a real index: it separates "only
          // message 0 came" from "none came".
          if (!any_index || idx > max_index) max_index = idx;
          any_index = true;
        } else {
          ++corrupt;
        }
      }
      if (out && std::fwrite(buf.data(), 1, static_cast<size_t>(r), out) != static_cast<size_t>(r)) {
        std::fprintf(stderr, "%s: write error: %s\n", kTool, std::strerror(errno));
        status = kExitFailure;
        break;
      }
    }
    // Closes the socket if the loop ended by itself and fetches the final figures. Coming before
    // monitor.stop(), it means that a periodic report running at this moment gets the stored
    // statistics, not a read on a closed socket.
    have_stats = stopper.finish(&st, &kernel_drops, &unfit);
    interrupted = stopper.interrupted();
    monitor.stop();
    security = stopper.security();
  }
  // Buffered data may fail to reach the disk only now, so a full disk can show up here although
  // each fwrite succeeded.
  if (out && std::fflush(out) != 0) {
    std::fprintf(stderr, "%s: write error: %s\n", kTool, std::strerror(errno));
    status = kExitFailure;
  }
  if (out && out != stdout) std::fclose(out);

  // A receive that failed before anything came is a start-up failure: the
  // statistics would only show zeros.
  const bool startup_failure = receive_failed && messages == 0 && st.data_received == 0;
  bool tail = false;
  // Losses counted after the last delivery have no message behind them to place them, so they
  // become one last hole of unknown size.
  if (have_stats && (lr ? st.proto_data_dropped : st.udp_data_dropped) > lost_seen) {
    gaps.push_back({stream_pos, 0, (lr ? st.proto_data_dropped : st.udp_data_dropped) - lost_seen});
    tail = true;
  }
  // Indices start at 0, so the highest one plus one is the number of messages expected. With 0, 1
  // and 3 received good, span is 4, good is 3 and one is missing. Messages after the highest index
  // seen can't be noticed this way. The 64-bit sum keeps the + 1 from wrapping.
  uint64_t span = any_index ? uint64_t{max_index} + 1 : 0;
  uint64_t check_missing = span > good ? span - good : 0;
  // --quiet drops only the final statistics, in either form. The warnings further down are printed
  // regardless.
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
    // The size of `gaps` includes the hole at the end of the stream, if there is one.
    extra.insert(extra.end(), {{"kernel_drops", kernel_drops}, {"unfit_datagrams", unfit},
                               {"stream_holes", gaps.size()},
                               {"interrupted", interrupted ? 1u : 0u}});
    monitor.final_json(c, extra);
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
      // Doubles keep the sum from wrapping in 32 bits. Example: 970 received and 30 lost gives 100
      // * 30 / 1000 = 3.00 %. With neither, the test below prints 0 instead of dividing by zero.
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
    // A rate needs two points in time, so one message gives none.
    if (messages > 1) {
      // Bytes after the first message over the time from the first to the
      // last delivery: the rate the stream arrived at.
      double secs = std::chrono::duration<double>(last_at - first_at).count();
      // The first message only marks the start, so one average message is taken off. Five messages
      // of 1000 bytes over 2 s give (5000 - 1000) / 2 = 2000 bytes/s.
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
      // True if at least one hole has data after it. A lone hole at the end shifts nothing and
      // leaves no zero bytes, so neither of the two notes applies then.
      const bool inner = gaps.size() > 1 || !tail;
      if (out && seekable && lr && inner)
        std::fprintf(stderr, "%s: warning: %s holds zero bytes where the stream has holes; "
                     "everything else is at its place\n", kTool,
                     out == stdout ? "the output" : o.output.c_str());
      else if (out && inner)
        std::fprintf(stderr, "%s: warning: the output lacks what is missing: what follows a hole "
                     "comes earlier than in the stream\n", kTool);
    }
    // The second condition catches a JALT_LR run in which blocks were given up and not one message
    // came, which can point to wrong k/m even with no unfit datagram counted.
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
    // This line is promised by the help text, so scripts may look for it; it also takes the place
    // of "nothing received" below.
    if (interrupted) std::fprintf(stderr, "%s: interrupted\n", kTool);
    if (messages == 0 && !interrupted && status == kExitOk)
      std::fprintf(stderr, "%s: nothing received\n", kTool);
    // An earlier failure (exit status 1) outranks an incomplete run (3), so the status is only
    // changed if it is still kExitOk.
    if (status == kExitOk) {
      // Kernel buffer overflows alone don't change the exit status; what they cost shows up in
      // `missing`. A count of 0 is excluded because there is then no target to fall short of.
      if (interrupted || messages == 0 || (o.count > 0 && messages < o.count) || (have_stats && missing > 0) || unfit > 0 ||
          corrupt > 0 || duplicated > 0 || (o.check && check_missing > 0))
        status = kExitShort;
    }
  }
  // Reached only after the socket was closed inside the Stopper's block, so no thread started here
  // still uses the library.
  JALT_Cleanup();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // With the signal ignored, a reader that goes away (such as `head`) makes fwrite fail with
  // EPIPE. The run then ends through the write-error path and still prints its statistics.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  // parse() reports bad input by throwing, so it runs inside the shared wrapper; a false result
  // ends the program with the usage status before any socket is opened.
  if (!parse_command_line(kTool, [&] { o = parse(argc, argv); })) return kExitUsage;
  return run(o);
}
