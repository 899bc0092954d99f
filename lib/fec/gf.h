// GF(2^8) arithmetic in the log domain (byte s stands for alpha^s, 255 for 0).
#pragma once
#include <cstdint>

constexpr uint8_t MC_GF_ZERO = 255;

extern uint8_t mc_gf_exp[256];
extern uint8_t mc_gf_log[256];
extern const char *const mc_gf_polys[17];

void mc_gf_init();
inline uint8_t mc_gf_mul(uint8_t a, uint8_t b) {
  if (a == MC_GF_ZERO || b == MC_GF_ZERO) return MC_GF_ZERO;
  unsigned s = unsigned(a) + b;
  return uint8_t(s >= 255 ? s - 255 : s);
}
inline uint8_t mc_gf_add(uint8_t a, uint8_t b) { return mc_gf_log[mc_gf_exp[a] ^ mc_gf_exp[b]]; }
inline uint8_t mc_gf_inv(uint8_t a) { return a == 0 ? 0 : uint8_t(255 - a); }
