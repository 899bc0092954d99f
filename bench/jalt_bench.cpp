// jalt-bench: the transport side by side with plain UDP and NRL NORM, one
// sender and one receiver process (or several receivers) over loopback
// multicast, in a private network namespace the program enters at start-up
// (nothing leaves the machine). Every case moves a fixed volume and is
// repeated; the figures are medians. With --doc it writes the tables, an SVG
// plot and the targets met or missed to a Markdown file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jalt.h"
#include "netns.h"

#ifndef JALT_BENCH_NORM
#define JALT_BENCH_NORM 0
#endif
#if JALT_BENCH_NORM
#include <normApi.h>
#endif

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

constexpr int kRcvbuf = 8 << 20;  // receive buffer asked for by every receiver
constexpr double kIdleS = 1.5;    // a receiver ends after this long without data

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_s() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto tv = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return tv(r.ru_utime) + tv(r.ru_stime);
}

sockaddr_in sin_of(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}
const sockaddr *sa(const sockaddr_in &a) { return reinterpret_cast<const sockaddr *>(&a); }

// Counters of the namespace's UDP layer (/proc/net/snmp): the namespace is
// ours alone, so their change over a run is that run's.
std::map<std::string, uint64_t> udp_counters() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::map<std::string, uint64_t> m;
  std::istringstream n(names), v(values);
  std::string key, val;
  n >> key;
  v >> val;
  while (n >> key && v >> val) m[key] = std::strtoull(val.c_str(), nullptr, 10);
  return m;
}

enum class Kind { raw_sendto, raw_gso, ur, lr, norm_nack, norm_silent };

struct Case {
  std::string name;
  Kind kind;
  int msg;        // message (datagram, object) size in bytes
  int k = 4, m = 3;
  int32_t rate = 0;       // option 2 when > 0 (JALT_UR pacing cases)
  double seconds = 0;     // sender runs for this long instead of a volume
  int per_second = 0;     // messages per second (latency cases): stamped, paced by the clock
  int receivers = 1;
  uint8_t secure = 0;     // secure mode of sender and receiver (JALT cases), bench key
  uint32_t batch_us = 0;  // option 22 on the sender (JALT_UR batching across messages)
};

// The case with batching across messages on at a bound of `us`.
Case batched(Case c, uint32_t us) {
  c.batch_us = us;
  return c;
}

// The group key of the secure-mode cases (a benchmark's, never a real one).
const uint8_t kBenchKey[32] = {0x62, 0x65, 0x6e, 0x63, 0x68};

// Sets the case's secure mode on a JALT socket.
void secure_socket(int s, const Case &c) {
  if (c.secure == 0) return;
  mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, kBenchKey, 32);
  mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &c.secure, 1);
}

// What a process reports to the parent through its pipe.
struct Report {
  double t_first = 0, t_last = 0;  // first and last send (sender) or delivery (receiver)
  double cpu = 0;
  uint64_t msgs = 0, bytes = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t sock_drops = 0;  // receiver: datagrams its own sockets dropped
  int rcvbuf = 0;
  int ok = 0;
};

uint16_t g_port = 42000;
// NORM transmit rate of the silent case, bits/s: given with --norm-rate, or
// else the highest of kNormRates it keeps without kernel drops in a probe.
double g_norm_rate = 0;
constexpr double kNormRates[] = {16e9, 8e9, 4e9, 2e9, 1e9, 5e8, 2e8, 1e8};

const char *kGroup = "239.77.0.1";

// ---------------------------------------------------------------- receivers

// Ends a receive loop: after `target` messages, or kIdleS without any.
struct Progress {
  std::atomic<uint64_t> msgs{0};
  std::atomic<double> last{0};
};

void latency_of(std::vector<double> &lat, Report &r) {
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  r.p50_us = lat[lat.size() / 2] * 1e6;
  r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] * 1e6;
}

double stamp_of(const uint8_t *p) {
  double t;
  std::memcpy(&t, p, sizeof t);
  return t;
}

// Datagrams dropped by the UDP sockets this process holds: the drops column of
// /proc/net/udp for the socket inodes among its descriptors. NORM keeps its
// sockets to itself, and the namespace's counter also holds the drops of the
// NORM sender's own socket, which its looped-back data floods.
uint64_t own_socket_drops() {
  std::vector<std::string> inodes;
  for (int fd = 0; fd < 1024; ++fd) {
    char path[64], link[128];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    if (std::strncmp(link, "socket:[", 8) == 0) inodes.emplace_back(link + 8, std::strlen(link) - 9);
  }
  uint64_t drops = 0;
  for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> col;
      for (std::string w; f >> w;) col.push_back(w);
      // sl local rem st tx:rx tr:when retr uid timeout inode ref pointer drops
      if (col.size() < 13) continue;
      if (std::find(inodes.begin(), inodes.end(), col[9]) != inodes.end())
        drops += std::strtoull(col.back().c_str(), nullptr, 10);
    }
  }
  return drops;
}

Report receive_raw(const Case &c, uint16_t port, uint64_t target, int ready_fd) {  // target: bytes
  Report r;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRcvbuf, sizeof kRcvbuf);
  socklen_t l = sizeof r.rcvbuf;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &r.rcvbuf, &l);
  sockaddr_in g = sin_of(kGroup, port);
  bind(fd, sa(g), sizeof g);
  ip_mreq m{};
  m.imr_multiaddr = g.sin_addr;
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  // The ceiling: segmentation offload sent and the runs received whole, as
  // JALT's receiver takes them.
  if (c.kind == Kind::raw_gso) setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  char go = 1;
  if (write(ready_fd, &go, 1) != 1) return r;
  std::vector<uint8_t> buf(65536);
  std::vector<double> lat;
  const double cpu0 = cpu_s();
  double wait = 20;  // for the first datagram
  while (r.bytes < target) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait * 1000)) <= 0) break;
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    const double t = now_s();
    if (r.msgs == 0) r.t_first = t;
    r.t_last = t;
    r.msgs++;
    r.bytes += static_cast<uint64_t>(n);
    if (c.per_second) lat.push_back(t - stamp_of(buf.data()));
    wait = kIdleS;
  }
  r.cpu = cpu_s() - cpu0;
  r.sock_drops = own_socket_drops();
  latency_of(lat, r);
  close(fd);
  r.ok = 1;
  return r;
}

