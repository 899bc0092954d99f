// Block encoder and decoder.
//
// At every byte position the missing symbols of a block are the solution of
// the same linear system: e rows of the parity-check matrix restricted to the
// missing positions, with the present symbols on the right-hand side. The
// solution is linear in the present symbols, so the system is solved once per
// geometry and loss pattern into a coefficient matrix (a plan), cached and
// shared read-only, and a kernel applies it to every byte position. The
// result is the unique solution, hence the same bytes as eliminating again at
// every position.
#include "fec/codec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "fec/gf.h"
#include "fec/kernels.h"

mc_gf_matrix mc_fec_template;

// ---------------------------------------------------------------------------
// The per-position solver, in the log domain.

int mc_gf_solve(mc_gf_matrix *a, uint8_t *b) {
  if (a->rows != a->cols) return -1;
  const int n = a->rows;
  for (int t = 0; t < n; ++t) {
    uint8_t *rt = a->row[t];
    if (rt[t] == MC_GF_ZERO) {
      int i = t + 1;
      while (i < n && a->row[i][t] == MC_GF_ZERO) ++i;
      if (i == n) return -1;
      uint8_t *ri = a->row[i];
      for (int u = t; u < n; ++u) {
        const uint8_t x = rt[u];
        rt[u] = ri[u];
        ri[u] = x;
      }
      const uint8_t x = b[t];
      b[t] = b[i];
      b[i] = x;
    }
    if (rt[t] != 0) {
      const uint8_t s = mc_gf_inv(rt[t]);
      for (int u = t; u < n; ++u) rt[u] = mc_gf_mul(rt[u], s);
      b[t] = mc_gf_mul(b[t], s);
    }
    for (int r = t + 1; r < n; ++r) {
      uint8_t *rr = a->row[r];
      const uint8_t f = rr[t];
      for (int u = t + 1; u < n; ++u) rr[u] = mc_gf_add(rr[u], mc_gf_mul(f, rt[u]));
      b[r] = mc_gf_add(b[r], mc_gf_mul(f, b[t]));
    }
  }
  return 0;
}

void mc_gf_back_substitute(mc_gf_matrix *a, uint8_t *b, int n) {
  for (int i = n - 1; i >= 0; --i)
    for (int u = i + 1; u < n; ++u) b[i] = mc_gf_add(b[i], mc_gf_mul(a->row[i][u], b[u]));
}

// ---------------------------------------------------------------------------
// The shared template. Encodes of the same geometry leave it alone, so the
// lock is only taken when the geometry changes.

namespace {

std::mutex g_template_lock;
std::atomic<uint32_t> g_template_key{0};  // 0: empty; else (k << 8 | m) + 1

void template_free_rows() {
  for (int i = 0; i < 255; ++i) {
    std::free(mc_fec_template.row[i]);
    mc_fec_template.row[i] = nullptr;
  }
  mc_fec_template.rows = 0;
  mc_fec_template.cols = 0;
}

int template_build(uint8_t k, uint8_t m) {
  const uint32_t key = (uint32_t(k) << 8 | m) + 1;
  if (g_template_key.load(std::memory_order_acquire) == key) return 0;
  std::lock_guard<std::mutex> g(g_template_lock);
  if (g_template_key.load(std::memory_order_relaxed) == key) return 0;
  g_template_key.store(0, std::memory_order_relaxed);
  template_free_rows();
  for (int r = 0; r < m; ++r) {
    auto *row = static_cast<uint8_t *>(std::calloc(m, 1));
    if (!row) {
      template_free_rows();
      return -1;
    }
    for (int v = 0; v < m; ++v) row[v] = mc_fec_parity(unsigned(r), unsigned(k + v));
    mc_fec_template.row[r] = row;
  }
  mc_fec_template.rows = m;
  mc_fec_template.cols = m;
  g_template_key.store(key, std::memory_order_release);
  return 0;
}

// ---------------------------------------------------------------------------
// Plans: solved coefficient matrices per block length N and set of missing
// positions.

struct plan_key {
  uint8_t n = 0;
  uint64_t missing[4] = {};
  bool operator==(const plan_key &o) const {
    return n == o.n && std::memcmp(missing, o.missing, sizeof missing) == 0;
  }
};

struct plan_key_hash {
  size_t operator()(const plan_key &k) const {
    uint64_t h = k.n * 0x9E3779B97F4A7C15ull;
    for (uint64_t w : k.missing) h = (h ^ w) * 0xFF51AFD7ED558CCDull + (h >> 29);
    return size_t(h ^ (h >> 32));
  }
};

struct plan_data {
  mc_fec_plan view{};
  std::vector<uint8_t> coef;
  std::vector<uint64_t> affine;  // coef as bit matrices, same order
  // The portable kernel's tables, built on its first use of the plan.
  mutable std::once_flag packed_once;
  mutable std::vector<uint64_t> packed;
  mutable mc_fec_plan packed_view{};
  // Counted with the portable tables, whether built yet or not.
  size_t bytes() const {
    return sizeof *this + coef.size() + affine.size() * 8 + size_t(view.nin) * ((view.nout + 7) / 8) * 256 * 8;
  }

