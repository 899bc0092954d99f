/*
 * Reads the system clocks afresh on each call; the only shared state is an atomic offset, which
 * shifts wall-clock seconds and leaves both monotonic readings alone.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<int64_t> mc_unix_offset{0};
}

uint32_t mc_clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The 64-bit product cannot overflow here, so only the final cast wraps, every 2^32 ms (about
  // 49.7 days).
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

int64_t mc_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t mc_clock_unix_s() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Relaxed order is enough, as the offset publishes no other data.
  const int64_t s = static_cast<int64_t>(ts.tv_sec) + mc_unix_offset.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(s);
}

void mc_clock_set_unix_offset(int64_t seconds) {
  mc_unix_offset.store(seconds, std::memory_order_relaxed);
}
