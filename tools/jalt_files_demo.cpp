// jalt-files-demo: a carousel of files from one jalt-push to several
// jalt-pull receivers, each behind a lossy relay of its own, for several
// loss rates. Prints per loss rate and round count the fraction of objects
// complete beside the expectation (1 - (1 - q)^R)^B, and writes an SVG plot.
//
// jalt-push and jalt-pull are the programs next to this one, run as child
// processes; the relays are threads of this process.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "netns.h"
#include "relay.h"

// Runs a measured experiment and sets its results beside a calculation. main enters a network
// namespace, finds the two sibling programs, writes a random file set and calls run_one twice per
// loss rate, once per framing. run_one starts relays, then receivers, then the sender, and turns
// the receivers' report files into a Run. expected_complete, carousel_w and code_w reduce the Runs
// to fractions and Rows, which end up in the tables or JSON lines and in svg_plot. The namespace
// must come before any thread or child, and the receivers must have joined before the sender
// starts.
extern char **environ;

namespace fs = std::filesystem;
using namespace jalt_tools;

namespace {

const char *kTool = "jalt-files-demo";

const char *kHelp = R"(usage: jalt-files-demo [options]

Sends a set of files to several jalt-pull receivers, each behind its own
lossy relay, once per loss rate and framing:

- the carousel of framing 1 (jalt-push --framing 1 --rounds R): for every
  round count r = 1..R the fraction of objects complete after r rounds
  beside the expectation (1 - (1 - q)^r)^B, where q is the probability that
  a JALT_LR block (k = 4, m = 3) survives one round and B the blocks per
  object;
- the object-level code of framing 2 (the default of jalt-push): the wire
  bytes the sender spent until every receiver had every object verified,
  over the set's bytes (W), beside the limit 1 / (1 - p) and beside the
  carousel's; and the same for one more receiver that joins after half the
  rounds, counted from its join.

Writes an SVG plot of the wire bytes over the set's bytes against loss.

  --losses LIST       loss rates in percent (default 0,5,10,20,30)
  --loss P            one loss rate (the same as --losses P)
  --rounds N          carousel rounds, 1..20 (default 4)
  --code-rounds N     rounds of framing 2, 2..40 (default 8); the late
                      receiver joins as round N / 2 + 1 begins
  --receivers N       receivers per loss rate, 1..16 (default 8)
  --objects N         files in the set (default 16)
  --blocks N          carousel blocks (chunks) per file (default 63: 255780
                      bytes, one group of 64 symbols of framing 2)
  --mtu N             carousel datagram size, 100..4096 (default 1044: 4 KB
                      blocks); framing 2 sizes its datagrams from the MTU of lo
  -r, --rate BYTES_PER_S  sender rate option (default 8000000)
  --seed N            seed of the relays' losses (default 1)
  --svg FILE          where the plot goes (default jalt-files-demo.svg)
  --no-netns          stay in the current network namespace
  -j, --json          JSON objects on standard output instead of the tables:
                      report "round" per carousel round (loss, round, complete,
                      total, fraction, expected, within_3se), "wire" per loss
                      rate (loss, limit, carousel, code, late, complete,
                      receivers; a figure of 0 is incomplete), then "final"
                      (plot, time_s)
  -h, --help          this text
  -V, --version       the tool's name and version

As root (or where user namespaces are allowed) the demo moves itself into a
private network namespace with only a loopback interface; in any case every
socket is bound to 127.0.0.1 with multicast TTL 0.
The last line sums up the last loss rate:
  files-demo: 8 receivers, loss 20 %, complete 8 of 8, wire/set 1.52, limit 1.25
Exit status: 0 done, 1 a run failed, 2 bad command line.
)";

// Packets per block: k of data, m of repair. They feed the expectation, the chunk size and the
// byte accounting here but are not passed to jalt-push, so changing them alone changes the
// calculation and not what is sent.
constexpr int kK = 4, kM = 3;

struct Options {
  bool json = false;  // JSON objects instead of the tables
  // Percent here; main divides by 100, so run_one, Run and Row hold fractions.
  std::vector<double> losses = {0, 5, 10, 20, 30};
  int rounds = 4, code_rounds = 8, receivers = 8, objects = 16, blocks = 63, mtu = 1044, rate = 8000000;
  uint64_t seed = 1;
  std::string svg = "jalt-files-demo.svg";
  bool netns = true;
};