  const mc_fec_plan *with_packed() const {
    std::call_once(packed_once, [this] {
      const auto &f = mc_fec_field;
      const uint32_t nin = view.nin, nout = view.nout, groups = (nout + 7) / 8;
      packed.assign(size_t(nin) * groups * 256, 0);
      for (uint32_t j = 0; j < nin; ++j)
        for (uint32_t t = 0; t < nout; ++t) {
          const uint8_t *by = f.mul[coef[size_t(j) * nout + t]];
          uint64_t *tab = &packed[(size_t(j) * groups + t / 8) * 256];
          for (int s = 0; s < 256; ++s) tab[s] |= uint64_t(by[f.exp[s]]) << (8 * (t % 8));
        }
      packed_view = view;
      packed_view.packed = packed.data();
    });
    return &packed_view;
  }
};

using plan_ptr = std::shared_ptr<const plan_data>;

// Solves rows 0 .. e-1 of the parity check for the missing positions u[] in
// terms of the present positions p[], on elements, by Gauss-Jordan
// elimination of [A | R]: A holds the columns of u, R those of p. Null when A
// is singular (never for k + m <= 255).
plan_ptr plan_build(const uint8_t *u, uint32_t e, const uint8_t *p, uint32_t nin) {
  const auto &f = mc_fec_field;
  const uint32_t w = e + nin;
  std::vector<uint8_t> a(size_t(e) * w);
  for (uint32_t r = 0; r < e; ++r) {
    uint8_t *ar = &a[size_t(r) * w];
    for (uint32_t v = 0; v < e; ++v) ar[v] = f.exp[mc_fec_parity(r, u[v])];
    for (uint32_t j = 0; j < nin; ++j) ar[e + j] = f.exp[mc_fec_parity(r, p[j])];
  }
  for (uint32_t c = 0; c < e; ++c) {
    uint32_t piv = c;
    while (piv < e && a[size_t(piv) * w + c] == 0) ++piv;
    if (piv == e) return nullptr;
    uint8_t *rc = &a[size_t(c) * w];
    if (piv != c) {
      uint8_t *rp = &a[size_t(piv) * w];
      for (uint32_t i = 0; i < w; ++i) {
        const uint8_t x = rc[i];
        rc[i] = rp[i];
        rp[i] = x;
      }
    }
    const uint8_t *scale = f.mul[f.exp[(255 - f.log[rc[c]]) % 255]];
    for (uint32_t i = c; i < w; ++i) rc[i] = scale[rc[i]];
    for (uint32_t r = 0; r < e; ++r) {
      uint8_t *rr = &a[size_t(r) * w];
      if (r == c || rr[c] == 0) continue;
      const uint8_t *by = f.mul[rr[c]];
      for (uint32_t i = c; i < w; ++i) rr[i] ^= by[rc[i]];
    }
  }
  auto d = std::make_shared<plan_data>();
  d->coef.resize(size_t(e) * nin);
  for (uint32_t t = 0; t < e; ++t)
    for (uint32_t j = 0; j < nin; ++j) d->coef[size_t(j) * e + t] = a[size_t(t) * w + e + j];
  d->affine.resize(d->coef.size());
  for (size_t i = 0; i < d->coef.size(); ++i) d->affine[i] = mc_fec_affine.of[d->coef[i]];
  d->view.nin = nin;
  d->view.nout = e;
  d->view.coef = d->coef.data();
  d->view.packed = nullptr;
  d->view.affine = d->affine.data();
  return d;
}

// Process-wide cache. Plans are immutable; a full cache is emptied at once
// (plans in use stay alive through their references), which bounds memory
// when loss patterns keep changing.
constexpr size_t kCacheLimit = 32u << 20;

struct plan_cache {
  std::shared_mutex lock;
  std::unordered_map<plan_key, plan_ptr, plan_key_hash> map;
  size_t bytes = 0;
};

plan_cache &cache() {
  static plan_cache *c = new plan_cache;  // outlives static destructors
  return *c;
}

// The plan a thread used last: a sender or receiver sees the same geometry
// block after block, and then takes no lock at all.
struct last_plan {
  plan_key key;
  plan_ptr plan;
};
thread_local last_plan t_last;

plan_ptr plan_get(const plan_key &key, const uint8_t *u, uint32_t e, const uint8_t *p,
                  uint32_t nin) {
  if (t_last.plan && t_last.key == key) return t_last.plan;
  plan_cache &c = cache();
  plan_ptr got;
  {
    std::shared_lock<std::shared_mutex> g(c.lock);
    auto it = c.map.find(key);
    if (it != c.map.end()) got = it->second;
  }
  if (!got) {
    got = plan_build(u, e, p, nin);
    if (!got) return nullptr;
    std::unique_lock<std::shared_mutex> g(c.lock);
    auto it = c.map.find(key);
    if (it != c.map.end()) {
      got = it->second;
    } else {
      if (c.bytes + got->bytes() > kCacheLimit) {
        c.map.clear();
        c.bytes = 0;
      }
      c.map.emplace(key, got);
      c.bytes += got->bytes();
    }
  }
  t_last.key = key;
  t_last.plan = got;
  return got;
}

// ---------------------------------------------------------------------------
// Kernel choice.

// The kernel sets, fastest first, each with the CPU features it needs.
struct kernel_entry {
  const mc_fec_kernel_set *set;
  bool (*has)();
};

#if defined(JALT_FEC_AVX2)
bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
bool cpu_has_avx2_gfni() {
  static const bool has = cpu_has_avx2() && __builtin_cpu_supports("gfni");
  return has;
}
bool cpu_has_avx512_gfni() {
  static const bool has = __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
  return has;
}
#endif
bool always() { return true; }

const kernel_entry kKernels[] = {
#if defined(JALT_FEC_AVX2)
    {&mc_fec_kernels_avx512_gfni, cpu_has_avx512_gfni},
    {&mc_fec_kernels_avx2_gfni, cpu_has_avx2_gfni},
    {&mc_fec_kernels_avx2, cpu_has_avx2},
#endif
    {&mc_fec_kernels_portable, always},
};

const mc_fec_kernel_set &best_kernels() {
  static const mc_fec_kernel_set *best = [] {
    for (const kernel_entry &k : kKernels)
      if (k.has()) return k.set;
    return &mc_fec_kernels_portable;
  }();
  return *best;
}

const kernel_entry *find_kernel(const char *name) {
  for (const kernel_entry &k : kKernels)
    if (std::strcmp(k.set->name, name) == 0) return &k;
  return nullptr;
}

std::atomic<const mc_fec_kernel_set *> g_forced{nullptr};

const mc_fec_kernel_set &kernels() {
  const mc_fec_kernel_set *f = g_forced.load(std::memory_order_relaxed);
  return f ? *f : best_kernels();
}

// Rebuilds positions u[0..e) of the N-position block whose packet j starts at
// pkt(j), from the other positions. -1 when memory runs out.
template <class Pkt>
int run_block(uint32_t n, const uint8_t *u, uint32_t e, uint32_t p, Pkt pkt) {
  plan_key key;
  key.n = uint8_t(n);
  uint8_t present[255];
  uint32_t nin = 0;
  for (uint32_t v = 0; v < e; ++v) key.missing[u[v] >> 6] |= uint64_t(1) << (u[v] & 63);
  for (uint32_t j = 0; j < n; ++j)
    if (!(key.missing[j >> 6] >> (j & 63) & 1)) present[nin++] = uint8_t(j);
  if (p == 0) return 1;
  if (nin == 0) {  // nothing present: every equation is homogeneous, all zero
    for (uint32_t v = 0; v < e; ++v) std::memset(pkt(u[v]), MC_GF_ZERO, p);
    return 1;
  }
  const mc_fec_kernel_set &ks = kernels();
  plan_ptr plan;
  const mc_fec_plan *view = nullptr;
  try {
    plan = plan_get(key, u, e, present, nin);
    if (plan) view = ks.wants_packed ? plan->with_packed() : &plan->view;
  } catch (const std::exception &) {  // memory exhausted
    return -1;
  }
  if (!plan) return -1;
  const uint8_t *in[255];
  uint8_t *out[255];
  for (uint32_t j = 0; j < nin; ++j) in[j] = pkt(present[j]);
  for (uint32_t v = 0; v < e; ++v) out[v] = pkt(u[v]);
  ks.apply(view, in, out, p);
  return 1;
}

}  // namespace

