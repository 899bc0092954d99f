// AVX-512 block kernel for CPUs with VBMI and GFNI. Compiled with those flags
// and selected only when the CPU has AVX-512 F, BW, VBMI and GFNI; it shares
// no functions with other translation units.
//
// A 256-entry byte table fits in four 512-bit registers: two VPERMI2B look up
// 64 indexes in its lower and upper halves and bit 7 of each index picks one.
// So each input is converted to an element in four instructions, each output
// back to the log domain in four, and each product is one GF2P8AFFINEQB by
// the coefficient's bit matrix. The last partial vector of a packet uses
// masked loads and stores, which touch no byte past its end.
#include <immintrin.h>

#include "fec/kernels.h"

namespace {

constexpr uint32_t kMaxGroup = 8;    // outputs accumulated together in registers
constexpr size_t kScratch = 32768;   // converted inputs of one chunk, on the stack

struct table {
  __m512i q[4];
};

inline table load_table(const uint8_t (&t)[256]) {
  table r;
  for (int i = 0; i < 4; ++i) r.q[i] = _mm512_loadu_si512(t + 64 * i);
  return r;
}

inline __m512i lookup(const table &t, __m512i x) {
  const __m512i lo = _mm512_permutex2var_epi8(t.q[0], x, t.q[1]);
  const __m512i hi = _mm512_permutex2var_epi8(t.q[2], x, t.q[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

// The matrix is broadcast into a register first: clang 14 gives wrong
// products when it folds the broadcast into the instruction's memory operand
// here, and the empty asm statement keeps it from doing so.
inline __m512i product(__m512i x, uint64_t a) {
  __m512i m = _mm512_set1_epi64(int64_t(a));
  asm("" : "+v"(m));
  return _mm512_gf2p8affine_epi64_epi8(x, m, 0);
}

inline __mmask64 head_mask(size_t n) { return n >= 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1; }

// One vector of positions at q for all G <= kMaxGroup outputs, converting each
// input once; y receives the outputs in the log domain. Full: 64 positions;
// otherwise those of mask m.
template <uint32_t G, bool Full>
inline void step(const table &exp, const table &log, const uint64_t *aff, uint32_t nin,
                 uint32_t nout, const uint8_t *const *in, size_t q, __mmask64 m, __m512i *y) {
  __m512i acc[G];
  for (uint32_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
  const uint64_t *a = aff;
  uint32_t j = 0;
  // Two inputs at a time: one three-way XOR adds both products.
  for (; j + 2 <= nin; j += 2, a += 2 * size_t(nout)) {
    const __m512i r0 = Full ? _mm512_loadu_si512(in[j] + q) : _mm512_maskz_loadu_epi8(m, in[j] + q);
    const __m512i r1 =
        Full ? _mm512_loadu_si512(in[j + 1] + q) : _mm512_maskz_loadu_epi8(m, in[j + 1] + q);
    const __m512i x0 = lookup(exp, r0), x1 = lookup(exp, r1);
    for (uint32_t g = 0; g < G; ++g)
      acc[g] = _mm512_ternarylogic_epi64(acc[g], product(x0, a[g]), product(x1, a[nout + g]), 0x96);
  }
  if (j < nin) {
    const __m512i r0 = Full ? _mm512_loadu_si512(in[j] + q) : _mm512_maskz_loadu_epi8(m, in[j] + q);
    const __m512i x0 = lookup(exp, r0);
    for (uint32_t g = 0; g < G; ++g) acc[g] = _mm512_xor_si512(acc[g], product(x0, a[g]));
  }
  for (uint32_t g = 0; g < G; ++g) y[g] = lookup(log, acc[g]);
}

// Whether the positions are better walked from the last to the first. A load
// whose address matches a recent store's in its low 12 bits waits for that
// store (4K aliasing). Walking up, the loads of the next vectors come just
// after the stores of this one, so an input a little below an output modulo
// 4096 stalls every vector; walking down, an input a little above does. Such
// layouts are common: packets of 4076 bytes lie 20 bytes short of 4096 apart,
// and a rebuild writes the lost packets just below the ones it reads.
inline bool walk_down(const uint8_t *const *in, uint8_t *const *out, uint32_t nin, uint32_t nout) {
  constexpr uintptr_t kNear = 256;  // four vectors
  uint32_t up = 0, down = 0;
  for (uint32_t g = 0; g < nout; ++g)
    for (uint32_t j = 0; j < nin; ++j) {
      const uintptr_t d = (reinterpret_cast<uintptr_t>(in[j]) - reinterpret_cast<uintptr_t>(out[g])) & 4095;
      up += d >= 4096 - kNear;
      down += d != 0 && d <= kNear;
    }
  return up > down;
}

// Few outputs: straight from the packets, no scratch.
template <uint32_t G>
void apply_direct(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                  size_t len) {
  const table exp = load_table(mc_fec_field.exp), log = load_table(mc_fec_field.log);
  const uint32_t nin = plan->nin, nout = plan->nout;
  __m512i y[G];
  const size_t full = len & ~size_t{63};
  if (full != len) {
    const __mmask64 m = head_mask(len - full);
    step<G, false>(exp, log, plan->affine, nin, nout, in, full, m, y);
    for (uint32_t g = 0; g < G; ++g) _mm512_mask_storeu_epi8(out[g] + full, m, y[g]);
  }
  if (walk_down(in, out, nin, nout)) {
    for (size_t q = full; q != 0;) {
      q -= 64;
      step<G, true>(exp, log, plan->affine, nin, nout, in, q, 0, y);
      for (uint32_t g = 0; g < G; ++g) _mm512_storeu_si512(out[g] + q, y[g]);
    }
    return;
  }
  for (size_t q = 0; q < full; q += 64) {
    step<G, true>(exp, log, plan->affine, nin, nout, in, q, 0, y);
    for (uint32_t g = 0; g < G; ++g) _mm512_storeu_si512(out[g] + q, y[g]);
  }
}

// G outputs over `w` positions of a chunk. s holds the chunk's inputs as
// elements, input j at s + j * width (whole vectors, also past w); aff points
// at the matrix of output t0 for input 0 (stride nout per input); dst[g] is
// output t0 + g at the chunk's first position.
template <uint32_t G>
void dot_group(const table &log, const uint8_t *s, size_t width, uint32_t nin, uint32_t nout,
               const uint64_t *aff, uint8_t *const *dst, size_t w) {
  for (size_t v = 0; v < w; v += 64) {
    __m512i acc[G];
    for (uint32_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
    const uint8_t *x_at = s + v;
    const uint64_t *a = aff;
    uint32_t j = 0;
    for (; j + 2 <= nin; j += 2, x_at += 2 * width, a += 2 * size_t(nout)) {
      const __m512i x0 = _mm512_load_si512(x_at), x1 = _mm512_load_si512(x_at + width);
      for (uint32_t g = 0; g < G; ++g)
        acc[g] =
            _mm512_ternarylogic_epi64(acc[g], product(x0, a[g]), product(x1, a[nout + g]), 0x96);
    }
    if (j < nin) {
      const __m512i x0 = _mm512_load_si512(x_at);
      for (uint32_t g = 0; g < G; ++g) acc[g] = _mm512_xor_si512(acc[g], product(x0, a[g]));
    }
    const __mmask64 m = head_mask(w - v);
    for (uint32_t g = 0; g < G; ++g) _mm512_mask_storeu_epi8(dst[g] + v, m, lookup(log, acc[g]));
  }
}

using dot_fn = void (*)(const table &, const uint8_t *, size_t, uint32_t, uint32_t,
                        const uint64_t *, uint8_t *const *, size_t);
constexpr dot_fn kDot[kMaxGroup + 1] = {nullptr,      dot_group<1>, dot_group<2>,
                                        dot_group<3>, dot_group<4>, dot_group<5>,
                                        dot_group<6>, dot_group<7>, dot_group<8>};

// Many outputs: each chunk's inputs are converted once into scratch, then
// the outputs are made in groups from there.
void apply_chunked(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                   size_t len) {
  const uint32_t nin = plan->nin, nout = plan->nout;
  const table exp = load_table(mc_fec_field.exp), log = load_table(mc_fec_field.log);
  alignas(64) uint8_t s[kScratch];
  size_t width = (kScratch / nin) & ~size_t(63);  // >= 128 for nin <= 255
  const size_t whole = (len + 63) & ~size_t(63);
  if (width > whole) width = whole;
  const uint32_t groups = (nout + kMaxGroup - 1) / kMaxGroup;
  for (size_t q0 = 0; q0 < len; q0 += width) {
    const size_t w = len - q0 < width ? len - q0 : width;
    for (uint32_t j = 0; j < nin; ++j) {
      const uint8_t *src = in[j] + q0;
      uint8_t *d = s + j * width;
      for (size_t v = 0; v < w; v += 64)
        _mm512_store_si512(d + v, lookup(exp, _mm512_maskz_loadu_epi8(head_mask(w - v), src + v)));
    }
    uint32_t t0 = 0;
    for (uint32_t g = 0; g < groups; ++g) {
      const uint32_t g_n = (nout - t0) / (groups - g) + ((nout - t0) % (groups - g) != 0);
      uint8_t *dst[kMaxGroup];
      for (uint32_t i = 0; i < g_n; ++i) dst[i] = out[t0 + i] + q0;
      kDot[g_n](log, s, width, nin, nout, plan->affine + t0, dst, w);
      t0 += g_n;
    }
  }
}

using apply_fn = void (*)(const mc_fec_plan *, const uint8_t *const *, uint8_t *const *, size_t);
constexpr apply_fn kDirect[kMaxGroup + 1] = {nullptr,         apply_direct<1>, apply_direct<2>,
                                             apply_direct<3>, apply_direct<4>, apply_direct<5>,
                                             apply_direct<6>, apply_direct<7>, apply_direct<8>};

void apply_avx512_gfni(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                       size_t len) {
  if (plan->nout <= kMaxGroup)
    kDirect[plan->nout](plan, in, out, len);
  else
    apply_chunked(plan, in, out, len);
}

}  // namespace

const mc_fec_kernel_set mc_fec_kernels_avx512_gfni = {"avx512vbmi-gfni", apply_avx512_gfni, false};