// A later option replaces an earlier one, so --loss after --losses leaves one rate. Other code
// leans on these ranges: loss up to 90 % keeps 1 / (1 - p) finite, an MTU of at least 100 keeps
// the chunk size positive (4 * 80 - 36 = 284), at most 16 receivers fit the port spacing in
// run_one, and at most 1000 objects keep the file names equally long.
Options parse(int argc, char **argv) {
  Options o;
  Args a(argc, argv, kHelp);
  std::string opt;
  while (a.next(&opt)) {
    if (opt == "--losses") o.losses = parse_double_list(opt, a.value(), 0, 90);
    else if (opt == "--loss") o.losses = {parse_double(opt, a.value(), 0, 90)};
    else if (opt == "--code-rounds") o.code_rounds = static_cast<int>(parse_uint(opt, a.value(), 2, 40));
    else if (opt == "--rounds") o.rounds = static_cast<int>(parse_uint(opt, a.value(), 1, 20));
    else if (opt == "--receivers") o.receivers = static_cast<int>(parse_uint(opt, a.value(), 1, 16));
    else if (opt == "--objects") o.objects = static_cast<int>(parse_uint(opt, a.value(), 1, 1000));
    else if (opt == "--blocks") o.blocks = static_cast<int>(parse_uint(opt, a.value(), 1, 10000));
    else if (opt == "--mtu") o.mtu = static_cast<int>(parse_uint(opt, a.value(), 100, 4096));
    else if (opt == "--rate") o.rate = static_cast<int>(parse_uint(opt, a.value(), 10000, 1000000000));
    else if (opt == "--seed") o.seed = parse_uint(opt, a.value(), 0, UINT64_MAX);
    else if (opt == "--svg") o.svg = a.file_value();
    else if (opt == "--no-netns") o.netns = !a.flag();
    else if (opt == "--json" || opt == "-j") o.json = a.flag();
    else throw UsageError{"unknown option " + opt};
  }
  return o;
}

// ------------------------------------------------------------ expectation

double binom_pmf(int n, int j, double p) {
  // The binomial coefficient goes through log-gamma, as lgamma(n + 1) = ln n!, so no factorial is
  // formed. With p = 0 the term for j = 0 is 1 and the others are 0, since pow(0, 0) is 1.
  return std::exp(std::lgamma(n + 1) - std::lgamma(j + 1) - std::lgamma(n - j + 1)) * std::pow(p, j) *
         std::pow(1 - p, n - j);
}

// A block of k + m packets survives one round: at most m of them lost.
double block_survives(double p) {
  // Losses are taken as independent per packet. For p = 0.2 the terms for 0 to 3 losses out of 7
  // are 0.2097 + 0.3670 + 0.2753 + 0.1147, so q = 0.9667.
  double q = 0;
  for (int j = 0; j <= kM; ++j) q += binom_pmf(kK + kM, j, p);
  return q;
}

// A block is missing after R rounds if it failed in every one, (1 - q)^R, and an object needs all
// its blocks. With p = 0.2 and 63 blocks, one round gives 0.9667^63 = 0.118 and two give (1 -
// 0.0333^2)^63 = 0.932. Nothing is carried over between rounds for a block that was partly
// received.
double expected_complete(double p, int rounds, int blocks) {
  double q = block_survives(p);
  return std::pow(1 - std::pow(1 - q, rounds), blocks);
}

// ------------------------------------------------------------ processes

