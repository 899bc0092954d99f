// jalt-push: sends files and directories to a group as a carousel of
// objects that jalt-pull puts back together, verified.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "keys.h"
#include "monitor.h"
#include "sender.h"

using namespace jalt_tools;

namespace {

const char *kTool = "jalt-push";

// Figures in this text are also held by code and must change with it: the defaults of Options, the
// ranges checked in parse(), the header sizes used by choose_mtu() and the formula for the default
// chunk.
const char *kHelp = R"(usage: jalt-push [options] GROUP:PORT PATH...

Sends every PATH (a file, or a directory with everything below it) to
GROUP:PORT over JALT_LR, each file as one object: a descriptor with its name,
size and SHA-256, then its chunks, one chunk per message. --rounds N sends
the whole set N times (a carousel), so that receivers that lost blocks, or
joined late, fill their gaps; jalt-pull ignores what it already has.

  --rounds N          times the whole set is sent, 1..65535 (default 1)
  -r, --rate BYTES_PER_S  the socket's rate option (MC_OPT_RATE) in message bytes
                      per second, 200..2000000000 (default 10000000); the
                      redundancy packets come on top
  --framing 1|2       2 (the default): the object-level code, each round new
                      symbols; 1: every round the same chunks again, for a
                      jalt-pull that predates the code (jalt-pull --framing 1)
  --group N           framing 2: data symbols per group of the code, 1..254
                      (default 64); any N of a group's 255 symbols rebuild it
  --repair PERCENT    framing 2: symbols more of each group in every round
                      after the first, in percent of its data symbols
                      (default 50: 32 of 64), 0.1..400
  --k N               data packets per block (default 1 with framing 2, 4 with 1)
  --m N               redundancy packets per block (default 0 with framing 2,
                      3 with 1)
  --mtu N             largest datagram in bytes, 100..4096 (default: the MTU of
                      the interface sent from less 28 bytes of IP and UDP
                      headers, 48 for IPv6; at most 4096)
  --chunk N           file bytes per message (default: a full block,
                      k x (MTU - 20) - 36 bytes of object header, 12 less for
                      a symbol of framing 2; with --secure MTU - 44 instead)
  --interval N        an object's descriptor again after every N of its
                      chunks (default 16)
  --interleave        chunks of all files in turn instead of file after file
  --links             send the symbolic links inside directories as links
                      (jalt-pull --links makes them); without it they are skipped
  --ttl N             multicast time-to-live, 0..255 (default 0: never leaves the host)
  -b, --bind ADDR[:PORT]  local address to send from (default 127.0.0.1)
  -i, --interface NAME  send from the address of interface NAME (of the group's family)
  -q, --quiet         no progress bar, no round lines and no summary
  --stats-interval SEC  print the progress every SEC seconds while sending
  -j, --json          the reports, periodic and final, as one JSON object per
                      line on standard output (fields: tool, report, time_s,
                      round, messages, bytes, mb_per_s; the final one also
                      objects, bytes_per_round, rounds, chunk, interrupted)
  --json-file PATH    the JSON reports to PATH instead (implies --json)
  --secure auth|encrypt  authenticate every packet (auth), or also encrypt
                      its payload (encrypt), with the key of --key-file
  --key-file PATH     the group's 32-byte key; the file must not be readable
                      by group or others
  -h, --help          this text
  -V, --version       the tool's name and version

An IPv6 group is written [GROUP]:PORT and needs --interface or --bind.
A file is sent under its own name, a directory under its name with the path
below it ("dist/lib/a.so"). Each file keeps its permission bits and
modification time, and every directory (empty ones too) is sent with its
own, as cp -a keeps them; symbolic links inside directories are skipped
unless --links is given.
Each round begins with the line "jalt-push: round R of N" on standard error;
a progress bar is shown when standard error is a terminal.

A file that is gone or has changed when its turn comes is reported, left
out of that round (the others still go out) and tried again the next round.
SIGINT and SIGTERM stop the sending after the message in flight: the final
descriptor still goes out (so that receivers stop waiting), and the summary
is printed with the line "jalt-push: interrupted".
Exit status: 0 sent, 1 a library or file error (also when a file was left
out), 2 bad command line, 3 interrupted (SIGINT, SIGTERM) before the whole
set was sent.
)";

// Holds what the command line asked for and, after parse(), what was derived from it: mtu,
// mtu_from, chunk and the plan are final only when parse() returns. run() does not change it and
// works on a copy of the plan.
struct Options {
  std::string group;
  uint16_t port = 0;
  std::vector<std::string> paths;
  int k = -1, m = -1;     // below 0: the framing's default
  int framing = 2;
  int mtu = -1;           // --mtu; below 0: from the interface
  std::string mtu_from;   // where the MTU came from, for the summary
  // Kept in 64 bits here but handed to the library as an int32_t in run(). The upper bound of
  // 2000000000 in parse() keeps it below the 2147483647 that fits.
  int64_t rate = 10000000;
  // 0 means "as large as fits"; --chunk accepts 1 and up. parse() replaces it once k, the MTU and
  // the security mode are known.
  size_t chunk = 0;
  jalt_files::CarouselPlan plan;
  int ttl = 0;
  std::string bind_addr;  // --bind (127.0.0.1 for IPv4 without --interface)
  std::string iface;      // --interface
  uint16_t bind_port = 0;
  bool quiet = false;
  bool links = false;  // --links
  SecureOptions secure;  // --secure, --key-file
  MonitorOptions monitor;  // --stats-interval, --json, --json-file
};

// The datagram size limit: --mtu, else the MTU of the interface sent from
// less the IP and UDP headers (so that no datagram is fragmented), else the
// library's 4096. *from says which.
int choose_mtu(const Options &o, std::string *from) {
  if (o.mtu > 0) {
    *from = "--mtu";
    return o.mtu;
  }
  std::string name = o.iface;
  // A named interface is asked directly; otherwise the one that holds the bind address is looked
  // up, and its name is written to name for the text below.
  const int ifmtu = o.iface.empty() ? interface_mtu(o.bind_addr, &name) : interface_mtu_of(o.iface);
  const int headers = is_ipv6(o.group) ? kIp6UdpHeaders : kIpUdpHeaders;
  // 100 is also the least that --mtu accepts. For IPv4 with its 28 bytes of headers, an interface
  // MTU below 128 ends up here, and so does a result of zero or less.
  if (ifmtu - headers < 100) {
    *from = "library default";
    return 4096;
  }
  *from = "MTU of " + name;
  // An interface MTU of 1500 gives 1472 for IPv4 and 1452 for IPv6; a loopback MTU of 65536 is
  // held to 4096.
  return std::min(4096, ifmtu - headers);
}

// Collects the options first and derives the rest afterwards in a fixed order: framing decides k
// and m, check_local() settles the address, the address decides the MTU, and k, the MTU and the
// security mode decide how much file data one message can carry. Throws UsageError when any of it
// does not work out.
Options parse(int argc, char **argv) {
  Options o;
  Args a(argc, argv, kHelp);
  std::vector<std::string> pos;
  std::string opt;
  while (a.next(&opt, &pos)) {
    if (opt == "--rounds") {
      o.plan.rounds = static_cast<uint16_t>(parse_uint(opt, a.value(), 1, 65535));
    } else if (opt == "--rate") {
      o.rate = static_cast<int64_t>(parse_uint(opt, a.value(), 200, 2000000000));
    } else if (opt == "--framing") {
      o.framing = static_cast<int>(parse_uint(opt, a.value(), 1, 2));
    } else if (opt == "--group") {
      o.plan.group = static_cast<unsigned>(parse_uint(opt, a.value(), 1, 254));
    } else if (opt == "--repair") {
      o.plan.repair = parse_double(opt, a.value(), 0.1, 400);
    } else if (opt == "--k") {
      o.k = static_cast<int>(parse_uint(opt, a.value(), 1, 254));
    } else if (opt == "--m") {
      o.m = static_cast<int>(parse_uint(opt, a.value(), 0, 254));
    } else if (opt == "--mtu") {
      o.mtu = static_cast<int>(parse_uint(opt, a.value(), 100, 4096));
    } else if (opt == "--chunk") {
      // Only a coarse bound, since k and the MTU may still follow on the command line. The exact
      // limit is tested at the end of the function.
      o.chunk = parse_uint(opt, a.value(), 1, jalt_files::kMaxMessage - jalt_files::kHeaderLen);
    } else if (opt == "--interval") {
      o.plan.interval = static_cast<uint32_t>(parse_uint(opt, a.value(), 1, 1000000));
    } else if (opt == "--interleave") {
      o.plan.interleave = a.flag();
    } else if (opt == "--links") {
      o.links = a.flag();
    } else if (opt == "--ttl") {
      o.ttl = static_cast<int>(parse_uint(opt, a.value(), 0, 255));
    } else if (opt == "--bind") {
      parse_addr_port(opt, a.value(), &o.bind_addr, &o.bind_port, false);
    } else if (opt == "--interface") {
      o.iface = a.value();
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
  if (pos.empty()) throw UsageError{"missing GROUP:PORT"};
  // Only the first positional argument is the group; it is passed alone because the others are
  // paths, which a count of 1 would not allow.
  parse_group_port({pos[0]}, 1, &o.group, &o.port);
  o.paths.assign(pos.begin() + 1, pos.end());
  if (o.paths.empty()) throw UsageError{"missing PATH: name at least one file or directory"};
  // Set before the defaults of k and m, which depend on it, and used again below for the size of
  // the symbol header.
  o.plan.coded = o.framing == 2;
  if (o.k < 0) o.k = o.plan.coded ? 1 : 4;
  if (o.m < 0) o.m = o.plan.coded ? 0 : 3;
  // Applied to the final values, defaults included: --framing 1 --k 253 gets m = 3 and fails with
  // 256, while the same k with framing 2 gets m = 0 and passes.
  if (o.k + o.m > 255) throw UsageError{"--k and --m: k + m is at most 255"};
  o.secure.check();
  check_local(o.group, o.iface, &o.bind_addr);
  o.mtu = choose_mtu(o, &o.mtu_from);
  // A block of k packets of at most MTU - 20 bytes (MTU - 44 with the
  // trailer of a secured packet) carries one message.
  const int room = o.mtu - (o.secure.mode != 0 ? 44 : 20);
  // One message has to fit one block. With an MTU of 1500, IPv4, no security and framing 2, mtu is
  // 1472, room 1452 and k = 1, so the block is 1452 bytes.
  const size_t block = static_cast<size_t>(o.k) * static_cast<size_t>(room);
  // What is left for file bytes after the headers: 1452 - 36 - 12 = 1404 in that example. These
  // values are unsigned, so the headers must never exceed the block; the tightest case, --mtu 100
  // with k = 1 and --secure, has 56 - 48 = 8 bytes left.
  const size_t fits = std::min(block, jalt_files::kMaxMessage) - jalt_files::kHeaderLen -
                      (o.plan.coded ? jalt_files::kSymbolFixedLen : 0);
  if (o.chunk == 0) o.chunk = fits;
  // An explicit --chunk that is too large is an error and is not cut down, so the size that was
  // asked for is either used exactly or not at all.
  if (o.chunk > fits)
    throw UsageError{"--chunk: " + std::to_string(o.chunk) + " bytes do not fit a block of k = " + std::to_string(o.k) +
                     " packets of MTU " + std::to_string(o.mtu) + " (at most " + std::to_string(fits) + ")"};
  o.plan.chunk = o.chunk;
  // With one packet per message, each message is one datagram: its header
  // (and trailer) is what the wire adds.
  o.plan.datagram_extra = o.secure.mode != 0 ? 44 : 20;
  return o;
}

// Draws one line on standard error over and over, each time starting with a carriage return. Other
// output to the terminal therefore begins with a carriage return of its own, and finish() has to
// be called before normal lines follow.
class Progress {
 public:
  Progress(bool on, uint64_t total) : on_(on), total_(total), t0_(Clock::now()) {}
  // Called for every chunk, so it redraws at most every 100 ms unless forced; the rate shown is
  // the average since the start, not the current speed.
  void update(uint64_t bytes, uint16_t round, bool force = false) {
    if (!on_) return;
    auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    double s = std::chrono::duration<double>(now - t0_).count();
    // A set of empty files has a total of 0 and is shown as 100 percent, which avoids dividing by
    // zero.
    double pct = total_ > 0 ? 100.0 * static_cast<double>(bytes) / static_cast<double>(total_) : 100.0;
    // The bar has 30 cells, so 50 percent fills 15. A count above the total is held at 30;
    // otherwise the padding width of 30 - fill would turn negative and the line would change its
    // length.
    int fill = static_cast<int>(30.0 * pct / 100.0);
    if (fill > 30) fill = 30;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%% round %u  %.1f MB  %.2f MB/s ", fill, "##############################",
                 30 - fill, "", static_cast<int>(pct), round, static_cast<double>(bytes) / 1e6,
                 s > 0 ? static_cast<double>(bytes) / s / 1e6 : 0.0);
    std::fflush(stderr);
  }
  // Forces the last drawing, since the 100 ms limit may have skipped the final chunks, and then
  // ends the line so that the summary starts on a fresh one.
  void finish(uint64_t bytes, uint16_t round) {
    if (!on_) return;
    update(bytes, round, true);
    std::fputc('\n', stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  uint64_t total_;
  Clock::time_point t0_, last_{};
};

// Set by SIGINT and SIGTERM: the carousel stops after the message in flight.
volatile sig_atomic_t g_stop = 0;
// Does nothing but set the flag: printing or closing the socket from a handler is not allowed in
// general. emit() acts on it before the next message.
void on_stop_signal(int) { g_stop = 1; }

// Collects and hashes the files, sets up the socket and then hands control to run_carousel(),
// which calls back into the lambdas below. These share messages, bytes, round and left_out by
// reference, and the summary and the exit status are made from what they leave behind.
int run(const Options &o) {
  std::vector<jalt_files::SourceFile> files;
  std::vector<std::string> skipped;
  std::string why;
  jalt_files::CarouselPlan plan = o.plan;
  plan.attributes = true;
  // Walking and hashing finish before a socket is opened, so a path that cannot be read ends the
  // run with nothing sent. Hashing runs only if the walk succeeded, and whichever fails leaves its
  // reason in why.
  if (!jalt_files::collect_files(o.paths, &files, &skipped, &why, &plan.entries, o.links) ||
      !jalt_files::hash_files(&files, &why)) {
    std::fprintf(stderr, "%s: %s\n", kTool, why.c_str());
    return kExitFailure;
  }
  for (const auto &s : skipped)
    std::fprintf(stderr, "%s: skipped %s: not a regular file, directory%s\n", kTool, s.c_str(),
                 o.links ? " or symbolic link" : " (a symbolic link is sent with --links)");
  uint64_t set_bytes = 0;
  for (const auto &f : files) set_bytes += f.size;

  int s = open_socket(kTool, JALT_LR);
  if (s < 0) return kExitFailure;
  std::string bind_addr = o.bind_addr;
  SockAddr local;
  if (!local_sockaddr(kTool, o.group, o.iface, o.bind_port, &bind_addr, &local)) return kExitFailure;
  SockAddr group = make_sockaddr(o.group, o.port);
  if (mc_bind(s, local.sa(), local.len) != 1) {
    lib_error(kTool, "cannot bind to " + (is_ipv6(bind_addr) ? "[" + bind_addr + "]" : bind_addr));
    return kExitFailure;
  }
  if (mc_connect(s, group.sa(), group.len) != 1) {
    lib_error(kTool, "cannot connect to " + o.group);
    return kExitFailure;
  }
  unsigned char ttl = static_cast<unsigned char>(o.ttl);
  uint16_t k = static_cast<uint16_t>(o.k), m = static_cast<uint16_t>(o.m), mtu = static_cast<uint16_t>(o.mtu);
  int32_t rate = static_cast<int32_t>(o.rate);
  // The chain stops at the first option that fails. The lengths must match the variables: one byte
  // for the TTL, two for k, m and the MTU, four for the rate.
  if (!set_option(kTool, s, MC_OPT_MULTICAST_TTL, &ttl, 1, "the multicast TTL") ||
      !set_option(kTool, s, MC_OPT_DATA_SIZE, &k, 2, "k") ||
      !set_option(kTool, s, MC_OPT_FEC_SIZE, &m, 2, "m") ||
      !set_option(kTool, s, MC_OPT_MTU, &mtu, 2, "the MTU") ||
      !set_option(kTool, s, MC_OPT_RATE, &rate, 4, "the rate") || !o.secure.apply(kTool, s))
    return kExitFailure;

  std::FILE *json = nullptr;
  if (o.monitor.json && !(json = open_json_out(kTool, o.monitor))) return kExitFailure;
  // The yardstick of the progress bar: every round is counted with the full size of the set.
  const uint64_t total = set_bytes * o.plan.rounds;
  Progress bar(!o.quiet && isatty(STDERR_FILENO), total);
  uint64_t messages = 0, bytes = 0;
  uint16_t round = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  double next_report = o.monitor.interval;
  // Returns the line unprinted, so that the final report can add its totals to the same fields as
  // the periodic ones.
  auto report = [&](const char *what) {
    const double t = since();
    JsonLine l;
    l.add("tool", std::string(kTool)).add("report", std::string(what)).add("time_s", t);
    l.add("round", uint64_t{round}).add("messages", messages).add("bytes", bytes);
    l.add("mb_per_s", t > 0 ? static_cast<double>(bytes) / t / 1e6 : 0.0, "%.4f");
    return l;
  };
  bool send_failed = false;
  // Sends one message for the carousel; returning false ends the carousel. That happens for a stop
  // request and for a failed send, and send_failed is what tells the two apart afterwards.
  auto emit = [&](const std::vector<uint8_t> &msg) {
    // Checked before sending, so a message is sent whole or not at all. A signal that came during
    // hashing is noticed here too, at the very first message.
    if (g_stop) return false;
    int r = mc_send(s, msg.data(), static_cast<int>(msg.size()), 0);
    // A message that was taken only in part counts as failed as well: receivers need it whole.
    if (r != static_cast<int>(msg.size())) {
      lib_error(kTool, "send of message " + std::to_string(messages) + " failed");
      send_failed = true;
      return false;
    }
    ++messages;
    if (next_report > 0 && since() >= next_report) {
      // Steps on from the time that was due rather than from now, so small delays do not add up.
      // As in every report here, the check runs only when a message has gone out.
      next_report += o.monitor.interval;
      if (json) {
        report("interval").print(json);
      } else {
        // Goes back to the start of the line so that the text overwrites the progress bar instead
        // of being appended to it.
        if (isatty(STDERR_FILENO)) std::fputc('\r', stderr);
        std::fprintf(stderr, "%s: %.1f s: round %u, %llu messages, %.2f MB/s\n", kTool, since(), round,
                     static_cast<unsigned long long>(messages),
                     since() > 0 ? static_cast<double>(bytes) / since() / 1e6 : 0.0);
      }
    }
    return true;
  };
  // Keeps the round number for the bar, the reports and the messages about files left out, even
  // when --quiet suppresses the line itself.
  auto on_round = [&](uint16_t r) {
    round = r;
    if (!o.quiet) {
      if (isatty(STDERR_FILENO)) std::fputc('\r', stderr);
      std::fprintf(stderr, "%s: round %u of %u\n", kTool, r, o.plan.rounds);
      std::fflush(stderr);
    }
  };
  auto on_chunk = [&](size_t n) {
    bytes += n;
    bar.update(bytes, round);
  };
  // A file gone or changed since the walk is left out; the rest go on.
  uint64_t left_out = 0;
  // Printed even with --quiet, because a file left out changes the exit status. The count is per
  // file and round: one file missing in three rounds adds 3.
  auto on_skip = [&](size_t i, const std::string &reason) {
    ++left_out;
    if (isatty(STDERR_FILENO) && !o.quiet) std::fputc('\r', stderr);
    std::fprintf(stderr, "%s: %s left out of round %u: %s\n", kTool, jalt_files::printable(files[i].name).c_str(),
                 round, reason.c_str());
  };
  bool ok = jalt_files::run_carousel(files, plan, emit, on_round, on_chunk, &why, on_skip);
  bar.finish(bytes, round);
  // All three conditions are needed. A signal after the last message leaves ok true and the run
  // counts as complete; a failed send is an error even if a signal came as well.
  const bool interrupted = !ok && !send_failed && g_stop;
  // Without files there is no descriptor to repeat, and files.size() - 1 would wrap around to a
  // huge index.
  if (interrupted && !files.empty()) {
    // The end of the set, announced as a whole run announces it: the last
    // object's descriptor flagged final, as many times.
    const size_t last = files.size() - 1;
    jalt_files::Header h;
    // Object IDs start at 1 while the vector starts at 0: with three files, last is 2 and the ID
    // is 3.
    h.object_id = static_cast<uint32_t>(last + 1);
    h.round = o.plan.rounds;
    h.flags = jalt_files::kFlagFinal;
    h.object_size = files[last].size;
    const std::vector<uint8_t> final_desc = jalt_files::encode_descriptor(
        h, files[last].hash, static_cast<uint32_t>(files.size()), o.plan.rounds, files[last].name);
    // Sent directly and not through emit(), which refuses everything once g_stop is set. These
    // copies are not included in the message count, and a failure ends the loop but still leaves
    // the run "interrupted".
    for (int i = 0; i < o.plan.final_copies; ++i)
      if (mc_send(s, final_desc.data(), static_cast<int>(final_desc.size()), 0) !=
          static_cast<int>(final_desc.size())) {
        lib_error(kTool, "send of the final descriptor failed");
        break;
      }
  }
  // Only for errors that the carousel itself reports through why; a failed send has already
  // printed its message, and an interruption has its own line below.
  if (!ok && !send_failed && !interrupted) std::fprintf(stderr, "%s: %s\n", kTool, why.c_str());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // --quiet leaves out the final report in both forms; periodic reports depend only on
  // --stats-interval.
  if (!o.quiet && json) {
    JsonLine l = report("final");
    l.add("objects", uint64_t{files.size()}).add("bytes_per_round", set_bytes);
    l.add("rounds", uint64_t{o.plan.rounds}).add("chunk", uint64_t{o.plan.chunk});
    l.add("interrupted", uint64_t{interrupted ? 1u : 0u});
    l.print(json);
  } else if (!o.quiet) {
    std::fprintf(stderr, "Objects                  = %zu\n", files.size());
    std::fprintf(stderr, "Directories and links    = %zu\n", plan.entries.size());
    std::fprintf(stderr, "Bytes per round          = %llu\n", static_cast<unsigned long long>(set_bytes));
    std::fprintf(stderr, "Rounds                   = %u\n", o.plan.rounds);
    std::fprintf(stderr, "Framing                  = %d (%s)\n", o.framing,
                 o.plan.coded ? "object-level code" : "carousel of chunks");
    if (o.plan.coded)
      std::fprintf(stderr, "Code                     = %u data symbols per group, %.2f %% more per round\n",
                   o.plan.group, o.plan.repair);
    // Both labels are padded to 12 characters so that the equals signs stay in one column.
    std::fprintf(stderr, "%s             = %zu\n", o.plan.coded ? "Symbol bytes" : "Chunk bytes ", o.plan.chunk);
    std::fprintf(stderr, "Datagram size limit      = %d (%s)\n", o.mtu, o.mtu_from.c_str());
    std::fprintf(stderr, "Messages sent            = %llu\n", static_cast<unsigned long long>(messages));
    if (left_out > 0)
      std::fprintf(stderr, "Files left out           = %llu (times a file was not sent in a round)\n",
                   static_cast<unsigned long long>(left_out));
    std::fprintf(stderr, "Seconds                  = %.3f\n", secs);
    std::fprintf(stderr, "Rate (file bytes/s)      = %.0f\n", secs > 0 ? static_cast<double>(bytes) / secs : 0.0);
  }
  if (interrupted)
    std::fprintf(stderr, "%s: interrupted: %llu messages sent\n", kTool,
                 static_cast<unsigned long long>(messages));
  if (json && json != stdout) std::fclose(json);
  mc_close(s);
  JALT_Cleanup();
  // An interruption gets its own status, so that a caller can tell it from an error. A carousel
  // that ran to its end still returns kExitFailure if a file was left out in some round, even when
  // a later round sent it.
  if (!ok) return interrupted ? kExitShort : kExitFailure;
  return left_out == 0 ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  // Zero-initialized, so no flags are set: without SA_RESTART, a blocking system call may return
  // early when a signal comes. The handlers are in place before parsing and hashing, so from here
  // on a signal asks for an orderly stop instead of killing the process.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Options o;
  if (!parse_command_line(kTool, [&] { o = parse(argc, argv); })) return kExitUsage;
  return run(o);
}
