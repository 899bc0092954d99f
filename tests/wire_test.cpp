// Packet header: checksum values and byte order, building, finishing and
// parsing, and what parsing accepts, rejects and counts.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "buffers.h"
#include "jalt_test.h"
#include "pcb.h"
#include "send.h"
#include "stats.h"
#include "wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Type 1, stream 0x1234, payload length 5, msg_len 0, seq_no 1, block_no 1,
// block_index 0, and its checksum C4 EC.
const Bytes kWorkedExample = {0x01, 0x00, 0x12, 0x34, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xC4, 0xEC};

// The counter is shared by the whole process, so a test that compares it with a number calls
// mc_stats_reset first.
uint32_t bad_checksums() { return mc_stats[MC_STAT_bad_checksum].load(); }

class WireTest : public jalt_test::LibraryTest {
 protected:
  // A buffer holding `bytes` as its valid bytes, starting at `offset`.
  mc_buf *buffer(const Bytes &bytes, uint32_t offset = 0) {
    // The bytes in front of `offset` belong to the allocation too: 25 bytes at offset 8 ask for
    // 33. The caller owns the buffer and frees it.
    mc_buf *b = mc_buf_alloc(MC_BUF_PAYLOAD, static_cast<uint32_t>(bytes.size()) + offset);
    EXPECT_NE(b, nullptr);
    std::memcpy(b->data + offset, bytes.data(), bytes.size());
    b->offset = offset;
    b->length = static_cast<uint32_t>(bytes.size());
    return b;
  }
  // Parses `bytes` from a buffer of its own.
  int parse(const Bytes &bytes, mc_header *h = nullptr) {
    mc_header local{};
    mc_buf *b = buffer(bytes);
    // The parse takes the address of the buffer pointer, so the free below goes through `b` as the
    // parse left it. A caller that passes no header gets only the verdict, 1 or 0.
    int r = mc_header_parse(h ? h : &local, &b);
    mc_buf_free(b);
    return r;
  }
};

// The sum adds 16-bit words whose first byte is the low one, folds the carries back into the low
// 16 bits and inverts the result. For the worked example 0x0001 + 0x3412 + 0x0500 + 0x0100 +
// 0x0100 = 0x3B13, which inverts to 0xC4EC.
TEST(Checksum, ValuesAndCarries) {
  struct Case {
    const char *what;
    Bytes bytes;
    uint16_t expected;
  };
  // The row with a second carry needs two folds: three words of 0xFFFF and one of 0x0002 make
  // 0x2FFFF, the first fold gives 0xFFFF + 2 = 0x10001, and the second gives 0x0002, which inverts
  // to 0xFFFD.
  const Case cases[] = {
      {"worked example, bytes 0..17", Bytes(kWorkedExample.begin(), kWorkedExample.begin() + 18), 0xC4EC},
      {"odd count: the last byte is a low byte", {0x01, 0x02, 0x03}, 0xFDFB},
      {"no bytes", {}, 0xFFFF},
      {"first byte of a pair is low", {0x01, 0x00}, 0xFFFE},
      {"one carry folded", {0xFF, 0xFF, 0x02, 0x00}, 0xFFFD},
      {"the fold's own carry folded again", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00}, 0xFFFD},
      {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}, 0x0000},
  };
  for (const Case &c : cases)
    EXPECT_EQ(mc_checksum(c.bytes.data(), static_cast<uint16_t>(c.bytes.size())), c.expected) << c.what;
}

