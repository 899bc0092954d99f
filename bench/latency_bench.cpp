// Delivery latency of a JALT_LR message, from the start of mc_send to the
// return of mc_recv, with the block check waiting for the block's last
// position (the library's behaviour) and with delivery as soon as the k data
// packets are queued (the measurement hook); of a lone one-packet JALT_UR
// message with batching across messages off and on (a lone message finds its
// socket idle and leaves at once); and of a one-packet JALT_UR message held
// because it follows another within the bound (it leaves by the library's
// flusher once the bound has passed). Sender and receiver are two sockets of
// this process on loopback multicast, in a private network namespace entered
// at start-up; one message at a time.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "jalt.h"
#include "netns.h"
#include "recv.h"

namespace {

sockaddr_in sin(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

uint16_t g_port = 41000;

// A receiver joined to `group` on a port of its own and a sender connected to
// it, both of `type`: {tx, rx}.
std::pair<int, int> open_pair(int type, const char *group) {
  const uint16_t port = g_port++;
  sockaddr_in g = sin(group, port), l = sin("127.0.0.1", 0);
  int rx = mc_socket(MC_FAMILY, type, 0);
  mc_bind(rx, reinterpret_cast<sockaddr *>(&g), sizeof g);
  mc_join(rx, reinterpret_cast<sockaddr *>(&g), sizeof g);
  int tx = mc_socket(MC_FAMILY, type, 0);
  mc_bind(tx, reinterpret_cast<sockaddr *>(&l), sizeof l);
  mc_connect(tx, reinterpret_cast<sockaddr *>(&g), sizeof g);
  return {tx, rx};
}

// Arguments: message bytes, rate in bytes per second (0: unpaced), eager.
void BM_lr_latency(benchmark::State &st) {
  const int size = static_cast<int>(st.range(0));
  const int32_t rate = static_cast<int32_t>(st.range(1));
  mc_recv_set_eager(st.range(2) != 0);
  const auto [tx, rx] = open_pair(JALT_LR, "239.9.1.1");
  if (rate > 0) mc_setsockopt(tx, MC_LEVEL, MC_OPT_RATE, &rate, 4);
  std::vector<uint8_t> out(static_cast<size_t>(size), 7), in(65536);
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    std::atomic<int> got{0};
    Clock::time_point done;
    std::thread r([&] {
      got = mc_recv(rx, in.data(), static_cast<int>(in.size()), 0);
      done = Clock::now();
    });
    auto t0 = Clock::now();
    mc_send(tx, out.data(), size, 0);
    r.join();
    if (got != size) {
      st.SkipWithError("message not delivered");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(done - t0).count());
  }
  JALT_STATS s{};
  int len = sizeof s;
  mc_getsockopt(rx, MC_LEVEL, MC_OPT_STATISTICS, &s, &len);
  st.counters["late_dropped"] = s.stale_dropped;
  mc_close(tx);
  mc_close(rx);
  mc_recv_set_eager(false);
}

// Arguments: message bytes, batching bound in microseconds (0: off).
void BM_ur_latency(benchmark::State &st) {
  const int size = static_cast<int>(st.range(0));
  const uint32_t bound = static_cast<uint32_t>(st.range(1));
  const auto [tx, rx] = open_pair(JALT_UR, "239.9.1.2");
  mc_setsockopt(tx, MC_LEVEL, MC_OPT_SEND_BATCH, &bound, 4);
  std::vector<uint8_t> out(static_cast<size_t>(size), 7), in(65536);
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    // 1 ms apart, as at 1,000 messages per second: with the bound below
    // that, each message finds its socket idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<int> got{0};
    Clock::time_point done;
    std::thread r([&] {
      got = mc_recv(rx, in.data(), static_cast<int>(in.size()), 0);
      done = Clock::now();
    });
    auto t0 = Clock::now();
    mc_send(tx, out.data(), size, 0);
    r.join();
    if (got != size) {
      st.SkipWithError("message not delivered");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(done - t0).count());
  }
  mc_close(tx);
  mc_close(rx);
}

// Arguments: message bytes, batching bound in microseconds. Each iteration
// sends two messages back to back, after a quiet spell longer than the
// bound: the first leaves at once, the second is held; the time is the
// second's, from its mc_send to its delivery.
void BM_ur_held_latency(benchmark::State &st) {
  const int size = static_cast<int>(st.range(0));
  const uint32_t bound = static_cast<uint32_t>(st.range(1));
  const auto [tx, rx] = open_pair(JALT_UR, "239.9.1.3");
  mc_setsockopt(tx, MC_LEVEL, MC_OPT_SEND_BATCH, &bound, 4);
  std::vector<uint8_t> out(static_cast<size_t>(size), 7), in(65536);
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    std::this_thread::sleep_for(std::chrono::microseconds(2 * bound + 100));
    std::atomic<int> got{0};
    Clock::time_point done;
    std::thread r([&] {
      got = mc_recv(rx, in.data(), static_cast<int>(in.size()), 0);
      if (got == size) got = mc_recv(rx, in.data(), static_cast<int>(in.size()), 0);
      done = Clock::now();
    });
    mc_send(tx, out.data(), size, 0);
    auto t0 = Clock::now();
    mc_send(tx, out.data(), size, 0);
    r.join();
    if (got != size) {
      st.SkipWithError("message not delivered");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(done - t0).count());
  }
  mc_close(tx);
  mc_close(rx);
}

}  // namespace

BENCHMARK(BM_ur_latency)
    ->ArgNames({"bytes", "batch_us"})
    ->ArgsProduct({{64, 1000}, {0, 200}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

BENCHMARK(BM_ur_held_latency)
    ->ArgNames({"bytes", "batch_us"})
    ->ArgsProduct({{64}, {200, 2000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// 16304 bytes: four 4096-byte data packets and three redundancy packets.
BENCHMARK(BM_lr_latency)
    ->ArgNames({"bytes", "rate", "eager"})
    ->ArgsProduct({{1000, 16304}, {0, 4000000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

int main(int argc, char **argv) {
  if (unshare(CLONE_NEWNET) != 0 || !jalt_netns::loopback_up_with_multicast_route()) {
    std::fprintf(stderr, "latency_bench: needs a private network namespace (run as root)\n");
    return 1;
  }
  JALTDATA d;
  if (JALT_Startup(0x0101, &d) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  JALT_Cleanup();
  return 0;
}
