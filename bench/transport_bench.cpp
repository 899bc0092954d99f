// Transport throughput against plain UDP on loopback multicast, in a private
// network namespace entered at start-up (nothing leaves the machine).
// Send side: datagrams handed to the kernel per second. Pair: one sender
// thread and one receiving thread, delivered bytes per second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "jalt.h"
#include "netns.h"

namespace {

// Compares JALT sockets with plain UDP ones over loopback multicast. main moves the process into
// its own network namespace, starts the library, then lets Google Benchmark run the functions
// registered at the bottom. Each run takes a fresh port from g_port and opens sockets through the
// helpers below; the two-way runs hand their send and receive lambdas to pair(). The namespace
// must come first, because unshare moves just the calling thread, and later threads and sockets
// inherit its namespace.
bool enter_private_net() {
  // The order matters: if unshare fails, the route set-up is skipped and the host's own network
  // stays as it was.
  return unshare(CLONE_NEWNET) == 0 && jalt_netns::loopback_up_with_multicast_route();
}

sockaddr_in sin(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int raw_sender() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in l = sin("127.0.0.1", 0);
  bind(fd, reinterpret_cast<sockaddr *>(&l), sizeof l);
  in_addr lo = l.sin_addr;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  // TTL 0 keeps the datagrams on this host, while local group members still receive them.
  unsigned char ttl = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, 1);
  return fd;
}

int raw_receiver(const char *group, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1, big = 64 << 20;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Unlike SO_RCVBUF, this may exceed the system's rmem_max but needs CAP_NET_ADMIN. 64 << 20 is
  // 67,108,864 bytes.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  // Binding to the group address rather than to any address makes Linux deliver just datagrams
  // sent to that group.
  sockaddr_in g = sin(group, port);
  bind(fd, reinterpret_cast<sockaddr *>(&g), sizeof g);
  ip_mreq m{};
  m.imr_multiaddr = g.sin_addr;
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  return fd;
}

int jalt_sender(int type, const char *group, uint16_t port) {
  int s = mc_socket(MC_FAMILY, type, 0);
  sockaddr_in l = sin("127.0.0.1", 0), g = sin(group, port);
  mc_bind(s, reinterpret_cast<sockaddr *>(&l), 16);
  mc_connect(s, reinterpret_cast<sockaddr *>(&g), 16);
  unsigned char ttl = 0;
  mc_setsockopt(s, MC_LEVEL, MC_OPT_MULTICAST_TTL, &ttl, 1);
  return s;
}

// The handle goes to the plain setsockopt as well as to the mc_ calls, so it has to be a real
// socket descriptor.
int jalt_receiver(int type, const char *group, uint16_t port) {
  int s = mc_socket(MC_FAMILY, type, 0);
  sockaddr_in g = sin(group, port);
  mc_bind(s, reinterpret_cast<sockaddr *>(&g), 16);
  mc_join(s, reinterpret_cast<sockaddr *>(&g), 16);
  int big = 64 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  return s;
}

// Advanced on each benchmark call, so datagrams left from one call cannot reach the next one's
// receiver. Starting at 41000, 24,536 calls fit before it wraps to 0.
uint16_t g_port = 41000;

void BM_raw_udp_send(benchmark::State &st) {
  const size_t size = static_cast<size_t>(st.range(0));
  int fd = raw_sender();
  // The receivers here join other groups, so this measures the cost of sending alone.
  sockaddr_in g = sin("239.9.0.1", g_port++);
  std::vector<uint8_t> buf(size, 1);
  for (auto _ : st)
    sendto(fd, buf.data(), size, 0, reinterpret_cast<sockaddr *>(&g), sizeof g);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
  close(fd);
}

