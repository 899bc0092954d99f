/*
 * Keeps the process-wide counters as relaxed atomics and copies them by index into a public record
 * whose layout is checked at compile time.
 */
#include "stats.h"

#include <cstddef>

std::atomic<uint32_t> mc_stats[MC_STAT_COUNT];

const char *const mc_stats_labels[MC_STAT_COUNT] = {
#define MC_STAT_LABEL(name, idx) #name,
    MC_STATS_COUNTERS(MC_STAT_LABEL)
#undef MC_STAT_LABEL
};

// The counter list and the public record agree field by field.
#define MC_STAT_OFFSET(name, idx) \
  static_assert(offsetof(JALT_STATS, name) == (idx) * 4, #name " sits at its index");
MC_STATS_COUNTERS(MC_STAT_OFFSET)
#undef MC_STAT_OFFSET
static_assert(sizeof(JALT_STATS) == MC_STAT_COUNT * 4, "84-byte statistics block");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "counters are plain lock-free words");

// One snapshot block per thread, so concurrent readers never share it.
static thread_local JALT_STATS mc_stats_snap;

void mc_stats_reset() {
  for (auto &c : mc_stats) c.store(0, std::memory_order_relaxed);
}

// Counters are loaded one by one, so under concurrent updates the values may stem from different
// moments; the thread's next call overwrites the returned block.
const JALT_STATS *mc_stats_snapshot() {
  uint32_t *out = reinterpret_cast<uint32_t *>(&mc_stats_snap);
  for (int i = 0; i < MC_STAT_COUNT; ++i) out[i] = mc_stats[i].load(std::memory_order_relaxed);
  return &mc_stats_snap;
}

void mc_stats_max_loss(uint32_t n) {
  auto &m = mc_stats[MC_STAT_max_loss];
  uint32_t cur = m.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so a larger value stored meanwhile survives: with 5 stored and
  // n 7, another thread's 9 ends the loop.
  while (n >= cur && !m.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}
