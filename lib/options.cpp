// Placeholder options; replaced by the real ones.
#include "options.h"

int mc_setsockopt_impl(int, int, int, const void *, int) { return -1; }
int mc_getsockopt_impl(int, int, int, void *, int *) { return -1; }
