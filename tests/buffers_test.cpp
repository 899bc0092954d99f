/*
 * Exercises the buffer layer: single buffers, chains linked through next, the registry that counts
 * them, and stashes that recycle them. A buffer's valid bytes are the window of length bytes from
 * offset within data, and most chain calls take the address of the head pointer because they may
 * replace or clear it. Tests fill buffers with counting values, so a wrong offset or copy shows up
 * as a wrong byte. The fixture compares live counts around each test, which therefore has to
 * release everything it obtains. The poisoning tests do their work only in AddressSanitizer
 * builds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "buffers.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, while Clang answers through __has_feature; both end in
// the one name tested below.
#define MC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The query needs an #if of its own: a preprocessor without __has_feature cannot parse the call
// form, even behind a false condition on the same line.
#define MC_TEST_ASAN 1
#endif
#endif
#ifdef MC_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Counts are taken relative to the start of the test, because the registry is shared by the whole
// process and may already hold buffers. A test that stops at a failed ASSERT can report a leak as
// well, as its remaining frees are skipped.
class BuffersTest : public ::testing::Test {
 protected:
  void SetUp() override { start_ = mc_buf_registry_snapshot(); }
  void TearDown() override {
    EXPECT_EQ(mc_buf_registry_snapshot().live, start_.live) << "buffers leaked";
  }
  int live() const { return mc_buf_registry_snapshot().live - start_.live; }

  // A buffer holding 0, 1, 2, ... (n bytes).
  static mc_buf *counting(uint32_t n, uint8_t first = 0) {
    // Writes from data[0], which is right only because a new buffer has offset 0. Values wrap at
    // 256; counting(5, 10) holds 10 to 14, carrying on from counting(10).
    mc_buf *b = mc_buf_alloc(MC_BUF_PAYLOAD, n);
    for (uint32_t i = 0; i < n; ++i) b->data[i] = static_cast<uint8_t>(first + i);
    return b;
  }
  // Covers the window of this one buffer and does not follow next.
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
  // The mask 0xFE is bits 1 to 7, so this catches bit 0 and everything from bit 8 up.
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
  // The second call returns null and not b, so a caller that follows the returned successor stops
  // here. b itself is untouched by either call and still has to be freed.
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
  // Saved now, because the descriptor may not be read once the buffer is freed.
  uint8_t *data = b->data;
  mc_buf_free(b);
  EXPECT_TRUE(__asan_address_is_poisoned(b)) << "descriptor";
  EXPECT_TRUE(__asan_address_is_poisoned(data)) << "data area";
  EXPECT_TRUE(__asan_address_is_poisoned(data + 99));
  // The threadsafe style starts the test binary afresh for the child, which runs this test again
  // up to the death statement and so reads its own freed buffer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The volatile read cannot be optimised away, so the access really happens.
  EXPECT_DEATH(std::printf("%u\n", static_cast<unsigned>(*static_cast<volatile uint8_t *>(data))),
               "use-after-poison");
  // Asks for the same size so that the pooled block fits. It must come back with poison lifted and
  // its bytes zeroed again.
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
  // Only a is freed. Going on to c would mean reading next out of the freed b, so the walk has to
  // check registration before it follows a link.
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
  // Moving the offset by 6 would put it at 26, which is no multiple of 4. The 74 remaining bytes
  // are moved down to offset 20 instead.
  EXPECT_EQ(mc_chain_consume(&chain, 6), 6u);
  EXPECT_EQ(chain->length, 74u);
  EXPECT_EQ(chain->offset, 20u) << "offset stays a multiple of 4";
  std::vector<uint8_t> want(74);
  std::iota(want.begin(), want.end(), 26);
  EXPECT_EQ(bytes(chain), want) << "bytes 26..99 now at 20..93";
  mc_buf_free_chain(chain);
}

TEST_F(BuffersTest, ConsumeAcrossBuffersFreesThoseUsedUp) {
  // Asking for 12 uses up the 10-byte buffer and takes 2 bytes of the next, leaving 3. Asking for
  // 16 of 15 returns 0 yet frees the chain, so a caller must not take 0 to mean that nothing
  // changed.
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
  // Goes in as the number of bytes wanted and comes back as the number split off.
  int32_t n = 10;
  mc_buf *front = mc_chain_split(&chain, &n);
  // The front keeps the original buffer, shortened to 10 bytes, while the caller's head pointer
  // moves to the new buffer with bytes 10 to 24.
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
    // Counted after both buffers exist, so the difference is what the split itself allocated.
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
  // A short chain lowers n, as 20 became 15 above, but an empty one does not. A caller must
  // therefore test the returned pointer before relying on n.
  EXPECT_EQ(n, 5) << "an empty chain leaves n alone";
}

TEST_F(BuffersTest, AppendCopyAndLengthWrapAt16Bits) {
  mc_buf *chain = nullptr;
  std::vector<uint8_t> src(40000, 7);
  EXPECT_EQ(mc_chain_append_copy(&chain, src.data(), 40000), 1);
  EXPECT_EQ(mc_chain_append_copy(&chain, src.data(), 40000), 1);
  // A null head address or null source returns 0 and adds nothing, as the length check below
  // confirms.
  EXPECT_EQ(mc_chain_append_copy(nullptr, src.data(), 1), 0);
  EXPECT_EQ(mc_chain_append_copy(&chain, nullptr, 1), 0);
  // 80000 - 65536 = 14464: the sum is kept in 16 bits, so the result is the true length only for
  // chains below 65536 bytes.
  EXPECT_EQ(mc_chain_length(chain), static_cast<uint16_t>(80000 % 65536));
  EXPECT_EQ(chain->next->data[39999], 7);
  mc_buf_free_chain(chain);
}

}  // namespace

// --- Receive stashes -------------------------------------------------------

// Once a stash holds what its user needs, taking and giving back buffers
// takes the registry's lock no more: the buffers stay registered (any of them
// may still be freed with mc_buf_free) and are handed out again as they were.
TEST_F(BuffersTest, StashRecyclesItsBuffersWithoutTheRegistryLock) {
  mc_buf_stash *s = mc_buf_stash_new(4096);
  ASSERT_NE(s, nullptr);
  constexpr int kHeld = 8;
  // All eight are held at once, which forces eight different buffers to be made; taking and
  // returning them one by one could reuse a single one.
  mc_buf *held[kHeld];
  for (mc_buf *&b : held) {
    b = mc_buf_stash_get(s);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(mc_buf_is_registered(b));
    EXPECT_EQ(b->size, 4096u);
  }
  for (mc_buf *b : held) mc_buf_stash_put(s, b);
  EXPECT_EQ(mc_buf_stash_kept(s), static_cast<uint32_t>(kHeld));
  EXPECT_EQ(live(), kHeld) << "kept buffers stay registered";

  // Taken after the stash is filled, so the allocations above are left out. The loop calls only
  // stash functions on the buffers, so any change in the counters comes from those.
  const mc_buf_registry_counts before = mc_buf_registry_snapshot();
  for (int round = 0; round < 100; ++round) {
    mc_buf *got[kHeld];
    for (mc_buf *&b : got) {
      b = mc_buf_stash_get(s);
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(std::find(held, held + kHeld, b) != held + kHeld) << "a buffer made anew";
      EXPECT_EQ(b->length, 4096u);
      EXPECT_EQ(b->offset, 0u);
      EXPECT_EQ(b->next, nullptr);
      // Changed on purpose: the checks above then prove, from the second round on, that taking a
      // buffer resets its offset, length and next.
      b->offset = 20;  // as the receive path leaves them
      b->length = 7;
    }
    // Given back as one chain, as a queue entry's chain goes.
    for (int i = 0; i + 1 < kHeld; ++i) got[i]->next = got[i + 1];
    mc_buf_stash_put_chain(s, got[0]);
  }
  const mc_buf_registry_counts after = mc_buf_registry_snapshot();
  EXPECT_EQ(after.locks, before.locks) << "the registry's lock was taken";
  EXPECT_EQ(after.allocated, before.allocated);
  EXPECT_EQ(after.freed, before.freed);

  // A stash buffer freed the ordinary way is simply gone from the stash.
  mc_buf *b = mc_buf_stash_get(s);
  ASSERT_NE(b, nullptr);
  // Of the eight buffers one leaves through the registry and seven stay kept, so ending the stash
  // must free exactly seven to bring the live count to 0.
  mc_buf_free(b);
  EXPECT_FALSE(mc_buf_is_registered(b));
  mc_buf_stash_free(s);
  EXPECT_EQ(live(), 0) << "the stash's end frees what it keeps";
}

// Bounded: what the stash has no room for, and buffers not its own, are
// freed through the registry; another stash's buffer is not taken either.
TEST_F(BuffersTest, StashKeepsABoundedNumberOfItsOwnBuffers) {
  mc_buf_stash *s = mc_buf_stash_new(512), *other = mc_buf_stash_new(512);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(other, nullptr);
  std::vector<mc_buf *> out;
  // Nothing is given back during this loop, so every buffer is live at the same time. On return
  // the first MC_BUF_STASH_MAX are kept and the last 5 are freed.
  for (uint32_t i = 0; i < MC_BUF_STASH_MAX + 5; ++i) out.push_back(mc_buf_stash_get(s));
  for (mc_buf *b : out) ASSERT_NE(b, nullptr);
  for (mc_buf *b : out) mc_buf_stash_put(s, b);
  EXPECT_EQ(mc_buf_stash_kept(s), MC_BUF_STASH_MAX);
  EXPECT_EQ(live(), static_cast<int>(MC_BUF_STASH_MAX));

  struct Case {
    const char *what;
    mc_buf *b;
  } cases[] = {
      {"a buffer of the registry", mc_buf_alloc(MC_BUF_PAYLOAD, 512)},
      {"another stash's buffer", mc_buf_stash_get(other)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.b, nullptr);
    const uint32_t kept = mc_buf_stash_kept(s);
    mc_buf_stash_put(s, c.b);
    EXPECT_EQ(mc_buf_stash_kept(s), kept);
    // Asks about a buffer already freed, so the answer has to come from the address alone and not
    // from the descriptor.
    EXPECT_FALSE(mc_buf_is_registered(c.b)) << "freed";
  }
  // This stash's only buffer was already freed through the other one, so ending it must not free
  // that buffer again.
  mc_buf_stash_free(other);
  mc_buf_stash_free(s);
  EXPECT_EQ(live(), 0);
}

TEST_F(BuffersTest, StashedBufferIsPoisonedUntilHandedOutAgain) {
#ifndef MC_TEST_ASAN
  GTEST_SKIP() << "needs an AddressSanitizer build";
#else
  mc_buf_stash *s = mc_buf_stash_new(4096);
  ASSERT_NE(s, nullptr);
  mc_buf *b = mc_buf_stash_get(s);
  ASSERT_NE(b, nullptr);
  uint8_t *data = b->data;
  mc_buf_stash_put(s, b);
  EXPECT_TRUE(__asan_address_is_poisoned(b)) << "descriptor";
  EXPECT_TRUE(__asan_address_is_poisoned(data)) << "data area";
  EXPECT_TRUE(__asan_address_is_poisoned(data + 4095));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::printf("%u\n", static_cast<unsigned>(*static_cast<volatile uint8_t *>(data))),
               "use-after-poison");
  // Buffers freed next to it in the registry's list leave it poisoned.
  mc_buf *neighbour = mc_buf_alloc(MC_BUF_PAYLOAD, 64);
  mc_buf_free(neighbour);
  // Linking or unlinking a neighbour may need to touch this descriptor, so any poison lifted for
  // that has to be put back.
  EXPECT_TRUE(__asan_address_is_poisoned(b));
  mc_buf *again = mc_buf_stash_get(s);
  ASSERT_EQ(again, b) << "the stash hands the buffer out again";
  EXPECT_FALSE(__asan_address_is_poisoned(again));
  EXPECT_FALSE(__asan_address_is_poisoned(again->data + 4095));
  // Given back instead of freed, so ending the stash has to release a buffer that is poisoned at
  // that moment; the fixture's live count shows whether it did.
  mc_buf_stash_put(s, again);
  mc_buf_stash_free(s);
#endif
}