Report receive_jalt(const Case &c, uint16_t port, uint64_t target, int ready_fd) {
  Report r;
  JALTDATA d;
  if (JALT_Startup(0x0101, &d) != 0) return r;
  int s = mc_socket(MC_FAMILY, c.kind == Kind::ur ? JALT_UR : JALT_LR, 0);
  sockaddr_in g = sin_of(kGroup, port);
  if (mc_bind(s, sa(g), 16) != 1 || mc_join(s, sa(g), 16) != 1) return r;
  if (c.kind == Kind::lr) {
    // The receiver's block geometry is the sender's.
    uint16_t k = static_cast<uint16_t>(c.k), m = static_cast<uint16_t>(c.m);
    mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2);
    mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2);
  }
  secure_socket(s, c);
  int rb = kRcvbuf, len = 4;
  mc_setsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &rb, 4);
  mc_getsockopt(s, MC_LEVEL, MC_OPT_RCVBUF, &r.rcvbuf, &len);
  char go = 1;
  if (write(ready_fd, &go, 1) != 1) return r;
  // A blocked mc_recv ends when the read side is shut down: the watchdog does
  // that once the stream has paused.
  Progress pr;
  pr.last = now_s() + 20;
  std::atomic<bool> done{false};
  std::thread dog([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (now_s() - pr.last.load() > kIdleS) {
        shutdown(s, SHUT_RD);
        return;
      }
    }
  });
  std::vector<uint8_t> buf(65536);
  std::vector<double> lat;
  const double cpu0 = cpu_s();
  while (r.bytes < target) {
    int n = mc_recv(s, buf.data(), 65536, 0);
    if (n < 0) break;
    const double t = now_s();
    if (r.msgs == 0) r.t_first = t;
    r.t_last = t;
    pr.last = t;
    r.msgs++;
    r.bytes += static_cast<uint64_t>(n);
    if (c.per_second) lat.push_back(t - stamp_of(buf.data()));
  }
  r.cpu = cpu_s() - cpu0;
  done = true;
  dog.join();
  latency_of(lat, r);
  shutdown(s, SHUT_RD);
  mc_close(s);
  JALT_Cleanup();
  r.ok = 1;
  return r;
}

#if JALT_BENCH_NORM
NormSessionHandle norm_session(NormInstanceHandle inst, uint16_t port, NormNodeId id) {
  NormSessionHandle s = NormCreateSession(inst, kGroup, port, id);
  NormSetMulticastInterface(s, "lo");
  NormSetTTL(s, 1);
  NormSetMulticastLoopback(s, true);
  NormSetRxPortReuse(s, true);
  return s;
}

Report receive_norm(const Case &c, uint16_t port, uint64_t target, int ready_fd) {
  Report r;
  NormInstanceHandle inst = NormCreateInstance(false);
  NormSessionHandle s = norm_session(inst, port, static_cast<NormNodeId>(100 + getpid() % 1000));
  NormSetRxSocketBuffer(s, kRcvbuf);
  if (c.kind == Kind::norm_silent) NormSetSilentReceiver(s, true);
  if (!NormStartReceiver(s, 64u << 20)) return r;
  r.rcvbuf = kRcvbuf;  // NORM keeps the socket to itself; this is what was asked for
  char go = 1;
  if (write(ready_fd, &go, 1) != 1) return r;
  const int nfd = NormGetDescriptor(inst);
  const double cpu0 = cpu_s();
  double wait = 20;
  while (r.bytes < target) {
    pollfd p{nfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait * 1000)) <= 0) break;
    NormEvent ev;
    while (r.bytes < target && NormGetNextEvent(inst, &ev, false)) {
      if (ev.type != NORM_RX_OBJECT_COMPLETED) continue;
      const double t = now_s();
      if (r.msgs == 0) r.t_first = t;
      r.t_last = t;
      r.msgs++;
      r.bytes += static_cast<uint64_t>(NormObjectGetSize(ev.object));
      wait = kIdleS;
    }
  }
  r.cpu = cpu_s() - cpu0;
  r.sock_drops = own_socket_drops();
  NormStopReceiver(s);
  NormDestroySession(s);
  NormDestroyInstance(inst);
  r.ok = 1;
  return r;
}
#endif

// ------------------------------------------------------------------ senders

std::atomic<bool> g_stop{false};
void on_term(int) { g_stop = true; }

// Paces a latency run: sleeps until message i is due.
void wait_due(double start, const Case &c, uint64_t i) {
  const double due = start + static_cast<double>(i) / c.per_second;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(due);
  ts.tv_nsec = static_cast<long>((due - static_cast<double>(ts.tv_sec)) * 1e9);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

bool more(const Case &c, uint64_t i, uint64_t count, double start) {
  if (c.seconds > 0) return now_s() - start < c.seconds;
  return i < count;
}

Report send_raw(const Case &c, uint16_t port, uint64_t count) {
  Report r;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in l = sin_of("127.0.0.1", 0), g = sin_of(kGroup, port);
  bind(fd, sa(l), sizeof l);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &l.sin_addr, sizeof l.sin_addr);
  int big = kRcvbuf;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::vector<uint8_t> buf(7 * static_cast<size_t>(c.msg), 1);
  const double cpu0 = cpu_s();
  r.t_first = now_s();
  uint64_t i = 0;
  if (c.kind == Kind::raw_gso) {
    // Seven datagrams per call, the bytes of one JALT_LR (4, 3) block.
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = &g;
    m.msg_namelen = sizeof g;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = static_cast<uint16_t>(c.msg);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (; i < count; i += 7)
      if (sendmsg(fd, &m, 0) < 0) break;
  } else {
    for (; more(c, i, count, r.t_first); ++i) {
      if (c.per_second) {
        wait_due(r.t_first, c, i);
        const double t = now_s();
        std::memcpy(buf.data(), &t, sizeof t);
      }
      if (sendto(fd, buf.data(), static_cast<size_t>(c.msg), 0, sa(g), sizeof g) < 0) break;
    }
  }
  r.t_last = now_s();
  r.cpu = cpu_s() - cpu0;
  r.msgs = i;
  r.bytes = i * static_cast<uint64_t>(c.msg);
  close(fd);
  r.ok = 1;
  return r;
}

