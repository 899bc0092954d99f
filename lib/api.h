// Start-up, clean-up and the last-error value.
#pragma once
#include <atomic>

extern std::atomic<int> mc_started;
extern std::atomic<int> mc_last_error;

// The calling thread's own copy of the last error, beside the process-wide
// value: a failure in another thread never takes its place.
inline thread_local int mc_thread_error = 0;

inline void mc_set_error(int e) {
  mc_last_error.store(e, std::memory_order_relaxed);
  mc_thread_error = e;
}
// Next stream id: 0..32767, from the generator seeded by JALT_Startup.
int mc_random15();