void mc_fec_release_template() {
  {
    std::lock_guard<std::mutex> g(g_template_lock);
    g_template_key.store(0, std::memory_order_relaxed);
    template_free_rows();
  }
  plan_cache &c = cache();
  std::unique_lock<std::shared_mutex> g(c.lock);
  c.map.clear();
  c.bytes = 0;
}

void mc_fec_force_portable(bool on) {
  g_forced.store(on ? &mc_fec_kernels_portable : nullptr, std::memory_order_relaxed);
}

bool mc_fec_force_kernel(const char *name) {
  if (!name) {
    g_forced.store(nullptr, std::memory_order_relaxed);
    return true;
  }
  const kernel_entry *k = find_kernel(name);
  if (!k || !k->has()) return false;
  g_forced.store(k->set, std::memory_order_relaxed);
  return true;
}

bool mc_fec_kernel_available(const char *name) {
  const kernel_entry *k = find_kernel(name);
  return k && k->has();
}

const char *mc_fec_kernel_at(unsigned i) {
  for (const kernel_entry &k : kKernels)
    if (k.has() && i-- == 0) return k.set->name;
  return nullptr;
}

bool mc_fec_avx2_available() { return mc_fec_kernel_available("avx2"); }
const char *mc_fec_kernel_name() { return kernels().name; }

