// AVX2 block kernel. Compiled with -mavx2 and selected only when the CPU has
// AVX2, so nothing in here may be shared with other translation units: the
// file includes no library headers that define functions with external
// linkage.
//
// Conversions between log and element use 16 byte shuffles over the
// telescoped tables of kernels.h; products use the split-nibble method (two
// 16-entry shuffles per coefficient and 32 positions).
#include <immintrin.h>

#include "fec/kernels.h"
#include "fec/kernels_avx2_util.h"

namespace {

constexpr size_t kScratch = 16384;  // converted inputs of one chunk, on the stack
constexpr uint32_t kMaxGroup = 6;   // outputs accumulated together in registers

// G outputs over `w` positions (a multiple of 32) of a chunk. s holds the
// chunk's inputs as elements, input j at s + j * width; coef points at the
// coefficient of output t0 for input 0 (stride nout per input). The product
// tables come from the 8 KiB table of all elements, indexed by coefficient.
template <uint32_t G>
void dot_group(const uint8_t *s, size_t width, uint32_t nin, uint32_t nout, const uint8_t *coef,
               uint8_t *const *out, size_t w) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  for (size_t v = 0; v < w; v += 32) {
    __m256i acc[G];
    for (uint32_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
    const uint8_t *x_at = s + v;
    const uint8_t *c = coef;
    for (uint32_t j = 0; j < nin; ++j, x_at += width, c += nout) {
      const __m256i x = load(x_at);
      const __m256i lo = _mm256_and_si256(x, low);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
      for (uint32_t g = 0; g < G; ++g) {
        const __m128i *p = reinterpret_cast<const __m128i *>(mc_fec_nibble.of[c[g]]);
        const __m256i tl = _mm256_broadcastsi128_si256(_mm_load_si128(p));
        const __m256i th = _mm256_broadcastsi128_si256(_mm_load_si128(p + 1));
        acc[g] = _mm256_xor_si256(acc[g], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo),
                                                          _mm256_shuffle_epi8(th, hi)));
      }
    }
    for (uint32_t g = 0; g < G; ++g) store(out[g] + v, acc[g]);
  }
}

using dot_fn = void (*)(const uint8_t *, size_t, uint32_t, uint32_t, const uint8_t *,
                        uint8_t *const *, size_t);
constexpr dot_fn kDot[kMaxGroup + 1] = {nullptr,        dot_group<1>, dot_group<2>, dot_group<3>,
                                        dot_group<4>, dot_group<5>, dot_group<6>};

void apply_avx2(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                size_t len) {
  const uint32_t nin = plan->nin, nout = plan->nout;
  const size_t vec_len = len & ~size_t(31);
  alignas(32) uint8_t s[kScratch];
  size_t width = (kScratch / nin) & ~size_t(31);
  if (width > vec_len) width = vec_len;
  // Outputs split into groups of at most kMaxGroup, as even as possible.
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
      kDot[g_n](s, width, nin, nout, plan->coef + t0, dst, w);
      t0 += g_n;
    }
    for (uint32_t t = 0; t < nout; ++t) {
      uint8_t *d = out[t] + q0;
      for (size_t v = 0; v < w; v += 32) store(d + v, lookup(mc_fec_log_shuffle, load(d + v)));
    }
  }
  if (vec_len == len) return;
  // The last len % 32 positions are done one by one, so no vector access
  // reaches past the end of a packet.
  const uint8_t *tail_in[255];
  uint8_t *tail_out[255];
  for (uint32_t j = 0; j < nin; ++j) tail_in[j] = in[j] + vec_len;
  for (uint32_t t = 0; t < nout; ++t) tail_out[t] = out[t] + vec_len;
  mc_fec_apply_scalar(plan, tail_in, tail_out, len - vec_len);
}

}  // namespace

const mc_fec_kernel_set mc_fec_kernels_avx2 = {"avx2", apply_avx2, false};
