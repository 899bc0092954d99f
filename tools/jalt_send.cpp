// jalt-send: sends a file, standard input or synthetic self-checking
// messages to a group as protocol messages.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "monitor.h"
#include "keys.h"

using namespace jalt_tools;

namespace {

const char *kTool = "jalt-send";
// Unpaced, a sender on the same host outruns a receiver that the scheduler
// holds up for a few milliseconds, and its buffer overflows; at this rate
// the default receive buffer of jalt-recv covers 80 ms of such a stall.
constexpr int64_t kDefaultRate = 100000000;
constexpr size_t kMaxPayload = 4096 - 20;  // the largest packet payload

// Adjacent string literals are joined into one text at compile time. Figures such as the default
// rate are typed out here, so they must be kept in step with kDefaultRate and the initial values
// in Options.
const char *kHelp = R"(usage: jalt-send [options] GROUP:PORT [FILE]

Sends FILE (or standard input, or FILE "-") to GROUP:PORT as messages of
--size bytes, or with --count N, N synthetic self-checking messages. An IPv6
group is written [GROUP]:PORT and needs --interface or --bind.

  --type ur|lr        socket type: ur = JALT_UR, lr = JALT_LR (default lr)
  --k N               data packets per block (lr, default 4)
  --m N               redundancy packets per block (lr, default 3)
  --mtu N             largest datagram in bytes, 21..4096 (default: the MTU of
                      the --bind interface less 28 bytes of IP and UDP
                      headers, at most 4096; 1472 on Ethernet)
  -r, --rate BYTES_PER_S  pace the sending to this many message bytes per
                      second (default 100000000, which a receiver on the same
                      host keeps up with; 0: unpaced)
  --ttl N             multicast time-to-live (IPv6: hop limit), 0..255 (default 0 for
                      IPv4: never leaves the host; 1 for IPv6: the link only)
  -b, --bind ADDR[:PORT]  local address to send from (default 127.0.0.1; [IPV6]:PORT)
  -i, --interface NAME    send from the address of interface NAME (of the group's family)
  --size N            bytes per message, 1..65535 (default for FILE: full
                      datagrams, k x (MTU - 20) with lr, MTU - 20 with ur,
                      24 bytes less per packet with --secure;
                      1024 for standard input and with --count, which needs
                      16 or more)
  -c, --count N           send N synthetic messages instead of a file
  --repeat N          send FILE N times (default 1; not with standard input)
  -q, --quiet         no progress bar and no final statistics
  --stats-interval SEC  print the counters every SEC seconds while sending:
                      messages/s, MB/s, credit waits per second
  -j, --json          every report, periodic and final, as one JSON object per
                      line on standard output (fields: see below)
  --json-file PATH    the JSON reports to PATH instead (implies --json)
  --secure auth|encrypt  authenticate every packet (auth), or also encrypt
                      its payload (encrypt), with the key of --key-file
  --key-file PATH     the group's 32-byte key; the file must not be readable
                      by group or others
  --new-key PATH      write a new random key to PATH (mode 0600, never
                      replacing a file) and exit
  -h, --help          this text
  -V, --version       the tool's name and version

Synthetic messages carry their index, length and a CRC-32, so jalt-recv
--check tells good deliveries from corrupted ones. A progress bar with the
rate is shown when standard error is a terminal (and no reports are asked
for); the statistics are printed to standard error at the end, also after
SIGINT (Ctrl-C) or SIGTERM, which stop the sending after the message in
flight.
JSON fields: tool, report ("interval" or "final"), time_s, interval_s (what
the rates cover: since the last report, or the whole run), messages, bytes,
messages_per_s, mb_per_s (10^6 bytes), credit_waits (sends that waited for
pacing credit, i.e. took over 1 ms), credit_wait_s, credit_waits_per_s, and
the counters of JALT_STATS by their names in jalt.h.

)"
R"(A receiver locks onto the first sender it hears and ignores every other one
while that sender is heard: a second jalt-send run to a jalt-recv that is
still running is heard once the first run has been silent for the
receiver's --sender-timeout (2000 ms by default).
)"
R"(
Exit status: 0 sent, 1 a library or file error, 2 bad command line,
3 stopped by SIGINT or SIGTERM before everything was sent.
)";

