// Helpers of the codec tests: kernel selection per test, random blocks and
// buffers that end exactly at an inaccessible page.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fec/codec.h"

namespace fec_test {

// Every kernel the library has; each test case runs once per kernel and is
// skipped for those the CPU lacks.
inline const char *const kKernels[] = {"portable", "avx2", "avx2-gfni", "avx512vbmi-gfni"};

inline std::string kernel_name(const ::testing::TestParamInfo<const char *> &i) {
  std::string n;
  bool up = true;
  for (const char *c = i.param; *c; ++c) {
    if (*c == '-') {
      up = true;
      continue;
    }
    n += up ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
    up = false;
  }
  return n;
}

class KernelTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (!mc_fec_kernel_available(GetParam())) GTEST_SKIP() << "CPU lacks " << GetParam();
    ASSERT_TRUE(mc_fec_force_kernel(GetParam()));
    ASSERT_STREQ(mc_fec_kernel_name(), GetParam());
  }
  void TearDown() override { mc_fec_force_kernel(nullptr); }
};

// n bytes whose last byte is followed by a PROT_NONE page, so any read or
// write past the end faults at once.
class guarded {
 public:
  explicit guarded(size_t n) : n_(n) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    map_len_ = (n + page - 1) / page * page + page;
    base_ = static_cast<uint8_t *>(
        mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::bad_alloc();
    mprotect(base_ + map_len_ - page, page, PROT_NONE);
    data_ = base_ + map_len_ - page - n;
  }
  ~guarded() { munmap(base_, map_len_); }
  guarded(const guarded &) = delete;
  guarded &operator=(const guarded &) = delete;
  uint8_t *data() { return data_; }
  size_t size() const { return n_; }
  std::vector<uint8_t> bytes() const { return {data_, data_ + n_}; }

 private:
  size_t n_, map_len_;
  uint8_t *base_, *data_;
};

// Random symbols with plenty of 255 (zero) and 0 (one), the special cases.
inline void fill_random(uint8_t *p, size_t n, std::mt19937 &rng) {
  std::uniform_int_distribution<int> d(0, 299);
  for (size_t i = 0; i < n; ++i) {
    const int v = d(rng);
    p[i] = v < 256 ? uint8_t(v) : (v < 280 ? 255 : 0);
  }
}

// A set of `e` distinct positions out of n, as a map.
inline std::vector<uint8_t> random_losses(int n, int e, std::mt19937 &rng) {
  std::vector<int> pos(n);
  for (int i = 0; i < n; ++i) pos[i] = i;
  std::shuffle(pos.begin(), pos.end(), rng);
  std::vector<uint8_t> map(n, 0);
  for (int i = 0; i < e; ++i) map[pos[i]] = 1;
  return map;
}

}  // namespace fec_test