pid_t spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
  // Starts args[0] with its output in two files and returns the pid, or -1 on failure. There is no
  // PATH search, so args[0] must be a path. The caller owns the child and has to wait for it.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // O_TRUNC matters for push.err: its name is the same in every run, and run_one searches it for a
  // round number that an earlier sender may have written too.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char *> argv;
  // The pointers refer to the strings in args, which outlive the posix_spawn call; the list must
  // end with a null pointer.
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status, or 128 + signal; killed after the deadline.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Polls because waitpid itself has no time limit. The pid must be a child not yet waited for:
  // for any other, waitpid keeps failing and the loop runs on to the deadline. A child killed here
  // gives 128 + 9 = 137.
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Waits (at most 5 s) until this namespace holds a membership of group.
bool wait_joined(const std::string &group) {
  in_addr a{};
  inet_pton(AF_INET, group.c_str(), &a);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/net/igmp");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (text.find(hex) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A file that cannot be opened gives an empty string. So file_has is false until the child has
// written its output, and a receiver without a report counts as having no objects.
std::string slurp(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ------------------------------------------------------------ one run

struct Run {
  // The vectors done, last_done and wire are appended to and not cleared by run_one, so each call
  // needs a fresh Run. It is filled in only when run_one returns true.
  double loss = 0;               // nominal, fraction
  double measured_loss = 0;      // at the relays
  std::vector<uint64_t> by_round;  // carousel: objects complete after round r (index r - 1)
  // The late receiver is not counted, here or in the vectors below; it has its own fields.
  uint64_t total = 0;            // receivers x objects
  // Per receiver: objects complete, and where in the carousel the last one
  // completed (round, object id).
  std::vector<std::pair<unsigned, unsigned>> last_done;
  std::vector<unsigned> done;
  // Framing 2: per receiver the sender's wire bytes when it first heard a
  // symbol and when its set was complete (0: never).
  std::vector<std::pair<uint64_t, uint64_t>> wire;
  // The late receiver is charged for late_complete - late_first, which leaves out the bytes sent
  // before it joined.
  bool late_done = false;
  uint64_t late_first = 0, late_complete = 0;
};

bool file_has(const fs::path &p, const std::string &what) { return slurp(p).find(what) != std::string::npos; }

// One loss rate, one framing. Framing 2 stops the sender once every
// receiver (the late one too) is done.
bool run_one(const Options &o, const fs::path &work, const fs::path &bin, double loss, int run_no, int framing,
             Run *res) {
  // Groups and ports are derived from the run number and framing, so successive runs share none
  // and packets left over from one cannot reach the next. The relays of a run all listen on
  // in_group, and each forwards to a group of its own.
  const std::string in_group = "239.65." + std::to_string(framing == 1 ? 0 : 2) + "." + std::to_string(run_no + 1);
  // Each framing gets 20 ports: one for the sender and one per receiver, at most 17 with the late
  // one, so 18 are used.
  const uint16_t port = static_cast<uint16_t>(32000 + run_no * 40 + (framing == 1 ? 0 : 20));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const bool late = framing == 2;
  // The late receiver has the last index, o.receivers; the loops below tell it apart by i <
  // o.receivers. Its relay starts with the others, its jalt-pull only later.
  const int n_rx = o.receivers + (late ? 1 : 0);
  std::vector<std::unique_ptr<jalt_relay::Relay>> relays;
  // An entry is a running child if positive, 0 once it has been waited for, and -1 if it could not
  // be started.
  std::vector<pid_t> pulls;
  std::vector<std::string> pull_addr, to_addr;
  std::vector<fs::path> dirs;
  bool ok = true;
  for (int i = 0; i < n_rx && ok; ++i) {
    jalt_relay::Config c;
    c.from = {in_group, port};
    c.to = {"239.65.1" + std::to_string(run_no) + "." + std::to_string(framing * 20 + i + 1),
            static_cast<uint16_t>(port + 1 + i)};
    c.loss = loss;
    // Each relay of a run gets a different seed, as i stays below 101; equal seeds would make
    // receivers lose the same packets and their results would not be independent samples. The same
    // --seed gives the same relay seeds again.
    c.seed = o.seed * 1000003 + static_cast<uint64_t>(run_no) * 101 + static_cast<uint64_t>(i) +
             static_cast<uint64_t>(framing) * 7919;
    c.max_ms = 120000;
    auto r = std::make_unique<jalt_relay::Relay>(c);
    if (!r->start()) {
      std::fprintf(stderr, "%s: relay: %s\n", kTool, r->error().c_str());
      return false;
    }
    fs::path dir = work / ("rx" + std::to_string(framing) + "-" + std::to_string(run_no) + "-" + std::to_string(i));
    fs::create_directories(dir);
    dirs.push_back(dir);
    pull_addr.push_back(c.to.addr + ":" + std::to_string(c.to.port));
    to_addr.push_back(c.to.addr);
    relays.push_back(std::move(r));
  }
  auto start_pull = [&](int i) {
    return spawn({(bin / "jalt-pull").string(), "--framing", std::to_string(framing), "--files", dirs[static_cast<size_t>(i)].string(),
                  "--timeout", "5", "--wait", "60", "--quiet", pull_addr[static_cast<size_t>(i)]},
                 (dirs[static_cast<size_t>(i)].string() + ".report"), (dirs[static_cast<size_t>(i)].string() + ".err"));
  };
  // The sender must not start before the receivers are members of their groups: multicast sent
  // earlier is gone, and the first round would show losses the relays did not cause. A failed
  // start still adds its pid, so the clean-up below sees the earlier children.
  for (int i = 0; i < o.receivers && ok; ++i) {
    pid_t pid = start_pull(i);
    if (pid < 0 || !wait_joined(to_addr[static_cast<size_t>(i)])) ok = false;
    pulls.push_back(pid);
  }
  if (ok && !wait_joined(in_group)) ok = false;
  if (ok) {
    const int rounds = framing == 1 ? o.rounds : o.code_rounds;
    std::vector<std::string> args = {(bin / "jalt-push").string(), "--framing", std::to_string(framing), "--rounds",
                                     std::to_string(rounds), "--rate", std::to_string(o.rate)};
    // Framing 2 gets no --mtu, so the option shapes only the carousel's datagrams.
    if (framing == 1) args.insert(args.end(), {"--mtu", std::to_string(o.mtu)});
    args.insert(args.end(), {in_group + ":" + std::to_string(port), (work / "set").string()});
    pid_t push = spawn(args, (work / "push.out").string(), (work / "push.err").string());
    if (push < 0) ok = false;
    // The late receiver starts as the second half of the rounds begins.
    const std::string half = "round " + std::to_string(rounds / 2 + 1) + " of ";
    bool push_done = false, late_started = !late;
    int push_status = 0;
    // One pass checks the sender, starts the late receiver when due, then collects finished
    // receivers. The loop ends when all receivers have exited, when the sender has, or at the
    // deadline.
    while (ok && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (!push_done && waitpid(push, &status, WNOHANG) == push) {
        push_done = true;
        push_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      // A sender that has already exited also triggers the start, in case its round line was never
      // seen; the late receiver then runs and reports an incomplete set.
      if (!late_started && (push_done || file_has(work / "push.err", half))) {
        pulls.push_back(start_pull(o.receivers));
        late_started = true;
      }
      // Starting from late_started keeps the loop from ending while the late receiver has yet to
      // be launched, even if all the others are done.
      bool all = late_started;
      for (pid_t &p : pulls) {
        // Setting the pid to 0 keeps the clean-up from waiting for it again. The p > 0 tests are
        // essential, because kill and waitpid take 0 and -1 to mean groups of processes.
        if (p > 0 && waitpid(p, &status, WNOHANG) == p) p = 0;
        if (p > 0) all = false;
      }
      if (all || push_done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Also reached at the deadline, where reap soon kills the sender. A sender stopped here is not
    // judged by its exit status; only one that ended by itself is.
    if (!push_done && push > 0) {
      kill(push, SIGTERM);  // every receiver is done: the rest of the rounds would be for nobody
      reap(push, deadline);
    } else if (push_done && push_status != 0) {
      std::fprintf(stderr, "%s: jalt-push failed: %s\n", kTool, slurp(work / "push.err").c_str());
      ok = false;
    }
  }
  // Runs after a failed start as well, so no receiver outlives the run. The relays must keep going
  // until the receivers have ended, since they carry the packets, and their counters are read
  // after stop().
  for (pid_t p : pulls)
    if (p > 0) reap(p, deadline);
  uint64_t received = 0, dropped = 0;
  for (auto &r : relays) {
    r->stop();
    auto n = r->counters();
    received += n.received;
    dropped += n.dropped;
  }
  if (!ok) return false;
  res->loss = loss;
  res->measured_loss = received ? static_cast<double>(dropped) / static_cast<double>(received) : 0;
  res->by_round.assign(static_cast<size_t>(o.rounds), 0);
  res->total = static_cast<uint64_t>(o.receivers) * static_cast<uint64_t>(o.objects);
  for (int i = 0; i < n_rx; ++i) {
    // The report is parsed by the wording of jalt-pull's output, so a change of that text there
    // has to be matched here; lines that fit neither pattern are ignored.
    std::istringstream report(slurp(dirs[static_cast<size_t>(i)].string() + ".report"));
    std::string line;
    unsigned done = 0;
    std::pair<unsigned, unsigned> last{0, 0};
    uint64_t first = 0, complete = 0;
    while (std::getline(report, line)) {
      unsigned id = 0, round = 0;
      unsigned long long size = 0, a = 0, b = 0;
      if (std::sscanf(line.c_str(), "object %u complete %llu bytes round %u", &id, &size, &round) == 3 && round >= 1) {
        ++done;
        // Pairs compare by round first, then by id: (2, 3) is later than (1, 16). The counts are
        // cumulative: an object complete in round 2 of 4 raises the entries for rounds 2, 3 and 4.
        last = std::max(last, std::make_pair(round, id));
        if (i < o.receivers && framing == 1)
          for (size_t r = round - 1; r < res->by_round.size(); ++r) ++res->by_round[r];
      }
      if (std::sscanf(line.c_str(), "sender wire bytes: first heard %llu, complete %llu", &a, &b) == 2) {
        first = a;
        complete = b;
      }
    }
    const bool whole = done == static_cast<unsigned>(o.objects);
    if (i < o.receivers) {
      res->done.push_back(done);
      res->last_done.push_back(last);
      // A receiver with part of the set gets 0 as its completion mark, whatever its report says,
      // and code_w skips it.
      res->wire.emplace_back(first, whole ? complete : 0);
    } else {
      res->late_done = whole && complete > 0;
      res->late_first = first;
      res->late_complete = complete;
    }
  }
  return true;
}

// ------------------------------------------------------------ wire bytes

// The carousel's wire bytes: every message a JALT_LR block of k + m packets
// of 20 + ceil(n / k) bytes.
uint64_t block_wire(uint64_t n) { return static_cast<uint64_t>(kK + kM) * (20 + (n + kK - 1) / kK); }

struct CarouselBytes {
  uint64_t entries = 0;                 // the set directory's entry
  std::vector<uint64_t> to_chunks_end;  // per object: from the round's start to its last chunk
  uint64_t round = 0;
};

// Calculates what one carousel round costs on the wire; nothing here is measured. It mirrors the
// order in which the sender emits messages, so it has to follow any change there. One name length
// serves for all objects because main pads the file numbers to three digits.
CarouselBytes carousel_bytes(const Options &o, size_t chunk, size_t name_len) {
  CarouselBytes c;
  c.entries = block_wire(36 + 24 + 3);
  const uint64_t desc = block_wire(36 + 40 + name_len), attrs = block_wire(36 + 16);
  const uint64_t blocks = static_cast<uint64_t>(o.blocks);
  uint64_t at = c.entries;
  for (int i = 0; i < o.objects; ++i) {
    // The descriptor is repeated after every 16 chunks but not after the last one: 63 chunks give
    // 62 / 16 = 3 repeats, 65 give 4. With the defaults an object costs 301 + 231 + 63 * 7308 + 3
    // * 301 = 461839 bytes to its last chunk.
    at += desc + attrs + blocks * block_wire(36 + chunk) + (blocks - 1) / 16 * desc;
    c.to_chunks_end.push_back(at);
    // The closing descriptor and attributes count towards the round, but a receiver is complete
    // without them, so they come after the mark is stored.
    at += desc + attrs;
  }
  c.round = at;
  return c;
}

// W of a run: the carousel's from the round and object each receiver
// completed last; the code's from the receivers' own counts. 0 when a
// receiver did not complete.
double carousel_w(const Options &o, const Run &r, const CarouselBytes &c, double set_bytes) {
  uint64_t most = 0;
  for (size_t i = 0; i < r.done.size(); ++i) {
    if (r.done[i] != static_cast<unsigned>(o.objects)) return 0;
    const auto [round, id] = r.last_done[i];
    // The slowest receiver decides. Ids count from 1 in sending order, and round is at least 1
    // here because a full set has at least one object. With the defaults and no loss, the last
    // object gives 7397656 bytes over 4092480, or W = 1.81.
    most = std::max<uint64_t>(most, (round - 1) * c.round + c.to_chunks_end[id - 1]);
  }
  return static_cast<double>(most) / set_bytes;
}

// The maximum runs over the receivers whose mark is set, and *complete tells how many those are,
// so the two belong together. It is 0 when none completed.
double code_w(const Run &r, double set_bytes, unsigned *complete) {
  uint64_t most = 0;
  *complete = 0;
  for (const auto &[first, done] : r.wire)
    if (done > 0) {
      ++*complete;
      most = std::max(most, done);
    }
  return static_cast<double>(most) / set_bytes;
}

struct Row {
  double loss, carousel, code, late;
  unsigned complete;
};

// ------------------------------------------------------------ SVG

std::string svg_plot(const Options &o, const std::vector<Row> &rows) {
  const double W = 720, H = 460, L = 70, R = 170, T = 40, B = 60;
  const double pw = W - L - R, ph = H - T - B;
  double xmax = 0, ymax = 2;
  for (const Row &r : rows) {
    xmax = std::max(xmax, r.loss);
    ymax = std::max({ymax, r.carousel, r.code, r.late, 1 / (1 - r.loss)});
  }
  // With no loss other than 0 the range would be empty and X would divide by zero. ymax starts at
  // 2 for the same reason in Y, and is rounded up to the next half: 2.1 becomes 2.5.
  xmax = xmax > 0 ? xmax : 0.3;
  ymax = std::ceil(ymax * 2) / 2;
  auto X = [&](double p) { return L + pw * p / xmax; };
  // SVG's y grows downwards, so W = 1 lies on the bottom edge (400) and ymax on the top edge (40).
  auto Y = [&](double w) { return T + ph * (1 - (w - 1) / (ymax - 1)); };
  char b[512];
  std::string s;
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
                "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"13\">\n",
                W, H, W, H);
  s += b;
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  std::snprintf(b, sizeof b,
                "<text x=\"%.0f\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">Wire bytes until %d receivers "
                "have the set, over its bytes</text>\n",
                W / 2, o.receivers);
  s += b;
  for (double w = 1; w <= ymax + 1e-9; w += 0.5) {
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/><text x=\"%.1f\" y=\"%.1f\" "
                  "text-anchor=\"end\">%.1f</text>\n",
                  L, Y(w), L + pw, Y(w), L - 6, Y(w) + 4, w);
    s += b;
  }
  for (const Row &r : rows) {
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/><text x=\"%.1f\" y=\"%.1f\" "
                  "text-anchor=\"middle\">%.0f%% loss</text>\n",
                  X(r.loss), T, X(r.loss), T + ph, X(r.loss), T + ph + 18, r.loss * 100);
    s += b;
  }
  std::snprintf(b, sizeof b,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">loss per packet</text>\n"
                "<text transform=\"translate(18 %.1f) rotate(-90)\" text-anchor=\"middle\">wire bytes / set bytes"
                "</text>\n",
                L, T, pw, ph, L + pw / 2, H - 16, T + ph / 2);
  s += b;
  struct Series {
    const char *name, *color;
    bool dashed;
    // Points at the Row member to plot; null stands for the limit, which is computed from the loss
    // and drawn without dots.
    double Row::*field;
  } series[] = {{"carousel (framing 1)", "#c0392b", false, &Row::carousel},
                {"code (framing 2)", "#1e8449", false, &Row::code},
                {"late receiver, code", "#2471a3", false, &Row::late},
                {"limit 1/(1-p)", "#566573", true, nullptr}};
  int n = 0;
  for (const Series &se : series) {
    std::string pts;
    for (const Row &r : rows) {
      const double w = se.field ? r.*se.field : 1 / (1 - r.loss);
      // The point is left out, so the line joins its neighbours directly. Points are joined in the
      // order of the rows, which is the order of the loss rates given.
      if (w <= 0) continue;  // not complete
      std::snprintf(b, sizeof b, "%.1f,%.1f ", X(r.loss), Y(std::min(w, ymax)));
      pts += b;
      if (se.field) {
        std::snprintf(b, sizeof b,
                      "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"><title>%s, %.0f%% loss: %.2f</title>"
                      "</circle>\n",
                      X(r.loss), Y(std::min(w, ymax)), se.color, se.name, r.loss * 100, w);
        s += b;
      }
    }
    s += std::string("<polyline points=\"") + pts + "\" fill=\"none\" stroke=\"" + se.color + "\"" +
         (se.dashed ? " stroke-dasharray=\"5,4\"" : "") + "/>\n";
    const double ly = T + 10 + 22 * n++;
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"%s/><text x=\"%.1f\" "
                  "y=\"%.1f\" font-size=\"11\">%s</text>\n",
                  L + pw + 12, ly, L + pw + 36, ly, se.color, se.dashed ? " stroke-dasharray=\"5,4\"" : "",
                  L + pw + 42, ly + 4, se.name);
    s += b;
  }
  s += "</svg>\n";
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_command_line(kTool, [&] { o = parse(argc, argv); })) return kExitUsage;
  signal(SIGPIPE, SIG_IGN);
  const char *where = "the loopback interface of this host";
  // A namespace of its own even inside one that has only loopback: demos run
  // side by side (as the tests run them) use the same groups and ports.
  bool private_net = false;
  // Plain CLONE_NEWNET needs privilege; the second try gets it from a new user namespace. unshare
  // acts on the calling thread and is inherited by what it creates, and CLONE_NEWUSER is refused
  // in a process with several threads, so this must stay ahead of the relays and children.
  if (o.netns && (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0))
    private_net = true;
  else if (jalt_netns::only_loopback())
    private_net = true;
  if (private_net) {
    where = "a private network namespace (loopback only)";
    // A new network namespace starts with its loopback interface down, so no socket could reach
    // another before this call.
    jalt_netns::loopback_up_with_multicast_route();
  }
  std::error_code ec;
  // Resolves the running program itself, so the siblings are found whatever the current directory
  // or argv[0].
  fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec || !fs::exists(bin / "jalt-push") || !fs::exists(bin / "jalt-pull")) {
    std::fprintf(stderr, "%s: jalt-push and jalt-pull must be next to this program\n", kTool);
    return kExitFailure;
  }
  char t[] = "/tmp/jalt-files-demo-XXXXXX";
  if (!mkdtemp(t)) {
    std::fprintf(stderr, "%s: cannot make a scratch directory: %s\n", kTool, std::strerror(errno));
    return kExitFailure;
  }
  fs::path work = t;
  // The set: files of exactly B chunks, a chunk filling a block.
  const size_t chunk = static_cast<size_t>(kK) * static_cast<size_t>(o.mtu - 20) - 36;
  fs::create_directories(work / "set");
  // The contents depend on the low 32 bits of the seed, so the same seed gives the same files.
  std::mt19937 rng(static_cast<uint32_t>(o.seed));
  for (int i = 0; i < o.objects; ++i) {
    std::string data(chunk * static_cast<size_t>(o.blocks), '\0');
    for (auto &c : data) c = static_cast<char>(rng());
    char name[32];
    std::snprintf(name, sizeof name, "file-%03d.bin", i);
    std::ofstream(work / "set" / name, std::ios::binary) << data;
  }
  // Opened before the runs so that a path that cannot be written ends the program at once and not
  // after all the loss rates.
  std::FILE *svg_file = std::fopen(o.svg.c_str(), "w");
  if (!svg_file) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, o.svg.c_str(), std::strerror(errno));
    fs::remove_all(work);
    return kExitFailure;
  }
  const double set_bytes = static_cast<double>(chunk) * o.blocks * o.objects;
  // The tables go to standard output unless --json asks for JSON there.
  std::FILE *text = o.json ? nullptr : stdout;
  auto say = [&](const char *fmt, auto... args) {
    if (text) std::fprintf(text, fmt, args...);
  };
  say("jalt files demo: 1 jalt-push, %d relays, %d jalt-pull in %s\n", o.receivers + 1, o.receivers + 1, where);
  say("%d files of %d blocks (%zu bytes each); framing 1: JALT_LR k = %d, m = %d, up to %d rounds; "
      "framing 2: the object-level code, up to %d rounds, one receiver more from round %d\n\n",
      o.objects, o.blocks, chunk * static_cast<size_t>(o.blocks), kK, kM, o.rounds, o.code_rounds,
      o.code_rounds / 2 + 1);
  say("Framing 1, the carousel: objects complete by round\n");
  say("%6s %8s %6s %9s %10s %10s %8s\n", "loss", "measured", "rounds", "complete", "measured", "expected",
      "within");
  say("%6s %8s %6s %9s %10s %10s %8s\n", "", "loss", "", "files", "fraction", "", "3 s.e.");
  std::fflush(stdout);
  auto t0 = std::chrono::steady_clock::now();
  int status = kExitOk;
  const CarouselBytes cb = carousel_bytes(o, chunk, std::strlen("set/file-000.bin"));
  std::vector<Row> rows;
  for (size_t i = 0; i < o.losses.size(); ++i) {
    Run run, coded;
    // A failed run drops this rate from tables and plot and sets the exit status, but the
    // remaining rates still run. Framing 2 is not tried when framing 1 has failed. The index, not
    // the rate, picks the addresses, so a rate listed twice is fine.
    if (!run_one(o, work, bin, o.losses[i] / 100, static_cast<int>(i), 1, &run) ||
        !run_one(o, work, bin, o.losses[i] / 100, static_cast<int>(i), 2, &coded)) {
      status = kExitFailure;
      continue;
    }
    for (int r = 1; r <= o.rounds; ++r) {
      double e = expected_complete(run.loss, r, o.blocks);
      // The standard error of a fraction of n independent trials. For e = 0.932 and 128 objects it
      // is 0.022, so 0.866 to 0.999 counts as within. Without loss it is 0, and the 1e-9 then
      // absorbs rounding.
      double se = std::sqrt(e * (1 - e) / static_cast<double>(run.total));
      double f = static_cast<double>(run.by_round[static_cast<size_t>(r - 1)]) / static_cast<double>(run.total);
      bool within = std::fabs(f - e) <= 3 * se + 1e-9;
      if (o.json)
        std::printf("{\"tool\":\"jalt-files-demo\",\"report\":\"round\",\"loss\":%.3f,\"measured_loss\":%.4f,"
                    "\"round\":%d,\"complete\":%llu,\"total\":%llu,\"fraction\":%.4f,\"expected\":%.4f,"
                    "\"within_3se\":%s}\n",
                    run.loss, run.measured_loss, r,
                    static_cast<unsigned long long>(run.by_round[static_cast<size_t>(r - 1)]),
                    static_cast<unsigned long long>(run.total), f, e, within ? "true" : "false");
      else
        std::printf("%5.1f%% %7.2f%% %6d %4llu/%-4llu %10.4f %10.4f %8s\n", run.loss * 100, run.measured_loss * 100,
                    r, static_cast<unsigned long long>(run.by_round[static_cast<size_t>(r - 1)]),
                    static_cast<unsigned long long>(run.total), f, e, within ? "yes" : "NO");
    }
    std::fflush(stdout);
    Row row{run.loss, carousel_w(o, run, cb, set_bytes), 0, 0, 0};
    row.code = code_w(coded, set_bytes, &row.complete);
    // Stays 0 if the late receiver did not finish, which the output shows as incomplete.
    if (coded.late_done)
      row.late = static_cast<double>(coded.late_complete - coded.late_first) / set_bytes;
    rows.push_back(row);
  }
  auto w_text = [](double w) {
    char b[32];
    if (w > 0) std::snprintf(b, sizeof b, "%.2f", w);
    else std::snprintf(b, sizeof b, "incomplete");
    return std::string(b);
  };
  say("\nWire bytes the sender spent until every receiver had every object verified, over the set's bytes\n");
  say("%6s %8s %10s %10s %10s %9s\n", "loss", "limit", "carousel", "code", "late rx", "complete");
  say("%6s %8s %10s %10s %10s %9s\n", "", "1/(1-p)", "framing 1", "framing 2", "from join", "framing 2");
  for (const Row &r : rows) {
    if (o.json)
      std::printf("{\"tool\":\"jalt-files-demo\",\"report\":\"wire\",\"loss\":%.3f,\"limit\":%.4f,"
                  "\"carousel\":%.4f,\"code\":%.4f,\"late\":%.4f,\"complete\":%u,\"receivers\":%d}\n",
                  r.loss, 1 / (1 - r.loss), r.carousel > 0 ? r.carousel : 0.0, r.code > 0 ? r.code : 0.0,
                  r.late > 0 ? r.late : 0.0, r.complete, o.receivers);
    else
      std::printf("%5.1f%% %8.2f %10s %10s %10s %5u/%-3d\n", r.loss * 100, 1 / (1 - r.loss),
                  w_text(r.carousel).c_str(), w_text(r.code).c_str(), w_text(r.late).c_str(), r.complete,
                  o.receivers);
  }
  std::string svg = svg_plot(o, rows);
  std::fputs(svg.c_str(), svg_file);
  std::fclose(svg_file);
  fs::remove_all(work);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (o.json) {
    std::string plot;
    for (char c : o.svg) {  // a file name in a JSON string
      // Quotes and backslashes are escaped, and control characters are dropped, as JSON does not
      // allow them raw in a string.
      if (c == '"' || c == '\\') plot += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) plot += c;
    }
    std::printf("{\"tool\":\"jalt-files-demo\",\"report\":\"final\",\"plot\":\"%s\",\"time_s\":%.1f}\n",
                plot.c_str(), secs);
    return status;
  }
  std::printf("\nplot: %s   (%.1f s)\n", o.svg.c_str(), secs);
  // Sums up the last rate for which both runs succeeded; when none did, the line is absent and the
  // exit status tells of the failure.
  if (!rows.empty()) {
    const Row &r = rows.back();
    std::printf("files-demo: %d receivers, loss %g %%, complete %u of %d, wire/set %.2f, limit %.2f\n", o.receivers,
                r.loss * 100, r.complete, o.receivers, r.code, 1 / (1 - r.loss));
  }
  return status;
}