// Filled by parse() and passed by value to run(), which may still replace size. Negative values of
// mtu and ttl mean "not given", because 0 is a valid TTL.
struct Options {
  std::string group;
  uint16_t port = 0;
  std::string file;  // empty or "-": standard input
  SocketType sock;  // --type, --k, --m
  int mtu = -1;
  int64_t rate = kDefaultRate;
  int ttl = -1;  // by family
  std::string bind_addr;  // empty: 127.0.0.1 (IPv4)
  uint16_t bind_port = 0;
  std::string iface;
  size_t size = 1024;
  // Tells an explicit --size 1024 from the untouched default; run() enlarges the size for a named
  // file just in the second case.
  bool size_set = false;
  uint64_t count = 0;
  bool synthetic = false;
  uint64_t repeat = 1;
  bool quiet = false;
  MonitorOptions monitor;  // --stats-interval, --json
  SecureOptions secure;  // --secure, --key-file
  std::string new_key;   // --new-key: write a key and exit
};

// Collects options and positional arguments first, then fills in defaults that depend on the
// group's family and rejects combinations that do not work together. Errors leave as UsageError.
Options parse(int argc, char **argv) {
  Options o;
  Args a(argc, argv, kHelp);
  std::vector<std::string> pos;
  std::string opt;
  while (a.next(&opt, &pos)) {
    // Each parse_option() returns true when the option was its own, so an option none of them
    // claims goes on down the chain to the "unknown option" error.
    if (o.sock.parse_option(opt, a) || o.monitor.parse_option(opt, a)) {
      // --type, --k, --m, --stats-interval or --json
    } else if (opt == "--mtu") {
      o.mtu = static_cast<int>(parse_uint(opt, a.value(), 21, 4096));
    } else if (opt == "--rate") {
      // The upper bound keeps the rate within the int32_t that run() hands to the library.
      o.rate = static_cast<int64_t>(parse_uint(opt, a.value(), 0, 2000000000));
      if (o.rate > 0 && o.rate < 200) throw UsageError{"--rate: 0 (unpaced) or at least 200"};
    } else if (opt == "--ttl") {
      o.ttl = static_cast<int>(parse_uint(opt, a.value(), 0, 255));
    } else if (opt == "--bind") {
      parse_addr_port(opt, a.value(), &o.bind_addr, &o.bind_port, false);
    } else if (opt == "--interface") {
      o.iface = a.value();
    } else if (opt == "--size") {
      o.size = parse_uint(opt, a.value(), 1, 65535);
      o.size_set = true;
    } else if (opt == "--count") {
      // With at most 2^40 messages of at most 65535 bytes, the total that run() computes stays
      // below 2^56 and cannot overflow 64 bits.
      o.count = parse_uint(opt, a.value(), 1, 1ull << 40);
      o.synthetic = true;
    } else if (opt == "--repeat") {
      o.repeat = parse_uint(opt, a.value(), 1, 1000000);
    } else if (opt == "--quiet") {
      o.quiet = a.flag();
    } else if (o.secure.parse_option(opt, a)) {
      // --secure or --key-file
    } else if (opt == "--new-key") {
      o.new_key = a.file_value();
    } else {
      throw UsageError{"unknown option " + opt};
    }
  }
  // Writing a key needs no group, so this returns before the checks below. The result is
  // unfinished for sending (ttl may still be -1), which is why main() must not pass it to run().
  if (!o.new_key.empty()) {
    if (!pos.empty()) throw UsageError{"--new-key takes no GROUP:PORT or FILE"};
    return o;
  }
  o.secure.check();
  parse_group_port(pos, 2, &o.group, &o.port);
  if (pos.size() == 2) o.file = pos[1];
  check_local(o.group, o.iface, &o.bind_addr);
  const bool v6 = is_ipv6(o.group);
  // Waits until the group is known, since the default depends on its family. From here on ttl is
  // 0..255 and fits the single byte run() passes to the library.
  if (o.ttl < 0) o.ttl = v6 ? 1 : 0;
  if (o.synthetic && o.size < kPayloadMin)
    throw UsageError{"--size: synthetic messages need at least " + std::to_string(kPayloadMin) + " bytes"};
  if (o.synthetic && !o.file.empty()) throw UsageError{"--count sends synthetic messages: no FILE"};
  // Repeating works by rewinding the file, which a pipe on standard input cannot do.
  if ((o.file.empty() || o.file == "-") && o.repeat > 1 && !o.synthetic)
    throw UsageError{"--repeat needs a FILE, not standard input"};
  o.sock.check();
  // The division rounds up to the payload of one packet. With k = 4, a message of 16304 bytes
  // needs 4076 per packet and passes; one of 16305 needs 4077 and is refused.
  if (o.sock.type == JALT_LR && (o.size + o.sock.k - 1) / o.sock.k > kMaxPayload) {
    // The message names the smaller of two limits: k full payloads, or the 65535 bytes that --size
    // accepts. For k = 4 that is 16304, for k = 17 it is 65535.
    const size_t largest = std::min<size_t>(65535, static_cast<size_t>(o.sock.k) * kMaxPayload);
    throw UsageError{"--size: a JALT_LR message of " + std::to_string(o.size) +
                     " bytes needs packets above " + std::to_string(kMaxPayload) +
                     " bytes with k = " + std::to_string(o.sock.k) + ": at most " +
                     std::to_string(largest) + " bytes fit"};
  }
  return o;
}