// ---------------------------------------------------------------------------
// Encoder and decoder.

int mc_fec_encode(const uint8_t *data, uint8_t *out, uint32_t p, uint8_t k, uint8_t m) {
  if (m == 0) return 1;
  if (uint32_t(k) + m > 255 || (p && (!data || !out))) return -1;
  if (template_build(k, m) != 0) return -1;
  // The redundancy positions are the unknowns of the system.
  uint8_t u[255];
  for (uint32_t v = 0; v < m; ++v) u[v] = uint8_t(k + v);
  return run_block(uint32_t(k) + m, u, m, p, [&](uint32_t j) {
    return j < k ? const_cast<uint8_t *>(data) + size_t(j) * p : out + size_t(j - k) * p;
  });
}

int mc_fec_decode(uint8_t *area, uint32_t p, const uint8_t *map, uint8_t e, uint8_t k, uint8_t m) {
  if (e == 0) return 1;
  if (e > m) return -1;
  const uint32_t n = uint32_t(k) + m;
  if (n > 255 || !map || (p && !area)) return -1;
  uint8_t u[255];
  uint32_t lost = 0;
  for (uint32_t j = 0; j < n; ++j)
    if (map[j]) {
      if (lost == e) return -1;
      u[lost++] = uint8_t(j);
    }
  if (lost != e) return -1;
  return run_block(n, u, e, p, [&](uint32_t j) { return area + size_t(j) * p; });
}
