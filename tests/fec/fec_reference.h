// The block code done the slow, literal way: at every byte position build the
// coefficient matrix, eliminate, back-substitute. Shares no code with the
// library (its own tables, its own solver), so the fast codec is checked
// against an independent rendering of the same arithmetic. Also used by the
// benchmark as the baseline.
#pragma once
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace fec_ref {

struct field_tables {
  uint8_t exp[256];
  uint8_t log[256];
};

inline field_tables make_field() {
  field_tables f{};
  unsigned v = 1;
  for (int i = 0; i < 255; ++i) {
    f.exp[i] = uint8_t(v);
    f.log[v] = uint8_t(i);
    v = (v << 1) ^ ((v & 0x80) ? 0x11D : 0);
  }
  f.exp[255] = 0;
  f.log[0] = 255;
  return f;
}

inline const field_tables kField = make_field();

constexpr uint8_t kZero = 255;

inline uint8_t mul(uint8_t a, uint8_t b) {
  if (a == kZero || b == kZero) return kZero;
  unsigned s = unsigned(a) + b;
  return uint8_t(s >= 255 ? s - 255 : s);
}
inline uint8_t add(uint8_t a, uint8_t b) {
  return kField.log[kField.exp[a] ^ kField.exp[b]];
}
inline uint8_t inv(uint8_t a) { return a == 0 ? 0 : uint8_t(255 - a); }
inline uint8_t h(unsigned r, unsigned j) { return j == 0 ? 0 : uint8_t(((r + 1) * j - 1) % 255); }

// n x n symbols, row-major.
struct matrix {
  explicit matrix(int n = 0) : n(n), cell(size_t(n) * n) {}
  uint8_t *operator[](int i) { return &cell[size_t(i) * n]; }
  const uint8_t *operator[](int i) const { return &cell[size_t(i) * n]; }
  int n;
  std::vector<uint8_t> cell;
};

// Forward elimination to unit upper-triangular form; false on a missing pivot.
inline bool solve(matrix &a, uint8_t *b) {
  const int n = a.n;
  for (int t = 0; t < n; ++t) {
    uint8_t *at = a[t];
    if (at[t] == kZero) {
      int i = t + 1;
      while (i < n && a[i][t] == kZero) ++i;
      if (i == n) return false;
      uint8_t *ai = a[i];
      for (int u = t; u < n; ++u) std::swap(at[u], ai[u]);
      std::swap(b[t], b[i]);
    }
    if (at[t] != 0) {
      const uint8_t s = inv(at[t]);
      for (int u = t; u < n; ++u) at[u] = mul(at[u], s);
      b[t] = mul(b[t], s);
    }
    for (int r = t + 1; r < n; ++r) {
      uint8_t *ar = a[r];
      const uint8_t f = ar[t];
      for (int u = t + 1; u < n; ++u) ar[u] = add(ar[u], mul(f, at[u]));
      b[r] = add(b[r], mul(f, b[t]));
    }
  }
  return true;
}

inline void back_substitute(const matrix &a, uint8_t *b) {
  for (int i = a.n - 1; i >= 0; --i)
    for (int u = i + 1; u < a.n; ++u) b[i] = add(b[i], mul(a[i][u], b[u]));
}

// data: k packets of p bytes; out: m packets of p bytes.
inline void encode(const uint8_t *data, uint8_t *out, uint32_t p, int k, int m) {
  if (m == 0) return;
  matrix tmpl(m), work(m);
  for (int r = 0; r < m; ++r)
    for (int v = 0; v < m; ++v) tmpl[r][v] = h(r, k + v);
  uint8_t b[256];
  for (uint32_t q = 0; q < p; ++q) {
    std::memcpy(work.cell.data(), tmpl.cell.data(), tmpl.cell.size());
    for (int r = 0; r < m; ++r) {
      b[r] = kZero;
      for (int j = 0; j < k; ++j) b[r] = add(b[r], mul(h(r, j), data[size_t(j) * p + q]));
    }
    solve(work, b);
    back_substitute(work, b);
    for (int t = 0; t < m; ++t) out[size_t(t) * p + q] = b[t];
  }
}

// area: k + m packets of p bytes; map non-zero at the e missing positions.
// False (area unchanged) when e exceeds m.
inline bool decode(uint8_t *area, uint32_t p, const uint8_t *map, int e, int k, int m) {
  if (e == 0) return true;
  if (e > m) return false;
  const int n = k + m;
  std::vector<int> lost;
  for (int j = 0; j < n; ++j)
    if (map[j]) lost.push_back(j);
  uint8_t b[256];
  matrix work(e);
  for (uint32_t q = 0; q < p; ++q) {
    for (int r = 0; r < e; ++r) {
      for (int v = 0; v < e; ++v) work[r][v] = h(r, lost[v]);
      b[r] = kZero;
      for (int j = 0; j < n; ++j)
        if (!map[j]) b[r] = add(b[r], mul(h(r, j), area[size_t(j) * p + q]));
    }
    solve(work, b);
    back_substitute(work, b);
    for (int v = 0; v < e; ++v) area[size_t(lost[v]) * p + q] = b[v];
  }
  return true;
}

}  // namespace fec_ref
