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

extern char **environ;

namespace fs = std::filesystem;
using namespace jalt_tools;

namespace {

const char *kTool = "jalt-files-demo";

const char *kHelp = R"(usage: jalt-files-demo [options]

Sends a set of files with jalt-push --rounds R to several jalt-pull
receivers, each behind its own lossy relay, once per loss rate, and prints
for every round count r = 1..R the fraction of objects complete after r
rounds beside the expectation (1 - (1 - q)^r)^B, where q is the probability
that a JALT_LR block (k = 4, m = 3) survives one round and B the blocks per
object. Writes an SVG plot of both.

  --losses LIST       loss rates in percent (default 0,5,10,20,30)
  --rounds N          carousel rounds, 1..20 (default 4)
  --receivers N       receivers per loss rate, 1..16 (default 8)
  --objects N         files in the set (default 16)
  --blocks N          blocks (chunks) per file (default 16)
  --mtu N             datagram size, 100..4096 (default 1044: 4 KB blocks)
  -r, --rate BYTES_PER_S  sender rate option (default 4000000)
  --seed N            seed of the relays' losses (default 1)
  --svg FILE          where the plot goes (default jalt-files-demo.svg)
  --no-netns          stay in the current network namespace
  -h, --help          this text
  -V, --version       the tool's name and version

As root (or where user namespaces are allowed) the demo moves itself into a
private network namespace with only a loopback interface; in any case every
socket is bound to 127.0.0.1 with multicast TTL 0.
Exit status: 0 done, 1 a run failed, 2 bad command line.
)";

constexpr int kK = 4, kM = 3;

struct Options {
  std::vector<double> losses = {0, 5, 10, 20, 30};
  int rounds = 4, receivers = 8, objects = 16, blocks = 16, mtu = 1044, rate = 4000000;
  uint64_t seed = 1;
  std::string svg = "jalt-files-demo.svg";
  bool netns = true;
};

Options parse(int argc, char **argv) {
  Options o;
  Args a(argc, argv, kHelp);
  std::string opt;
  while (a.next(&opt)) {
    if (opt == "--losses") o.losses = parse_double_list(opt, a.value(), 0, 90);
    else if (opt == "--rounds") o.rounds = static_cast<int>(parse_uint(opt, a.value(), 1, 20));
    else if (opt == "--receivers") o.receivers = static_cast<int>(parse_uint(opt, a.value(), 1, 16));
    else if (opt == "--objects") o.objects = static_cast<int>(parse_uint(opt, a.value(), 1, 1000));
    else if (opt == "--blocks") o.blocks = static_cast<int>(parse_uint(opt, a.value(), 1, 10000));
    else if (opt == "--mtu") o.mtu = static_cast<int>(parse_uint(opt, a.value(), 100, 4096));
    else if (opt == "--rate") o.rate = static_cast<int>(parse_uint(opt, a.value(), 10000, 1000000000));
    else if (opt == "--seed") o.seed = parse_uint(opt, a.value(), 0, UINT64_MAX);
    else if (opt == "--svg") o.svg = a.file_value();
    else if (opt == "--no-netns") o.netns = !a.flag();
    else throw UsageError{"unknown option " + opt};
  }
  return o;
}

// ------------------------------------------------------------ expectation

double binom_pmf(int n, int j, double p) {
  return std::exp(std::lgamma(n + 1) - std::lgamma(j + 1) - std::lgamma(n - j + 1)) * std::pow(p, j) *
         std::pow(1 - p, n - j);
}

// A block of k + m packets survives one round: at most m of them lost.
double block_survives(double p) {
  double q = 0;
  for (int j = 0; j <= kM; ++j) q += binom_pmf(kK + kM, j, p);
  return q;
}

double expected_complete(double p, int rounds, int blocks) {
  double q = block_survives(p);
  return std::pow(1 - std::pow(1 - q, rounds), blocks);
}

// ------------------------------------------------------------ processes

pid_t spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status, or 128 + signal; killed after the deadline.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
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

