// jalt-demo: one sender, a lossy relay per receiver, and several receivers on
// loopback multicast, for a sweep of loss rates on both socket types. Prints
// what was sent, delivered whole, repaired and lost beside the binomial
// expectation, and writes an SVG plot of the delivered fraction.
//
// The sender and the receivers are child processes (this program run again
// with a hidden --role), so each has the library and its statistics to
// itself; the relays run as threads of the parent.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "keys.h"
#include "netns.h"
#include "relay.h"

extern char **environ;

using namespace jalt_tools;

namespace {

const char *kTool = "jalt-demo";

const char *kHelp = R"(usage: jalt-demo [options]

Runs one sender, one lossy relay per receiver and several receivers on
loopback multicast for each loss rate, first with JALT_UR, then with JALT_LR
(k = 4, m = 3), and prints per run the messages sent, delivered whole,
repaired and lost beside the binomial expectation. Writes an SVG plot of the
delivered fraction against the loss rate.

  --losses LIST       loss rates in percent (default 0,1,2,5,10,20,30)
  --receivers N       receivers per run, each behind its own relay (default 4)
  --messages N        messages per run (default 2000)
  --size N            bytes per message, 16..4076 (default 1000)
  -r, --rate BYTES_PER_S  sender rate (default 6000000)
  --seed N            seed of the relays' losses (default 1)
  --svg FILE          where the plot goes (default jalt-demo.svg)
  --no-netns          stay in the current network namespace
  --ipv6              the same over IPv6: groups ff15::64:..., the sender on one
                      end of a veth pair and the receivers on the other, in a
                      network namespace of the demo's own (needs root)
  --secure auth|encrypt  every socket in that secure mode, with the key of
                      --key-file (without it, a new key made for the run)
  --key-file PATH     the group's 32-byte key
  -j, --json          one JSON object per run on standard output instead of the
                      table (fields: tool, report "run", type, loss_pct, sent,
                      whole, repaired, lost, corrupted, delivered, expected,
                      within_3se), then one with report "final" (runs, plot,
                      time_s)
  -h, --help          this text
  -V, --version       the tool's name and version

When it may (as root), the demo moves itself into a private network namespace
with only a loopback interface, so its traffic cannot leave the host; in any
case every socket is bound to 127.0.0.1 with multicast TTL 0.
Exit status: 0 done, 1 a run failed, 2 bad command line.
)";

constexpr int kK = 4, kM = 3;

struct Options {
  std::vector<double> losses = {0, 1, 2, 5, 10, 20, 30};
  int receivers = 4;
  uint32_t messages = 2000;
  size_t size = 1000;
  bool json = false;  // a JSON object per run instead of the table
  int rate = 6000000;
  uint64_t seed = 1;
  std::string svg = "jalt-demo.svg";
  bool netns = true;
  bool ipv6 = false;
  SecureOptions secure;  // --secure, --key-file (handed to every child)
};

// The IPv6 test bed: a veth pair in the demo's own namespace. The sender
// sends through A; relays and receivers join on B, and the relays send
// through A again, so every hop crosses the pair.
const char *kVethA = "jdemo6a", *kVethB = "jdemo6b";
const char *kAddrA = "fd00:64::1", *kAddrB = "fd00:64::2";

// The secure mode of a child from its two last arguments: MODE KEY_FILE.
SecureOptions child_secure(char **a) {
  SecureOptions sec;
  sec.mode = std::atoi(a[0]);
  sec.key_file = a[1];
  return sec;
}

// ------------------------------------------------------------ child roles