// The datagram size limit: --mtu, else the MTU of the interface sent from
// (less the IP and UDP headers), else the library's 4096. *from says which.
int choose_mtu(const Options &o, std::string *from) {
  if (o.mtu > 0) {
    *from = "--mtu";
    return o.mtu;
  }
  std::string name = o.iface;
  // Without --interface the lookup goes by the local address and also fills in the name, which the
  // warning and the final statistics show as the source of the limit.
  const int ifmtu = o.iface.empty() ? interface_mtu(o.bind_addr, &name) : interface_mtu_of(o.iface);
  const int headers = is_ipv6(o.group) ? kIp6UdpHeaders : kIpUdpHeaders;
  // Covers an interface whose MTU leaves no room for even one payload byte after the 20-byte
  // header, and a zero or negative lookup result. Past this test the difference is at least 21,
  // the minimum --mtu accepts.
  if (ifmtu <= headers + 20) {
    *from = "library default";
    return 4096;
  }
  *from = "MTU of " + name;
  // An Ethernet MTU of 1500 gives 1472 over IPv4. A loopback MTU of 65536 would give 65508 and is
  // cut to 4096.
  return std::min(4096, ifmtu - headers);
}

// Bytes of a datagram besides the payload: the header, and with --secure
// the 24-byte trailer (session id and tag).
size_t overhead(const Options &o) { return o.secure.mode ? 20 + 24 : 20; }

// Messages of a file fill their datagrams: k packets of MTU - 20 bytes on
// JALT_LR, one packet on JALT_UR (MTU - 44 with --secure).
size_t full_size(const Options &o, int mtu) {
  // The comparison guards the unsigned subtraction: with --mtu 21 and --secure the overhead is 44,
  // and 21 - 44 would wrap to a huge size. One byte is the floor.
  const size_t p = static_cast<size_t>(mtu) > overhead(o) ? static_cast<size_t>(mtu) - overhead(o) : 1;
  // For an MTU of 1472 and k = 4 this is 4 x 1452 = 5808 bytes, or 4 x 1428 = 5712 with --secure.
  return std::min<size_t>(65535, o.sock.type == JALT_LR ? p * static_cast<size_t>(o.sock.k) : p);
}

// Set by SIGINT and SIGTERM: the sending stops after the message in flight.
volatile sig_atomic_t g_stop = 0;
// Sets a flag and nothing more, because printing or closing files is not allowed in a signal
// handler. The loops in run() test the flag between messages.
void on_stop(int) { g_stop = 1; }

