// Portable block kernel: table lookups only, any CPU.
#include "fec/kernels.h"

namespace {

constexpr size_t kScratch = 16384;  // converted inputs of one chunk, on the stack
constexpr uint32_t kGroup = 4;      // outputs accumulated together in registers

// One group of G outputs over w positions of a chunk. s holds the chunk's
// inputs as elements, position-major (s[q * nin + j]); row[g][j] is the
// product table of coefficient (t0 + g, j).
template <uint32_t G>
void dot_group(const uint8_t *s, uint32_t nin, const uint8_t *const *row, uint8_t *const *out,
               size_t w) {
  const uint8_t *lg = mc_fec_field.log;
  for (size_t q = 0; q < w; ++q, s += nin) {
    uint8_t a[G] = {};
    for (uint32_t j = 0; j < nin; ++j) {
      const uint8_t x = s[j];
      for (uint32_t g = 0; g < G; ++g) a[g] ^= row[g * 255 + j][x];
    }
    for (uint32_t g = 0; g < G; ++g) out[g][q] = lg[a[g]];
  }
}

void apply_portable(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                    size_t len) {
  const uint32_t nin = plan->nin, nout = plan->nout;
  uint8_t s[kScratch];
  const uint8_t *row[kGroup * 255];
  uint8_t *dst[kGroup];
  const size_t width = kScratch / nin;
  for (size_t q0 = 0; q0 < len; q0 += width) {
    const size_t w = len - q0 < width ? len - q0 : width;
    for (uint32_t j = 0; j < nin; ++j) {
      const uint8_t *src = in[j] + q0;
      for (size_t q = 0; q < w; ++q) s[q * nin + j] = mc_fec_field.exp[src[q]];
    }
    for (uint32_t t0 = 0; t0 < nout; t0 += kGroup) {
      const uint32_t g_n = nout - t0 < kGroup ? nout - t0 : kGroup;
      for (uint32_t g = 0; g < g_n; ++g) {
        const uint8_t *c = plan->coef + size_t(t0 + g) * nin;
        for (uint32_t j = 0; j < nin; ++j) row[g * 255 + j] = mc_fec_field.mul[c[j]];
        dst[g] = out[t0 + g] + q0;
      }
      switch (g_n) {
        case 1: dot_group<1>(s, nin, row, dst, w); break;
        case 2: dot_group<2>(s, nin, row, dst, w); break;
        case 3: dot_group<3>(s, nin, row, dst, w); break;
        default: dot_group<4>(s, nin, row, dst, w); break;
      }
    }
  }
}

}  // namespace

const mc_fec_kernel_set mc_fec_kernels_portable = {"portable", apply_portable};