// --role send TYPE GROUP PORT COUNT SIZE RATE SECURE_MODE KEY_FILE
int role_send(char **a) {
  int type = std::atoi(a[0]);
  std::string group = a[1];
  uint16_t port = static_cast<uint16_t>(std::atoi(a[2]));
  uint32_t count = static_cast<uint32_t>(std::atol(a[3]));
  size_t size = static_cast<size_t>(std::atol(a[4]));
  int32_t rate = std::atoi(a[5]);
  if (!startup("jalt-demo sender")) return 1;
  int s = mc_socket(MC_FAMILY, type, 0);
  const bool v6 = is_ipv6(group);
  SockAddr local = make_sockaddr(v6 ? kAddrA : "127.0.0.1", 0), g = make_sockaddr(group, port);
  unsigned char ttl = v6 ? 1 : 0;  // IPv6: across the pair, never further
  uint16_t k = kK, m = kM;
  if (s < 0 || mc_bind(s, local.sa(), local.len) != 1 || mc_connect(s, g.sa(), g.len) != 1 ||
      mc_setsockopt(s, MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, 1) != 0 ||
      (type == JALT_LR && (mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2) != 0 ||
                           mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2) != 0)) ||
      mc_setsockopt(s, MC_LEVEL, MC_OPT_RATE, &rate, 4) != 0) {
    lib_error("jalt-demo sender", "set-up failed");
    return 1;
  }
  if (!child_secure(a + 6).apply("jalt-demo sender", s)) return 1;
  std::vector<uint8_t> msg(size);
  // One message more than counted: the last counted block is then decided
  // by the arrival of the next one, as in a stream that goes on.
  for (uint32_t i = 0; i <= count; ++i) {
    fill_payload(msg.data(), size, i);
    if (mc_send(s, msg.data(), static_cast<int>(size), 0) != static_cast<int>(size)) {
      lib_error("jalt-demo sender", "send failed");
      return 1;
    }
  }
  mc_close(s);
  JALT_Cleanup();
  return 0;
}

// --role recv TYPE GROUP PORT COUNT IDLE_MS SECURE_MODE KEY_FILE
// Prints "ready" once joined, then at the end one line
//   done GOOD CORRUPT CORRECTED GIVEN_UP
// and a line of '0'/'1' per message index (1: delivered whole and intact).
int role_recv(char **a) {
  int type = std::atoi(a[0]);
  std::string group = a[1];
  uint16_t port = static_cast<uint16_t>(std::atoi(a[2]));
  uint32_t count = static_cast<uint32_t>(std::atol(a[3]));
  int idle_ms = std::atoi(a[4]);
  if (!startup("jalt-demo receiver")) return 1;
  int s = mc_socket(MC_FAMILY, type, 0);
  SockAddr local = make_sockaddr(is_ipv6(group) ? kAddrB : "127.0.0.1", port),
           g = make_sockaddr(group, port);
  uint16_t k = kK, m = kM;
  int rcvbuf = 4 << 20;
  if (s < 0 || mc_bind(s, local.sa(), local.len) != 1 || mc_join(s, g.sa(), g.len) != 1 ||
      (type == JALT_LR && (mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2) != 0 ||
                           mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2) != 0))) {
    lib_error("jalt-demo receiver", "set-up failed");
    return 1;
  }
  mc_setsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &rcvbuf, 4);  // best effort
  if (!child_secure(a + 5).apply("jalt-demo receiver", s)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);

  // Closing the socket ends a blocked receive; the statistics are read first.
  std::atomic<int64_t> last_ms{0};
  std::atomic<bool> finished{false}, closed{false};
  JALT_STATS st{};
  std::mutex close_mu;
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  auto close_once = [&] {
    std::lock_guard<std::mutex> l(close_mu);
    if (closed) return;
    int err;
    read_stats(s, &st, &err);
    closed = true;
    mc_close(s);
  };
  last_ms = now_ms();
  // Until the first message the sender may still be starting (slowly, on a
  // busy machine or under a sanitizer): the idle limit counts from then on.
  std::atomic<bool> heard{false};
  std::thread watchdog([&] {
    while (!finished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (now_ms() - last_ms > (heard ? idle_ms : 10 * idle_ms + 2000)) {
        close_once();
        return;
      }
    }
  });
  std::vector<char> good(count, '0');
  uint64_t ngood = 0, corrupt = 0, got = 0;
  std::vector<uint8_t> buf(65535);
  while (got < count) {
    int r = mc_recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (r < 0) break;
    last_ms = now_ms();
    heard = true;
    uint32_t idx = 0;
    if (check_payload(buf.data(), static_cast<size_t>(r), &idx) != PayloadCheck::kGood) {
      ++corrupt;
    } else if (idx < count) {
      if (good[idx] == '0') ++ngood;
      good[idx] = '1';
      ++got;
    }
  }
  finished = true;
  close_once();
  watchdog.join();
  std::printf("done %llu %llu %lu %lu\n%.*s\n", static_cast<unsigned long long>(ngood),
              static_cast<unsigned long long>(corrupt), static_cast<unsigned long>(st.proto_data_corrected),
              static_cast<unsigned long>(st.proto_data_dropped), static_cast<int>(count), good.data());
  std::fflush(stdout);
  JALT_Cleanup();
  return 0;
}

