// Block kernels of the erasure code and the field tables they use.
//
// A kernel applies a solved coefficient matrix to a block: for every byte
// position q, output t is
//   out[t][q] = log( sum over j of coef[t][j] * exp(in[j][q]) ).
// Inputs and outputs are log-domain symbols (the wire form); the sum and the
// products are computed on field elements, so each input is converted once and
// each output once, whatever the number of coefficients.
//
// This header holds data and declarations only: it is included by kernel files
// that are compiled for other instruction sets, so it must not define
// functions that the linker could merge across them.
#pragma once
#include <cstddef>
#include <cstdint>

// A solved matrix as the kernels read it. Immutable once built.
struct mc_fec_plan {
  uint32_t nin;          // inputs (positions present), >= 1
  uint32_t nout;         // outputs (positions rebuilt), >= 1
  // Field-element coefficients by input: output t of input j is
  // coef[j * nout + t].
  const uint8_t *coef;
  // Optional, for the portable kernel: per input j and group of 8 outputs
  // (t = 8g .. 8g+7), a 256-entry table indexed by the log-domain input symbol
  // whose byte t - 8g is coef(j, t) * exp(symbol). Entry (j, g) starts at
  // packed + (j * groups + g) * 256, groups = (nout + 7) / 8. Null when not
  // built.
  const uint64_t *packed;
  // The coefficients as GF(2)-linear maps for the affine instructions:
  // affine[j * nout + t] is the 8 x 8 bit matrix of multiplication by
  // coef[j * nout + t] (see mc_fec_affine). Always built.
  const uint64_t *affine;
};

// Applies `plan` to `len` byte positions: in[j] and out[t] each point to `len`
// bytes; inputs and outputs must not overlap. Requires nin >= 1.
using mc_fec_apply_fn = void (*)(const mc_fec_plan *plan, const uint8_t *const *in,
                                 uint8_t *const *out, size_t len);

struct mc_fec_kernel_set {
  const char *name;
  mc_fec_apply_fn apply;
  bool wants_packed;  // the codec builds plan->packed before calling apply
};

extern const mc_fec_kernel_set mc_fec_kernels_portable;
// Plain per-byte loop over the coefficients, for a few positions (the tails of
// the vector kernels); needs no tables of the plan.
void mc_fec_apply_scalar(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                         size_t len);
#if defined(JALT_FEC_AVX2)
extern const mc_fec_kernel_set mc_fec_kernels_avx2;
// Products by GF2P8AFFINEQB on 256-bit vectors, conversions as in the AVX2 set.
extern const mc_fec_kernel_set mc_fec_kernels_avx2_gfni;
// Products by GF2P8AFFINEQB, conversions by VPERMI2B, on 512-bit vectors.
extern const mc_fec_kernel_set mc_fec_kernels_avx512_gfni;
#endif

// Field tables in the polynomial form, built at compile time so the kernels do
// not depend on start-up order (they equal mc_gf_exp / mc_gf_log).
struct mc_fec_field_tables {
  uint8_t exp[256];       // exp[255] = 0: the log-domain zero maps to 0
  uint8_t log[256];       // log[0] = 255
  uint8_t mul[256][256];  // products of elements
};

consteval mc_fec_field_tables mc_fec_build_field_tables() {
  mc_fec_field_tables t{};
  unsigned v = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = uint8_t(v);
    t.log[v] = uint8_t(i);
    v <<= 1;
    if (v & 0x100) v ^= 0x11D;
  }
  t.exp[255] = 0;
  t.log[0] = 255;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      t.mul[a][b] = (a && b) ? t.exp[(t.log[a] + t.log[b]) % 255] : 0;
  return t;
}

inline constexpr mc_fec_field_tables mc_fec_field = mc_fec_build_field_tables();

// A 256-entry byte table split for 16-entry shuffles. Row h (0..15) holds
// entries 16h .. 16h+15, XORed with row h+1 except at rows 7 and 15, each row
// repeated in both 128-bit halves. A lookup XORs row i into the result for
// every row i from the index's high nibble up to the end of its half (7 or
// 15); the rows telescope to the wanted entry.
struct mc_fec_shuffle_table {
  alignas(32) uint8_t row[16][32];
};

consteval mc_fec_shuffle_table mc_fec_build_shuffle_table(const uint8_t (&t)[256]) {
  mc_fec_shuffle_table s{};
  for (int h = 0; h < 16; ++h)
    for (int l = 0; l < 16; ++l) {
      uint8_t v = t[16 * h + l];
      if (h != 7 && h != 15) v ^= t[16 * (h + 1) + l];
      s.row[h][l] = v;
      s.row[h][l + 16] = v;
    }
  return s;
}

inline constexpr mc_fec_shuffle_table mc_fec_exp_shuffle =
    mc_fec_build_shuffle_table(mc_fec_field.exp);
inline constexpr mc_fec_shuffle_table mc_fec_log_shuffle =
    mc_fec_build_shuffle_table(mc_fec_field.log);

// Split-nibble product tables of every element c: bytes 0..15 are c * v for
// v = 0..15, bytes 16..31 are c * (v << 4). 8 KiB, so the tables of any plan
// stay in the first-level cache.
struct mc_fec_nibble_tables {
  alignas(32) uint8_t of[256][32];
};

consteval mc_fec_nibble_tables mc_fec_build_nibble_tables() {
  mc_fec_nibble_tables t{};
  for (int c = 0; c < 256; ++c)
    for (int v = 0; v < 16; ++v) {
      t.of[c][v] = mc_fec_field.mul[c][v];
      t.of[c][16 + v] = mc_fec_field.mul[c][v << 4];
    }
  return t;
}

inline constexpr mc_fec_nibble_tables mc_fec_nibble = mc_fec_build_nibble_tables();

// Multiplication by each element c as the 8 x 8 bit matrix GF2P8AFFINEQB
// takes: byte 7 - i of the matrix selects the input bits whose products by c
// have bit i set, so the instruction's output bit i is the parity of that
// selection. The instruction applies any linear map, hence works for this
// field's polynomial (0x11D), which its multiply instruction does not use.
struct mc_fec_affine_tables {
  uint64_t of[256];
};

consteval mc_fec_affine_tables mc_fec_build_affine_tables() {
  mc_fec_affine_tables t{};
  for (int c = 0; c < 256; ++c) {
    uint64_t a = 0;
    for (int i = 0; i < 8; ++i) {
      unsigned row = 0;
      for (int j = 0; j < 8; ++j)
        if (mc_fec_field.mul[c][1 << j] >> i & 1) row |= 1u << j;
      a |= uint64_t(row) << (8 * (7 - i));
    }
    t.of[c] = a;
  }
  return t;
}

inline constexpr mc_fec_affine_tables mc_fec_affine = mc_fec_build_affine_tables();
