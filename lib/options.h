// mc_setsockopt / mc_getsockopt workers.
#pragma once

int mc_setsockopt_impl(int s, int level, int option, const void *value, int len);
int mc_getsockopt_impl(int s, int level, int option, void *value, int *len);