// ------------------------------------------------------------ processes

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  std::string text;
};

bool spawn(const std::vector<std::string> &args, Child *c) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int r = posix_spawn(&c->pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (r != 0) {
    close(fds[0]);
    return false;
  }
  c->out = fds[0];
  return true;
}

// Reads what the child wrote until `until` appears, EOF, or the deadline.
bool read_until(Child *c, const char *until, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  while (c->text.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{c->out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(c->out, buf, sizeof buf);
    if (n <= 0) return c->text.find(until) != std::string::npos;
    c->text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int reap(Child *c, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(c->pid, &status, WNOHANG);
    if (r == c->pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(c->pid, SIGKILL);
      waitpid(c->pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (c->out >= 0) close(c->out);
  c->out = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// ------------------------------------------------------------ statistics

double binom_pmf(int n, int j, double p) {
  return std::exp(std::lgamma(n + 1) - std::lgamma(j + 1) - std::lgamma(n - j + 1)) *
         std::pow(p, j) * std::pow(1 - p, n - j);
}

// Probability that a message arrives whole at packet loss p.
double expected_whole(int type, double p) {
  if (type == JALT_UR) return 1 - p;  // one packet per message
  double s = 0;
  for (int j = 0; j <= kM; ++j) s += binom_pmf(kK + kM, j, p);
  return s;
}

struct Result {
  int type;
  double loss;  // fraction
  uint64_t sent = 0, whole = 0, repaired = 0, lost = 0, corrupt = 0;
  uint64_t packets = 0, dropped = 0;
  double expected = 0, se = 0;
  bool ok = true;
};

// ------------------------------------------------------------ one run

// Records, per relay, how many datagrams of each block it dropped.
struct LossLog {
  std::mutex mu;
  std::map<uint32_t, int> lost_by_block;
};

bool run_one(const Options &o, int type, double loss, int run_no, Result *res) {
  const std::string group_in = o.ipv6 ? "ff15::64:0:1" : "239.64.0.1";
  const uint16_t port_in = static_cast<uint16_t>(31000 + run_no * 20);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  std::vector<std::unique_ptr<jalt_relay::Relay>> relays;
  std::vector<std::unique_ptr<LossLog>> logs;
  std::vector<Child> rx(static_cast<size_t>(o.receivers));
  for (int i = 0; i < o.receivers; ++i) {
    auto log = std::make_unique<LossLog>();
    jalt_relay::Config c;
    c.from = {group_in, port_in};
    c.to = {(o.ipv6 ? "ff15::64:1:" : "239.64.1.") + std::to_string(i + 1),
            static_cast<uint16_t>(port_in + 1 + i)};
    if (o.ipv6) {
      c.from_iface = kVethB;
      c.to_iface = kVethA;
    }
    c.max_ms = 30000;
    auto rng = std::make_shared<std::mt19937_64>(o.seed * 1000003 + static_cast<uint64_t>(run_no) * 101 +
                                                 static_cast<uint64_t>(i));
    LossLog *lp = log.get();
    c.decide = [rng, loss, lp](const jalt_relay::Datagram &d) -> unsigned {
      double u = static_cast<double>((*rng)() >> 11) * 0x1.0p-53;
      if (u >= loss) return jalt_relay::kNone;
      std::lock_guard<std::mutex> l(lp->mu);
      ++lp->lost_by_block[d.header.block_no];
      return jalt_relay::kDrop;
    };
    auto r = std::make_unique<jalt_relay::Relay>(c);
    if (!r->start()) {
      std::fprintf(stderr, "%s: relay: %s\n", kTool, r->error().c_str());
      return false;
    }
    if (!spawn({"jalt-demo", "--role", "recv", std::to_string(type), c.to.addr, std::to_string(c.to.port),
                std::to_string(o.messages), "800", std::to_string(o.secure.mode), o.secure.key_file},
               &rx[static_cast<size_t>(i)])) {
      std::fprintf(stderr, "%s: cannot start a receiver\n", kTool);
      return false;
    }
    relays.push_back(std::move(r));
    logs.push_back(std::move(log));
  }
  bool ok = true;
  for (auto &c : rx)
    if (!read_until(&c, "ready\n", deadline)) ok = false;
  Child tx;
  if (ok) {
    ok = spawn({"jalt-demo", "--role", "send", std::to_string(type), group_in, std::to_string(port_in),
                std::to_string(o.messages), std::to_string(o.size), std::to_string(o.rate),
                std::to_string(o.secure.mode), o.secure.key_file},
               &tx);
    if (ok && reap(&tx, deadline) != 0) ok = false;
  }
  for (auto &c : rx) {
    read_until(&c, "\x04", deadline);  // never written: reads to the end of its output
    reap(&c, deadline);
  }
  for (auto &r : relays) r->stop();
  if (!ok) {
    std::fprintf(stderr, "%s: the sender failed\n", kTool);
    return false;
  }

  res->type = type;
  res->loss = loss;
  for (size_t i = 0; i < rx.size(); ++i) {
    const std::string &t = rx[i].text;
    auto at = t.find("done ");
    unsigned long long good = 0, corrupt = 0;
    unsigned long corrected = 0, given_up = 0;
    if (at == std::string::npos ||
        std::sscanf(t.c_str() + at, "done %llu %llu %lu %lu", &good, &corrupt, &corrected, &given_up) != 4) {
      std::fprintf(stderr, "%s: receiver %zu reported nothing\n", kTool, i);
      return false;
    }
    auto nl = t.find('\n', at);
    std::string bits = nl == std::string::npos ? "" : t.substr(nl + 1, o.messages);
    if (bits.size() < o.messages) bits.resize(o.messages, '0');
    auto counts = relays[i]->counters();
    res->packets += counts.received;
    res->dropped += counts.dropped;
    std::lock_guard<std::mutex> l(logs[i]->mu);
    for (uint32_t idx = 0; idx < o.messages; ++idx) {
      ++res->sent;
      if (bits[idx] == '1') {
        ++res->whole;
        // Message idx went out as block idx + 1 (block numbers start at 1).
        auto it = logs[i]->lost_by_block.find(idx + 1);
        if (type == JALT_LR && it != logs[i]->lost_by_block.end() && it->second > 0) ++res->repaired;
      } else {
        ++res->lost;
      }
    }
    res->corrupt += corrupt;
  }
  res->expected = expected_whole(type, loss);
  res->se = std::sqrt(res->expected * (1 - res->expected) / static_cast<double>(res->sent));
  double measured = static_cast<double>(res->whole) / static_cast<double>(res->sent);
  res->ok = std::fabs(measured - res->expected) <= 3 * res->se + 1e-12 && res->corrupt == 0;
  return true;
}

// ------------------------------------------------------------ SVG

std::string svg_plot(const std::vector<Result> &rs, double max_loss) {
  const double W = 720, H = 460, L = 70, R = 20, T = 40, B = 60;
  const double pw = W - L - R, ph = H - T - B;
  double xmax = std::max(0.05, std::ceil(max_loss * 20) / 20);
  const double ymin = 0.5;
  auto X = [&](double loss) { return L + pw * loss / xmax; };
  auto Y = [&](double f) { return T + ph * (1 - (std::max(f, ymin) - ymin) / (1 - ymin)); };
  char b[512];
  std::string s;
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                "font-family=\"sans-serif\" font-size=\"13\">\n",
                W, H, W, H);
  s += b;
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"360\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">Messages delivered whole against packet loss</text>\n";
  // Grid and axes.
  for (int i = 0; i <= 5; ++i) {
    double f = ymin + (1 - ymin) * i / 5.0;
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.1f</text>\n",
                  L, Y(f), L + pw, Y(f), L - 6, Y(f) + 4, f);
    s += b;
  }
  int xticks = static_cast<int>(std::round(xmax / 0.05));
  for (int i = 0; i <= xticks; ++i) {
    double x = 0.05 * i;
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.0f%%</text>\n",
                  X(x), T, X(x), T + ph, X(x), T + ph + 18, x * 100);
    s += b;
  }
  std::snprintf(b, sizeof b,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">packet loss rate at the relay</text>\n"
                "<text transform=\"translate(18 %.1f) rotate(-90)\" text-anchor=\"middle\">fraction delivered whole</text>\n",
                L, T, pw, ph, L + pw / 2, H - 16, T + ph / 2);
  s += b;
  struct Series {
    int type;
    const char *name, *color;
  } series[] = {{JALT_UR, "JALT_UR", "#c0392b"}, {JALT_LR, "JALT_LR k=4 m=3", "#2471a3"}};
  int row = 0;
  for (const auto &se : series) {
    // Expected curve.
    std::string pts;
    for (int i = 0; i <= 100; ++i) {
      double p = xmax * i / 100.0;
      std::snprintf(b, sizeof b, "%.1f,%.1f ", X(p), Y(expected_whole(se.type, p)));
      pts += b;
    }
    s += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + se.color +
         "\" stroke-dasharray=\"5,4\"/>\n";
    // Measured points.
    for (const auto &r : rs) {
      if (r.type != se.type) continue;
      double f = static_cast<double>(r.whole) / static_cast<double>(r.sent);
      std::snprintf(b, sizeof b, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"><title>%s %.0f%%: %.4f</title></circle>\n",
                    X(r.loss), Y(f), se.color, se.name, r.loss * 100, f);
      s += b;
    }
    // Legend.
    double ly = T + ph - 84 + 36 * row++;  // lower left, below the curves
    std::snprintf(b, sizeof b,
                  "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\">%s measured</text>\n"
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-dasharray=\"5,4\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\">%s expected (binomial)</text>\n",
                  L + 20, ly, se.color, L + 34, ly + 4, se.name, L + 12, ly + 16, L + 28, ly + 16, se.color, L + 34,
                  ly + 20, se.name);
    s += b;
  }
  s += "</svg>\n";
  return s;
}

Options parse(int argc, char **argv) {
  Options o;
  Args a(argc, argv, kHelp);
  std::string opt;
  while (a.next(&opt)) {
    if (opt == "--losses") {
      o.losses = parse_double_list(opt, a.value(), 0, 90);
    } else if (opt == "--receivers") {
      o.receivers = static_cast<int>(parse_uint(opt, a.value(), 1, 16));
    } else if (opt == "--messages") {
      o.messages = static_cast<uint32_t>(parse_uint(opt, a.value(), 10, 1000000));
    } else if (opt == "--size") {
      o.size = parse_uint(opt, a.value(), kPayloadMin, 4076);
    } else if (opt == "--rate") {
      o.rate = static_cast<int>(parse_uint(opt, a.value(), 10000, 100000000));
    } else if (opt == "--seed") {
      o.seed = parse_uint(opt, a.value(), 0, UINT64_MAX);
    } else if (opt == "--svg") {
      o.svg = a.file_value();
    } else if (opt == "--no-netns") {
      o.netns = !a.flag();
    } else if (opt == "--ipv6") {
      o.ipv6 = a.flag();
    } else if (opt == "--json" || opt == "-j") {
      o.json = a.flag();
    } else if (o.secure.parse_option(opt, a)) {
      // --secure or --key-file
    } else {
      throw UsageError{"unknown option " + opt};
    }
  }
  if (o.ipv6 && !o.netns)
    throw UsageError{"--ipv6 builds its network in a namespace of its own: not with --no-netns"};
  if (!o.secure.key_file.empty() && o.secure.mode == 0)
    throw UsageError{"--key-file needs --secure auth|encrypt"};
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    if (std::strcmp(argv[2], "send") == 0 && argc == 11) return role_send(argv + 3);
    if (std::strcmp(argv[2], "recv") == 0 && argc == 10) return role_recv(argv + 3);
    std::fprintf(stderr, "%s: bad --role\n", kTool);
    return kExitUsage;
  }
  Options o;
  if (!parse_command_line(kTool, [&] { o = parse(argc, argv); })) return kExitUsage;
  signal(SIGPIPE, SIG_IGN);
  // --secure without a key file: a key of this run's own, in a private
  // directory removed at the end.
  std::string key_dir;
  if (o.secure.mode != 0 && o.secure.key_file.empty()) {
    char t[] = "/tmp/jalt-demo-key-XXXXXX";
    std::string why;
    if (!mkdtemp(t) || !write_new_key(std::string(t) + "/key", &why)) {
      std::fprintf(stderr, "%s: cannot make a key: %s\n", kTool, why.empty() ? std::strerror(errno) : why.c_str());
      return kExitFailure;
    }
    key_dir = t;
    o.secure.key_file = key_dir + "/key";
  } else if (o.secure.mode != 0) {
    // A key file the children would refuse is refused once, here, before
    // any of them starts.
    unsigned char key[32];
    std::string why;
    const bool ok = read_key_file(o.secure.key_file, key, &why);
    explicit_bzero(key, sizeof key);
    if (!ok) {
      std::fprintf(stderr, "%s: key file %s: %s\n", kTool, o.secure.key_file.c_str(), why.c_str());
      return kExitFailure;
    }
  }
  struct KeyDirGone {
    std::string dir;
    ~KeyDirGone() {
      if (dir.empty()) return;
      unlink((dir + "/key").c_str());
      rmdir(dir.c_str());
    }
  } key_dir_gone{key_dir};

  // Before any thread exists: a private network namespace when allowed.
  const char *where = "the loopback interface of this host";
  if (o.ipv6) {
    // Always a namespace of its own, even inside a private one, so that the
    // pair is seen by nothing else and goes away with the demo.
    std::string why;
    if (unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "%s: --ipv6 needs a network namespace of its own (run as root): %s\n",
                   kTool, std::strerror(errno));
      return kExitFailure;
    }
    if (!jalt_netns::veth_pair(kVethA, kVethB, kAddrA, kAddrB, &why)) {
      std::fprintf(stderr, "%s: cannot build the IPv6 test network: %s\n", kTool, why.c_str());
      return kExitFailure;
    }
    where = "a private network namespace (a veth pair, IPv6)";
  }
  // A namespace of its own even inside one that has only loopback: demos run
  // side by side (as the tests run them) use the same groups and ports.
  bool private_net = false;
  if (o.netns && !o.ipv6 && (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0)) {
    // As root, or without it through a user namespace where the kernel allows one.
    private_net = true;
  } else if (!o.ipv6 && jalt_netns::only_loopback()) {
    private_net = true;
  }
  if (private_net) {
    where = "a private network namespace (loopback only)";
    jalt_netns::loopback_up_with_multicast_route();
  }
  // On the host nothing is changed: every socket is bound to 127.0.0.1 and
  // sends through it with TTL 0, so no route is needed to keep the traffic on
  // the loopback interface.
  std::FILE *svg_file = std::fopen(o.svg.c_str(), "w");
  if (!svg_file) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, o.svg.c_str(), std::strerror(errno));
    return kExitFailure;
  }

  if (!o.json) {
    std::printf("jalt demo: 1 sender, %d relays, %d receivers in %s\n", o.receivers, o.receivers, where);
    std::printf("%u messages of %zu bytes per run and receiver; JALT_LR with k = %d, m = %d\n\n", o.messages,
                o.size, kK, kM);
    std::printf("%-8s %6s %8s %8s %8s %7s %10s %10s %8s\n", "type", "loss", "sent", "whole", "repaired", "lost",
                "delivered", "expected", "within");
    std::printf("%-8s %6s %8s %8s %8s %7s %10s %10s %8s\n", "", "", "", "", "", "", "", "(binomial)", "3 s.e.");
    std::fflush(stdout);
  }

  auto t0 = std::chrono::steady_clock::now();
  std::vector<Result> results;
  int run_no = 0, status = kExitOk;
  double max_loss = 0;
  for (int type : {JALT_UR, JALT_LR}) {
    for (double pct : o.losses) {
      Result r;
      max_loss = std::max(max_loss, pct / 100);
      if (!run_one(o, type, pct / 100, run_no++, &r)) {
        status = kExitFailure;
        continue;
      }
      results.push_back(r);
      const char *name = type == JALT_UR ? "JALT_UR" : "JALT_LR";
      const double delivered = static_cast<double>(r.whole) / static_cast<double>(r.sent);
      if (o.json) {
        std::printf("{\"tool\":\"jalt-demo\",\"report\":\"run\",\"type\":\"%s\",\"loss_pct\":%.1f,"
                    "\"sent\":%llu,\"whole\":%llu,\"repaired\":%llu,\"lost\":%llu,\"corrupted\":%llu,"
                    "\"delivered\":%.6f,\"expected\":%.6f,\"within_3se\":%s}\n",
                    name, pct, static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.whole),
                    static_cast<unsigned long long>(r.repaired), static_cast<unsigned long long>(r.lost),
                    static_cast<unsigned long long>(r.corrupt), delivered, r.expected, r.ok ? "true" : "false");
      } else {
        std::printf("%-8s %5.1f%% %8llu %8llu %8llu %7llu %9.4f%% %9.4f%% %8s\n", name, pct,
                    static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.whole),
                    static_cast<unsigned long long>(r.repaired), static_cast<unsigned long long>(r.lost),
                    100.0 * delivered, 100.0 * r.expected, r.ok ? "yes" : "NO");
        if (r.corrupt)
          std::printf("         %llu corrupted deliveries!\n", static_cast<unsigned long long>(r.corrupt));
      }
      std::fflush(stdout);
    }
  }
  std::string svg = svg_plot(results, max_loss);
  std::fputs(svg.c_str(), svg_file);
  std::fclose(svg_file);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (o.json) {
    std::string plot;
    for (char c : o.svg) {  // a file name in a JSON string
      if (c == '"' || c == '\\') plot += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) plot += c;
    }
    std::printf("{\"tool\":\"jalt-demo\",\"report\":\"final\",\"runs\":%zu,\"plot\":\"%s\",\"time_s\":%.1f}\n",
                results.size(), plot.c_str(), secs);
  } else {
    std::printf("\nplot: %s   (%.1f s)\n", o.svg.c_str(), secs);
  }
  return status;
}