Report send_jalt(const Case &c, uint16_t port, uint64_t count) {
  Report r;
  JALTDATA d;
  if (JALT_Startup(0x0101, &d) != 0) return r;
  int s = mc_socket(MC_FAMILY, c.kind == Kind::ur ? JALT_UR : JALT_LR, 0);
  sockaddr_in l = sin_of("127.0.0.1", 0), g = sin_of(kGroup, port);
  if (mc_bind(s, sa(l), 16) != 1 || mc_connect(s, sa(g), 16) != 1) return r;
  if (c.kind == Kind::lr) {
    uint16_t k = static_cast<uint16_t>(c.k), m = static_cast<uint16_t>(c.m);
    mc_setsockopt(s, MC_LEVEL, MC_OPT_DATA_SIZE, &k, 2);
    mc_setsockopt(s, MC_LEVEL, MC_OPT_FEC_SIZE, &m, 2);
  }
  if (c.rate > 0) mc_setsockopt(s, MC_LEVEL, MC_OPT_RATE, &c.rate, 4);
  if (c.batch_us > 0) mc_setsockopt(s, MC_LEVEL, MC_OPT_SEND_BATCH, &c.batch_us, 4);
  secure_socket(s, c);
  std::vector<uint8_t> buf(static_cast<size_t>(c.msg), 1);
  const double cpu0 = cpu_s();
  r.t_first = now_s();
  uint64_t i = 0;
  for (; more(c, i, count, r.t_first); ++i) {
    if (c.per_second) {
      wait_due(r.t_first, c, i);
      const double t = now_s();
      std::memcpy(buf.data(), &t, sizeof t);
    }
    if (mc_send(s, buf.data(), c.msg, 0) != c.msg) break;
  }
  r.t_last = now_s();
  r.cpu = cpu_s() - cpu0;
  r.msgs = i;
  r.bytes = i * static_cast<uint64_t>(c.msg);
  mc_close(s);
  JALT_Cleanup();
  r.ok = 1;
  return r;
}

#if JALT_BENCH_NORM
Report send_norm(const Case &c, uint16_t port, uint64_t count) {
  Report r;
  NormInstanceHandle inst = NormCreateInstance(false);
  NormSessionHandle s = norm_session(inst, port, 1);
  // NACK mode: NORM's congestion control finds the highest rate its
  // receivers take without loss (a fixed rate above that collapses into
  // repairs). Silent receivers give no feedback: the highest rate NORM takes,
  // its own pacing being the limit.
  if (c.kind == Kind::norm_nack) {
    NormSetCongestionControl(s, true);
    NormSetTxRateBounds(s, 1e6, 1e11);
  } else {
    NormSetTxRate(s, g_norm_rate);
  }
  NormSetGrttEstimate(s, 0.001);
  NormSetTxSocketBuffer(s, kRcvbuf);
  const bool silent = c.kind == Kind::norm_silent;
  const uint16_t seg = 4076;
  if (!NormStartSender(s, static_cast<NormSessionId>(getpid()), 64u << 20, seg,
                       silent ? 4 : 64, silent ? 3 : 0))
    return r;
  if (silent) NormSetAutoParity(s, 3);
  std::vector<char> buf(static_cast<size_t>(c.msg), 1);  // every object points here
  const int nfd = NormGetDescriptor(inst);
  const double cpu0 = cpu_s();
  r.t_first = now_s();
  uint64_t i = 0;
  bool empty = false;
  auto events = [&](int ms) {
    pollfd p{nfd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    NormEvent ev;
    while (NormGetNextEvent(inst, &ev, false))
      if (ev.type == NORM_TX_QUEUE_EMPTY || ev.type == NORM_TX_FLUSH_COMPLETED) empty = true;
  };
  while (i < count && !g_stop) {
    if (NormDataEnqueue(s, buf.data(), static_cast<UINT32>(buf.size())) != NORM_OBJECT_INVALID) {
      ++i;
      empty = false;
    } else {
      events(100);  // the transmit cache is full: wait for a vacancy
    }
  }
  const double give_up = now_s() + 30;
  while (!empty && !g_stop && now_s() < give_up) events(100);
  r.t_last = now_s();
  // Repairs go on until the parent says the receivers are done.
  while (!g_stop) events(100);
  r.cpu = cpu_s() - cpu0;
  r.msgs = i;
  r.bytes = i * static_cast<uint64_t>(c.msg);
  NormStopSender(s);
  NormDestroySession(s);
  NormDestroyInstance(inst);
  r.ok = 1;
  return r;
}
#endif

#if JALT_BENCH_NORM
bool is_norm(Kind k) { return k == Kind::norm_nack || k == Kind::norm_silent; }
#endif
bool is_jalt(Kind k) { return k == Kind::ur || k == Kind::lr; }

// Datagram bytes one message puts on the wire (the NORM figure leaves out
// NORM's own headers and repairs).
double wire_bytes_per_msg(const Case &c) {
  switch (c.kind) {
    case Kind::ur: return c.msg + 20.0 * ((c.msg + 4075) / 4076);
    case Kind::lr: return (c.k + c.m) * ((c.msg + c.k - 1) / c.k + 20.0 + (c.secure ? 24 : 0));
    default: return c.msg;
  }
}

// ------------------------------------------------------------------ one run

struct Run {
  Report tx;
  std::vector<Report> rx;
  uint64_t drops = 0, in_datagrams = 0;
  bool ok = false;
};

template <typename Fn>
pid_t spawn(Fn fn, int *read_end) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    Report r = fn();
    ssize_t w = write(p[1], &r, sizeof r);
    _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(p[1]);
  *read_end = p[0];
  return pid;
}

