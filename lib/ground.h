// Ground floor of the library: the state every module may read and none owns
// above it. The last error (process-wide and the calling thread's copy), the
// started flag, and the stream-id generator. Includes nothing of lib/.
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
// Seeds the stream-id generator (JALT_Startup).
void mc_random_seed(unsigned seed);
