#include "code.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "fec/codec.h"
#include "fec/kernels.h"

namespace jalt_files {

namespace {

const mc_fec_field_tables &F = mc_fec_field;

uint8_t mul(uint8_t a, uint8_t b) { return F.mul[a][b]; }
uint8_t inv(uint8_t a) { return F.exp[(255 - F.log[a]) % 255]; }

// Gauss-Jordan elimination of the rows x w matrix a (row-major) on its
// first `rows` columns; false when they are singular.
bool eliminate(std::vector<uint8_t> *m, size_t rows, size_t w) {
  uint8_t *a = m->data();
  for (size_t c = 0; c < rows; ++c) {
    size_t piv = c;
    while (piv < rows && a[piv * w + c] == 0) ++piv;
    if (piv == rows) return false;
    if (piv != c)
      for (size_t i = 0; i < w; ++i) std::swap(a[piv * w + i], a[c * w + i]);
    uint8_t *rc = a + c * w;
    const uint8_t s = inv(rc[c]);
    for (size_t i = c; i < w; ++i) rc[i] = mul(s, rc[i]);
    for (size_t r = 0; r < rows; ++r) {
      uint8_t *rr = a + r * w;
      if (r == c || rr[c] == 0) continue;
      const uint8_t f = rr[c];
      for (size_t i = c; i < w; ++i) rr[i] ^= mul(f, rc[i]);
    }
  }
  return true;
}

bool avx2() {
#if defined(JALT_FEC_AVX2)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

GroupCode::GroupCode(unsigned K) : K_(K) {
  if (K < 1 || K >= kCodeLength) throw std::invalid_argument("group size out of range");
  // The parity check H c = 0 of the library's code with k = K, m = 255 - K:
  // [B | A] with B the repair columns and A the data columns, solved for
  // the repair: p = B^-1 A d.
  const size_t M = kCodeLength - K, w = M + K;
  std::vector<uint8_t> a(M * w);
  for (size_t r = 0; r < M; ++r) {
    for (size_t v = 0; v < M; ++v) a[r * w + v] = F.exp[mc_fec_parity(unsigned(r), unsigned(K + v))];
    for (size_t j = 0; j < K; ++j) a[r * w + M + j] = F.exp[mc_fec_parity(unsigned(r), unsigned(j))];
  }
  if (!eliminate(&a, M, w)) throw std::logic_error("singular parity check");
  gen_.resize(M * K);
  for (size_t r = 0; r < M; ++r) std::memcpy(&gen_[r * K], &a[r * w + M], K);
}

const GroupCode &GroupCode::of(unsigned K) {
  static std::mutex mu;
  static std::map<unsigned, std::unique_ptr<GroupCode>> made;
  std::lock_guard<std::mutex> l(mu);
  auto &c = made[K];
  if (!c) c = std::make_unique<GroupCode>(K);
  return *c;
}

void GroupCode::encode(unsigned k, const uint8_t *const *data, const unsigned *pos, size_t n, uint8_t *const *out,
                       size_t len) const {
  if (n == 0) return;
  std::vector<uint8_t> coef(static_cast<size_t>(k) * n);
  for (unsigned j = 0; j < k; ++j)
    for (size_t t = 0; t < n; ++t) coef[j * n + t] = g(pos[t] - K_, j);
  code_combine(coef.data(), k, static_cast<uint32_t>(n), data, out, len);
}

bool GroupCode::decode(unsigned k, const unsigned *have, const uint8_t *const *sym, uint8_t *const *out, size_t len,
                       std::vector<unsigned> *missing) const {
  if (k < 1 || k > K_) return false;
  bool seen[kCodeLength] = {};
  std::vector<unsigned> rows;  // indexes into have of the repair symbols
  for (unsigned i = 0; i < k; ++i) {
    const unsigned p = have[i];
    if (p >= kCodeLength || (p >= k && p < K_) || seen[p]) return false;
    seen[p] = true;
    if (p >= K_) rows.push_back(i);
  }
  missing->clear();
  for (unsigned j = 0; j < k; ++j)
    if (!seen[j]) missing->push_back(j);
  const size_t d = missing->size();
  if (d == 0) return true;
  // Q x = p_R + G[R, present] d_present, with Q = G[R, missing].
  const size_t w = 2 * d;
  std::vector<uint8_t> q(d * w, 0);
  for (size_t i = 0; i < d; ++i) {
    const unsigned r = have[rows[i]] - K_;
    for (size_t t = 0; t < d; ++t) q[i * w + t] = g(r, (*missing)[t]);
    q[i * w + d + i] = 1;
  }
  if (!eliminate(&q, d, w)) return false;  // never for an MDS code
  // q's right half is Q^-1. Coefficients by input (have order), output t.
  std::vector<uint8_t> coef(static_cast<size_t>(k) * d, 0);
  for (size_t t = 0; t < d; ++t) {
    const uint8_t *qi = &q[t * w + d];
    for (size_t i = 0; i < d; ++i) {
      if (qi[i] == 0) continue;
      coef[rows[i] * d + t] ^= qi[i];
      const unsigned r = have[rows[i]] - K_;
      for (unsigned in = 0; in < k; ++in)
        if (have[in] < k) coef[in * d + t] ^= mul(qi[i], g(r, have[in]));
    }
  }
  code_combine(coef.data(), k, static_cast<uint32_t>(d), sym, out, len);
  return true;
}

void code_combine(const uint8_t *coef, uint32_t nin, uint32_t nout, const uint8_t *const *in, uint8_t *const *out,
                  size_t len) {
  if (nin == 0 || nout == 0 || len == 0) return;
  mc_fec_plan plan{};
  plan.nin = nin;
  plan.nout = nout;
  plan.coef = coef;
#if defined(JALT_FEC_AVX2)
  if (avx2()) {
    mc_fec_kernels_avx2.apply(&plan, in, out, len);
    return;
  }
#endif
  (void)avx2;
  // The portable kernel's tables: per input and group of 8 outputs, the
  // products of each input symbol packed into one word.
  const uint32_t groups = (nout + 7) / 8;
  std::vector<uint64_t> packed(static_cast<size_t>(nin) * groups * 256, 0);
  for (uint32_t j = 0; j < nin; ++j)
    for (uint32_t t = 0; t < nout; ++t) {
      const uint8_t *by = F.mul[coef[static_cast<size_t>(j) * nout + t]];
      uint64_t *tab = &packed[(static_cast<size_t>(j) * groups + t / 8) * 256];
      for (int s = 0; s < 256; ++s) tab[s] |= uint64_t(by[F.exp[s]]) << (8 * (t % 8));
    }
  plan.packed = packed.data();
  mc_fec_kernels_portable.apply(&plan, in, out, len);
}

}  // namespace jalt_files
