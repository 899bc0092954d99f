// jalt-relay: forwards datagrams from one group to another and drops,
// duplicates, reorders or corrupts them on purpose.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "monitor.h"
#include "relay.h"

using namespace jalt_tools;

namespace {

const char *kTool = "jalt-relay";

// The defaults named in this text are not computed from the code, so a changed default in
// jalt_relay::Config or a changed range in parse() has to be repeated here by hand.
const char *kHelp = R"(usage: jalt-relay [options] --from GROUP:PORT --to GROUP:PORT

Receives the datagrams sent to --from (joined on 127.0.0.1) and forwards each
to --to from 127.0.0.1 with multicast TTL 0, after its faults. --to must be a
multicast group or a 127.0.0.0/8 address; nothing is sent anywhere else.
IPv6 groups ([GROUP]:PORT, at most site scope: ffx1:: to ffx5::) need
--interface, the interface they are joined on and sent through with hop
limit 1 (IPv6 multicast does not loop back over lo).

  -i, --interface NAME    join and send on interface NAME instead of 127.0.0.1

Faults (all may be combined; a drop wins over the others):
  --loss RATE         drop each datagram with probability RATE (0..1)
  --burst PGB,PBG[,LG,LB]
                      Gilbert-Elliott bursts: p(good->bad), p(bad->good),
                      loss in the good state (default 0) and in the bad (default 1)
  --duplicate RATE    send a datagram twice
  --reorder RATE      hold a datagram back until --depth later ones went out
  --depth N           datagrams a held one waits for (default 1)
  --corrupt RATE      change one byte of a datagram
  --corrupt-at OFFSET the byte to change (default: a random byte)
  --drop-seq LIST     header sequence numbers to drop, e.g. 3,8,10-12
  --duplicate-seq LIST, --reorder-seq LIST, --corrupt-seq LIST
                      the same for the other faults
  --seed N            seed of the random faults (default 1); a seed and an
                      arrival order give the same run again

Output and bounds:
  --pcap FILE         write what is sent (after faults) as a pcap capture
  -c, --count N           stop after N datagrams received
  --duration SEC      stop after SEC seconds
  -t, --timeout SEC   stop SEC seconds after the last datagram (--idle SEC
                      is the same)
  --stats-interval SEC  print the counters every SEC seconds while running
  -j, --json          the counters, periodic and final, as one JSON object per
                      line on standard output (fields: tool, report, time_s,
                      and the counters by the names below)
  --json-file PATH    the JSON reports to PATH instead (implies --json)
  -q, --quiet         no counters at the end
  -h, --help          this text
  -V, --version       the tool's name and version

The counters (received, forwarded, dropped, duplicated, reordered, corrupted,
bad_header, send_errors) go to standard error at the end. SIGINT and SIGTERM
stop the relay cleanly: the counters are printed with the line
"jalt-relay: interrupted".
Exit status: 0 done, 1 a socket or file error, 2 bad command line, 3 cut
short (SIGINT, SIGTERM) or nothing received.
)";

// Settings that concern the command-line program alone. What the relay itself needs goes into
// jalt_relay::Config, so parse() returns that and fills this through a pointer.
struct ToolOptions {
  bool quiet = false;
  MonitorOptions monitor;  // --stats-interval, --json, --json-file
};

// One report of the counters: text to standard error, or one JSON line.
void report(std::FILE *json, const char *what, double t, const jalt_relay::Counters &n) {
  // One table feeds both output forms, in this order. The names serve as JSON keys, so renaming
  // one changes what readers of the JSON see.
  const std::pair<const char *, uint64_t> fields[] = {
      {"received", n.received},     {"forwarded", n.forwarded}, {"dropped", n.dropped},
      {"duplicated", n.duplicated}, {"reordered", n.reordered}, {"corrupted", n.corrupted},
      {"bad_header", n.bad_header}, {"send_errors", n.send_errors}};
  if (json) {
    std::fprintf(json, "{\"tool\":\"%s\",\"report\":\"%s\",\"time_s\":%.3f", kTool, what, t);
    for (const auto &[name, v] : fields)
      std::fprintf(json, ",\"%s\":%llu", name, static_cast<unsigned long long>(v));
    std::fprintf(json, "}\n");
    // Standard output to a pipe or file is block-buffered; without the flush, a program following
    // the periodic reports would get them late and in batches.
    std::fflush(json);
    return;
  }
  std::string line;
  for (const auto &[name, v] : fields) {
    if (!line.empty()) line += ", ";
    // The text form shows the two names that contain an underscore with a space instead. The
    // comparison goes through std::string because == on two char pointers would compare addresses,
    // not characters.
    line += std::string(name == std::string("bad_header") ? "bad header"
                        : name == std::string("send_errors") ? "send errors"
                                                              : name) +
            " " + std::to_string(v);
  }
  // The final report is the bare counter line. Any other kind is prefixed with the tool name and
  // the elapsed time, as in "jalt-relay: 5.0 s: received 10, ...".
  if (std::strcmp(what, "final") == 0)
    std::fprintf(stderr, "%s\n", line.c_str());
  else
    std::fprintf(stderr, "%s: %.1f s: %s\n", kTool, t, line.c_str());
}

