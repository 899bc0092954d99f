// Throughput of the block codec in MB/s of data bytes (k x p per block), for
// the literal per-byte elimination, the portable kernel, the AVX2 kernel and
// ISA-L's ec_encode_data on the same geometries. Decode loses m data packets
// and includes finding the solved matrix (cached after the first block).
// After the runs a table gives the ratios to ISA-L and to the literal code.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fec/codec.h"
#include "fec/gf.h"
#include "fec_reference.h"

#if defined(JALT_BENCH_ISAL)
#include <isa-l/erasure_code.h>
#endif

namespace {

struct geometry {
  int k, m;
  uint32_t p;
};
constexpr geometry kGeometries[] = {{4, 3, 4076}, {4, 3, 1024}, {16, 4, 4076}, {200, 55, 1024}};

enum class impl { literal, portable, avx2, isal };
const char *impl_name(impl i) {
  switch (i) {
    case impl::literal: return "literal";
    case impl::portable: return "portable";
    case impl::avx2: return "avx2";
    default: return "isal";
  }
}

std::string bench_name(const char *op, impl i, const geometry &g) {
  return std::string(op) + "/" + impl_name(i) + "/k:" + std::to_string(g.k) +
         "/m:" + std::to_string(g.m) + "/p:" + std::to_string(g.p);
}

// A block: k data packets of random symbols followed by m redundancy packets.
struct block {
  explicit block(const geometry &g) : g(g), area(size_t(g.k + g.m) * g.p) {
    std::mt19937 rng(uint32_t(g.k * 1000 + g.m));
    for (size_t i = 0; i < size_t(g.k) * g.p; ++i) area[i] = uint8_t(rng());
    mc_fec_encode(area.data(), red(), g.p, uint8_t(g.k), uint8_t(g.m));
    map.assign(g.k + g.m, 0);
    for (int j = 0; j < g.m; ++j) map[j] = 1;  // m data packets lost
  }
  uint8_t *pkt(int j) { return area.data() + size_t(j) * g.p; }
  uint8_t *red() { return pkt(g.k); }
  geometry g;
  std::vector<uint8_t> area;
  std::vector<uint8_t> map;
};

void run_ours(benchmark::State &st, const geometry g, bool decode, bool portable) {
  mc_fec_force_portable(portable);
  block b(g);
  for (auto _ : st) {
    const int r = decode ? mc_fec_decode(b.area.data(), g.p, b.map.data(), uint8_t(g.m),
                                         uint8_t(g.k), uint8_t(g.m))
                         : mc_fec_encode(b.area.data(), b.red(), g.p, uint8_t(g.k), uint8_t(g.m));
    if (r != 1) st.SkipWithError("codec failed");
    benchmark::ClobberMemory();
  }
  mc_fec_force_portable(false);
  st.SetBytesProcessed(int64_t(st.iterations()) * g.k * g.p);
  st.SetLabel(portable ? "portable" : mc_fec_kernel_name());
}

void run_literal(benchmark::State &st, const geometry g, bool decode) {
  block b(g);
  for (auto _ : st) {
    if (decode)
      fec_ref::decode(b.area.data(), g.p, b.map.data(), g.m, g.k, g.m);
    else
      fec_ref::encode(b.area.data(), b.red(), g.p, g.k, g.m);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * g.k * g.p);
}

#if defined(JALT_BENCH_ISAL)
// ISA-L with its own (Cauchy) code of the same shape; decode rebuilds the
// first m data packets from the next k packets with a matrix inverted once.
void run_isal(benchmark::State &st, const geometry g, bool decode) {
  const int k = g.k, m = g.m, n = k + m;
  block b(g);
  std::vector<uint8_t> enc(size_t(n) * k), tbls(size_t(32) * k * m);
  gf_gen_cauchy1_matrix(enc.data(), n, k);
  std::vector<uint8_t *> in(k), out(m);
  if (!decode) {
    ec_init_tables(k, m, enc.data() + size_t(k) * k, tbls.data());
    for (int j = 0; j < k; ++j) in[j] = b.pkt(j);
    for (int t = 0; t < m; ++t) out[t] = b.pkt(k + t);
  } else {
    std::vector<uint8_t> sub(size_t(k) * k), inv(size_t(k) * k);
    for (int i = 0; i < k; ++i) {
      std::memcpy(&sub[size_t(i) * k], &enc[size_t(m + i) * k], k);
      in[i] = b.pkt(m + i);
    }
    if (gf_invert_matrix(sub.data(), inv.data(), k) != 0) st.SkipWithError("singular");
    ec_init_tables(k, m, inv.data(), tbls.data());  // rows 0..m-1: the lost data
    for (int t = 0; t < m; ++t) out[t] = b.pkt(t);
  }
  for (auto _ : st) {
    ec_encode_data(int(g.p), k, m, tbls.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * g.k * g.p);
}
#endif

// Collects the rates for the summary while printing the usual console output.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) rate[r.run_name.function_name] = it->second / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

void print_summary(const summary_reporter &rep) {
  auto get = [&](const char *op, impl i, const geometry &g) {
    auto it = rep.rate.find(bench_name(op, i, g));
    return it == rep.rate.end() ? 0.0 : it->second;
  };
  std::printf("\nMB/s of data bytes; ratios to ISA-L and to the literal code\n");
  std::printf("%-7s %-14s %9s %9s %9s %9s | %7s %7s %7s | %7s %7s\n", "op", "k,m,p", "literal",
              "portable", "avx2", "isal", "port/is", "avx2/is", "dec/enc", "port/lit",
              "avx2/lit");
  for (const char *op : {"encode", "decode"})
    for (const geometry &g : kGeometries) {
      const double lit = get(op, impl::literal, g), por = get(op, impl::portable, g),
                   avx = get(op, impl::avx2, g), isa = get(op, impl::isal, g);
      const double best = avx > 0 ? avx : por;
      const double enc = get("encode", avx > 0 ? impl::avx2 : impl::portable, g);
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      char geo[32];
      std::snprintf(geo, sizeof geo, "%d,%d,%u", g.k, g.m, g.p);
      std::printf("%-7s %-14s %9.1f %9.1f %9.1f %9.1f | %7.3f %7.3f %7.3f | %7.1f %7.1f\n", op,
                  geo, lit, por, avx, isa, ratio(por, isa), ratio(avx, isa), ratio(best, enc),
                  ratio(por, lit), ratio(avx, lit));
    }
}

}  // namespace

int main(int argc, char **argv) {
  mc_gf_init();
  for (const geometry &g : kGeometries)
    for (const char *op : {"encode", "decode"}) {
      const bool dec = op[0] == 'd';
      benchmark::RegisterBenchmark(bench_name(op, impl::literal, g).c_str(),
                                   [g, dec](benchmark::State &s) { run_literal(s, g, dec); })
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(g.k > 16 ? 1.0 : 0.3);
      benchmark::RegisterBenchmark(bench_name(op, impl::portable, g).c_str(),
                                   [g, dec](benchmark::State &s) { run_ours(s, g, dec, true); })
          ->Unit(benchmark::kMicrosecond);
      if (mc_fec_avx2_available())
        benchmark::RegisterBenchmark(bench_name(op, impl::avx2, g).c_str(),
                                     [g, dec](benchmark::State &s) { run_ours(s, g, dec, false); })
            ->Unit(benchmark::kMicrosecond);
#if defined(JALT_BENCH_ISAL)
      benchmark::RegisterBenchmark(bench_name(op, impl::isal, g).c_str(),
                                   [g, dec](benchmark::State &s) { run_isal(s, g, dec); })
          ->Unit(benchmark::kMicrosecond);
#endif
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  summary_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  print_summary(rep);
  return 0;
}