TEST_F(WireTest, BuildWritesEveryFieldBigEndianAndFinishCompletesTheDatagram) {
  struct Case {
    const char *what;
    uint16_t stream_id;
    uint32_t next_seq;
    uint16_t block_no, block_index;
    uint8_t type, subtype;
    uint16_t msg_len, payload_len;
    Bytes expected;  // the finished 20 bytes
  };
  // Rows that end in 0, 0 have no checksum known beforehand; the loop computes it. block_no has 16
  // bits in the sequence state but four bytes in the header, so 0xFFFE appears as 00 00 FF FE.
  const Case cases[] = {
      {"worked example", 0x1234, 1, 1, 0, MC_PKT_UR_DATA, 0, 0, 5, kWorkedExample},
      {"distinct bytes in every field", 0xA1B2, 0x01020304, 0xFFFE, 0x0506, MC_PKT_FEC, 0, 0x0708, 0x0FEC,
       {0x02, 0x00, 0xA1, 0xB2, 0x0F, 0xEC, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0xFF, 0xFE,
        0x05, 0x06, 0, 0}},
      {"control packet", 0x0001, 0xFFFFFFFF, 0, 3, MC_PKT_CONTROL, 2, 0, 0,
       {0x04, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x03, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    mc_seq_state seq{};
    seq.next_seq = c.next_seq;
    seq.block_no = c.block_no;
    seq.block_index = c.block_index;
    mc_pcb pcb{};
    pcb.stream_id = c.stream_id;
    pcb.seq = &seq;
    mc_buf *payload = nullptr;
    ASSERT_EQ(mc_chain_append_copy(&payload, "hello", 5), 1);

    mc_buf *hdr = mc_header_build(&pcb, payload, c.type, c.subtype, c.msg_len);
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(mc_buf_kind(hdr), MC_BUF_HEADER);
    EXPECT_EQ(hdr->length, MC_HEADER_LEN);
    EXPECT_EQ(hdr->next, payload);
    const uint8_t *p = hdr->data + hdr->offset;
    Bytes built(p, p + MC_HEADER_LEN);
    Bytes unfinished = c.expected;
    // The table holds finished headers, so the four bytes that finishing fills in are cleared
    // before the comparison.
    unfinished[4] = unfinished[5] = unfinished[18] = unfinished[19] = 0;
    EXPECT_EQ(built, unfinished) << "payload_len and checksum are left 0";

    mc_header_finish(built.data(), c.payload_len);
    // Bytes 0..17 now include the payload length, so a checksum taken before the length was
    // written would not match this one.
    const uint16_t x = mc_checksum(built.data(), 18);
    Bytes expected = c.expected;
    expected[18] = static_cast<uint8_t>(x >> 8);
    expected[19] = static_cast<uint8_t>(x);
    // A recomputed checksum alone would agree with a wrong mc_checksum, so the worked example is
    // also held to its constant.
    if (c.expected[18] || c.expected[19]) {
      EXPECT_EQ(expected, c.expected) << "known checksum";
    }
    EXPECT_EQ(built, expected);
    // The header is linked to the payload, so freeing the chain releases both.
    mc_buf_free_chain(hdr);
  }
}

TEST_F(WireTest, BuildWithoutPayloadEndsTheChain) {
  mc_seq_state seq{};
  mc_pcb pcb{};
  pcb.seq = &seq;
  mc_buf *hdr = mc_header_build(&pcb, nullptr, MC_PKT_CONTROL, 1, 0);
  ASSERT_NE(hdr, nullptr);
  EXPECT_EQ(hdr->next, nullptr);
  mc_buf_free(hdr);
}

TEST_F(WireTest, ParseDecodesEveryFieldInHostOrder) {
  Bytes d = {0x02, 0x00, 0xA1, 0xB2, 0x0F, 0xEC, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00,
             0xFF, 0xFE, 0x05, 0x06, 0, 0, 0xAA, 0xBB};
  // Completes the checksum for a claimed payload of 0x0FEC (4076) bytes, although only two bytes
  // follow the header.
  mc_header_finish(d.data(), 0x0FEC);
  mc_header h{};
  ASSERT_EQ(parse(d, &h), 1);
  EXPECT_EQ(h.type, 2);
  EXPECT_EQ(h.subtype, 0);
  EXPECT_EQ(h.stream_id, 0xA1B2);
  EXPECT_EQ(h.payload_len, 0x0FEC) << "the length is not judged against the datagram";
  EXPECT_EQ(h.msg_len, 0x0708);
  EXPECT_EQ(h.seq_no, 0x01020304u);
  EXPECT_EQ(h.block_no, 0x0000FFFEu);
  EXPECT_EQ(h.block_index, 0x0506);
  EXPECT_EQ(h.checksum, d[18] << 8 | d[19]);
}

TEST_F(WireTest, ParseReadsFromTheBuffersOffsetAndNeverAllocates) {
  Bytes shifted = kWorkedExample;
  shifted.insert(shifted.end(), {1, 2, 3, 4, 5});
  mc_buf *b = buffer(shifted, 8);
  // Taken after the test's own buffer exists, so that buffer does not show up as a difference
  // after the parse.
  const int32_t allocated = mc_buf_registry_snapshot().allocated;
  mc_header h{};
  EXPECT_EQ(mc_header_parse(&h, &b), 1);
  EXPECT_EQ(h.seq_no, 1u);
  EXPECT_EQ(b->offset, 8u) << "the header stays in the buffer";
  EXPECT_EQ(b->length, 25u);
  EXPECT_EQ(mc_buf_registry_snapshot().allocated, allocated);
  mc_buf_free(b);
}

TEST_F(WireTest, ExchangedChecksumBytesAreRejectedUnlessEqual) {
  Bytes swapped = kWorkedExample;
  std::swap(swapped[18], swapped[19]);
  EXPECT_EQ(parse(swapped), 0);

  // A header whose checksum has two equal bytes reads the same either way.
  Bytes d = kWorkedExample;
  // Raising seq_no moves the sum until both checksum bytes agree. That happens at 218 (0xDA): the
  // words add up to 0x11413, which folds to 0x1414 and inverts to 0xEBEB.
  for (uint32_t seq = 1; d[18] != d[19]; ++seq) {
    d[8] = static_cast<uint8_t>(seq >> 24);
    d[9] = static_cast<uint8_t>(seq >> 16);
    d[10] = static_cast<uint8_t>(seq >> 8);
    d[11] = static_cast<uint8_t>(seq);
    mc_header_finish(d.data(), 5);
  }
  std::swap(d[18], d[19]);
  EXPECT_EQ(parse(d), 1);
}

TEST_F(WireTest, AnyChangedHeaderByteIsRejectedAndCountedAPayloadChangeIsNot) {
  Bytes d = kWorkedExample;
  d.insert(d.end(), {'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(parse(d), 1);
  mc_stats_reset();
  int rejected = 0, tries = 0;
  // Changing one byte moves the sum by 1..255, or by 256 times that, so by at most 65280. Folded
  // sums repeat only at a distance of 65535, so no such change can go unnoticed. The loops make 18
  // * 255 = 4590 tries.
  for (size_t i = 0; i < 18; ++i) {
    for (int flip = 1; flip < 256; ++flip) {
      Bytes bad = d;
      bad[i] ^= static_cast<uint8_t>(flip);
      ++tries;
      if (parse(bad) == 0) ++rejected;
      else ADD_FAILURE() << "byte " << i << " ^ " << flip << " accepted";
    }
  }
  EXPECT_EQ(rejected, tries);
  EXPECT_EQ(bad_checksums(), static_cast<uint32_t>(tries)) << "every rejection counted once";

  for (size_t i = MC_HEADER_LEN; i < d.size(); ++i) {
    Bytes changed = d;
    changed[i] ^= 0xFF;
    EXPECT_EQ(parse(changed), 1) << "payload byte " << i;
  }
  EXPECT_EQ(bad_checksums(), static_cast<uint32_t>(tries));
}

TEST_F(WireTest, ShortDatagramsAreInvalidWithoutBeingCounted) {
  mc_stats_reset();
  for (size_t len = 0; len < MC_HEADER_LEN; ++len) {
    Bytes d(kWorkedExample.begin(), kWorkedExample.begin() + len);
    mc_header h{};
    EXPECT_EQ(mc_header_decode(&h, d.data(), d.size()), 0) << len << " bytes";
    // Length 0 is tried on mc_header_decode alone, without a buffer.
    if (len > 0) {
      EXPECT_EQ(parse(d), 0) << len << " bytes";
    }
  }
  EXPECT_EQ(bad_checksums(), 0u);
  EXPECT_EQ(parse(kWorkedExample), 1) << "exactly 20 bytes is enough";
}

// The decoder tells its failures apart: 0 for too few bytes, -1 for a wrong checksum.
// mc_header_parse answers 0 to both and counts only the second.
TEST_F(WireTest, DecodeReportsABadChecksumWithoutCountingOrWriting) {
  mc_stats_reset();
  Bytes bad = kWorkedExample;
  bad[3] ^= 0x01;
  mc_header h{};
  // The header carries seq_no 1, so 77 can survive only if the decoder leaves the record alone.
  h.seq_no = 77;
  EXPECT_EQ(mc_header_decode(&h, bad.data(), bad.size()), -1);
  EXPECT_EQ(h.seq_no, 77u) << "the record is written only for a valid header";
  EXPECT_EQ(bad_checksums(), 0u);
  EXPECT_EQ(mc_header_decode(&h, kWorkedExample.data(), kWorkedExample.size()), 1);
  EXPECT_EQ(h.stream_id, 0x1234);
}

}  // namespace
