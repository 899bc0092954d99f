// Monotonic millisecond clock (32-bit, wraps like a tick count).
#pragma once
#include <cstdint>

uint32_t mc_clock_ms();
// Monotonic nanoseconds.
int64_t mc_clock_ns();
// Wall-clock time in whole seconds since 1970 (UTC), the low 32 bits.
uint32_t mc_clock_unix_s();
// Test switch: seconds added to every mc_clock_unix_s (0: the real clock).
void mc_clock_set_unix_offset(int64_t seconds);
