// One-shot timers, each on a dedicated thread: after arming, the thread calls
// the opened function once at the deadline on a monotonic clock. Arming again
// before it fires moves the deadline; the function may arm the next call
// itself. Timer MC_ONESHOT_TICK is the tick source of the timer service;
// MC_ONESHOT_FLUSH serves deadlines finer than a tick (held send batches).
#pragma once
#include <cstdint>

using mc_oneshot_fn = void (*)();

enum mc_oneshot_id : int { MC_ONESHOT_TICK = 0, MC_ONESHOT_FLUSH = 1 };

// Starts the thread that will call `fn`. 0, or -1 when it cannot be started
// or is already open.
int mc_oneshot_open(mc_oneshot_fn fn, mc_oneshot_id id = MC_ONESHOT_TICK);
// Calls `fn` once, delay_ms from now. Ignored when not open or closing.
void mc_oneshot_arm(uint32_t delay_ms, mc_oneshot_id id = MC_ONESHOT_TICK);
// Calls `fn` once, delay_ms after the deadline of the last call made (from
// now when there was none, or when that is more than a few periods ago): a
// steady cadence whatever the calls themselves take.
void mc_oneshot_arm_cadence(uint32_t delay_ms, mc_oneshot_id id = MC_ONESHOT_TICK);
// Calls `fn` once at `due_ns` (nanoseconds of std::chrono::steady_clock), or
// at the deadline already armed when that is earlier: the earlier of the two
// is kept. Ignored when not open or closing.
void mc_oneshot_arm_at(int64_t due_ns, mc_oneshot_id id);
// Stops the thread and joins it: a call of `fn` in progress finishes, none
// starts afterwards, and arming from it is ignored. Must not be called from
// `fn`. Harmless when not open.
void mc_oneshot_close(mc_oneshot_id id = MC_ONESHOT_TICK);