// Expands a list of numbers and inclusive ranges into a set: "3,8,10-12" becomes 3, 8, 10, 11, 12.
// Overlapping items collapse, and the order in the text does not matter.
std::set<uint32_t> parse_list(const std::string &opt, const std::string &text) {
  std::set<uint32_t> out;
  for (const std::string &item : split_list(text)) {
    auto dash = item.find('-');
    if (dash == std::string::npos) {
      out.insert(static_cast<uint32_t>(parse_uint(opt, item, 0, 0xFFFFFFFFu)));
    } else {
      uint64_t lo = parse_uint(opt, item.substr(0, dash), 0, 0xFFFFFFFFu);
      uint64_t hi = parse_uint(opt, item.substr(dash + 1), 0, 0xFFFFFFFFu);
      // The order test comes first because hi - lo is unsigned and would wrap to a huge value for
      // a reversed range. The width limit bounds the memory one item can take: a difference of
      // 1000000 still passes and inserts 1000001 numbers.
      if (hi < lo || hi - lo > 1000000) throw UsageError{opt + ": bad range '" + item + "'"};
      // The counter is 64 bits wide on purpose. With hi at 0xFFFFFFFF a 32-bit counter would wrap
      // to 0 and the loop would not end.
      for (uint64_t v = lo; v <= hi; ++v) out.insert(static_cast<uint32_t>(v));
    }
  }
  return out;
}

// Takes two or four probabilities, each between 0 and 1. With two, such as "0.01,0.3", the loss
// rates keep the defaults of jalt_relay::Burst; three values are refused, since one loss rate
// alone would be ambiguous.
jalt_relay::Burst parse_burst(const std::string &opt, const std::string &text) {
  std::vector<double> v = parse_double_list(opt, text, 0, 1);
  if (v.size() != 2 && v.size() != 4) throw UsageError{opt + ": expected PGB,PBG or PGB,PBG,LG,LB"};
  jalt_relay::Burst b;
  b.enabled = true;
  b.p_good_bad = v[0];
  b.p_bad_good = v[1];
  if (v.size() == 4) {
    b.loss_good = v[2];
    b.loss_bad = v[3];
  }
  return b;
}

// Reads the options in whatever order they come and then checks the combinations. Bad input leaves
// by a thrown UsageError, so a returned Config has both addresses, of one family, and a
// destination that passed allowed_destination().
jalt_relay::Config parse(int argc, char **argv, ToolOptions *t) {
  jalt_relay::Config c;
  Args a(argc, argv, kHelp);
  bool have_from = false, have_to = false;
  std::string opt;
  // The chain compares long names only, so next() has to deliver short forms such as -q under
  // their long name.
  while (a.next(&opt)) {
    if (opt == "--from") {
      parse_addr_port(opt, a.value(), &c.from.addr, &c.from.port, true);
      have_from = true;
    } else if (opt == "--to") {
      parse_addr_port(opt, a.value(), &c.to.addr, &c.to.port, true);
      have_to = true;
    } else if (opt == "--loss") {
      c.loss = parse_double(opt, a.value(), 0, 1);
    } else if (opt == "--burst") {
      c.burst = parse_burst(opt, a.value());
    } else if (opt == "--duplicate") {
      c.duplicate = parse_double(opt, a.value(), 0, 1);
    } else if (opt == "--reorder") {
      c.reorder = parse_double(opt, a.value(), 0, 1);
    } else if (opt == "--depth") {
      c.reorder_depth = static_cast<unsigned>(parse_uint(opt, a.value(), 1, 100000));
    } else if (opt == "--corrupt") {
      c.corrupt = parse_double(opt, a.value(), 0, 1);
    } else if (opt == "--corrupt-at") {
      c.corrupt_offset = static_cast<int>(parse_uint(opt, a.value(), 0, 65535));
    } else if (opt == "--drop-seq") {
      c.drop_seq = parse_list(opt, a.value());
    } else if (opt == "--duplicate-seq") {
      c.duplicate_seq = parse_list(opt, a.value());
    } else if (opt == "--reorder-seq") {
      c.reorder_seq = parse_list(opt, a.value());
    } else if (opt == "--corrupt-seq") {
      c.corrupt_seq = parse_list(opt, a.value());
    } else if (opt == "--seed") {
      c.seed = parse_uint(opt, a.value(), 0, UINT64_MAX);
    } else if (opt == "--pcap") {
      c.pcap_path = a.file_value();
    } else if (opt == "--count") {
      c.max_datagrams = parse_uint(opt, a.value(), 1, UINT64_MAX);
    } else if (opt == "--duration") {
      // Adding 0.5 before the cast rounds to the nearest millisecond, so a product that lands just
      // below a whole number is not cut down by one. The upper bound of 86400 s gives 86400000 ms,
      // which fits an int.
      c.max_ms = static_cast<int>(parse_double(opt, a.value(), 0.001, 86400) * 1000 + 0.5);
    } else if (opt == "--timeout" || opt == "--idle") {
      c.idle_ms = static_cast<int>(parse_double(opt, a.value(), 0.001, 86400) * 1000 + 0.5);
    } else if (opt == "--interface") {
      // One name sets both sides: the group is joined on the interface that the forwarded
      // datagrams leave through.
      c.from_iface = c.to_iface = a.value();
    } else if (opt == "--quiet") {
      t->quiet = a.flag();
    } else if (t->monitor.parse_option(opt, a)) {
      // --stats-interval, --json or --json-file
    } else {
      throw UsageError{"unknown option " + opt};
    }
  }
  // These checks wait for the end of the loop because --from, --to and --interface may appear in
  // any order.
  if (!have_from) throw UsageError{"missing --from GROUP:PORT"};
  if (!have_to) throw UsageError{"missing --to GROUP:PORT"};
  std::string why;
  // Keeps the relay from sending to an address outside the permitted destinations; the reason for
  // a refusal comes back in why and becomes the usage message.
  if (!jalt_relay::allowed_destination(c.to.addr, &why)) throw UsageError{"--to: " + why};
  if (is_ipv6(c.from.addr) != is_ipv6(c.to.addr))
    throw UsageError{"--from and --to must be of one address family"};
  if (is_ipv6(c.from.addr) && c.from_iface.empty())
    throw UsageError{"IPv6 groups need --interface (IPv6 multicast does not loop back)"};
  return c;
}

}  // namespace

