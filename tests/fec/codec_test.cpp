/*
 * Checks the erasure codec from the bottom up: the parity exponents and the equation solver, then
 * encoding and decoding on flat byte areas, then the adapters and wrappers that work on buffers
 * and a receive queue. Expected bytes come from fixed examples or from the separate fec_ref
 * implementation, so a mistake shared by encoder and decoder still shows. Bytes are exponents in
 * the field: 0x00 stands for one and 0xFF for zero. The coding template is global and keeps the
 * geometry of the last encode, so a test that inspects it must encode first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "buffers.h"
#include "fec/codec.h"
#include "fec/gf.h"
#include "fec_reference.h"
#include "fec_test_util.h"
#include "pcb.h"
#include "recv.h"
#include "send.h"

namespace {

using bytes = std::vector<uint8_t>;
using fec_test::KernelTest;

// The A..J message of the documentation: k = 4, m = 3, p = 3.
const bytes kAJBlock = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x00, 0x00};
// Three packets of p = 3 bytes, one after another: FB D7 3D, then 24 29 89, then 7F 23 57.
const bytes kAJRedundancy = {0xFB, 0xD7, 0x3D, 0x24, 0x29, 0x89, 0x7F, 0x23, 0x57};

// Fills the output with 0xAA first, so that bytes the encoder fails to write do not pass as zeros.
// The casts need k and m to fit in 8 bits; a refused encode is reported here, but the filler is
// still returned.
bytes encode(const bytes &data, uint32_t p, int k, int m) {
  bytes out(size_t(m) * p, 0xAA);
  EXPECT_EQ(mc_fec_encode(data.data(), out.data(), p, uint8_t(k), uint8_t(m)), 1);
  return out;
}

// Data followed by redundancy gives the recovery area the decoder works on: position j starts at
// byte j * p, with data at positions 0 to k - 1 and redundancy from k on.
bytes concat(const bytes &a, const bytes &b) {
  bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// Entries are exponents. From column 1 on they follow (r + 1) * j - 1, for example r = 2, j = 3
// gives 8; column 0 holds 0 in every row. The reference is held to the same table, since later
// tests lean on it.
TEST(ParityMatrix, MatchesTheTableForFourAndThree) {
  const uint8_t h[3][7] = {{0, 0, 1, 2, 3, 4, 5}, {0, 1, 3, 5, 7, 9, 11}, {0, 2, 5, 8, 11, 14, 17}};
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned j = 0; j < 7; ++j) {
      EXPECT_EQ(mc_fec_parity(r, j), h[r][j]) << r << "," << j;
      EXPECT_EQ(fec_ref::h(r, j), h[r][j]) << r << "," << j;
    }
}

// Row 1, column 128 gives 2 * 128 - 1 = 255, and row 15, column 16 gives 16 * 16 - 1 = 255; both
// wrap to 0. Without the wrap the exponent 255 would read as the field's zero and drop that packet
// from the equation. The loops cover the 55 rows and 255 columns of the largest block tested
// below.
TEST(ParityMatrix, ReducesExponentsModulo255AndNeverHoldsZero) {
  EXPECT_EQ(mc_fec_parity(1, 128), 0);
  EXPECT_EQ(mc_fec_parity(15, 16), 0);
  for (unsigned r = 0; r < 55; ++r)
    for (unsigned j = 0; j < 255; ++j) ASSERT_NE(mc_fec_parity(r, j), MC_GF_ZERO) << r << "," << j;
}

// The literal solver against the reference on random matrices, including
// ones whose diagonal holds zeros (pivoting) and ones (no normalisation).
TEST(Solver, MatchesTheReferenceElimination) {
  // The solver is called directly here, not through the codec, so the field set-up comes first.
  mc_gf_init();
  std::mt19937 rng(4711);
  for (int trial = 0; trial < 300; ++trial) {
    // Sizes run from 1 to 9 and repeat, so the one-by-one matrix is covered too.
    const int n = 1 + trial % 9;
    fec_ref::matrix ref(n);
    mc_gf_matrix a{};
    std::vector<bytes> rows(n, bytes(n));
    uint8_t b[256], rb[256];
    for (int i = 0; i < n; ++i) {
      fec_test::fill_random(rows[i].data(), n, rng);
      std::memcpy(ref[i], rows[i].data(), n);
      // The matrix holds pointers into rows, which must therefore outlive it and must not be
      // resized while it is in use.
      a.row[i] = rows[i].data();
      b[i] = rb[i] = uint8_t(rng());
    }
    a.rows = a.cols = uint8_t(n);
    const bool ok = fec_ref::solve(ref, rb);
    // Both sides must agree on whether the matrix can be solved. A singular one has no unique
    // answer, so the trial ends there without comparing values.
    ASSERT_EQ(mc_gf_solve(&a, b), ok ? 0 : -1);
    if (!ok) continue;
    // Solving takes two steps: the elimination changes the matrix and b together, and only then
    // can back substitution turn b into the unknowns.
    mc_gf_back_substitute(&a, b, n);
    fec_ref::back_substitute(ref, rb);
    ASSERT_EQ(std::memcmp(b, rb, n), 0) << "trial " << trial;
  }
}

// The rows really hold two bytes while cols claims three, so the refusal has to come before any
// element is read or changed.
TEST(Solver, RefusesANonSquareMatrixUntouched) {
  mc_gf_init();
  bytes r0 = {1, 2}, r1 = {3, 4};
  mc_gf_matrix a{};
  a.rows = 2;
  a.cols = 3;
  a.row[0] = r0.data();
  a.row[1] = r1.data();
  uint8_t b[2] = {7, 8};
  EXPECT_EQ(mc_gf_solve(&a, b), -1);
  EXPECT_EQ(r0, (bytes{1, 2}));
  EXPECT_EQ(r1, (bytes{3, 4}));
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[1], 8);
}

// The kernel under test is the parameter. Expected bytes do not depend on it, so the kernels must
// agree with each other byte for byte.
class CodecTest : public KernelTest {};

TEST_P(CodecTest, ProducesTheDocumentedRedundancy) {
  struct example {
    int k, m;
    uint32_t p;
    bytes data, redundancy;
  };
  // The first case can be traced by hand. Parity row 0 holds exponents 0, 0, 1, so the two data
  // bytes sum to one plus alpha, which has exponent 0x19; the redundancy byte times alpha must
  // equal that sum, which leaves 0x18.
  const example cases[] = {
      {2, 1, 1, {0x00, 0x01}, {0x18}},
      {4, 3, 1, {0x00, 0x01, 0x02, 0x03}, {0xD5, 0xF8, 0xD8}},
      {4, 3, 1, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}},
      {4, 3, 3, kAJBlock, kAJRedundancy},
  };
  for (const example &c : cases)
    EXPECT_EQ(encode(c.data, c.p, c.k, c.m), c.redundancy) << "k=" << c.k << " m=" << c.m;
}

TEST_P(CodecTest, RebuildsTheDocumentedLosses) {
  // Positions 1 and 4 are lost, one data and one redundancy packet, and 0x77 is only filler. The
  // decoder must restore both, not just the data.
  bytes area = {0x00, 0x77, 0x02, 0x03, 0x77, 0xF8, 0xD8};
  const uint8_t map[7] = {0, 1, 0, 0, 1, 0, 0};
  ASSERT_EQ(mc_fec_decode(area.data(), 1, map, 2, 4, 3), 1);
  EXPECT_EQ(area, (bytes{0x00, 0x01, 0x02, 0x03, 0xD5, 0xF8, 0xD8}));
}

// Every loss of one to three of the seven packets is rebuilt exactly; every
// loss of four is refused with the area left alone. Run on the A..J block and
// on a random block long enough to use the vector path with a tail.
TEST_P(CodecTest, RebuildsEveryLossUpToThreeOfSevenAndRefusesFour) {
  std::mt19937 rng(99);
  bytes random_data(4 * 77);
  fec_test::fill_random(random_data.data(), random_data.size(), rng);
  struct block {
    uint32_t p;
    bytes data;
  };
  for (const block &b : {block{3, kAJBlock}, block{77, random_data}}) {
    const bytes whole = concat(b.data, encode(b.data, b.p, 4, 3));
    int rebuilt = 0, refused = 0;
    // Bit j of the mask marks position j as lost, so 1 to 127 covers every non-empty loss pattern.
    // Mask 18, for example, loses positions 1 and 4.
    for (int mask = 1; mask < 128; ++mask) {
      const int e = __builtin_popcount(mask);
      uint8_t map[7];
      bytes area = whole;
      for (int j = 0; j < 7; ++j) {
        map[j] = mask >> j & 1;
        if (map[j]) std::memset(&area[j * b.p], 0x5A, b.p);
      }
      // Taken after the lost packets are overwritten, because a refused decode must leave even the
      // filler bytes as they were.
      const bytes before = area;
      if (e <= 3) {
        ASSERT_EQ(mc_fec_decode(area.data(), b.p, map, uint8_t(e), 4, 3), 1) << "mask " << mask;
        ASSERT_EQ(area, whole) << "p=" << b.p << " mask " << mask;
        ++rebuilt;
      } else if (e == 4) {
        ASSERT_EQ(mc_fec_decode(area.data(), b.p, map, 4, 4, 3), -1) << "mask " << mask;
        ASSERT_EQ(area, before) << "mask " << mask;
        ++refused;
      }
    }
    // 7 single losses, 21 pairs and 35 triples make 63. There are also 35 ways to lose four of
    // seven. The counts guard against the loop skipping cases.
    EXPECT_EQ(rebuilt, 63);
    EXPECT_EQ(refused, 35);
  }
}

// 200 + 55 is the largest block, as positions are limited to 255, and each trial loses as many
// packets as there is redundancy.
TEST_P(CodecTest, FullBlockOf255RebuildsAny55Losses) {
  const int k = 200, m = 55;
  const uint32_t p = 45;
  std::mt19937 rng(2025);
  bytes data(size_t(k) * p);
  fec_test::fill_random(data.data(), data.size(), rng);
  bytes ref(size_t(m) * p);
  fec_ref::encode(data.data(), ref.data(), p, k, m);
  const bytes red = encode(data, p, k, m);
  // Comparing with the reference first means a later mismatch points to the decoder, not to a
  // wrong encoding.
  ASSERT_EQ(red, ref);
  const bytes whole = concat(data, red);
  for (int trial = 0; trial < 4; ++trial) {
    const bytes map = fec_test::random_losses(k + m, m, rng);
    bytes area = whole;
    for (int j = 0; j < k + m; ++j)
      if (map[j]) std::memset(&area[size_t(j) * p], 0, p);
    ASSERT_EQ(mc_fec_decode(area.data(), p, map.data(), m, k, m), 1);
    ASSERT_EQ(area, whole) << "trial " << trial;
  }
}

// No losses, no redundancy wanted and empty packets all count as success, not as errors, and
// nothing may be written.
TEST_P(CodecTest, NothingToDoChangesNothing) {
  bytes area(7 * 5, 0x33);
  const uint8_t none[7] = {};
  EXPECT_EQ(mc_fec_decode(area.data(), 5, none, 0, 4, 3), 1);
  EXPECT_EQ(area, bytes(7 * 5, 0x33));
  bytes out(10, 0x44);
  EXPECT_EQ(mc_fec_encode(area.data(), out.data(), 5, 4, 0), 1);
  EXPECT_EQ(out, bytes(10, 0x44));
  EXPECT_EQ(mc_fec_encode(area.data(), out.data(), 0, 4, 3), 1) << "p = 0";
  EXPECT_EQ(out, bytes(10, 0x44));
}

// A byte of 0x00 is the element one, so it must not be treated as absent. Only 0xFF is the zero
// element, and sums of zeros stay zero, which is why all-0xFF data yields all-0xFF redundancy.
TEST_P(CodecTest, DataOfOnesIsNotDataOfZeros) {
  const bytes ones = encode(bytes(4 * 40, 0x00), 40, 4, 3);
  const bytes zeros = encode(bytes(4 * 40, 0xFF), 40, 4, 3);
  EXPECT_EQ(zeros, bytes(3 * 40, 0xFF));
  for (uint8_t v : ones) ASSERT_NE(v, 0xFF);
  bytes ref(3 * 40);
  fec_ref::encode(bytes(4 * 40, 0x00).data(), ref.data(), 40, 4, 3);
  EXPECT_EQ(ones, ref);
}

TEST_P(CodecTest, RefusesBadArgumentsWithoutTouchingTheArea) {
  bytes area(7 * 4, 0x21);
  // Marks two losses, at positions 0 and 3, so counts of 1 and 3 both contradict it.
  const uint8_t two[7] = {1, 0, 0, 1, 0, 0, 0};
  // e larger than m, or a map that does not hold exactly e losses.
  EXPECT_EQ(mc_fec_decode(area.data(), 4, two, 2, 4, 1), -1);
  EXPECT_EQ(mc_fec_decode(area.data(), 4, two, 1, 4, 3), -1);
  EXPECT_EQ(mc_fec_decode(area.data(), 4, two, 3, 4, 3), -1);
  EXPECT_EQ(area, bytes(7 * 4, 0x21));
  // More than 255 positions.
  bytes out(4 * 60);
  // 200 + 60 = 260 positions. The area has only 28 bytes, far fewer than 200 data packets need, so
  // the check must come before any read.
  EXPECT_EQ(mc_fec_encode(area.data(), out.data(), 1, 200, 60), -1);
}

// k = 16, m = 4 with a 65,000-byte message: redundancy area 16,252 bytes,
// recovery area 81,260, beyond 16-bit lengths.
TEST_P(CodecTest, CodesAreasBeyond65535Bytes) {
  const int k = 16, m = 4;
  // Rounds up: 65,015 / 16 gives 4063, so the data area is 65,008 bytes and the last 8 are zero
  // fill behind the message.
  const uint32_t p = (65000 + k - 1) / k;
  std::mt19937 rng(65000);
  bytes data(size_t(k) * p, 0);
  fec_test::fill_random(data.data(), 65000, rng);
  bytes ref(size_t(m) * p);
  fec_ref::encode(data.data(), ref.data(), p, k, m);
  ASSERT_EQ(encode(data, p, k, m), ref);

  mc_buf *area = mc_buf_alloc(MC_BUF_PAYLOAD, (k + m) * p);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->size, 81260u);
  const bytes whole = concat(data, ref);
  std::memcpy(area->data, whole.data(), whole.size());
  uint8_t map[20] = {};
  // Three data packets and one redundancy packet, exactly the four that m = 4 can make good.
  for (int j : {0, 7, 15, 18}) {
    map[j] = 1;
    std::memset(area->data + size_t(j) * p, 0, p);
  }
  EXPECT_EQ(mc_fec_decode_adapter(area, p, map, 4, k, m), 1);
  EXPECT_EQ(std::memcmp(area->data, whole.data(), whole.size()), 0);
  mc_buf_free(area);
}

// Runs every TEST_P above once for each entry of kKernels.
INSTANTIATE_TEST_SUITE_P(Kernels, CodecTest,
                         ::testing::ValuesIn(fec_test::kKernels),
                         fec_test::kernel_name);

// The template holds only the redundancy columns, k to k + m - 1, of the parity matrix. For k = 4,
// m = 3 its row 0 is therefore 3, 4, 5. A change of geometry rebuilds it, and unused row pointers
// must be null so that a release does not free them again.
TEST(Template, HoldsTheRedundancyColumnsOfTheLastGeometry) {
  bytes data(4 * 2), out(3 * 2);
  ASSERT_EQ(mc_fec_encode(data.data(), out.data(), 2, 4, 3), 1);
  ASSERT_EQ(mc_fec_template.rows, 3);
  ASSERT_EQ(mc_fec_template.cols, 3);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned v = 0; v < 3; ++v) EXPECT_EQ(mc_fec_template.row[r][v], fec_ref::h(r, 4 + v));
  EXPECT_EQ(mc_fec_template.row[3], nullptr);

  bytes out2(2 * 2);
  ASSERT_EQ(mc_fec_encode(data.data(), out2.data(), 2, 2, 2), 1);
  EXPECT_EQ(mc_fec_template.rows, 2);
  EXPECT_EQ(mc_fec_template.row[0][1], fec_ref::h(0, 3));
  EXPECT_EQ(mc_fec_template.row[2], nullptr) << "rows of the previous geometry released";

  mc_fec_release_template();
  EXPECT_EQ(mc_fec_template.rows, 0);
  for (uint8_t *row : mc_fec_template.row) ASSERT_EQ(row, nullptr);
  mc_fec_release_template();  // nothing left to free
  EXPECT_EQ(mc_fec_template.rows, 0);

  // Encoding after a release builds it again and still codes right.
  bytes again(3 * 3);
  ASSERT_EQ(mc_fec_encode(kAJBlock.data(), again.data(), 3, 4, 3), 1);
  EXPECT_EQ(again, kAJRedundancy);
  EXPECT_EQ(mc_fec_template.rows, 3);
}

// The buffer adapters and the two wrappers, against real buffers; each case
// checks that it leaves no buffer behind.
class CodecBufferTest : public ::testing::Test {
 protected:
  // Notes how many buffers are live before the test allocates, so TearDown can compare against
  // that and not against zero.
  void SetUp() override {
    live_ = mc_buf_registry_snapshot().live;
    seq_.data_size = 4;
    seq_.fec_size = 3;
    ops_.encode_block = mc_fec_encode_adapter;
    ops_.decode_block = mc_fec_decode_adapter;
    pcb_.seq = &seq_;
    pcb_.ops = &ops_;
  }
  // Empties the queue, freeing each chain before the entry that owns it. Some tests also call this
  // between cases; that works because the queue is left empty, but they must free their own
  // buffers first or the live count will not match.
  void TearDown() override {
    while (pcb_.recv_queue) {
      mc_reorder_entry *e = pcb_.recv_queue;
      pcb_.recv_queue = e->next;
      mc_buf_free_chain(e->chain);
      delete e;
    }
    EXPECT_EQ(mc_buf_registry_snapshot().live, live_) << "buffers leaked";
  }

  static mc_buf *buffer_of(const bytes &b) {
    mc_buf *r = mc_buf_alloc(MC_BUF_PAYLOAD, uint32_t(b.size()));
    std::memcpy(r->data, b.data(), b.size());
    return r;
  }

  // Queues the packets of `whole` (positions of p bytes) not marked in map.
  void queue_block(const bytes &whole, uint32_t p, const uint8_t *map, uint16_t msg_len) {
    mc_reorder_entry **tail = &pcb_.recv_queue;
    for (uint32_t j = 0; j < uint32_t(seq_.data_size + seq_.fec_size); ++j) {
      if (map[j]) continue;
      auto *e = new mc_reorder_entry{};
      e->seq_no = 100 + j;
      e->block_no = 9;
      e->block_index = uint16_t(j);
      e->msg_len = msg_len;
      e->payload_len = p;
      e->chain = buffer_of(bytes(whole.begin() + size_t(j) * p, whole.begin() + size_t(j + 1) * p));
      *tail = e;
      tail = &e->next;
    }
  }

  int live_ = 0;
  mc_seq_state seq_{};
  mc_pcb_ops ops_{};
  mc_pcb pcb_{};
};

TEST_F(CodecBufferTest, AdaptersCodeAtTheBufferOffsetAndRefuseShortAreas) {
  mc_buf *block = buffer_of(concat(bytes(8, 0x99), kAJBlock));
  // The first 8 bytes are junk; coding from the start of the buffer instead of its offset would
  // give different redundancy.
  block->offset = 8;
  mc_buf *out = mc_buf_alloc(MC_BUF_PAYLOAD, 9);
  EXPECT_EQ(mc_fec_encode_adapter(block, out, 3, 4, 3), 1);
  EXPECT_EQ(bytes(out->data, out->data + 9), kAJRedundancy);
  EXPECT_EQ(mc_fec_encode_adapter(block, out, 4, 4, 3), 0) << "block holds 12 bytes, not 16";
  // A missing buffer counts as nothing to do and returns 1, unlike a short one.
  EXPECT_EQ(mc_fec_encode_adapter(nullptr, out, 3, 4, 3), 1);
  EXPECT_EQ(mc_fec_encode_adapter(block, nullptr, 3, 4, 3), 1);

  mc_buf *area = buffer_of(concat(kAJBlock, kAJRedundancy));
  std::memset(area->data + 3, 0, 3);
  const uint8_t map[7] = {0, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(mc_fec_decode_adapter(area, 3, map, 1, 4, 3), 1);
  EXPECT_EQ(bytes(area->data, area->data + 21), concat(kAJBlock, kAJRedundancy));
  // The adapters report a refusal as 0, where mc_fec_decode itself returns -1 for the same
  // mismatch.
  EXPECT_EQ(mc_fec_decode_adapter(area, 3, map, 2, 4, 3), 0) << "map holds one loss, not two";
  EXPECT_EQ(mc_fec_decode_adapter(area, 4, map, 1, 4, 3), 0) << "area holds 21 bytes, not 28";
  EXPECT_EQ(mc_fec_decode_adapter(nullptr, 3, map, 1, 4, 3), 1);
  mc_buf_free(block);
  mc_buf_free(out);
  mc_buf_free(area);
}

TEST_F(CodecBufferTest, MakeRedundancyHandsTheCallerTheRedundancyPackets) {
  // The block buffer holds the 10-byte message; its area has the zero fill.
  mc_buf *block = mc_buf_alloc(MC_BUF_PAYLOAD, 12);
  std::memcpy(block->data, kAJBlock.data(), 10);
  // The encoder needs k * p = 12 bytes although the length says 10, so the two bytes behind the
  // message take part in the coding and must be zero to give the expected redundancy.
  block->length = 10;
  mc_buf *out = nullptr;
  ASSERT_EQ(mc_fec_make_redundancy(&pcb_, block, &out, 3), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->length, 9u);
  EXPECT_EQ(bytes(out->data, out->data + 9), kAJRedundancy);
  mc_buf_free(out);

  // A marker address, compared but not dereferenced: without a block the caller's reference must
  // not be written at all.
  mc_buf *untouched = reinterpret_cast<mc_buf *>(0x1);
  EXPECT_EQ(mc_fec_make_redundancy(&pcb_, nullptr, &untouched, 3), 1);
  EXPECT_EQ(untouched, reinterpret_cast<mc_buf *>(0x1));

  // A failing encoder: the output buffer is released and the reference emptied.
  ops_.encode_block = [](mc_buf *, mc_buf *, uint32_t, uint8_t, uint8_t) -> uint16_t { return 0; };
  out = nullptr;
  EXPECT_EQ(mc_fec_make_redundancy(&pcb_, block, &out, 3), 0);
  EXPECT_EQ(out, nullptr);
  mc_buf_free(block);
}

TEST_F(CodecBufferTest, RecoverBlockDeliversWhatTheDestinationAndMessageAllow) {
  const bytes whole = concat(kAJBlock, kAJRedundancy);
  const uint8_t map[7] = {1, 0, 1, 0, 0, 1, 0};
  struct target {
    uint16_t msg_len;
    uint32_t len;
    uint32_t delivered;
  };
  // The amount delivered is the smallest of the destination length, the message length and the k *
  // p = 12 data bytes: min(5, 10, 12) = 5, min(100, 10, 12) = 10 and min(100, 40, 12) = 12.
  const target cases[] = {
      {10, 5, 5},     // short destination: exactly its length
      {10, 100, 10},  // long destination: the message
      {40, 100, 12},  // a message longer than the block: the rebuilt data only
  };
  for (const target &c : cases) {
    queue_block(whole, 3, map, c.msg_len);
    // Four spare bytes behind the stated length catch a write past the end of the destination.
    bytes dst(c.len + 4, 0xEE);
    ASSERT_EQ(mc_fec_recover_block(&pcb_, map, dst.data(), c.len), c.delivered) << c.len;
    EXPECT_EQ(bytes(dst.begin(), dst.begin() + c.delivered),
              bytes(kAJBlock.begin(), kAJBlock.begin() + c.delivered));
    EXPECT_EQ(bytes(dst.begin() + c.delivered, dst.end()), bytes(dst.size() - c.delivered, 0xEE))
        << "nothing written past what was delivered";
    ASSERT_NE(pcb_.recv_queue, nullptr) << "queue entries stay for the block check";
    // Frees this case's queue and checks for leaks before the next case queues its own block.
    TearDown();
  }
}

TEST_F(CodecBufferTest, RecoverBlockReadsPayloadsAcrossChainsAndDropsShortOnes) {
  const bytes whole = concat(kAJBlock, kAJRedundancy);
  const uint8_t map[7] = {0, 1, 0, 0, 0, 0, 0};
  queue_block(whole, 3, map, 10);
  // Position 2's payload split over two buffers; position 3 two bytes short.
  mc_reorder_entry *at2 = pcb_.recv_queue->next, *at3 = at2->next;
  at2->chain->length = 1;
  // The added buffer now belongs to the chain and is freed with it in TearDown.
  at2->chain->next = buffer_of({whole[7], whole[8]});
  // With p = 3 a two-byte payload cannot serve as a packet. Together with position 1 that makes
  // two packets to rebuild, within the three that the redundancy allows, even though the map marks
  // only one.
  at3->payload_len = 2;
  at3->chain->length = 2;
  uint8_t dst[10];
  ASSERT_EQ(mc_fec_recover_block(&pcb_, map, dst, 10), 10u);
  EXPECT_EQ(bytes(dst, dst + 10), bytes(kAJBlock.begin(), kAJBlock.begin() + 10));
}

// Wrappers on blocks whose redundancy (m x p) or recovery area (N x p)
// exceeds 65535 bytes, as a socket with k = 16, m = 4 or m = 20 makes them.
TEST_F(CodecBufferTest, WrappersCodeBlocksBeyond65535Bytes) {
  struct shape {
    uint16_t k, m;
    uint16_t msg_len;
  };
  // The first shape has p = 4063 and a recovery area of 81,260 bytes. The second has p = 4000,
  // with 80,000 bytes of redundancy and 120,000 in all, so there the redundancy alone passes 16
  // bits.
  for (const shape &s : {shape{16, 4, 65000}, shape{10, 20, 40000}}) {
    seq_.data_size = s.k;
    seq_.fec_size = s.m;
    const uint32_t p = (s.msg_len + s.k - 1) / s.k;
    std::mt19937 rng(s.msg_len);
    mc_buf *block = mc_buf_alloc(MC_BUF_PAYLOAD, s.k * p);
    fec_test::fill_random(block->data, s.msg_len, rng);
    block->length = s.msg_len;
    // Copies the whole k * p area, not just the message, so the reference codes the same tail
    // bytes as the wrapper.
    const bytes data(block->data, block->data + size_t(s.k) * p);
    bytes want(size_t(s.m) * p);
    fec_ref::encode(data.data(), want.data(), p, s.k, s.m);

    mc_buf *red = nullptr;
    ASSERT_EQ(mc_fec_make_redundancy(&pcb_, block, &red, p), 1);
    ASSERT_EQ(red->length, uint32_t(s.m) * p);
    ASSERT_EQ(bytes(red->data, red->data + red->length), want) << "k=" << s.k;

    // Lose as many data packets as there is redundancy for, up to all.
    std::vector<uint8_t> map(s.k + s.m, 0);
    // Loses 4 of 16 data packets in the first shape and all 10 in the second, where the message
    // must come back from redundancy alone.
    for (int j = 0; j < std::min<int>(s.k, s.m); ++j) map[j] = 1;
    queue_block(concat(data, want), p, map.data(), s.msg_len);
    bytes dst(70000, 0xEE);
    ASSERT_EQ(mc_fec_recover_block(&pcb_, map.data(), dst.data(), uint32_t(dst.size())),
              s.msg_len);
    EXPECT_EQ(bytes(dst.begin(), dst.begin() + s.msg_len),
              bytes(data.begin(), data.begin() + s.msg_len));
    mc_buf_free(red);
    mc_buf_free(block);
    TearDown();
  }
}

// A return of 0 means that nothing was delivered. The empty-queue call has to come before
// queue_block, and the last call shows that a null control block is refused in the same way.
TEST_F(CodecBufferTest, RecoverBlockFailsBeyondTheRedundancyOrWithoutABlock) {
  const bytes whole = concat(kAJBlock, kAJRedundancy);
  const uint8_t map[7] = {1, 1, 1, 1, 0, 0, 0};
  uint8_t dst[12];
  EXPECT_EQ(mc_fec_recover_block(&pcb_, map, dst, 12), 0u) << "empty queue";
  queue_block(whole, 3, map, 10);
  EXPECT_EQ(mc_fec_recover_block(&pcb_, map, dst, 12), 0u) << "four lost of three";
  EXPECT_EQ(mc_fec_recover_block(nullptr, map, dst, 12), 0u);
}

}  // namespace
