// Placeholder GF(2^8) tables; replaced by the real ones.
#include "fec/gf.h"

uint8_t mc_gf_exp[256];
uint8_t mc_gf_log[256];
const char *const mc_gf_polys[17] = {};
void mc_gf_init() {}