// Control runs from parsing through opening the JSON output and blocking the signals to starting
// the relay. This thread then just polls for a signal, a due report or the relay's own end, and
// finally turns the counters into an exit status.
int main(int argc, char **argv) {
  ToolOptions t;
  jalt_relay::Config cfg;
  if (!parse_command_line(kTool, [&] { cfg = parse(argc, argv, &t); })) return kExitUsage;
  std::FILE *json = nullptr;
  if (t.monitor.json) {
    json = t.monitor.json_file.empty() ? stdout : std::fopen(t.monitor.json_file.c_str(), "w");
    if (!json) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", kTool, t.monitor.json_file.c_str(),
                   std::strerror(errno));
      return kExitFailure;
    }
  }

  // Signals are taken by sigtimedwait below, in this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to come before relay.start(): threads inherit the signal mask of their creator, so a
  // thread started earlier could still be hit by SIGINT and the process would die without its
  // final counters.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  jalt_relay::Relay relay(cfg);
  if (!relay.start()) {
    std::fprintf(stderr, "%s: %s\n", kTool, relay.error().c_str());
    return kExitFailure;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  double next_report = t.monitor.interval;
  // A tick of 20 ms bounds how long the loop sleeps, and so about how late it notices that the
  // relay has ended or a report is due.
  timespec tick{0, 20 * 1000 * 1000};
  bool interrupted = false;
  while (relay.running()) {
    // A positive result is the number of the signal taken. A timeout gives -1 and falls through to
    // the report check.
    if (sigtimedwait(&set, nullptr, &tick) > 0) {
      interrupted = true;
      break;
    }
    if (next_report > 0 && since() >= next_report) {
      report(json, "interval", since(), relay.counters());
      // Advancing from the planned time and not from now keeps the reports from drifting: with an
      // interval of 1 s they stay due at 1, 2, 3 s even if each is noticed some milliseconds late.
      next_report += t.monitor.interval;
    }
  }
  relay.stop();
  // Taken once after stop(), so the final report and the exit status rest on the same numbers.
  auto n = relay.counters();
  // --quiet silences this report alone; periodic ones asked for with --stats-interval still
  // appear.
  if (!t.quiet) report(json, "final", since(), n);
  if (json && json != stdout) std::fclose(json);
  // The order of these tests decides the status when several apply: send errors outrank an
  // interruption, and an interruption outranks having received nothing.
  if (n.send_errors) return kExitFailure;
  if (interrupted) {
    std::fprintf(stderr, "%s: interrupted\n", kTool);
    return kExitShort;
  }
  if (n.received == 0) {
    std::fprintf(stderr, "%s: nothing received\n", kTool);
    return kExitShort;
  }
  return kExitOk;
}
