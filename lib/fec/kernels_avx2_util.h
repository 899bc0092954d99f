// Helpers of the kernel files compiled with -mavx2. Everything here has
// internal linkage, so each such file gets its own copy and the linker can
// never pick one built for another instruction set.
#pragma once
#include <immintrin.h>

#include "fec/kernels.h"

namespace {

inline __m256i load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline void store(uint8_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
inline __m256i row(const mc_fec_shuffle_table &t, int h) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(t.row[h]));
}

// Looks up 32 bytes in a 256-entry table. For the half of the index range that
// x falls in, step i adds 16 per step with unsigned saturation, so row i is
// selected (bit 7 clear) exactly when the high nibble is at most i; bytes of
// the other half always have bit 7 set and select nothing.
inline __m256i lookup(const mc_fec_shuffle_table &t, __m256i x) {
  const __m256i step = _mm256_set1_epi8(16);
  __m256i a = x;                                       // x < 128 half: rows 7 .. 0
  __m256i b = _mm256_xor_si256(x, _mm256_set1_epi8(char(0x80)));  // rows 15 .. 8
  __m256i ra = _mm256_shuffle_epi8(row(t, 7), a);
  __m256i rb = _mm256_shuffle_epi8(row(t, 15), b);
  for (int i = 6; i >= 0; --i) {
    a = _mm256_adds_epu8(a, step);
    b = _mm256_adds_epu8(b, step);
    ra = _mm256_xor_si256(ra, _mm256_shuffle_epi8(row(t, i), a));
    rb = _mm256_xor_si256(rb, _mm256_shuffle_epi8(row(t, i + 8), b));
  }
  return _mm256_xor_si256(ra, rb);
}

}  // namespace