void BM_jalt_send(benchmark::State &st, int type) {
  const int size = static_cast<int>(st.range(0));
  int s = jalt_sender(type, "239.9.0.2", g_port++);
  std::vector<uint8_t> buf(static_cast<size_t>(size), 1);
  for (auto _ : st) benchmark::DoNotOptimize(mc_send(s, buf.data(), size, 0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * size);
  mc_close(s);
}

// Sender and receiver threads; the receiver counts delivered bytes until the
// sender's count is reached or the stream pauses.
template <typename Send, typename Recv>
void pair(benchmark::State &st, Send send, Recv recv, int size) {
  const int per_round = 20000;
  int64_t delivered = 0;
  for (auto _ : st) {
    std::atomic<bool> done{false};
    std::atomic<int64_t> got{0};
    // The receiving socket is already joined, so datagrams sent before this thread first runs wait
    // in its buffer.
    std::thread rx([&] { got = recv(per_round, done); });
    for (int i = 0; i < per_round; ++i) send();
    done = true;
    rx.join();
    delivered += got;
  }
  st.SetBytesProcessed(delivered);
  // Share of the offered bytes that arrived: 2 rounds of 1400-byte messages offer 56,000,000
  // bytes, so 42,000,000 delivered gives 0.75.
  st.counters["delivered"] =
      static_cast<double>(delivered) / (static_cast<double>(st.iterations()) * per_round * size);
}

void BM_raw_udp_pair(benchmark::State &st) {
  const int size = static_cast<int>(st.range(0));
  uint16_t port = g_port++;
  int tx = raw_sender(), rx = raw_receiver("239.9.0.3", port);
  sockaddr_in g = sin("239.9.0.3", port);
  std::vector<uint8_t> buf(65536, 1);
  // After 200 ms of silence recv fails and the round ends, so lost datagrams cannot block it
  // forever. That wait counts in the measured time.
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  pair(
      st, [&] { sendto(tx, buf.data(), size, 0, reinterpret_cast<sockaddr *>(&g), sizeof g); },
      [&](int n, std::atomic<bool> &) {
        int64_t bytes = 0;
        for (int i = 0; i < n; ++i) {
          ssize_t r = recv(rx, buf.data() + 0, 65536, 0);
          if (r < 0) break;
          bytes += r;
        }
        return bytes;
      },
      size);
  close(tx);
  close(rx);
}

void BM_jalt_pair(benchmark::State &st, int type) {
  const int size = static_cast<int>(st.range(0));
  uint16_t port = g_port++;
  int rx = jalt_receiver(type, "239.9.0.4", port);
  int tx = jalt_sender(type, "239.9.0.4", port);
  std::vector<uint8_t> out(static_cast<size_t>(size), 1);
  std::vector<uint8_t> in(65536);
  pair(
      st, [&] { mc_send(tx, out.data(), size, 0); },
      [&](int n, std::atomic<bool> &) {
        int64_t bytes = 0;
        for (int i = 0; i < n; ++i) {
          int r = mc_recv(rx, in.data(), 65536, 0);
          if (r < 0) break;
          bytes += r;
        }
        return bytes;
      },
      size);
  mc_close(tx);
  shutdown(rx, SHUT_RD);  // no receive is blocked any more; close is immediate
  mc_close(rx);
}

}  // namespace

BENCHMARK(BM_raw_udp_send)->Arg(1400)->Arg(4096);
// With the 20-byte header, 1380 and 4076 become the 1400 and 4096 bytes of the raw runs.
BENCHMARK_CAPTURE(BM_jalt_send, ur, JALT_UR)->Arg(1380)->Arg(4076);
BENCHMARK_CAPTURE(BM_jalt_send, lr_k4_m3, JALT_LR)->Arg(4000)->Arg(16304);
// Rates use wall time, as the default CPU time of the main thread would leave out the receiving
// thread.
BENCHMARK(BM_raw_udp_pair)->Arg(1400)->UseRealTime();
BENCHMARK_CAPTURE(BM_jalt_pair, ur, JALT_UR)->Arg(1380)->UseRealTime();

int main(int argc, char **argv) {
  if (!enter_private_net()) {
    std::fprintf(stderr, "transport_bench: needs a private network namespace (run as root)\n");
    return 1;
  }
  JALTDATA d;
  if (JALT_Startup(0x0101, &d) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  JALT_Cleanup();
  return 0;
}
