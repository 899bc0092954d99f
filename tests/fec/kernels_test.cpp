// The fast kernels against the literal per-byte code, on random blocks of
// many geometries and lengths, in buffers that end at an inaccessible page.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "fec/codec.h"
#include "fec_reference.h"
#include "fec_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;
using fec_test::guarded;
using fec_test::KernelTest;

constexpr uint32_t kSeed = 20260401;

struct geometry {
  int k, m;
  std::vector<uint32_t> lengths;
};

// Lengths around the 32- and 64-byte vector widths and the 8-byte words of
// the portable kernel; fewer for the wide blocks, whose reference is slow,
// but some longer than one chunk of the kernels' scratch area. Up to 8
// outputs the AVX-512 kernel works straight from the packets, beyond that
// through its scratch area: geometries on both sides. Packets of 1000 and
// 4076 bytes lie a little short of a multiple of 4096 apart, so kernels that
// pick the direction of their walk by the layout take both directions.
const std::vector<uint32_t> kShort = {1,  2,  7,  8,  9,  31,  32,  33,  63,
                                      64, 65, 95, 96, 97, 127, 128, 129, 200};
const geometry kGeometries[] = {
    {0, 3, {1, 40}},  {1, 1, kShort},   {2, 1, kShort},  {1, 6, kShort},   {4, 3, kShort},
    {4, 3, {1000, 4076}}, {3, 5, kShort},   {6, 6, kShort},  {7, 9, kShort},   {16, 4, kShort},
    {10, 13, {1, 33, 130}}, {26, 13, {11, 75}}, {32, 32, {17, 64, 71}}, {100, 10, {31, 40}},
    {200, 55, {33, 41}},    {254, 1, {9, 40}},      {1, 254, {3, 35}},
};

class KernelsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::printf("seed %u\n", kSeed);
  }
};

TEST_P(KernelsTest, EncodeMatchesTheLiteralCode) {
  std::mt19937 rng(kSeed);
  for (const geometry &g : kGeometries)
    for (uint32_t p : g.lengths) {
      guarded data(size_t(g.k) * p), out(size_t(g.m) * p);
      fec_test::fill_random(data.data(), data.size(), rng);
      bytes want(out.size());
      fec_ref::encode(data.data(), want.data(), p, g.k, g.m);
      ASSERT_EQ(mc_fec_encode(data.data(), out.data(), p, uint8_t(g.k), uint8_t(g.m)), 1);
      ASSERT_EQ(out.bytes(), want) << "k=" << g.k << " m=" << g.m << " p=" << p;
    }
}

// Any area, not only codewords: the rebuilt symbols are the solution of the
// first e parity rows whatever the present symbols hold.
TEST_P(KernelsTest, DecodeMatchesTheLiteralCode) {
  std::mt19937 rng(kSeed + 1);
  for (const geometry &g : kGeometries)
    for (uint32_t p : g.lengths) {
      const int n = g.k + g.m;
      const int e = 1 + int(rng() % uint32_t(g.m));
      const bytes map = fec_test::random_losses(n, e, rng);
      guarded area(size_t(n) * p);
      fec_test::fill_random(area.data(), area.size(), rng);
      bytes want = area.bytes();
      ASSERT_TRUE(fec_ref::decode(want.data(), p, map.data(), e, g.k, g.m));
      ASSERT_EQ(mc_fec_decode(area.data(), p, map.data(), uint8_t(e), uint8_t(g.k), uint8_t(g.m)),
                1);
      ASSERT_EQ(area.bytes(), want) << "k=" << g.k << " m=" << g.m << " p=" << p << " e=" << e;
    }
}

// Threads encoding and decoding blocks of different geometries at once, with
// the template changing geometry under them and the cached plans released
// now and then (as a clean-up on another thread would).
TEST_P(KernelsTest, ConcurrentEncodesAndDecodesGiveTheRightBytes) {
  struct job {
    int k, m;
    uint32_t p;
    bytes data, redundancy;
  };
  std::mt19937 rng(kSeed + 2);
  std::vector<job> jobs;
  for (auto [k, m, p] : {std::tuple{4, 3, 1000u}, {16, 4, 515u}, {2, 1, 77u}, {30, 25, 130u},
                         {4, 3, 64u}, {8, 8, 333u}}) {
    job j{k, m, p, bytes(size_t(k) * p), bytes(size_t(m) * p)};
    fec_test::fill_random(j.data.data(), j.data.size(), rng);
    fec_ref::encode(j.data.data(), j.redundancy.data(), p, k, m);
    jobs.push_back(std::move(j));
  }
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    while (!stop) {
      mc_fec_release_template();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w)
    workers.emplace_back([&, w] {
      std::mt19937 r(kSeed + 10 + w);
      for (int it = 0; it < 300; ++it) {
        const job &j = jobs[(w + it) % jobs.size()];
        const int n = j.k + j.m;
        bytes out(j.redundancy.size());
        if (mc_fec_encode(j.data.data(), out.data(), j.p, uint8_t(j.k), uint8_t(j.m)) != 1 ||
            out != j.redundancy)
          ++failures;
        bytes whole = j.data;
        whole.insert(whole.end(), j.redundancy.begin(), j.redundancy.end());
        bytes area = whole;
        const int e = 1 + int(r() % uint32_t(j.m));
        const bytes map = fec_test::random_losses(n, e, r);
        for (int q = 0; q < n; ++q)
          if (map[q]) std::fill_n(area.begin() + size_t(q) * j.p, j.p, uint8_t(r()));
        if (mc_fec_decode(area.data(), j.p, map.data(), uint8_t(e), uint8_t(j.k), uint8_t(j.m)) !=
                1 ||
            area != whole)
          ++failures;
      }
    });
  for (auto &t : workers) t.join();
  stop = true;
  releaser.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelsTest,
                         ::testing::ValuesIn(fec_test::kKernels),
                         fec_test::kernel_name);

}  // namespace
