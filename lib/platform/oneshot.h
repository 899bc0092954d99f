// One-shot timer on a dedicated thread: after mc_oneshot_arm(d) the thread
// calls the opened function once, about d ms later on a monotonic clock.
// Arming again before it fires moves the deadline; the function may arm the
// next call itself. This is the tick source of the timer service.
#pragma once
#include <cstdint>

using mc_oneshot_fn = void (*)();

// Starts the thread that will call `fn`. 0, or -1 when it cannot be started
// or is already open.
int mc_oneshot_open(mc_oneshot_fn fn);
// Calls `fn` once, delay_ms from now. Ignored when not open or closing.
void mc_oneshot_arm(uint32_t delay_ms);
// Calls `fn` once, delay_ms after the deadline of the last call made (from
// now when there was none, or when that is more than a few periods ago): a
// steady cadence whatever the calls themselves take.
void mc_oneshot_arm_cadence(uint32_t delay_ms);
// Stops the thread and joins it: a call of `fn` in progress finishes, none
// starts afterwards, and arming from it is ignored. Must not be called from
// `fn`. Harmless when not open.
void mc_oneshot_close();
