// Throughput of the block codec in MB/s of data bytes (k x p per block), for
// the literal per-byte elimination, each kernel the CPU can run and ISA-L's
// ec_encode_data on the same geometries. Decode loses m data packets
// and includes finding the solved matrix (cached after the first block).
// After the runs a table gives the ratios to ISA-L and to the literal code
// (with --markdown=FILE also as Markdown, with the codec's targets).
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

// The implementations measured: the literal code, each kernel of the library
// (those the CPU lacks are left out) and ISA-L.
const char *const kKernelNames[] = {"portable", "avx2", "avx2-gfni", "avx512vbmi-gfni"};
constexpr const char *kLiteral = "literal";
constexpr const char *kIsal = "isal";

std::string bench_name(const char *op, const std::string &impl, const geometry &g) {
  return std::string(op) + "/" + impl + "/k:" + std::to_string(g.k) + "/m:" + std::to_string(g.m) +
         "/p:" + std::to_string(g.p);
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

void run_ours(benchmark::State &st, const geometry g, bool decode, const char *kernel) {
  if (!mc_fec_force_kernel(kernel)) {
    st.SkipWithError("kernel not available");
    return;
  }
  block b(g);
  for (auto _ : st) {
    const int r = decode ? mc_fec_decode(b.area.data(), g.p, b.map.data(), uint8_t(g.m),
                                         uint8_t(g.k), uint8_t(g.m))
                         : mc_fec_encode(b.area.data(), b.red(), g.p, uint8_t(g.k), uint8_t(g.m));
    if (r != 1) st.SkipWithError("codec failed");
    benchmark::ClobberMemory();
  }
  mc_fec_force_kernel(nullptr);
  st.SetBytesProcessed(int64_t(st.iterations()) * g.k * g.p);
  st.SetLabel(kernel);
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
      // With repetitions, the median stands for the case (reported last).
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) rate[r.run_name.function_name] = it->second / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

// One row per operation, geometry and implementation: the rate, its ratio to
// ISA-L and to the literal code, and for decode its ratio to the same
// implementation's encode. With `md`, the same rows as a Markdown table.
void print_summary(const summary_reporter &rep, std::FILE *md) {
  auto get = [&](const char *op, const std::string &i, const geometry &g) {
    auto it = rep.rate.find(bench_name(op, i, g));
    return it == rep.rate.end() ? 0.0 : it->second;
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::vector<std::string> impls = {kLiteral};
  for (const char *k : kKernelNames)
    if (mc_fec_kernel_available(k)) impls.push_back(k);
  impls.push_back(kIsal);
  std::printf("\nMB/s of data bytes; ratios to ISA-L, to the literal code, decode to encode\n");
  std::printf("%-7s %-13s %-16s %10s %8s %9s %8s\n", "op", "k,m,p", "impl", "MB/s", "/isal",
              "/literal", "dec/enc");
  if (md) {
    std::fprintf(md, "| operation | k, m, p | implementation | MB/s | vs ISA-L | vs literal | "
                     "decode / encode |\n|---|---|---|---|---|---|---|\n");
  }
  for (const char *op : {"encode", "decode"})
    for (const geometry &g : kGeometries)
      for (const std::string &i : impls) {
        const double r = get(op, i, g);
        if (r <= 0) continue;
        const double isa = get(op, kIsal, g), lit = get(op, kLiteral, g);
        const double de = op[0] == 'd' ? ratio(r, get("encode", i, g)) : 0.0;
        char geo[32];
        std::snprintf(geo, sizeof geo, "%d,%d,%u", g.k, g.m, g.p);
        std::printf("%-7s %-13s %-16s %10.1f %8.3f %9.1f %8.3f\n", op, geo, i.c_str(), r,
                    ratio(r, isa), ratio(r, lit), de);
        if (md) {
          char dec[16] = "";
          if (de > 0) std::snprintf(dec, sizeof dec, "%.3f", de);
          std::fprintf(md, "| %s | %d, %d, %u | %s | %.1f | %.3f | %.1f | %s |\n", op, g.k, g.m,
                       g.p, i.c_str(), r, ratio(r, isa), ratio(r, lit), dec);
        }
      }
  if (!md) return;
  // The targets, for the fastest kernel this CPU has.
  const std::string best = mc_fec_kernel_at(0);
  std::fprintf(md, "\nTargets, kernel %s:\n\n| target | figure | met |\n|---|---|---|\n",
               best.c_str());
  auto target = [&](const char *what, double fig, double bound) {
    std::fprintf(md, "| %s | %.3f (at least %.2f) | %s |\n", what, fig, bound,
                 fig >= bound ? "met" : "missed");
  };
  const geometry g43 = kGeometries[0], g200 = kGeometries[3];
  target("encode (4, 3, 4076) / ISA-L", ratio(get("encode", best, g43), get("encode", kIsal, g43)),
         0.4);
  target("encode (200, 55, 1024) / ISA-L",
         ratio(get("encode", best, g200), get("encode", kIsal, g200)), 1.0);
  for (const geometry &g : kGeometries) {
    char what[64];
    std::snprintf(what, sizeof what, "decode / encode (%d, %d, %u)", g.k, g.m, g.p);
    target(what, ratio(get("decode", best, g), get("encode", best, g)), 0.9);
  }
}

}  // namespace

int main(int argc, char **argv) {
  mc_gf_init();
  // --markdown=FILE: the summary also as Markdown tables, written to FILE.
  const char *md_path = nullptr;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--markdown=", 11) == 0) {
      md_path = argv[i] + 11;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  for (const geometry &g : kGeometries)
    for (const char *op : {"encode", "decode"}) {
      const bool dec = op[0] == 'd';
      benchmark::RegisterBenchmark(bench_name(op, kLiteral, g).c_str(),
                                   [g, dec](benchmark::State &s) { run_literal(s, g, dec); })
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(g.k > 16 ? 1.0 : 0.3);
      for (const char *k : kKernelNames)
        if (mc_fec_kernel_available(k))
          benchmark::RegisterBenchmark(bench_name(op, k, g).c_str(),
                                       [g, dec, k](benchmark::State &s) { run_ours(s, g, dec, k); })
              ->Unit(benchmark::kMicrosecond);
#if defined(JALT_BENCH_ISAL)
      benchmark::RegisterBenchmark(bench_name(op, kIsal, g).c_str(),
                                   [g, dec](benchmark::State &s) { run_isal(s, g, dec); })
          ->Unit(benchmark::kMicrosecond);
#endif
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  summary_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::FILE *md = md_path ? std::fopen(md_path, "w") : nullptr;
  if (md_path && !md) {
    std::perror(md_path);
    return 1;
  }
  print_summary(rep, md);
  if (md) std::fclose(md);
  return 0;
}
