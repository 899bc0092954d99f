// jalt-pull: joins a group, receives the objects that jalt-push sends into a
// directory, verifies each with its SHA-256 and reports per object.
#include <fcntl.h>
#include <signal.h>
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
#include "keys.h"
#include "monitor.h"
#include "receiver.h"

using namespace jalt_tools;

namespace {

const char *kTool = "jalt-pull";

// The defaults written out here are set a second time in code and have to be kept in step by hand:
// 8388608 for --rcvbuf is the 8 << 20 in Options, the timeout of 10 is its initializer, and the k
// and m defaults per framing are chosen in parse().
const char *kHelp = R"(usage: jalt-pull --files DIR [options] GROUP:PORT

Joins GROUP:PORT and receives the objects that jalt-push sends into DIR.
Each object is written chunk by chunk into a temporary file inside DIR;
chunks already there are ignored, so later rounds of a carousel fill the
gaps only. A whole object is checked against its SHA-256 and renamed into
place atomically; one that does not match is discarded and taken again from
the next round.

  --files DIR         directory to write into (required; must exist)
  --objects N         stop once N objects are complete (default: the whole set)
  -t, --timeout SEC       stop SEC seconds after the last message (default 10)
  --wait SEC          stop when no message came in the first SEC seconds
                      (default: wait for the sender as long as it takes)
  --keep-partial      keep what arrived of an incomplete object as NAME.partial
  --links             make the symbolic links the sender sends (jalt-push
                      --links); without it they are refused
  --max-size BYTES    refuse objects larger than this (default: no bound but
                      the free space)
  --max-total BYTES   refuse objects beyond this many bytes in all
  --framing 1|2       2 (the default): takes the object-level code of jalt-push
                      and, with the sender's --k and --m, the carousel of
                      framing 1; 1: framing 1 alone, as before the code
  --k N               data packets per block, as the sender (default 1 with
                      framing 2, 4 with 1)
  --m N               redundancy packets per block, as the sender (default 0
                      with framing 2, 3 with 1)
  -b, --bind ADDR[:PORT]  local interface to join on (default 127.0.0.1, port of GROUP)
  -i, --interface NAME  join on interface NAME (its address of the group's family)
  --rcvbuf BYTES      UDP receive buffer size (default 8388608)
  -q, --quiet         no event lines on standard error
  --stats-interval SEC  print the progress every SEC seconds while receiving
  -j, --json          the object reports and the final one as one JSON object
                      per line on standard output, instead of the text lines
                      (fields: tool, report ("interval", "object", "final"),
                      time_s; objects: id, state, size, name, missing_bytes,
                      missing (a list of [begin, end) ranges); interval and
                      final: messages, complete, expected, malformed,
                      duplicates, and interrupted in the final one; with
                      directories or links, entries and entries_made)
  --json-file PATH    the JSON reports to PATH instead (implies --json)
  --secure auth|encrypt  take only packets authenticated (auth) or also
                      encrypted (encrypt) with the key of --key-file
  --key-file PATH     the group's 32-byte key; the file must not be readable
                      by group or others
  -h, --help          this text
  -V, --version       the tool's name and version

An IPv6 group is written [GROUP]:PORT and needs --interface or --bind.
It stops when the whole set (or --objects N) is complete, when the sender's
last message has come, --timeout after the last message (or --wait without
any), or on SIGINT/SIGTERM.
Names from the network stay inside DIR: absolute paths, "..", symbolic links
on the way, names of anything but regular files, over-long names and objects
beyond the size bounds or the free space are refused and reported.

Files keep the sender's permission bits (never set-id) and modification
times; directories (empty ones too) are made with theirs, and applied at
the end. A symbolic link is made only with --links, and never followed.

The report on standard output has one line per object:
  object ID complete SIZE bytes round R sha256 HEX NAME
  object ID incomplete SIZE bytes, MISSING missing: FIRST-LAST,... NAME
  object ID refused NAME: REASON            object ID failed NAME: REASON
(byte ranges inclusive; NAME in double quotes, control characters and bytes
that are not UTF-8 as \xNN), then "complete: C of N objects"; for a set with
directories or links, one line per entry that did not arrive or was
refused ("entry ID missing", "entry ID refused NAME: REASON") and
"entries: C of N".

Exit status: 0 every expected object complete and verified, 1 a library or
file error, 2 bad command line, 3 some expected object not complete, or
interrupted (SIGINT, SIGTERM: the report is printed with the line
"jalt-pull: interrupted").
)";

// Filled by parse() and read-only in run(). Several fields use a value the command line cannot
// give to mean "not set", so an initializer may change only together with the test that looks for
// it.
struct Options {
  std::string group;
  uint16_t port = 0;
  std::string dir;
  // 0 stands for the whole set; --objects accepts 1 and up, so the two cannot be confused. run()
  // tests this one value for when to stop, how many objects to expect and whether directories and
  // links count.
  uint64_t objects = 0;
  // In seconds. A wait of 0 means no limit before the first message, which Stopper tests for;
  // --wait itself accepts nothing below 0.001.
  double timeout = 10, wait = 0;
  bool keep_partial = false, quiet = false;
  jalt_files::Limits limits;
  int k = -1, m = -1;  // below 0: the framing's default
  int framing = 2;
  std::string bind_addr;  // --bind (127.0.0.1 for IPv4 without --interface)
  std::string iface;      // --interface
  // 0 until --bind names a port; parse() then puts the group's port here, since datagrams for the
  // group arrive on that port.
  uint16_t bind_port = 0;
  int rcvbuf = 8 << 20;
  SecureOptions secure;  // --secure, --key-file
  MonitorOptions monitor;  // --stats-interval, --json, --json-file
};

// Turns the command line into a complete Options or throws UsageError, which main() turns into the
// usage exit status. The loop only collects values within their own ranges; whatever depends on
// two options together is settled after it, so the order of options on the command line does not
// matter.
Options parse(int argc, char **argv) {
  Options o;
  Args a(argc, argv, kHelp);
  std::vector<std::string> pos;
  std::string opt;
  while (a.next(&opt, &pos)) {
    if (opt == "--files") {
      o.dir = a.file_value();
    } else if (opt == "--objects") {
      o.objects = parse_uint(opt, a.value(), 1, 1000000);
    } else if (opt == "--timeout") {
      o.timeout = parse_double(opt, a.value(), 0.001, 86400.0);
    } else if (opt == "--wait") {
      o.wait = parse_double(opt, a.value(), 0.001, 86400.0);
    } else if (opt == "--keep-partial") {
      o.keep_partial = a.flag();
    } else if (opt == "--links") {
      o.limits.links = a.flag();
    } else if (opt == "--max-size") {
      o.limits.max_size = parse_uint(opt, a.value(), 0, UINT64_MAX);
    } else if (opt == "--max-total") {
      o.limits.max_total = parse_uint(opt, a.value(), 0, UINT64_MAX);
    } else if (opt == "--framing") {
      o.framing = static_cast<int>(parse_uint(opt, a.value(), 1, 2));
    } else if (opt == "--k") {
      o.k = static_cast<int>(parse_uint(opt, a.value(), 1, 254));
    } else if (opt == "--m") {
      // 0 is a valid choice here (no redundancy packets), which is why "not given" is -1 and not
      // 0.
      o.m = static_cast<int>(parse_uint(opt, a.value(), 0, 254));
    } else if (opt == "--bind") {
      parse_addr_port(opt, a.value(), &o.bind_addr, &o.bind_port, false);
    } else if (opt == "--interface") {
      o.iface = a.value();
    } else if (opt == "--rcvbuf") {
      o.rcvbuf = static_cast<int>(parse_uint(opt, a.value(), 1024, 1 << 30));
    } else if (opt == "--quiet") {
      o.quiet = a.flag();
    } else if (o.secure.parse_option(opt, a)) {
      // --secure or --key-file
    } else if (o.monitor.parse_option(opt, a)) {
      // --stats-interval, --json or --json-file
    } else {
      throw UsageError{"unknown option " + opt};
    }
  }
  parse_group_port(pos, 1, &o.group, &o.port);
  // run() joins this address, which only works for a multicast group, so a unicast address is
  // turned down here as a usage error rather than later as a library error.
  if (!is_multicast(o.group)) throw UsageError{"GROUP:PORT: " + o.group + " is not a multicast group"};
  if (o.dir.empty()) throw UsageError{"missing --files DIR"};
  // The framing chosen is also the highest message version the receiver takes: with --framing 1,
  // version 2 messages are refused, and run() reports them at the end.
  o.limits.max_version = static_cast<uint8_t>(o.framing);
  // Defaults can be filled in only now, because --framing may come after --k or --m. Each is
  // decided by itself: --framing 1 --k 8 gives k = 8 and m = 3.
  if (o.k < 0) o.k = o.framing == 2 ? 1 : 4;
  if (o.m < 0) o.m = o.framing == 2 ? 0 : 3;
  // Each value was held to 254 alone, but the sum has its own bound. It is tested after the
  // defaults, so a default can tip it over: --framing 1 --k 254 without --m makes 254 + 3 = 257
  // and is rejected. It also means both values fit the uint16_t that run() passes on.
  if (o.k + o.m > 255) throw UsageError{"--k and --m: k + m is at most 255"};
  o.secure.check();
  check_local(o.group, o.iface, &o.bind_addr);
  if (o.bind_port == 0) o.bind_port = o.port;
  return o;
}

// Ends a blocked receive by closing the socket: `timeout` after the last
// message, `wait` (when above 0) without a first one, or on SIGINT/SIGTERM.
// close() does the same from the receiving thread.
class Stopper {
 public:
  // Starts two threads that live as long as the object: one waits for a signal, the other for a
  // deadline. Either one ends the run through close(). The durations are converted to the clock's
  // own ticks once, so fractions of a second such as 0.5 are kept.
  Stopper(int s, double timeout, double wait)
      : s_(s),
        timeout_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))),
        wait_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait))) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals must be blocked before the threads start: they inherit the mask, and sigwait()
    // needs the signals blocked to be the one that collects them. The mask is not restored, so a
    // second Ctrl-C while the report is printed stays pending instead of cutting it off.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = std::thread([this, set] {
      int sig = 0;
      sigwait(&set, &sig);
      {
        std::lock_guard<std::mutex> l(mu_);
        // done_ is set before the destructor sends its SIGTERM, so this test tells that signal
        // from a real one. Without it, each normal end would count as interrupted.
        if (done_) return;  // the wake-up of the destructor
      }
      // Set before close(), because closing wakes the receive loop, which then reads
      // interrupted(). In the other order a run stopped by a signal could be reported as an
      // ordinary timeout.
      interrupted_ = true;
      close();
    });
    timer_ = std::thread([this] {
      // The start for --wait is taken once, when this thread begins; it applies only while
      // traffic_ is false.
      const Clock::time_point start = Clock::now();
      std::unique_lock<std::mutex> l(mu_);
      while (!done_) {
        if (!traffic_ && wait_ <= Clock::duration::zero()) {
          // Without a first message and without --wait there is no deadline to compute, so the
          // thread sleeps until traffic() or the destructor notifies it. The loop then looks at
          // all conditions again, which also covers spurious wake-ups.
          cv_.wait(l);  // for the first message, or the end
          continue;
        }
        // Worked out again on every pass, as last_ moves without a notification. With a timeout of
        // 10 and a last message at second 0, the thread sleeps until 10; if another came at 7, it
        // wakes at 10, finds the deadline is now 17 and sleeps again.
        const Clock::time_point due = traffic_ ? last_ + timeout_ : start + wait_;
        if (Clock::now() >= due) {
          // mu_ is released first, so that a traffic() call in the receiving thread is not held up
          // while the socket is being closed.
          l.unlock();
          close();
          return;
        }
        cv_.wait_until(l, due);
      }
    });
  }
  // Stops both threads before the members they use go away. The timer is woken through cv_; the
  // signal thread sits in sigwait(), which no condition variable reaches, so it is sent a SIGTERM
  // of its own. If that thread has already ended after a real signal, only the join is left to do.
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
  // Called by the receive loop for each message. It moves the deadline by storing the time and
  // leaves the timer asleep, which keeps the cost per message to one short lock. Only the first
  // message notifies, since it switches the timer from --wait to --timeout: with 60 and 10 and a
  // message at second 1, the deadline drops from 60 to 11.
  void traffic() {
    bool first;
    {
      std::lock_guard<std::mutex> l(mu_);
      last_ = Clock::now();
      first = !traffic_;
      traffic_ = true;
    }
    if (first) cv_.notify_all();
  }
  bool closed() const { return closed_.load(); }
  // The run was ended by SIGINT or SIGTERM.
  bool interrupted() const { return interrupted_.load(); }
  // May be called from the timer, the signal thread and the receiving thread, in any order and
  // more than once; the first call closes the socket. A later caller waits on the mutex, so the
  // socket is closed by the time its own call returns.
  void close() {
    std::lock_guard<std::mutex> l(close_mu_);
    if (closed_) return;
    // Must come before mc_close(): the receive call that the closing ends returns to a loop that
    // asks closed() at once. If the flag were still false, the loop would take the error for a bad
    // datagram and receive again.
    closed_ = true;
    mc_close(s_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  int s_;
  Clock::duration timeout_, wait_;
  // mu_ guards done_, traffic_ and last_; close_mu_ only makes the closing happen once. No code
  // path here holds both together.
  std::mutex mu_, close_mu_;
  std::condition_variable cv_;
  bool done_ = false, traffic_ = false;
  Clock::time_point last_ = Clock::now();
  std::atomic<bool> closed_{false}, interrupted_{false};
  std::thread signals_, timer_;
};

// Turns half-open ranges into the inclusive ones of the text report: {0,100} and {200,300} become
// "0-99,200-299". Ranges must not be empty, as e - 1 would then name a byte before b, or wrap
// around for e = 0.
std::string ranges_text(const std::vector<std::pair<uint64_t, uint64_t>> &gaps) {
  std::string s;
  for (const auto &[b, e] : gaps) {
    if (!s.empty()) s += ',';
    s += std::to_string(b) + "-" + std::to_string(e - 1);
  }
  return s;
}

// Runs in three stages: prepare the directory and socket, feed messages to the Receiver until
// something ends the loop, then turn its reports into text or JSON and an exit status. Setup
// errors return kExitFailure; once receiving has begun, the result is either kExitOk or
// kExitShort.
int run(const Options &o) {
  int dir = open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    std::fprintf(stderr, "%s: cannot open directory %s: %s\n", kTool, o.dir.c_str(), std::strerror(errno));
    return kExitFailure;
  }
  // Every object is written there: a directory that cannot take files is
  // refused now rather than object by object.
  if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    std::fprintf(stderr, "%s: cannot write into directory %s: %s\n", kTool, o.dir.c_str(), std::strerror(errno));
    close(dir);
    return kExitFailure;
  }
  int s = open_socket(kTool, JALT_LR);
  if (s < 0) return kExitFailure;
  std::string bind_addr = o.bind_addr;
  SockAddr local;
  if (!local_sockaddr(kTool, o.group, o.iface, o.bind_port, &bind_addr, &local)) return kExitFailure;
  SockAddr group = make_sockaddr(o.group, o.port);
  if (mc_bind(s, local.sa(), local.len) != 1) {
    lib_error(kTool, "cannot bind to " + (is_ipv6(bind_addr) ? "[" + bind_addr + "]" : bind_addr) + ":" +
                         std::to_string(o.bind_port));
    return kExitFailure;
  }
  if (mc_join(s, group.sa(), group.len) != 1) {
    lib_error(kTool, "cannot join " + (is_ipv6(o.group) ? "[" + o.group + "]" : o.group));
    return kExitFailure;
  }
  uint16_t k = static_cast<uint16_t>(o.k), m = static_cast<uint16_t>(o.m);
  // Both values are passed as two-byte integers, so the variables must stay uint16_t to match the
  // length given.
  if (mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2) != 0 ||
      mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2) != 0) {
    lib_error(kTool, "cannot set k and m");
    return kExitFailure;
  }
  if (mc_setsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &o.rcvbuf, 4) != 0) {
    lib_error(kTool, "cannot set the receive buffer");
    return kExitFailure;
  }
  if (!o.secure.apply(kTool, s)) return kExitFailure;

  auto log = [&](const std::string &line) {
    if (!o.quiet) std::fprintf(stderr, "%s: %s\n", kTool, line.c_str());
  };
  // Done before the Receiver exists, so none of the temporary files of this run can be among those
  // removed.
  if (int stale = jalt_files::remove_stale_parts(dir); stale > 0)
    log("removed " + std::to_string(stale) + " temporary file(s) of an earlier run that did not end");
  jalt_files::Receiver rx(dir, o.limits, log);
  std::vector<uint8_t> buf(jalt_files::kMaxMessage);
  uint64_t messages = 0, complete_wire = 0;
  bool interrupted = false;
  std::FILE *json = nullptr;
  if (o.monitor.json && !(json = open_json_out(kTool, o.monitor))) return kExitFailure;
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  // Builds the fields that the interval and the final report share, reading the counters at the
  // moment of the call. The line is returned unprinted so that the final report can add its own
  // fields.
  auto counts = [&](const char *what, uint64_t expected) {
    JsonLine l;
    l.add("tool", std::string(kTool)).add("report", std::string(what)).add("time_s", since());
    l.add("messages", messages).add("complete", uint64_t{rx.complete()}).add("expected", expected);
    l.add("malformed", uint64_t{rx.malformed()}).add("duplicates", uint64_t{rx.duplicates()});
    return l;
  };
  double next_report = o.monitor.interval;
  {
    // The inner scope sets the lifetime: its end runs the destructor, so both helper threads are
    // gone before the Receiver is finished and the reports are printed.
    Stopper stopper(s, o.timeout, o.wait);
    for (;;) {
      int r = mc_recv(s, buf.data(), static_cast<int>(buf.size()), 0);
      // Asked before r is looked at, because a negative result means the end only when the socket
      // was closed. Anything that a receive returns after the closing is dropped.
      if (stopper.closed()) break;
      // A stale, foreign or damaged datagram also ends a receive call with
      // -1; only the closed socket ends the run.
      if (r <= 0) continue;
      // Placed after the check for r, so that only received messages push the timeout back; failed
      // receives do not keep the run alive.
      stopper.traffic();
      ++messages;
      rx.take(buf.data(), static_cast<size_t>(r));
      // Looked at only after a message, so nothing is printed while the group is silent. The next
      // time advances by one interval from the previous due time, not from now, which keeps
      // reports from drifting: with 5 seconds they fall due at 5, 10, 15.
      if (next_report > 0 && since() >= next_report) {
        next_report += o.monitor.interval;
        const uint64_t expected = o.objects > 0 ? o.objects : rx.set_size();
        if (json)
          counts("interval", expected).print(json);
        else
          std::fprintf(stderr, "%s: %.1f s: %llu messages, %zu of %llu objects complete\n", kTool, since(),
                       static_cast<unsigned long long>(messages), static_cast<size_t>(rx.complete()),
                       static_cast<unsigned long long>(expected));
      }
      // Tested before final_seen(), so that a last message which also completes the set still
      // records the sender's wire count. Where the loop ends in another way, complete_wire stays 0
      // and the summary says "last heard".
      if (o.objects > 0 ? rx.complete() >= o.objects : rx.set_complete()) {
        complete_wire = rx.last_wire();
        break;
      }
      if (rx.final_seen()) break;
    }
    // After a completed set the socket is still open and is closed here; after a timeout or a
    // signal this does nothing. The interrupted flag has to be copied now, as the Stopper ends
    // with this scope.
    stopper.close();
    interrupted = stopper.interrupted();
  }

  std::vector<jalt_files::ObjectReport> reports = rx.finish(o.keep_partial);
  size_t complete = 0;
  for (const auto &r : reports) {
    if (json) {
      static const char *const kState[] = {"incomplete", "complete", "refused", "failed"};
      const char *state = r.state == jalt_files::ObjectState::kComplete  ? kState[1]
                          : r.state == jalt_files::ObjectState::kRefused ? kState[2]
                          : r.state == jalt_files::ObjectState::kFailed  ? kState[3]
                                                                         : kState[0];
      if (r.state == jalt_files::ObjectState::kComplete) ++complete;
      uint64_t missing = 0;
      // Ranges stay half-open in JSON, unlike in the text lines. Gaps {0,100} and {200,300} give
      // missing = 200 and "[[0,100],[200,300]]"; a comma is added once the list is longer than its
      // opening bracket, and the closing one follows in add_raw().
      std::string list = "[";
      for (const auto &[b, e] : r.missing) {
        missing += e - b;
        if (list.size() > 1) list += ",";
        list += "[" + std::to_string(b) + "," + std::to_string(e) + "]";
      }
      JsonLine l;
      l.add("tool", std::string(kTool)).add("report", std::string("object")).add("time_s", since());
      l.add("id", uint64_t{r.id}).add("state", std::string(state)).add("size", r.size);
      l.add("name", r.name).add("missing_bytes", missing).add_raw("missing", list + "]");
      if (r.state == jalt_files::ObjectState::kComplete) l.add("sha256", jalt_files::hex(r.hash));
      if (!r.why.empty()) l.add("why", r.why);
      if (!r.partial.empty()) l.add("partial", r.partial);
      l.print(json);
      continue;
    }
    std::string name = r.have_descriptor || !r.name.empty() ? jalt_files::printable(r.name) : "(name unknown)";
    switch (r.state) {
      case jalt_files::ObjectState::kComplete:
        ++complete;
        std::printf("object %u complete %llu bytes round %u sha256 %s %s\n", r.id,
                    static_cast<unsigned long long>(r.size), r.completed_round, jalt_files::hex(r.hash).c_str(),
                    name.c_str());
        break;
      case jalt_files::ObjectState::kReceiving: {
        // Nothing is known about such an object, neither size nor name nor gaps, so it gets a line
        // of its own; the general form below would say "0 bytes, 0 missing".
        if (r.size == 0 && !r.have_descriptor && r.missing.empty()) {
          std::printf("object %u incomplete nothing received\n", r.id);
          break;
        }
        uint64_t missing = 0;
        for (const auto &[b, e] : r.missing) missing += e - b;
        std::printf("object %u incomplete %llu bytes, %llu missing: %s %s", r.id,
                    static_cast<unsigned long long>(r.size), static_cast<unsigned long long>(missing),
                    r.missing.empty() ? "none (no descriptor)" : ranges_text(r.missing).c_str(), name.c_str());
        if (r.hash_mismatches > 0) std::printf(" (discarded %d time(s): SHA-256 mismatch)", r.hash_mismatches);
        if (!r.partial.empty()) std::printf(" kept as %s", jalt_files::printable(r.partial).c_str());
        std::printf("\n");
        break;
      }
      case jalt_files::ObjectState::kRefused:
        std::printf("object %u refused %s: %s\n", r.id, name.c_str(), r.why.c_str());
        break;
      case jalt_files::ObjectState::kFailed:
        std::printf("object %u failed %s: %s\n", r.id, name.c_str(), r.why.c_str());
        break;
    }
  }
  // Without --objects the larger of the announced set size and the number of reports counts. With
  // 5 announced and 3 seen, 5 are expected; with no size known and 3 seen, 3 are.
  uint64_t expected = o.objects > 0 ? o.objects : std::max<uint64_t>(rx.set_size(), reports.size());
  size_t entries_made = 0;
  const std::vector<jalt_files::EntryReport> entries = rx.entries();
  for (const auto &e : entries) {
    // Counting comes before the JSON test because the final JSON line needs entries_made too,
    // although entries get no lines of their own there.
    if (e.state == jalt_files::ObjectState::kComplete) ++entries_made;
    else if (json) continue;
    else if (e.state == jalt_files::ObjectState::kReceiving) std::printf("entry %u missing\n", e.id);
    else std::printf("entry %u refused %s: %s\n", e.id, jalt_files::printable(e.name).c_str(), e.why.c_str());
  }
  // --objects N asks for objects only.
  const bool entries_whole = o.objects > 0 || entries_made == entries.size();
  if (json) {
    JsonLine l = counts("final", expected);
    if (!entries.empty()) l.add("entries", uint64_t{entries.size()}).add("entries_made", uint64_t{entries_made});
    l.add("interrupted", uint64_t{interrupted ? 1u : 0u}).print(json);
    if (json != stdout) std::fclose(json);
  } else {
    std::printf("complete: %zu of %llu objects\n", complete, static_cast<unsigned long long>(expected));
    if (!entries.empty()) std::printf("entries: %zu of %zu\n", entries_made, entries.size());
    // What the sender had spent on the wire, by its own count, from the
    // first symbol heard to the completion of the set (framing 2).
    if (rx.first_wire() > 0)
      std::printf("sender wire bytes: first heard %llu, %s %llu\n", static_cast<unsigned long long>(rx.first_wire()),
                  complete_wire > 0 ? "complete" : "last heard",
                  static_cast<unsigned long long>(complete_wire > 0 ? complete_wire : rx.last_wire()));
    std::fflush(stdout);
  }
  if (rx.refused_version() > 0)
    std::fprintf(stderr, "%s: refused %llu message(s) of framing version %u: this jalt-pull takes %s; the sender "
                 "is newer\n", kTool, static_cast<unsigned long long>(rx.refused_version_messages()),
                 rx.refused_version(), o.framing == 1 ? "version 1 (run it with --framing 2)" : "versions 1 and 2");
  if (!o.quiet)
    std::fprintf(stderr, "%s: %llu messages, %llu malformed, %llu already had, %llu groups rebuilt\n",
                 kTool, static_cast<unsigned long long>(messages), static_cast<unsigned long long>(rx.malformed()),
                 static_cast<unsigned long long>(rx.duplicates()), static_cast<unsigned long long>(rx.groups_rebuilt()));
  if (interrupted) std::fprintf(stderr, "%s: interrupted\n", kTool);
  JALT_Cleanup();
  close(dir);
  // Success needs something to have been expected: a run that heard nothing has expected = 0 and
  // no entries and returns kExitShort. A set of empty directories alone has expected = 0 but does
  // have entries, so it succeeds once all are made. The comparison is >= because more than
  // --objects N may be complete.
  return !interrupted && (expected > 0 || !entries.empty()) && complete >= expected && entries_whole ? kExitOk
                                                                                                : kExitShort;
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that closes the pipe early, such as head, then causes a failed write instead of
  // killing the process in the middle of its run.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!parse_command_line(kTool, [&] { o = parse(argc, argv); })) return kExitUsage;
  return run(o);
}
