// Process-wide statistics: 21 unsigned 32-bit counters, handed out byte for byte.
#pragma once
#include <atomic>
#include <cstdint>
#include "jalt.h"

// The counter list: name and index. It yields the enum of indexes, the labels
// and the counting functions; the static_asserts in stats.cpp tie it to the
// public JALT_STATS layout.
#define MC_STATS_COUNTERS(X) \
  X(data_sent, 0)            \
  X(ctrl_sent, 1)            \
  X(reserved2, 2)            \
  X(reserved3, 3)            \
  X(proto_data_sent, 4)      \
  X(data_received, 5)        \
  X(stale_dropped, 6)        \
  X(ctrl_received, 7)        \
  X(reserved8, 8)            \
  X(proto_data_received, 9)  \
  X(proto_data_dropped, 10)  \
  X(reserved11, 11)          \
  X(bad_checksum, 12)        \
  X(proto_data_corrected, 13)\
  X(reserved14, 14)          \
  X(udp_data_sent, 15)       \
  X(udp_data_received, 16)   \
  X(udp_data_dropped, 17)    \
  X(reserved18, 18)          \
  X(reserved19, 19)          \
  X(max_loss, 20)

enum mc_stat_index : int {
#define MC_STAT_ENUM(name, idx) MC_STAT_##name = idx,
  MC_STATS_COUNTERS(MC_STAT_ENUM)
#undef MC_STAT_ENUM
  MC_STAT_COUNT
};
static_assert(MC_STAT_COUNT == 21, "21 counters");

extern std::atomic<uint32_t> mc_stats[MC_STAT_COUNT];

// Labels of the counters, indexed like mc_stats ("data_sent", ...).
extern const char *const mc_stats_labels[MC_STAT_COUNT];

void mc_stats_reset();
// Copies the counters into the static snapshot block and returns it.
const JALT_STATS *mc_stats_snapshot();
void mc_stats_max_loss(uint32_t n);

inline void mc_stats_add(mc_stat_index i, uint32_t n = 1) {
  mc_stats[i].fetch_add(n, std::memory_order_relaxed);
}
#define MC_STAT_COUNT_FN(name, idx) \
  inline void mc_stats_count_##name() { mc_stats_add(MC_STAT_##name); }
MC_STATS_COUNTERS(MC_STAT_COUNT_FN)
#undef MC_STAT_COUNT_FN
