// mc_setsockopt / mc_getsockopt workers.
#pragma once
#include <cstdint>

int mc_setsockopt_impl(int s, int level, int option, const void *value, int len);
int mc_getsockopt_impl(int s, int level, int option, void *value, int *len);
// The refill amount that a rate of r bytes per second stores: half of what
// is due per 10 ms tick, JALT_LR (ur false) including the redundancy share.
int32_t mc_scale_rate(int32_t r, bool ur, uint16_t k, uint16_t m);
// MC_OPT_THREAD_ERROR: the calling thread's last error into *value (an int);
// -1 without storing an error when value or *len cannot take it.
int mc_thread_error_get(void *value, int *len);
