#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "buffers.h"

#if defined(__SANITIZE_ADDRESS__)
#define MC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MC_TEST_ASAN 1
#endif
#endif
#ifdef MC_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

class BuffersTest : public ::testing::Test {
 protected:
  void SetUp() override { start_ = mc_buf_registry_snapshot(); }
  void TearDown() override {
    EXPECT_EQ(mc_buf_registry_snapshot().live, start_.live) << "buffers leaked";
  }
  int live() const { return mc_buf_registry_snapshot().live - start_.live; }

  // A buffer holding 0, 1, 2, ... (n bytes).
  static mc_buf *counting(uint32_t n, uint8_t first = 0) {
    mc_buf *b = mc_buf_alloc(MC_BUF_PAYLOAD, n);
    for (uint32_t i = 0; i < n; ++i) b->data[i] = static_cast<uint8_t>(first + i);
    return b;
  }
  static std::vector<uint8_t> bytes(const mc_buf *b) {
    return {b->data + b->offset, b->data + b->offset + b->length};
  }
  mc_buf_registry_counts start_{};
};

TEST_F(BuffersTest, NewBufferIsZeroFilledAlignedAndRegistered) {
  mc_buf *b = mc_buf_alloc(MC_BUF_HEADER, 100);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 100u);
  EXPECT_EQ(b->offset, 0u);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(mc_buf_kind(b), MC_BUF_HEADER);
  EXPECT_EQ(b->flags & ~0xFEu, 0u) << "kind lives in bits 1 to 7 only";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % MC_BUF_ALIGN, 0u);
  EXPECT_EQ(std::count(b->data, b->data + 100, 0), 100);
  EXPECT_TRUE(mc_buf_is_registered(b));
  EXPECT_EQ(live(), 1);
  mc_buf_free(b);
}

TEST_F(BuffersTest, DoubleFreeIsANoOpThatChangesNoCounter) {
  mc_buf *a = mc_buf_alloc(MC_BUF_PAYLOAD, 8);
  mc_buf *b = mc_buf_alloc(MC_BUF_PAYLOAD, 8);
  a->next = b;
  EXPECT_EQ(mc_buf_free(a), b) << "free hands back the successor";
  auto after_first = mc_buf_registry_snapshot();
  EXPECT_EQ(mc_buf_free(a), nullptr);
  auto after_second = mc_buf_registry_snapshot();
  EXPECT_EQ(after_first.live, after_second.live);
  EXPECT_EQ(after_first.freed, after_second.freed);
  mc_buf_free(b);
}

// The recycling pool must not hide a use after free from AddressSanitizer: a
// pooled buffer is poisoned until it is handed out again.
TEST_F(BuffersTest, PooledBufferIsPoisonedUntilHandedOutAgain) {
#ifndef MC_TEST_ASAN
  GTEST_SKIP() << "needs an AddressSanitizer build";
#else
  mc_buf *b = mc_buf_alloc(MC_BUF_PAYLOAD, 100);
  ASSERT_NE(b, nullptr);
  uint8_t *data = b->data;
  mc_buf_free(b);
  EXPECT_TRUE(__asan_address_is_poisoned(b)) << "descriptor";
  EXPECT_TRUE(__asan_address_is_poisoned(data)) << "data area";
  EXPECT_TRUE(__asan_address_is_poisoned(data + 99));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::printf("%u\n", static_cast<unsigned>(*static_cast<volatile uint8_t *>(data))),
               "use-after-poison");
  mc_buf *again = mc_buf_alloc(MC_BUF_PAYLOAD, 100);
  ASSERT_EQ(again, b) << "the pool hands the block out again";
  EXPECT_FALSE(__asan_address_is_poisoned(again));
  EXPECT_FALSE(__asan_address_is_poisoned(again->data + 99));
  EXPECT_EQ(std::count(again->data, again->data + 100, 0), 100);
  mc_buf_free(again);
#endif
}

TEST_F(BuffersTest, ChainFreeStopsAtTheFirstUnregisteredBuffer) {
  mc_buf *a = counting(4), *b = counting(4), *c = counting(4);
  a->next = b;
  b->next = c;
  mc_buf_free(b);  // b is gone; a still links to it
  mc_buf_free_chain(a);
  EXPECT_TRUE(mc_buf_is_registered(c)) << "the walk stops at b and leaves c alone";
  mc_buf_free(c);
}