bool read_report(int fd, Report *r) {
  size_t got = 0;
  auto *p = reinterpret_cast<char *>(r);
  while (got < sizeof *r) {
    ssize_t n = read(fd, p + got, sizeof *r - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == sizeof *r;
}

Run run_once(const Case &c, uint64_t volume) {
  Run run;
  const uint16_t port = g_port++;
  const uint64_t count =
      c.seconds > 0 ? UINT64_MAX : c.per_second ? static_cast<uint64_t>(c.per_second) * 3
                                                : std::max<uint64_t>(1, volume / c.msg);
  // Receivers stop at the bytes sent (a JALT_UR message may arrive in pieces).
  uint64_t rx_target = count == UINT64_MAX ? UINT64_MAX : count * static_cast<uint64_t>(c.msg);
  if (c.kind == Kind::raw_gso) rx_target = (count + 6) / 7 * 7 * static_cast<uint64_t>(c.msg);
  auto before = udp_counters();
  std::vector<pid_t> rx_pids;
  std::vector<int> rx_fds;
  for (int n = 0; n < c.receivers; ++n) {
    int ready[2];
    if (pipe(ready) != 0) return run;
    int fd = -1;
    pid_t pid = spawn(
        [&]() -> Report {
          close(ready[0]);
          if (is_jalt(c.kind)) return receive_jalt(c, port, rx_target, ready[1]);
#if JALT_BENCH_NORM
          if (is_norm(c.kind)) return receive_norm(c, port, rx_target, ready[1]);
#endif
          return receive_raw(c, port, rx_target, ready[1]);
        },
        &fd);
    close(ready[1]);
    char go = 0;
    const bool up = read(ready[0], &go, 1) == 1;
    close(ready[0]);
    rx_pids.push_back(pid);
    rx_fds.push_back(fd);
    if (!up) return run;
  }
  int tx_fd = -1;
  pid_t tx_pid = spawn(
      [&]() -> Report {
        signal(SIGTERM, on_term);
        if (is_jalt(c.kind)) return send_jalt(c, port, count);
#if JALT_BENCH_NORM
        if (is_norm(c.kind)) return send_norm(c, port, count);
#endif
        return send_raw(c, port, count);
      },
      &tx_fd);
  bool ok = true;
  for (size_t n = 0; n < rx_fds.size(); ++n) {
    Report r;
    ok = read_report(rx_fds[n], &r) && r.ok && ok;
    run.rx.push_back(r);
    waitpid(rx_pids[n], nullptr, 0);
  }
  kill(tx_pid, SIGTERM);  // a NORM sender keeps serving repairs until now
  ok = read_report(tx_fd, &run.tx) && run.tx.ok && ok;
  waitpid(tx_pid, nullptr, 0);
  auto after = udp_counters();
  run.drops = after["RcvbufErrors"] - before["RcvbufErrors"];
  run.in_datagrams = after["InDatagrams"] - before["InDatagrams"];
  run.ok = ok;
  return run;
}

// ------------------------------------------------------------------ figures

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
  double goodput = NAN;       // delivered message bytes per second (per receiver, median)
  double wire = NAN;          // datagram bytes per second handed over by the sender
  double dgrams = NAN;        // datagrams per second into the receiving sockets (per receiver)
  double tx_cpu_gb = NAN, rx_cpu_gb = NAN;
  double delivered = NAN;     // delivered messages / sent messages (lowest receiver)
  double drops = NAN;         // datagrams dropped in the kernel per run
  double rx_drops = NAN;      // of those, by the receivers' sockets
  double p50 = NAN, p99 = NAN;
  double tx_rate = NAN;       // message bytes per second at the sender
  double tx_cpu_share = NAN;  // sender CPU seconds per second
  int rcvbuf = 0;
};

Figures figures_of(const Case &c, const std::vector<Run> &runs) {
  std::vector<double> gp, wire, dg, tcpu, rcpu, del, drops, rx_drops, p50, p99, rate, share;
  Figures f;
  for (const Run &r : runs) {
    if (!r.ok || r.tx.msgs == 0) continue;
    std::vector<double> g, d;
    double low = 1, own = 0;
    for (const Report &x : r.rx) {
      own += static_cast<double>(x.sock_drops);
      const double span = x.t_last - r.tx.t_first;
      g.push_back(span > 0 ? static_cast<double>(x.bytes) / span : 0);
      low = std::min(low, static_cast<double>(x.bytes) / static_cast<double>(r.tx.bytes));
      rcpu.push_back(x.bytes ? x.cpu / (static_cast<double>(x.bytes) / 1e9) : NAN);
      p50.push_back(x.p50_us);
      p99.push_back(x.p99_us);
      f.rcvbuf = x.rcvbuf;
    }
    const double span = median([&] {
      std::vector<double> s;
      for (const Report &x : r.rx) s.push_back(x.t_last - r.tx.t_first);
      return s;
    }());
    gp.push_back(median(g));
    dg.push_back(span > 0 ? static_cast<double>(r.in_datagrams) / c.receivers / span : 0);
    const double tx_span = r.tx.t_last - r.tx.t_first;
    wire.push_back(static_cast<double>(r.tx.msgs) * wire_bytes_per_msg(c) / span);
    tcpu.push_back(r.tx.cpu / (static_cast<double>(r.tx.bytes) / 1e9));
    del.push_back(low);
    drops.push_back(static_cast<double>(r.drops));
    rx_drops.push_back(own);
    rate.push_back(static_cast<double>(r.tx.bytes) / tx_span);
    share.push_back(r.tx.cpu / tx_span);
  }
  f.goodput = median(gp);
  f.wire = median(wire);
  f.dgrams = median(dg);
  f.tx_cpu_gb = median(tcpu);
  f.rx_cpu_gb = median(rcpu);
  f.delivered = median(del);
  f.drops = median(drops);
  f.rx_drops = median(rx_drops);
  f.p50 = median(p50);
  f.p99 = median(p99);
  f.tx_rate = median(rate);
  f.tx_cpu_share = median(share);
  return f;
}

// Runs every case once per round, `reps` rounds: the cases compared with each
// other see the same load of the machine, round by round.
std::vector<Figures> measure(const std::vector<Case> &cases, uint64_t volume, int reps) {
  std::vector<std::vector<Run>> runs(cases.size());
  for (int i = 0; i < reps; ++i) {
    for (size_t n = 0; n < cases.size(); ++n) {
      std::fprintf(stderr, "round %d/%d: %s\n", i + 1, reps, cases[n].name.c_str());
      runs[n].push_back(run_once(cases[n], volume));
      if (!runs[n].back().ok) std::fprintf(stderr, "  run failed\n");
    }
  }
  std::vector<Figures> figs;
  for (size_t n = 0; n < cases.size(); ++n) figs.push_back(figures_of(cases[n], runs[n]));
  return figs;
}

// In-process cost of one call with `open` sockets open, the measured pair
// opened last (so a list walk would pass all the others): mean ns per call
// over `calls` sends of 64 bytes, then as many receives.
std::pair<double, double> call_cost(int open, int calls) {
  JALTDATA d;
  JALT_Startup(0x0101, &d);
  const uint16_t port = g_port++;
  std::vector<int> others;
  for (int i = 0; i + 1 < open; ++i) {
    int s = mc_socket(MC_FAMILY, JALT_UR, 0);
    sockaddr_in l = sin_of("127.0.0.1", 0), g = sin_of("239.77.9.9", 9);
    mc_bind(s, sa(l), 16);
    mc_connect(s, sa(g), 16);
    others.push_back(s);
  }
  int rx = mc_socket(MC_FAMILY, JALT_UR, 0);
  sockaddr_in g = sin_of(kGroup, port), l = sin_of("127.0.0.1", 0);
  mc_bind(rx, sa(g), 16);
  mc_join(rx, sa(g), 16);
  int rb = kRcvbuf;
  mc_setsockopt(rx, MC_LEVEL, MC_OPT_RCVBUF, &rb, 4);
  int tx = mc_socket(MC_FAMILY, JALT_UR, 0);
  mc_bind(tx, sa(l), 16);
  mc_connect(tx, sa(g), 16);
  uint8_t buf[4096] = {};
  double send_s = 0, recv_s = 0;
  const int round = 2000;  // what the receive buffer holds of 64-byte datagrams
  for (int done = 0; done < calls; done += round) {
    double t0 = now_s();
    for (int i = 0; i < round; ++i) mc_send(tx, buf, 64, 0);
    double t1 = now_s();
    for (int i = 0; i < round; ++i) mc_recv(rx, buf, sizeof buf, 0);
    double t2 = now_s();
    send_s += t1 - t0;
    recv_s += t2 - t1;
  }
  mc_close(tx);
  shutdown(rx, SHUT_RD);
  mc_close(rx);
  for (int s : others) mc_close(s);
  JALT_Cleanup();
  return {send_s / calls * 1e9, recv_s / calls * 1e9};
}

std::string fmt(double v, int digits = 1) {
  if (std::isnan(v)) return "n/a";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

std::string thousands(double v) {
  if (std::isnan(v)) return "n/a";
  const std::string d = std::to_string(static_cast<long long>(std::llround(v)));
  // Digits copied one by one with a comma before each group of three (built
  // forward: GCC 12 warns falsely on std::string::insert here).
  const size_t sign = d[0] == '-' ? 1 : 0;
  std::string s = d.substr(0, sign);
  for (size_t i = sign; i < d.size(); ++i) {
    if (i > sign && (d.size() - i) % 3 == 0) s += ',';
    s += d[i];
  }
  return s;
}

// Horizontal bars of goodput per case.
std::string svg_plot(const std::vector<std::pair<std::string, double>> &bars) {
  const int row = 26, left = 300, width = 820, top = 40;
  double most = 1;
  for (const auto &b : bars) most = std::max(most, std::isnan(b.second) ? 0 : b.second);
  std::ostringstream o;
  const int h = top + row * static_cast<int>(bars.size()) + 30;
  o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << h
    << "\" font-family=\"sans-serif\" font-size=\"13\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"10\" y=\"22\" font-size=\"15\">Delivered goodput, MB/s (median), loopback "
       "multicast</text>\n";
  int y = top;
  for (const auto &b : bars) {
    const double v = std::isnan(b.second) ? 0 : b.second;
    const int w = static_cast<int>((width - left - 90) * v / most);
    const char *colour = b.first.rfind("JALT", 0) == 0   ? "#2b6cb0"
                         : b.first.rfind("NORM", 0) == 0 ? "#c05621"
                                                         : "#718096";
    o << "<text x=\"10\" y=\"" << y + 16 << "\">" << b.first << "</text>\n"
      << "<rect x=\"" << left << "\" y=\"" << y + 3 << "\" width=\"" << std::max(w, 1)
      << "\" height=\"18\" fill=\"" << colour << "\"/>\n"
      << "<text x=\"" << left + w + 6 << "\" y=\"" << y + 16 << "\">" << fmt(v / 1e6, 0)
      << "</text>\n";
    y += row;
  }
  o << "</svg>\n";
  return o.str();
}

// The pacing section: every case's message rate against the rate set.
std::string pacing_section(const std::vector<Case> &pace, const std::vector<Figures> &figs) {
  std::ostringstream md;
  md << "\n## Pacing (option 2, 3 s per case)\n\n"
     << "Message bytes per second at the sender against the rate set; JALT_LR (4, 3) sends\n"
     << "R x 7 / 4 payload bytes on the wire for it.\n\n"
     << "| case | rate set | achieved MB/s | vs the promise | sender CPU, % of a core |\n"
     << "|---|---|---|---|---|\n";
  for (size_t i = 0; i < pace.size(); ++i)
    md << "| " << (pace[i].kind == Kind::ur ? "JALT_UR" : "JALT_LR (4, 3)") << ", "
       << pace[i].msg << "-byte messages | " << thousands(pace[i].rate) << " | "
       << fmt(figs[i].tx_rate / 1e6, 3) << " | " << fmt(figs[i].tx_rate / pace[i].rate, 4)
       << " | " << fmt(figs[i].tx_cpu_share * 100, 2) << " |\n";
  return md.str();
}

// The pacing rows of the targets table.
std::string pacing_targets(const std::vector<Case> &pace, const std::vector<Figures> &figs) {
  std::ostringstream md;
  auto target = [&](const std::string &what, double value, double goal, bool at_most,
                    int digits = 2) {
    const bool met = !std::isnan(value) && (at_most ? value <= goal : value >= goal);
    md << "| " << what << " | " << fmt(value, digits) << (at_most ? " (at most " : " (at least ")
       << fmt(goal, digits) << ") | " << (met ? "met" : "missed") << " |\n";
  };
  for (size_t i = 0; i < pace.size(); ++i) {
    const std::string what = i < 3 ? "at " + thousands(pace[i].rate) + " B/s"
                                   : std::string(pace[i].kind == Kind::ur ? "JALT_UR" : "JALT_LR") +
                                         ", " + std::to_string(pace[i].msg) + "-byte messages";
    target("paced rate / promise " + what, figs[i].tx_rate / pace[i].rate, 0.98, false, 4);
    target("... and at most", figs[i].tx_rate / pace[i].rate, 1.02, true, 4);
  }
  if (pace.size() > 1)
    target("sender CPU at 10 MB/s, % of a core", figs[1].tx_cpu_share * 100, 10, true);
  return md.str();
}

// A run of the pacing cases alone: their section and their rows of the
// targets replace those of the document written by a whole run.
int splice_pacing(const std::string &doc, const std::string &section, const std::string &rows) {
  std::ifstream in(doc);
  if (!in) {
    std::fprintf(stderr, "jalt-bench: %s: no document to update (run every part first)\n",
                 doc.c_str());
    return 1;
  }
  std::stringstream all;
  all << in.rdbuf();
  std::string md = all.str();
  const size_t from = md.find("\n## Pacing");
  const size_t to = from == std::string::npos ? from : md.find("\n## ", from + 1);
  if (to == std::string::npos) {
    std::fprintf(stderr, "jalt-bench: %s has no pacing section\n", doc.c_str());
    return 1;
  }
  md.replace(from, to - from, section);
  // Target rows: the pacing ones go, the new ones take the place of the first.
  std::istringstream lines(md);
  std::string out, line;
  bool placed = false;
  for (bool in_targets = false; std::getline(lines, line);) {
    if (line.rfind("## ", 0) == 0) in_targets = line == "## Targets";
    const bool pacing = in_targets && (line.rfind("| paced rate / promise", 0) == 0 ||
                                       line.rfind("| ... and at most", 0) == 0 ||
                                       line.rfind("| sender CPU at 10 MB/s", 0) == 0);
    if (pacing) {
      if (!placed) out += rows;
      placed = true;
      continue;
    }
    out += line + "\n";
  }
  std::ofstream(doc) << out;
  return 0;
}

struct Options {
  uint64_t volume = 1000000000ull;
  int reps = 3;
  std::string doc, svg;
  bool norm = JALT_BENCH_NORM;
  std::vector<std::string> only;  // run only the throughput cases whose name starts so (any of them)
  std::string parts = "throughput,latency,pacing,scale";  // sections to run
  bool want(const char *part) const { return parts.find(part) != std::string::npos; }
};

int usage() {
  std::fprintf(stderr,
               "usage: jalt-bench [--volume BYTES] [--reps N] [--only PREFIX]... [--parts LIST]\n"
               "                  [--doc FILE.md --svg FILE.svg]\n"
               "Runs inside a private network namespace it enters (needs root).\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--volume" && (v = value())) o.volume = std::strtoull(v, nullptr, 10);
    else if (a == "--reps" && (v = value())) o.reps = std::max(1, std::atoi(v));
    else if (a == "--doc" && (v = value())) o.doc = v;
    else if (a == "--svg" && (v = value())) o.svg = v;
    else if (a == "--norm-rate" && (v = value())) g_norm_rate = std::atof(v);
    else if (a == "--only" && (v = value())) o.only.push_back(v);
    else if (a == "--parts" && (v = value())) o.parts = v;
    else return usage();
  }
  if (unshare(CLONE_NEWNET) != 0 || !jalt_netns::loopback_up_with_multicast_route()) {
    std::fprintf(stderr, "jalt-bench: needs a private network namespace (run as root)\n");
    return 1;
  }
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  // ---- throughput
  std::vector<Case> cases = {
      {"raw UDP, sendto per 4096-byte datagram", Kind::raw_sendto, 4096},
      {"raw UDP, UDP_SEGMENT 7 x 4096 sent, UDP_GRO received", Kind::raw_gso, 4096},
      {"JALT_UR, 4076-byte messages", Kind::ur, 4076},
      batched({"JALT_UR, 4076-byte messages, batched (option 22 at 200 us)", Kind::ur, 4076}, 200),
      {"JALT_UR, 65000-byte messages", Kind::ur, 65000},
      {"JALT_LR (4, 3), 16304-byte messages", Kind::lr, 16304, 4, 3},
      {"JALT_LR (16, 4), 65216-byte messages", Kind::lr, 65216, 16, 4},
      {"JALT_LR (200, 55), 65400-byte messages", Kind::lr, 65400, 200, 55},
      // The secure mode's packets carry a 24-byte trailer within the
      // datagram, so the largest (4, 3) message is 16,208 bytes; the three
      // modes are compared at that size.
      {"JALT_LR (4, 3), 16208-byte messages, secure mode 0", Kind::lr, 16208, 4, 3},
      {"JALT_LR (4, 3), 16208-byte messages, secure mode 1", Kind::lr, 16208, 4, 3, 0, 0, 0, 1, 1},
      {"JALT_LR (4, 3), 16208-byte messages, secure mode 2", Kind::lr, 16208, 4, 3, 0, 0, 0, 1, 2},
  };
  if (o.norm) {
    cases.push_back({"NORM NACK, no FEC, 65000-byte objects", Kind::norm_nack, 65000});
    cases.push_back({"NORM silent, 4 + 3 parity, 1000000-byte objects", Kind::norm_silent, 1000000});
  }
  if (!o.only.empty()) {
    std::vector<Case> some;
    for (const Case &c : cases)
      if (std::any_of(o.only.begin(), o.only.end(),
                      [&](const std::string &p) { return c.name.rfind(p, 0) == 0; }))
        some.push_back(c);
    cases = some;
  }
  if (!o.want("throughput")) cases.clear();
  // NORM silent at its best: the highest probed rate without kernel drops
  // (above it the receiver's socket overflows and NORM, silent, never repairs).
  bool norm_probed = false, norm_clean = false;
  if (g_norm_rate == 0 && std::any_of(cases.begin(), cases.end(), [](const Case &c) {
        return c.kind == Kind::norm_silent;
      })) {
    const Case probe{"NORM silent probe", Kind::norm_silent, 1000000};
    for (double rate : kNormRates) {
      g_norm_rate = rate;
      const Figures f = measure({probe}, o.volume / 4, 1)[0];
      std::fprintf(stderr, "NORM silent at %.1e bit/s: receiver dropped %.0f, %.4f delivered\n",
                   rate, f.rx_drops, f.delivered);
      if (f.rx_drops == 0) {
        norm_clean = true;
        break;
      }
    }
    norm_probed = true;
  }
  std::vector<Figures> figs = measure(cases, o.volume, o.reps);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case &c = cases[n];
    const Figures &f = figs[n];
    std::printf("%s\tgoodput %.1f MB/s\twire %.1f MB/s\tdatagrams/s %.0f\ttx cpu %.2f s/GB\trx cpu "
                "%.2f s/GB\tdelivered %.4f\tdrops %.0f\n",
                c.name.c_str(), f.goodput / 1e6, f.wire / 1e6, f.dgrams, f.tx_cpu_gb, f.rx_cpu_gb,
                f.delivered, f.drops);
    std::fflush(stdout);
  }

  if (!o.only.empty()) return 0;

  // ---- latency
  std::vector<Case> lat = {
      {"raw UDP", Kind::raw_sendto, 64, 4, 3, 0, 0, 1000},
      {"JALT_UR", Kind::ur, 64, 4, 3, 0, 0, 1000},
      batched({"JALT_UR, batched (option 22 at 200 us)", Kind::ur, 64, 4, 3, 0, 0, 1000}, 200),
      {"JALT_LR (4, 3)", Kind::lr, 64, 4, 3, 0, 0, 1000},
  };
  if (!o.want("latency")) lat.clear();
  std::vector<Figures> lat_figs = measure(lat, 0, o.reps);
  for (size_t n = 0; n < lat.size(); ++n)
    std::printf("latency %s\tp50 %.1f us\tp99 %.1f us\n", lat[n].name.c_str(), lat_figs[n].p50,
                lat_figs[n].p99);

  // ---- pacing
  std::vector<Case> pace;
  for (int32_t r : {1000000, 10000000, 100000000}) {
    Case c{"JALT_UR paced at " + std::to_string(r / 1000000) + " MB/s", Kind::ur, 4076};
    c.rate = r;
    c.seconds = 3;
    pace.push_back(c);
  }
  // Small messages on both types at 1 MB/s: every packet pays for its
  // payload, so the rate holds down to the smallest. JALT_LR (4, 3) puts
  // R x 7 / 4 on the wire, which for these sizes (multiples of k) is R of
  // message bytes.
  for (Kind kind : {Kind::ur, Kind::lr})
    for (int n : {16, 64, 256, 1024, 4076}) {
      if (kind == Kind::ur && n == 4076) continue;  // the first case above
      Case c{std::string(kind == Kind::ur ? "JALT_UR" : "JALT_LR (4, 3)") + ", " +
                 std::to_string(n) + "-byte messages, paced at 1 MB/s",
             kind, n};
      c.rate = 1000000;
      c.seconds = 3;
      pace.push_back(c);
    }
  if (!o.want("pacing")) pace.clear();
  std::vector<Figures> pace_figs = measure(pace, 0, o.reps);
  for (size_t n = 0; n < pace.size(); ++n)
    std::printf("%s\tachieved %.3f MB/s\tsender cpu %.1f %%\n", pace[n].name.c_str(),
                pace_figs[n].tx_rate / 1e6, pace_figs[n].tx_cpu_share * 100);

  // ---- scale: calls with many sockets open; one sender to many receivers
  std::vector<std::pair<int, std::pair<double, double>>> costs;
  // Rounds of all three counts, as the throughput cases run, so that the
  // counts compared see the same load.
  const int counts[] = {1, 100, 1000};
  std::vector<double> s_of[3], r_of[3];
  for (int i = 0; i < std::max(o.reps, 3) && o.want("scale"); ++i)
    for (int c_i = 0; c_i < 3; ++c_i) {
      const int n = counts[c_i];
      std::vector<double> &s = s_of[c_i], &r = r_of[c_i];
      // In a process of its own, like every other case.
      int fd = -1;
      pid_t pid = spawn(
          [&]() -> Report {
            Report x;
            auto c = call_cost(n, 20000);
            x.p50_us = c.first;
            x.p99_us = c.second;
            x.ok = 1;
            return x;
          },
          &fd);
      Report x;
      const bool ok = read_report(fd, &x) && x.ok;
      waitpid(pid, nullptr, 0);
      if (!ok) continue;
      s.push_back(x.p50_us);
      r.push_back(x.p99_us);
    }
  for (int c_i = 0; c_i < 3 && o.want("scale"); ++c_i) {
    costs.push_back({counts[c_i], {median(s_of[c_i]), median(r_of[c_i])}});
    std::printf("sockets %d\tmc_send %.0f ns\tmc_recv %.0f ns\n", counts[c_i],
                costs.back().second.first, costs.back().second.second);
  }
  std::vector<Case> fan;
  for (int n : {1, 8, 32}) {
    Case c{"JALT_LR (4, 3) to " + std::to_string(n) + " receivers", Kind::lr, 16304};
    c.receivers = n;
    fan.push_back(c);
  }
  if (!o.want("scale")) fan.clear();
  std::vector<Figures> fan_figs = measure(fan, o.volume / 4, o.reps);
  for (size_t n = 0; n < fan.size(); ++n)
    std::printf("%s\tgoodput %.1f MB/s per receiver\tdelivered %.4f\tdrops %.0f\n",
                fan[n].name.c_str(), fan_figs[n].goodput / 1e6, fan_figs[n].delivered,
                fan_figs[n].drops);

  if (!o.doc.empty() && !pace.empty() && (cases.empty() || lat.empty() || costs.empty()))
    return splice_pacing(o.doc, pacing_section(pace, pace_figs), pacing_targets(pace, pace_figs));
  if (o.doc.empty() || cases.empty() || lat.empty() || pace.empty() || costs.empty()) return 0;

  // ---- the document
  auto by = [&](const char *prefix) -> const Figures * {
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].name.rfind(prefix, 0) == 0) return &figs[i];
    return nullptr;
  };
  const Figures *naive = by("raw UDP, sendto"), *ceiling = by("raw UDP, UDP_SEGMENT"),
                *ur4 = by("JALT_UR, 4076"), *ur4b = by("JALT_UR, 4076-byte messages, batched"),
                *ur65 = by("JALT_UR, 65000"),
                *lr43 = by("JALT_LR (4, 3)"), *nack = by("NORM NACK"), *silent = by("NORM silent");
  std::ostringstream md;
  md << "# Performance\n\n"
     << "Written by `scripts/bench.sh` (the `jalt-bench` program); nothing here is typed by hand.\n"
     << "One sender and one receiver process over loopback multicast inside a private network\n"
     << "namespace, " << thousands(static_cast<double>(o.volume)) << " bytes per case, medians of "
     << o.reps << " runs. The machine is shared, so absolute figures drift between runs; the\n"
     << "ratios within one run are what the targets use. Receive buffers: " << kRcvbuf
     << " bytes asked for (JALT through option 9), " << (lr43 ? lr43->rcvbuf : 0)
     << " read back.\n\n";
  md << "Goodput is the message bytes delivered per second, from the sender's first send to the\n"
     << "receiver's last delivery; \"delivered\" is the share of the bytes sent that arrived. Wire\n"
     << "MB/s counts every datagram the sender handed over (headers and redundancy included; for\n"
     << "NORM only the objects' bytes). Datagrams/s and kernel drops are the namespace's UDP\n"
     << "counters (InDatagrams, RcvbufErrors) over the run; a run of datagrams the kernel keeps\n"
     << "together for a receiver (segmentation offload sent, UDP_GRO received) counts once. CPU is\n"
     << "user + system time of the sending and of the receiving process per GB of messages. NORM:\n"
     << "NACK mode with NORM's congestion control finding its rate (a fixed rate above it\n"
     << "collapses into repairs), 64-packet blocks without parity; silent receivers with 4 + 3\n"
     << "proactive parity, 1,000,000-byte objects at " << thousands(g_norm_rate)
     << " bit/s (" << (!norm_probed ? "given" : norm_clean ? "the highest of" : "none of");
  if (norm_probed) {
    for (size_t i = 0; i < std::size(kNormRates); ++i)
      md << (i ? ", " : " ") << thousands(kNormRates[i]);
    md << " bit/s" << (norm_clean ? " that a probe run took without drops at the receiver's socket"
                                  : " was taken without drops at the receiver's socket: the lowest");
  }
  md << "); 4076-byte segments in both.\n"
     << "The ceiling of this kernel is raw UDP_SEGMENT sent and received with UDP_GRO: the\n"
     << "naive loop sends and receives one datagram per call.\n\n";
  md << "![goodput per case](performance.svg)\n\n";
  md << "## Throughput\n\n"
     << "| case | goodput MB/s | vs naive UDP | wire MB/s | datagrams/s | sender CPU s/GB | "
        "receiver CPU s/GB | delivered | kernel drops |\n"
     << "|---|---|---|---|---|---|---|---|---|\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Figures &f = figs[i];
    md << "| " << cases[i].name << " | " << fmt(f.goodput / 1e6) << " | "
       << (naive ? fmt(f.goodput / naive->goodput, 2) : "n/a") << " | " << fmt(f.wire / 1e6)
       << " | " << thousands(f.dgrams) << " | " << fmt(f.tx_cpu_gb, 2) << " | "
       << fmt(f.rx_cpu_gb, 2) << " | " << fmt(f.delivered * 100, 2) << " % | " << fmt(f.drops, 0)
       << " |\n";
  }
  md << "\n## Latency (64-byte messages at 1,000 per second, one way)\n\n"
     << "| case | p50 µs | p99 µs | p99 vs raw UDP |\n|---|---|---|---|\n";
  for (size_t i = 0; i < lat.size(); ++i)
    md << "| " << lat[i].name << " | " << fmt(lat_figs[i].p50) << " | " << fmt(lat_figs[i].p99)
       << " | " << fmt(lat_figs[i].p99 / lat_figs[0].p99, 2) << " |\n";
  md << pacing_section(pace, pace_figs);
  md << "\n## Scale\n\n"
     << "Cost of one call (64-byte message, kernel included) with other sockets open in the "
        "process, opened before the measured pair:\n\n"
     << "| sockets open | mc_send ns | mc_recv ns |\n|---|---|---|\n";
  for (const auto &c : costs)
    md << "| " << thousands(c.first) << " | " << fmt(c.second.first, 0) << " | "
       << fmt(c.second.second, 0) << " |\n";
  md << "\nOne sender to several receiver processes (" << thousands(o.volume / 4.0)
     << " bytes):\n\n"
     << "| case | goodput per receiver MB/s | receiver CPU s/GB | delivered (lowest) | kernel "
        "drops |\n|---|---|---|---|---|\n";
  for (size_t i = 0; i < fan.size(); ++i)
    md << "| " << fan[i].name << " | " << fmt(fan_figs[i].goodput / 1e6) << " | "
       << fmt(fan_figs[i].rx_cpu_gb, 2) << " | " << fmt(fan_figs[i].delivered * 100, 2)
       << " % | " << fmt(fan_figs[i].drops, 0) << " |\n";

  // Targets, each judged on this run's figures.
  md << "\n## Targets\n\n| target | figure | met |\n|---|---|---|\n";
  auto target = [&](const std::string &what, double value, double goal, bool at_most,
                    int digits = 2) {
    const bool met = !std::isnan(value) && (at_most ? value <= goal : value >= goal);
    md << "| " << what << " | " << fmt(value, digits) << (at_most ? " (at most " : " (at least ")
       << fmt(goal, digits) << ") | " << (met ? "met" : "missed") << " |\n";
  };
  auto ratio = [](const Figures *a, const Figures *b, double Figures::*f) {
    return a && b ? a->*f / b->*f : NAN;
  };
  target("JALT_LR (4, 3) goodput / naive UDP", ratio(lr43, naive, &Figures::goodput), 2.2, false);
  target("JALT_LR (4, 3) goodput / NORM silent 4 + 3", ratio(lr43, silent, &Figures::goodput), 3,
         false);
  // Wire bytes that arrived: what the sender handed over times the share
  // delivered, for JALT_LR and the raw ceiling alike.
  auto arrived = [](const Figures *f) { return f ? f->wire * f->delivered : NAN; };
  target("JALT_LR (4, 3) wire bytes arrived / the ceiling's (UDP_SEGMENT + UDP_GRO)",
         arrived(lr43) / arrived(ceiling), 0.8, false);
  const Figures *lr200 = by("JALT_LR (200, 55)");
  target("JALT_LR (200, 55) unpaced, blocks delivered", lr200 ? lr200->delivered : NAN, 0.999,
         false, 4);
  target("JALT_UR 4076 goodput / naive UDP", ratio(ur4, naive, &Figures::goodput), 0.95, false);
  target("JALT_UR 4076 batched goodput / naive UDP", ratio(ur4b, naive, &Figures::goodput), 2,
         false);
  target("JALT_UR 65000 goodput / naive UDP", ratio(ur65, naive, &Figures::goodput), 2, false);
  target("JALT_UR 65000 goodput / NORM NACK", ratio(ur65, nack, &Figures::goodput), 2.5, false);
  target("receiver CPU/GB, JALT_LR (4, 3) / NORM silent 4 + 3",
         ratio(lr43, silent, &Figures::rx_cpu_gb), 0.5, true);
  target("receiver CPU/GB, JALT_UR 65000 / NORM NACK", ratio(ur65, nack, &Figures::rx_cpu_gb), 0.5,
         true);
  double jalt_drops = 0;
  for (size_t i = 0; i < cases.size(); ++i)
    if (is_jalt(cases[i].kind)) jalt_drops += figs[i].drops;
  target("datagrams dropped in the kernel, all JALT cases", jalt_drops, 0, true, 0);
  md << pacing_targets(pace, pace_figs);
  target("p99 latency JALT_UR / raw UDP", lat_figs[1].p99 / lat_figs[0].p99, 1.5, true);
  target("p99 latency JALT_UR batched / raw UDP", lat_figs[2].p99 / lat_figs[0].p99, 2, true);
  const double send_flat = costs.back().second.first / costs.front().second.first;
  const double recv_flat = costs.back().second.second / costs.front().second.second;
  target("mc_send cost, 1,000 sockets / 1 socket", send_flat, 1.1, true);
  target("mc_recv cost, 1,000 sockets / 1 socket", recv_flat, 1.1, true);
  const Figures *sec0 = by("JALT_LR (4, 3), 16208-byte messages, secure mode 0"),
                *sec1 = by("JALT_LR (4, 3), 16208-byte messages, secure mode 1"),
                *sec2 = by("JALT_LR (4, 3), 16208-byte messages, secure mode 2");
  target("secure mode 1 goodput / mode 0, JALT_LR (4, 3)", ratio(sec1, sec0, &Figures::goodput),
         0.85, false);
  target("secure mode 2 goodput / mode 0, JALT_LR (4, 3)", ratio(sec2, sec0, &Figures::goodput),
         0.7, false);

  std::ofstream(o.doc) << md.str();
  if (!o.svg.empty()) {
    std::vector<std::pair<std::string, double>> bars;
    for (size_t i = 0; i < cases.size(); ++i) bars.push_back({cases[i].name, figs[i].goodput});
    std::ofstream(o.svg) << svg_plot(bars);
  }
  return 0;
}