std::string slurp(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ------------------------------------------------------------ one run

struct Run {
  double loss = 0;               // nominal, fraction
  double measured_loss = 0;      // at the relays
  std::vector<uint64_t> by_round;  // objects complete after round r (index r - 1)
  uint64_t total = 0;            // receivers x objects
};

bool run_one(const Options &o, const fs::path &work, const fs::path &bin, double loss, int run_no, Run *res) {
  const std::string in_group = "239.65.0." + std::to_string(run_no + 1);
  const uint16_t port = static_cast<uint16_t>(32000 + run_no * 20);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<std::unique_ptr<jalt_relay::Relay>> relays;
  std::vector<pid_t> pulls;
  bool ok = true;
  for (int i = 0; i < o.receivers && ok; ++i) {
    jalt_relay::Config c;
    c.from = {in_group, port};
    c.to = {"239.65.1" + std::to_string(run_no) + "." + std::to_string(i + 1), static_cast<uint16_t>(port + 1 + i)};
    c.loss = loss;
    c.seed = o.seed * 1000003 + static_cast<uint64_t>(run_no) * 101 + static_cast<uint64_t>(i);
    c.max_ms = 120000;
    auto r = std::make_unique<jalt_relay::Relay>(c);
    if (!r->start()) {
      std::fprintf(stderr, "%s: relay: %s\n", kTool, r->error().c_str());
      return false;
    }
    fs::path dir = work / ("rx" + std::to_string(run_no) + "-" + std::to_string(i));
    fs::create_directories(dir);
    pid_t pid = spawn({(bin / "jalt-pull").string(), "--files", dir.string(), "--timeout", "5", "--wait", "60", "--quiet",
                       c.to.addr + ":" + std::to_string(c.to.port)},
                      (dir.string() + ".report"), (dir.string() + ".err"));
    if (pid < 0 || !wait_joined(c.to.addr)) ok = false;
    pulls.push_back(pid);
    relays.push_back(std::move(r));
  }
  if (ok && !wait_joined(in_group)) ok = false;
  if (ok) {
    pid_t push = spawn({(bin / "jalt-push").string(), "--quiet", "--rounds", std::to_string(o.rounds), "--mtu",
                        std::to_string(o.mtu), "--rate", std::to_string(o.rate), in_group + ":" + std::to_string(port),
                        (work / "set").string()},
                       (work / "push.out").string(), (work / "push.err").string());
    if (push < 0 || reap(push, deadline) != 0) {
      std::fprintf(stderr, "%s: jalt-push failed: %s\n", kTool, slurp(work / "push.err").c_str());
      ok = false;
    }
  }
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
  for (int i = 0; i < o.receivers; ++i) {
    std::istringstream report(slurp(work / ("rx" + std::to_string(run_no) + "-" + std::to_string(i) + ".report")));
    std::string line;
    while (std::getline(report, line)) {
      unsigned id = 0, round = 0;
      unsigned long long size = 0;
      if (std::sscanf(line.c_str(), "object %u complete %llu bytes round %u", &id, &size, &round) == 3 && round >= 1)
        for (size_t r = round - 1; r < res->by_round.size(); ++r) ++res->by_round[r];
    }
  }
  return true;
}

// ------------------------------------------------------------ SVG

std::string svg_plot(const Options &o, const std::vector<Run> &runs) {
  const double W = 720, H = 460, L = 70, R = 150, T = 40, B = 60;
  const double pw = W - L - R, ph = H - T - B;
  auto X = [&](double r) { return L + pw * (o.rounds > 1 ? (r - 1) / (o.rounds - 1) : 0.5); };
  auto Y = [&](double f) { return T + ph * (1 - f); };
  static const char *colors[] = {"#1e8449", "#2471a3", "#b9770e", "#c0392b", "#7d3c98", "#566573", "#17a589"};
  char b[512];
  std::string s;
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
                "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"13\">\n",
                W, H, W, H);
  s += b;
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  std::snprintf(b, sizeof b,
                "<text x=\"%.0f\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">Files complete after r rounds "
                "(%d blocks per file, JALT_LR k=4 m=3)</text>\n",
                W / 2, o.blocks);
  s += b;
  for (int i = 0; i <= 5; ++i) {
    double f = i / 5.0;
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/><text x=\"%.1f\" y=\"%.1f\" "
                  "text-anchor=\"end\">%.1f</text>\n",
                  L, Y(f), L + pw, Y(f), L - 6, Y(f) + 4, f);
    s += b;
  }
  for (int r = 1; r <= o.rounds; ++r) {
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/><text x=\"%.1f\" y=\"%.1f\" "
                  "text-anchor=\"middle\">%d</text>\n",
                  X(r), T, X(r), T + ph, X(r), T + ph + 18, r);
    s += b;
  }
  std::snprintf(b, sizeof b,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">rounds of the carousel</text>\n"
                "<text transform=\"translate(18 %.1f) rotate(-90)\" text-anchor=\"middle\">fraction of files complete"
                "</text>\n",
                L, T, pw, ph, L + pw / 2, H - 16, T + ph / 2);
  s += b;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run &run = runs[i];
    const char *c = colors[i % 7];
    std::string pts;
    for (int r = 1; r <= o.rounds; ++r) {
      std::snprintf(b, sizeof b, "%.1f,%.1f ", X(r), Y(expected_complete(run.loss, r, o.blocks)));
      pts += b;
    }
    s += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + c + "\" stroke-dasharray=\"5,4\"/>\n";
    for (int r = 1; r <= o.rounds; ++r) {
      double f = static_cast<double>(run.by_round[static_cast<size_t>(r - 1)]) / static_cast<double>(run.total);
      std::snprintf(b, sizeof b,
                    "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"><title>%.0f%% loss, %d rounds: %.4f</title>"
                    "</circle>\n",
                    X(r), Y(f), c, run.loss * 100, r, f);
      s += b;
    }
    double ly = T + 10 + 22 * static_cast<double>(i);
    std::snprintf(b, sizeof b,
                  "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
                  "y2=\"%.1f\" stroke=\"%s\" stroke-dasharray=\"5,4\"/><text x=\"%.1f\" y=\"%.1f\">%.0f%% loss</text>\n",
                  L + pw + 20, ly, c, L + pw + 28, ly, L + pw + 48, ly, c, L + pw + 54, ly + 4, run.loss * 100);
    s += b;
  }
  std::snprintf(b, sizeof b,
                "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\">dots: measured</text><text x=\"%.1f\" y=\"%.1f\" "
                "font-size=\"11\">dashes: expected</text>\n",
                L + pw + 20, T + 30 + 22 * static_cast<double>(runs.size()), L + pw + 20,
                T + 46 + 22 * static_cast<double>(runs.size()));
  s += b;
  s += "</svg>\n";
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_command_line(kTool, [&] { o = parse(argc, argv); })) return kExitUsage;
  signal(SIGPIPE, SIG_IGN);
  const char *where = "the loopback interface of this host";
  bool private_net = jalt_netns::only_loopback();
  if (!private_net && o.netns && (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0))
    private_net = true;
  if (private_net) {
    where = "a private network namespace (loopback only)";
    jalt_netns::loopback_up_with_multicast_route();
  }
  std::error_code ec;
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
  std::mt19937 rng(static_cast<uint32_t>(o.seed));
  for (int i = 0; i < o.objects; ++i) {
    std::string data(chunk * static_cast<size_t>(o.blocks), '\0');
    for (auto &c : data) c = static_cast<char>(rng());
    char name[32];
    std::snprintf(name, sizeof name, "file-%03d.bin", i);
    std::ofstream(work / "set" / name, std::ios::binary) << data;
  }
  std::FILE *svg_file = std::fopen(o.svg.c_str(), "w");
  if (!svg_file) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, o.svg.c_str(), std::strerror(errno));
    fs::remove_all(work);
    return kExitFailure;
  }
  std::printf("jalt files demo: 1 jalt-push, %d relays, %d jalt-pull in %s\n", o.receivers, o.receivers, where);
  std::printf("%d files of %d blocks (%zu bytes each), JALT_LR k = %d, m = %d, up to %d rounds\n\n", o.objects,
              o.blocks, chunk * static_cast<size_t>(o.blocks), kK, kM, o.rounds);
  std::printf("%6s %8s %6s %9s %10s %10s %8s\n", "loss", "measured", "rounds", "complete", "measured", "expected",
              "within");
  std::printf("%6s %8s %6s %9s %10s %10s %8s\n", "", "loss", "", "files", "fraction", "", "3 s.e.");
  std::fflush(stdout);
  auto t0 = std::chrono::steady_clock::now();
  int status = kExitOk;
  std::vector<Run> runs;
  for (size_t i = 0; i < o.losses.size(); ++i) {
    Run run;
    if (!run_one(o, work, bin, o.losses[i] / 100, static_cast<int>(i), &run)) {
      status = kExitFailure;
      continue;
    }
    for (int r = 1; r <= o.rounds; ++r) {
      double e = expected_complete(run.loss, r, o.blocks);
      double se = std::sqrt(e * (1 - e) / static_cast<double>(run.total));
      double f = static_cast<double>(run.by_round[static_cast<size_t>(r - 1)]) / static_cast<double>(run.total);
      bool within = std::fabs(f - e) <= 3 * se + 1e-9;
      std::printf("%5.1f%% %7.2f%% %6d %4llu/%-4llu %10.4f %10.4f %8s\n", run.loss * 100, run.measured_loss * 100, r,
                  static_cast<unsigned long long>(run.by_round[static_cast<size_t>(r - 1)]),
                  static_cast<unsigned long long>(run.total), f, e, within ? "yes" : "NO");
    }
    std::fflush(stdout);
    runs.push_back(run);
  }
  std::string svg = svg_plot(o, runs);
  std::fputs(svg.c_str(), svg_file);
  std::fclose(svg_file);
  fs::remove_all(work);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("\nplot: %s   (%.1f s)\n", o.svg.c_str(), secs);
  return status;
}
