// Monotonic millisecond clock (32-bit, wraps like a tick count).
#pragma once
#include <cstdint>

uint32_t mc_clock_ms();
// Monotonic nanoseconds.
int64_t mc_clock_ns();