TEST_F(BuffersTest, ConsumeMovesTheOffsetForWholeWordsAndCopiesOtherwise) {
  mc_buf *chain = counting(100);
  EXPECT_EQ(mc_chain_consume(&chain, 20), 20u);
  EXPECT_EQ(chain->length, 80u);
  EXPECT_EQ(chain->offset, 20u);
  EXPECT_EQ(chain->data[20], 20);
  EXPECT_EQ(mc_chain_consume(&chain, 6), 6u);
  EXPECT_EQ(chain->length, 74u);
  EXPECT_EQ(chain->offset, 20u) << "offset stays a multiple of 4";
  std::vector<uint8_t> want(74);
  std::iota(want.begin(), want.end(), 26);
  EXPECT_EQ(bytes(chain), want) << "bytes 26..99 now at 20..93";
  mc_buf_free_chain(chain);
}

TEST_F(BuffersTest, ConsumeAcrossBuffersFreesThoseUsedUp) {
  struct Case {
    uint32_t n;
    uint32_t ret;
    int live_after;
    uint32_t head_len;
  } cases[] = {
      {10, 10, 1, 5},   // exactly the first buffer: it is freed
      {12, 12, 1, 3},   // into the second
      {15, 15, 0, 0},   // everything
      {16, 0, 0, 0},    // more than the chain holds: all freed, 0 returned
  };
  for (const auto &c : cases) {
    mc_buf *chain = counting(10);
    chain->next = counting(5);
    EXPECT_EQ(mc_chain_consume(&chain, c.n), c.ret) << c.n;
    EXPECT_EQ(live(), c.live_after) << c.n;
    if (c.live_after) {
      EXPECT_EQ(chain->length, c.head_len) << c.n;
    } else {
      EXPECT_EQ(chain, nullptr) << c.n;
    }
    mc_buf_free_chain(chain);
  }
}

TEST_F(BuffersTest, SplitInsideABufferCopiesTheTailIntoANewBuffer) {
  mc_buf *chain = counting(25);
  mc_buf *orig = chain;
  int32_t n = 10;
  mc_buf *front = mc_chain_split(&chain, &n);
  EXPECT_EQ(front, orig);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(front->length, 10u);
  EXPECT_EQ(front->next, nullptr);
  ASSERT_NE(chain, nullptr);
  std::vector<uint8_t> want(15);
  std::iota(want.begin(), want.end(), 10);
  EXPECT_EQ(bytes(chain), want);
  mc_buf_free_chain(front);
  mc_buf_free_chain(chain);
}

TEST_F(BuffersTest, SplitCases) {
  struct Case {
    int32_t n;
    int32_t n_after;
    int extra_buffers;  // allocated by the split
    bool rest_empty;
  } cases[] = {
      {10, 10, 0, false},  // at the buffer boundary: nothing allocated
      {0, 0, 0, false},    // nothing split
      {14, 14, 1, false},  // inside the second buffer
      {20, 15, 0, true},   // more than the chain: all of it, n = length
  };
  for (const auto &c : cases) {
    mc_buf *chain = counting(10);
    chain->next = counting(5, 10);
    int before = live();
    int32_t n = c.n;
    mc_buf *front = mc_chain_split(&chain, &n);
    EXPECT_EQ(n, c.n_after) << c.n;
    EXPECT_EQ(live() - before, c.extra_buffers) << c.n;
    EXPECT_EQ(chain == nullptr, c.rest_empty) << c.n;
    EXPECT_EQ(mc_chain_length(front), static_cast<uint16_t>(c.n_after)) << c.n;
    mc_buf_free_chain(front);
    mc_buf_free_chain(chain);
  }
  mc_buf *empty = nullptr;
  int32_t n = 5;
  EXPECT_EQ(mc_chain_split(&empty, &n), nullptr);
  EXPECT_EQ(n, 5) << "an empty chain leaves n alone";
}

TEST_F(BuffersTest, AppendCopyAndLengthWrapAt16Bits) {
  mc_buf *chain = nullptr;
  std::vector<uint8_t> src(40000, 7);
  EXPECT_EQ(mc_chain_append_copy(&chain, src.data(), 40000), 1);
  EXPECT_EQ(mc_chain_append_copy(&chain, src.data(), 40000), 1);
  EXPECT_EQ(mc_chain_append_copy(nullptr, src.data(), 1), 0);
  EXPECT_EQ(mc_chain_append_copy(&chain, nullptr, 1), 0);
  EXPECT_EQ(mc_chain_length(chain), static_cast<uint16_t>(80000 % 65536));
  EXPECT_EQ(chain->next->data[39999], 7);
  mc_buf_free_chain(chain);
}

}  // namespace
