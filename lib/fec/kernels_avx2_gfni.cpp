// AVX2 + GFNI block kernel. Compiled with -mavx2 -mgfni and selected only when
// the CPU has both; like the AVX2 kernel it shares no functions with other
// translation units.
//
// Conversions between log and element are the AVX2 kernel's 16 shuffles over
// the telescoped tables; each product is one GF2P8AFFINEQB by the
// coefficient's bit matrix.
#include <immintrin.h>

#include "fec/kernels.h"
#include "fec/kernels_avx2_util.h"

namespace {

constexpr size_t kScratch = 16384;  // converted inputs of one chunk, on the stack
constexpr uint32_t kMaxGroup = 8;   // outputs accumulated together in registers

// G outputs over `w` positions (a multiple of 32) of a chunk. s holds the
// chunk's inputs as elements, input j at s + j * width; aff points at the
// matrix of output t0 for input 0 (stride nout per input).
template <uint32_t G>
void dot_group(const uint8_t *s, size_t width, uint32_t nin, uint32_t nout, const uint64_t *aff,
               uint8_t *const *out, size_t w) {
  for (size_t v = 0; v < w; v += 32) {
    __m256i acc[G];
    for (uint32_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
    const uint8_t *x_at = s + v;
    const uint64_t *a = aff;
    for (uint32_t j = 0; j < nin; ++j, x_at += width, a += nout) {
      const __m256i x = load(x_at);
      for (uint32_t g = 0; g < G; ++g)
        acc[g] = _mm256_xor_si256(
            acc[g], _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x(int64_t(a[g])), 0));
    }
    for (uint32_t g = 0; g < G; ++g) store(out[g] + v, acc[g]);
  }
}

using dot_fn = void (*)(const uint8_t *, size_t, uint32_t, uint32_t, const uint64_t *,
                        uint8_t *const *, size_t);
constexpr dot_fn kDot[kMaxGroup + 1] = {nullptr,      dot_group<1>, dot_group<2>,
                                        dot_group<3>, dot_group<4>, dot_group<5>,
                                        dot_group<6>, dot_group<7>, dot_group<8>};

void apply_avx2_gfni(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                     size_t len) {
  const uint32_t nin = plan->nin, nout = plan->nout;
  const size_t vec_len = len & ~size_t(31);
  alignas(32) uint8_t s[kScratch];
  size_t width = (kScratch / nin) & ~size_t(31);
  if (width > vec_len) width = vec_len;
  const uint32_t groups = (nout + kMaxGroup - 1) / kMaxGroup;
  for (size_t q0 = 0; q0 < vec_len; q0 += width) {
    const size_t w = vec_len - q0 < width ? vec_len - q0 : width;
    for (uint32_t j = 0; j < nin; ++j) {
      const uint8_t *src = in[j] + q0;
      uint8_t *d = s + j * width;
      for (size_t v = 0; v < w; v += 32) store(d + v, lookup(mc_fec_exp_shuffle, load(src + v)));
    }
    uint32_t t0 = 0;
    for (uint32_t g = 0; g < groups; ++g) {
      const uint32_t g_n = (nout - t0) / (groups - g) + ((nout - t0) % (groups - g) != 0);
      uint8_t *dst[kMaxGroup];
      for (uint32_t i = 0; i < g_n; ++i) dst[i] = out[t0 + i] + q0;
      kDot[g_n](s, width, nin, nout, plan->affine + t0, dst, w);
      t0 += g_n;
    }
    for (uint32_t t = 0; t < nout; ++t) {
      uint8_t *d = out[t] + q0;
      for (size_t v = 0; v < w; v += 32) store(d + v, lookup(mc_fec_log_shuffle, load(d + v)));
    }
  }
  if (vec_len == len) return;
  // The last len % 32 positions one by one, so no access reaches past the end.
  const uint8_t *tail_in[255];
  uint8_t *tail_out[255];
  for (uint32_t j = 0; j < nin; ++j) tail_in[j] = in[j] + vec_len;
  for (uint32_t t = 0; t < nout; ++t) tail_out[t] = out[t] + vec_len;
  mc_fec_apply_scalar(plan, tail_in, tail_out, len - vec_len);
}

}  // namespace

const mc_fec_kernel_set mc_fec_kernels_avx2_gfni = {"avx2-gfni", apply_avx2_gfni, false};