// Redraws one line on standard error by starting each update with a carriage return. When
// constructed with on = false its methods do nothing, so callers need no checks of their own.
class Progress {
 public:
  Progress(bool on, uint64_t total) : on_(on), total_(total), t0_(Clock::now()) {}
  void update(uint64_t bytes, bool force = false) {
    if (!on_) return;
    auto now = Clock::now();
    // Limits drawing to about ten times a second, so that a fast sender does not spend its time on
    // the terminal. last_ starts at the clock's epoch, which normally lets the first update
    // through.
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    double s = std::chrono::duration<double>(now - t0_).count();
    double rate = s > 0 ? static_cast<double>(bytes) / s : 0;
    // A total of 0 means the size is unknown, as for a pipe, or that the file is empty. The other
    // form then avoids dividing by zero.
    if (total_ > 0) {
      int width = 30;
      int fill = static_cast<int>(static_cast<double>(width) * static_cast<double>(bytes) / static_cast<double>(total_));
      // A file that grows while it is sent can pass the total measured at the start; unclamped,
      // the padding width below would turn negative.
      if (fill > width) fill = width;
      // The precision cuts the row of 30 marks to fill characters and the empty string is padded
      // to the rest. At 5 of 20 MB, 7.5 is truncated to 7 marks, followed by 23 spaces and 25%.
      std::fprintf(stderr, "\r[%.*s%*s] %3d%% %.1f MB  %.2f MB/s ", fill,
                   "##############################", width - fill, "",
                   static_cast<int>(100.0 * static_cast<double>(bytes) / static_cast<double>(total_)),
                   static_cast<double>(bytes) / 1e6, rate / 1e6);
    } else {
      std::fprintf(stderr, "\r%.1f MB  %.2f MB/s ", static_cast<double>(bytes) / 1e6, rate / 1e6);
    }
    std::fflush(stderr);
  }
  void finish(uint64_t bytes) {
    if (!on_) return;
    // Forced, since the last regular update may have been skipped by the 100 ms limit and the line
    // would stop short of the end.
    update(bytes, true);
    std::fputc('\n', stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  uint64_t total_;
  Clock::time_point t0_, last_{};
};

// Settles the message size, opens the input, sets up the socket and then sends from this thread,
// while a Monitor takes snapshots of the counters for periodic reports. The return value is the
// exit status of the program.
int run(Options o) {
  std::string mtu_from;
  const int mtu = choose_mtu(o, &mtu_from);
  // A named file fills its datagrams; standard input, often a pipe that a
  // program writes now and then, keeps 1024-byte messages that leave sooner.
  const bool named_file = !o.synthetic && !o.file.empty() && o.file != "-";
  // The size has to be final here: the packet size, the total and the message buffer are all
  // derived from it.
  if (named_file && !o.size_set) o.size = full_size(o, mtu);
  // A JALT_LR message is split into k packets, rounded up: 1024 bytes with k = 4 make 256 + 20 =
  // 276. The JALT_UR figure is capped at the limit, so the warning below can arise for JALT_LR
  // alone.
  const size_t packet = o.sock.type == JALT_LR ? (o.size + o.sock.k - 1) / o.sock.k + overhead(o)
                                               : std::min<size_t>(o.size + overhead(o), static_cast<size_t>(mtu));
  if (packet > static_cast<size_t>(mtu)) {
    // The advice must be one that can be taken: synthetic messages are at
    // least kPayloadMin bytes, so below that raise the limit instead.
    const size_t fits = full_size(o, mtu);
    // Synthetic messages cannot shrink below kPayloadMin. With --mtu 21 and k = 4 just 4 bytes
    // fit, fewer than the 16 needed, so the advice is to raise --mtu to 4 + 20 = 24.
    const size_t least = o.synthetic ? kPayloadMin : 1;
    const std::string advice =
        fits >= least ? "lower --size to " + std::to_string(fits)
                      : "no message of " + std::to_string(least) + " bytes or more fits: raise --mtu to " +
                            std::to_string((least + o.sock.k - 1) / o.sock.k + overhead(o)) + " or more";
    std::fprintf(stderr,
                 "%s: warning: JALT_LR packets of %zu bytes exceed the datagram limit of %d bytes (%s): "
                 "IP cuts each into fragments, and losing one loses the packet; %s\n",
                 kTool, packet, mtu, mtu_from.c_str(), advice.c_str());
  }
  std::FILE *in = nullptr;
  uint64_t total = 0;
  if (!o.synthetic) {
    if (o.file.empty() || o.file == "-") {
      in = stdin;
    } else {
      in = std::fopen(o.file.c_str(), "rb");
      if (!in) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kTool, o.file.c_str(), std::strerror(errno));
        return kExitFailure;
      }
      // On Linux fopen() opens a directory for reading without complaint and the first read fails.
      // Testing here gives a clear message before a socket is opened.
      struct stat sb {};
      if (fstat(fileno(in), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        std::fprintf(stderr, "%s: cannot send %s: %s\n", kTool, o.file.c_str(), std::strerror(EISDIR));
        std::fclose(in);
        return kExitFailure;
      }
      // Measures the file for the progress bar. A FIFO cannot seek, so total stays 0 and the bar
      // shows no percentage; after a successful seek the rewind is needed to read from the start.
      if (std::fseek(in, 0, SEEK_END) == 0) {
        long n = std::ftell(in);
        if (n > 0) total = static_cast<uint64_t>(n) * o.repeat;
        std::rewind(in);
      }
    }
  } else {
    total = o.count * o.size;
  }

  int s = open_socket(kTool, o.sock.type);
  if (s < 0) return kExitFailure;
  // A copy, because local_sockaddr() takes it by pointer and may replace it; the bind error then
  // names the address that was really tried.
  std::string bind_addr = o.bind_addr;
  SockAddr local;
  if (!local_sockaddr(kTool, o.group, o.iface, o.bind_port, &bind_addr, &local)) return kExitFailure;
  SockAddr group = make_sockaddr(o.group, o.port);
  // Both calls signal success with 1, not with the 0 of the system's bind() and connect().
  if (mc_bind(s, local.sa(), local.len) != 1) {
    lib_error(kTool, "cannot bind to " + bind_addr);
    return kExitFailure;
  }
  if (mc_connect(s, group.sa(), group.len) != 1) {
    lib_error(kTool, "cannot connect to " + o.group);
    return kExitFailure;
  }
  unsigned char ttl = static_cast<unsigned char>(o.ttl);
  if (!set_option(kTool, s, MC_OPT_MULTICAST_TTL, &ttl, 1, "the multicast TTL")) return kExitFailure;
  // k and m describe the blocks of JALT_LR, so a JALT_UR socket is not given them.
  if (o.sock.type == JALT_LR) {
    uint16_t k = static_cast<uint16_t>(o.sock.k), m = static_cast<uint16_t>(o.sock.m);
    if (!set_option(kTool, s, MC_OPT_DATA_SIZE, &k, 2, "k") ||
        !set_option(kTool, s, MC_OPT_FEC_SIZE, &m, 2, "m"))
      return kExitFailure;
  }
  {
    // The narrowing loses nothing, since choose_mtu() returns a value from 21 to 4096.
    uint16_t mtu16 = static_cast<uint16_t>(mtu);
    if (!set_option(kTool, s, MC_OPT_MTU, &mtu16, 2, "the MTU")) return kExitFailure;
  }
  if (o.rate > 0) {
    int32_t rate = static_cast<int32_t>(o.rate);
    if (!set_option(kTool, s, MC_OPT_RATE, &rate, 4, "the rate")) return kExitFailure;
  }
  // Stands before the first send, so a key that cannot be applied ends the run before any message
  // has gone out without it.
  if (!o.secure.apply(kTool, s)) return kExitFailure;

  // Ctrl-C ends the run after the message in flight, with the statistics.
  // No SA_RESTART: a read from standard input returns at once.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  // Until the handlers are in place SIGINT and SIGTERM keep their default action, so an
  // interruption during the setup ends the process at once without statistics.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The bar needs a terminal and no competing output: periodic reports would be mixed into the
  // line that it keeps redrawing.
  Progress bar(!o.quiet && o.monitor.interval <= 0 && !o.monitor.json && isatty(STDERR_FILENO), total);
  std::vector<uint8_t> msg(o.size);
  // The sending code keeps its own totals and copies them to live under the lock, so it can read
  // them for the bar and messages without locking.
  uint64_t messages = 0, bytes = 0;
  std::mutex live_mu;
  Counters live;  // messages, bytes and credit waits; guarded by live_mu
  Monitor monitor(kTool, Monitor::Kind::kSender, o.monitor);
  if (!monitor.open()) return kExitFailure;
  // The lock is held just while live is copied. Reading the socket's statistics happens outside
  // it, so a slow read does not hold up send_one(). The callback refers to s and live, which must
  // outlast the monitor.
  monitor.start([&] {
    Counters c;
    {
      std::lock_guard<std::mutex> l(live_mu);
      c = live;
    }
    int err = 0;
    c.have_stats = read_stats(s, &c.stats, &err);
    return c;
  });
  auto t0 = std::chrono::steady_clock::now();
  int status = kExitOk;
  // Sends the first n bytes of msg and updates the counters. Any result other than n counts as
  // failure; messages is not yet raised then, so the error names the zero-based index of the
  // message that failed.
  auto send_one = [&](size_t n) {
    SendTimer timer;
    timer.start();
    int r = mc_send(s, msg.data(), static_cast<int>(n), 0);
    if (r != static_cast<int>(n)) {
      lib_error(kTool, "send of message " + std::to_string(messages) + " failed");
      return false;
    }
    ++messages;
    bytes += n;
    {
      std::lock_guard<std::mutex> l(live_mu);
      // Adds the timed wait to live, so it belongs under the same lock as the totals; a snapshot
      // then sees the message, its bytes and its wait together.
      timer.stop(&live);
      live.messages = messages;
      live.bytes = bytes;
    }
    bar.update(bytes);
    return true;
  };
  if (o.synthetic) {
    for (uint64_t i = 0; i < o.count && status == kExitOk && !g_stop; ++i) {
      fill_payload(msg.data(), o.size, static_cast<uint32_t>(i));
      if (!send_one(o.size)) status = kExitFailure;
    }
  } else {
    for (uint64_t rep = 0; rep < o.repeat && status == kExitOk && !g_stop; ++rep) {
      // Besides moving to the start, rewind() clears the end-of-file mark left by the previous
      // pass.
      if (rep > 0) std::rewind(in);
      while (!g_stop) {
        // fread() keeps reading until the buffer is full, the input ends or an error occurs, so a
        // count below o.size means there is nothing more to get.
        size_t n = std::fread(msg.data(), 1, o.size, in);
        // Saved at once, because send_one() below may change errno before the read error is
        // printed.
        int read_errno = errno;
        // The remainder goes out as a shorter message: 2500 bytes with --size 1000 are sent as
        // 1000, 1000 and 500. When the length is an exact multiple, the last read returns 0 and
        // sends nothing.
        if (n > 0 && !send_one(n)) {
          status = kExitFailure;
          break;
        }
        if (n < o.size) {
          // Ctrl-C makes a waiting read fail with EINTR, which also sets the error mark. Testing
          // g_stop keeps that from being reported as a read error.
          if (std::ferror(in) && !g_stop) {
            std::fprintf(stderr, "%s: read error on %s: %s\n", kTool,
                         o.file.empty() || o.file == "-" ? "standard input" : o.file.c_str(),
                         std::strerror(read_errno));
            status = kExitFailure;
          }
          break;
        }
      }
    }
    if (in != stdin) std::fclose(in);
  }
  bar.finish(bytes);
  // Taken before monitor.stop(), so the time needed to end the reports does not lower the computed
  // rate.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Must come before mc_close(): the monitor's callback reads the statistics of this socket.
  monitor.stop();
  // A send or read failure keeps its own status even when a signal arrived as well.
  const bool interrupted = g_stop && status == kExitOk;
  if (interrupted) {
    std::fprintf(stderr, "%s: interrupted: %llu messages (%llu bytes) sent\n", kTool,
                 static_cast<unsigned long long>(messages), static_cast<unsigned long long>(bytes));
    status = kExitShort;
  }

  // After a failure before anything was sent the statistics say nothing.
  const bool report = messages > 0 || status != kExitFailure;
  if (!o.quiet && report && o.monitor.json) {
    Counters c = live;
    int err = 0;
    c.have_stats = read_stats(s, &c.stats, &err);
    monitor.final_json(c);
  } else if (!o.quiet && report) {
    JALT_STATS st{};
    int err = 0;
    // The library's counters are read from the socket, so this has to happen while it is still
    // open.
    if (read_stats(s, &st, &err)) {
      print_stats(stderr, st);
      std::fprintf(stderr, "Messages sent            = %llu\n", static_cast<unsigned long long>(messages));
      std::fprintf(stderr, "Message size             = %zu\n", o.size);
      std::fprintf(stderr, "Datagram size            = %zu (limit %d, %s)\n", packet, mtu, mtu_from.c_str());
      std::fprintf(stderr, "Bytes sent               = %llu\n", static_cast<unsigned long long>(bytes));
      std::fprintf(stderr, "Seconds                  = %.3f\n", secs);
      std::fprintf(stderr, "Rate (bytes/s)           = %.0f\n", secs > 0 ? static_cast<double>(bytes) / secs : 0.0);
    } else {
      std::fprintf(stderr, "%s: cannot read the statistics: error %d (%s)\n", kTool, err, error_name(err));
    }
  }
  mc_close(s);
  JALT_Cleanup();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Writing reports to a pipe whose reader has gone would otherwise kill the process; ignored, the
  // write fails with EPIPE and the sending goes on.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!parse_command_line(kTool, [&] { o = parse(argc, argv); })) return kExitUsage;
  // Handled apart from run(), since parse() returned early and left the group and the defaults
  // unset.
  if (!o.new_key.empty()) {
    std::string why;
    if (!write_new_key(o.new_key, &why)) {
      std::fprintf(stderr, "%s: --new-key %s: %s\n", kTool, o.new_key.c_str(), why.c_str());
      return kExitFailure;
    }
    return kExitOk;
  }
  return run(o);
}
