// GF(2^8) power and logarithm tables, built from the primitive polynomial
// x^8 + x^4 + x^3 + x^2 + 1 with generator 2.
#include "fec/gf.h"

uint8_t mc_gf_exp[256];
uint8_t mc_gf_log[256];

// Primitive polynomials by degree; character i is the coefficient of x^i.
const char *const mc_gf_polys[17] = {
    "",
    "",
    "111",
    "1101",
    "11001",
    "101001",
    "1100001",
    "10010001",
    "101110001",
    "1000100001",
    "10010000001",
    "101000000001",
    "1100101000001",
    "11011000000001",
    "110000100010001",
    "1100000000000001",
    "11010000000010001",
};

void mc_gf_init() {
  // Built aside and stored only where an entry differs: a repeated start-up
  // while another thread encodes then writes nothing the reader could see
  // change. Entry 255 of the power table is never written (it stays 0).
  uint8_t exp[256] = {};
  uint8_t log[256] = {};
  const char *poly = mc_gf_polys[8];
  uint8_t mask = 1;
  exp[8] = 0;
  for (int i = 0; i < 8; ++i) {
    exp[i] = mask;
    log[mask] = uint8_t(i);
    if (poly[i] == '1') exp[8] ^= mask;
    mask = uint8_t(mask << 1);
  }
  log[exp[8]] = 8;
  for (int i = 9; i < 255; ++i) {
    const uint8_t v = exp[i - 1];
    exp[i] = v >= 0x80 ? uint8_t(uint8_t((v ^ 0x80) << 1) ^ exp[8]) : uint8_t(v << 1);
    log[exp[i]] = uint8_t(i);
  }
  log[0] = 255;
  for (int i = 0; i < 255; ++i)
    if (mc_gf_exp[i] != exp[i]) mc_gf_exp[i] = exp[i];
  for (int i = 0; i < 256; ++i)
    if (mc_gf_log[i] != log[i]) mc_gf_log[i] = log[i];
}
