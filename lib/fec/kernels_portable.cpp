// Portable block kernels: table lookups and 64-bit integer operations only.
#include <bit>
#include <cstring>

#include "fec/kernels.h"

void mc_fec_apply_scalar(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                         size_t len) {
  const auto &f = mc_fec_field;
  const uint32_t nin = plan->nin, nout = plan->nout;
  for (size_t q = 0; q < len; ++q)
    for (uint32_t t = 0; t < nout; ++t) {
      uint8_t acc = 0;
      for (uint32_t j = 0; j < nin; ++j) acc ^= f.mul[plan->coef[size_t(j) * nout + t]][f.exp[in[j][q]]];
      out[t][q] = f.log[acc];
    }
}

namespace {

inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

// With the packed tables one lookup per input and position yields the
// products for up to 8 outputs at once, straight from the log-domain symbol:
// the input needs no conversion, and the sums of 8 outputs are XORed in one
// 64-bit word.
void apply_portable(const mc_fec_plan *plan, const uint8_t *const *in, uint8_t *const *out,
                    size_t len) {
  if (!plan->packed) return mc_fec_apply_scalar(plan, in, out, len);
  const uint8_t *lg = mc_fec_field.log;
  const uint32_t nin = plan->nin, nout = plan->nout;
  const uint32_t groups = (nout + 7) / 8;
  const size_t stride = size_t(groups) * 256;  // from input j to j + 1
  // Eight positions per step where a 64-bit load holds them in order.
  const size_t wide = std::endian::native == std::endian::little ? len & ~size_t(7) : 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint64_t *tab = plan->packed + size_t(g) * 256;
    const uint32_t g_n = nout - 8 * g < 8 ? nout - 8 * g : 8;
    uint8_t *const *dst = out + 8 * g;
    for (size_t q = 0; q < wide; q += 8) {
      uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
      const uint64_t *tb = tab;
      for (uint32_t j = 0; j < nin; ++j, tb += stride) {
        const uint64_t w = load64(in[j] + q);
        a0 ^= tb[w & 0xFF];
        a1 ^= tb[(w >> 8) & 0xFF];
        a2 ^= tb[(w >> 16) & 0xFF];
        a3 ^= tb[(w >> 24) & 0xFF];
        a4 ^= tb[(w >> 32) & 0xFF];
        a5 ^= tb[(w >> 40) & 0xFF];
        a6 ^= tb[(w >> 48) & 0xFF];
        a7 ^= tb[w >> 56];
      }
      for (uint32_t i = 0; i < g_n; ++i) {
        const unsigned s = 8 * i;
        const uint64_t r = uint64_t(lg[(a0 >> s) & 0xFF]) | uint64_t(lg[(a1 >> s) & 0xFF]) << 8 |
                           uint64_t(lg[(a2 >> s) & 0xFF]) << 16 |
                           uint64_t(lg[(a3 >> s) & 0xFF]) << 24 |
                           uint64_t(lg[(a4 >> s) & 0xFF]) << 32 |
                           uint64_t(lg[(a5 >> s) & 0xFF]) << 40 |
                           uint64_t(lg[(a6 >> s) & 0xFF]) << 48 |
                           uint64_t(lg[(a7 >> s) & 0xFF]) << 56;
        store64(dst[i] + q, r);
      }
    }
    for (size_t q = wide; q < len; ++q) {
      uint64_t a = 0;
      const uint64_t *tb = tab;
      for (uint32_t j = 0; j < nin; ++j, tb += stride) a ^= tb[in[j][q]];
      for (uint32_t i = 0; i < g_n; ++i) dst[i][q] = lg[(a >> (8 * i)) & 0xFF];
    }
  }
}

}  // namespace

const mc_fec_kernel_set mc_fec_kernels_portable = {"portable", apply_portable, true};
