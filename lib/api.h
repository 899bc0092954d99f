// Start-up, clean-up and the last-error value.
#pragma once
#include <atomic>

extern std::atomic<int> mc_started;
extern std::atomic<int> mc_last_error;

inline void mc_set_error(int e) { mc_last_error.store(e, std::memory_order_relaxed); }
// Next stream id: 0..32767, from the generator seeded by JALT_Startup.
int mc_random15();
