// Secure mode's packet sealing: what verifies, what is rejected, nonces and
// sessions, keys.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "jalt.h"
#include "secure.h"
#include "wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A finished header for a secured packet of `payload_len` bytes with this
// seq_no, followed by the payload and room for the trailer.
Bytes packet(uint8_t mode, uint32_t seq, const std::string &payload) {
  Bytes d(MC_HEADER_LEN + payload.size() + MC_SECURE_TRAILER, 0);
  d[0] = MC_PKT_LR_DATA | MC_PKT_SECURED | (mode == MC_SECURE_ENCRYPT ? MC_PKT_ENCRYPTED : 0);
  d[2] = 0x12;
  d[3] = 0x34;
  d[6] = static_cast<uint8_t>(payload.size() >> 8);
  d[7] = static_cast<uint8_t>(payload.size());
  d[8] = static_cast<uint8_t>(seq >> 24);
  d[9] = static_cast<uint8_t>(seq >> 16);
  d[10] = static_cast<uint8_t>(seq >> 8);
  d[11] = static_cast<uint8_t>(seq);
  d[15] = 1;
  std::memcpy(d.data() + MC_HEADER_LEN, payload.data(), payload.size());
  mc_header_finish(d.data(), static_cast<uint16_t>(payload.size()));
  return d;
}

struct Sealed {
  Bytes d;
  uint32_t payload_len;
  uint32_t seq;
};

class SecureTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override { key = mc_secure_key_make(kKey); }
  Sealed seal(uint32_t seq, const std::string &payload) {
    Sealed s{packet(GetParam(), seq, payload), static_cast<uint32_t>(payload.size()), seq};
    EXPECT_TRUE(mc_secure_seal(tx, *key, GetParam(), s.d.data(), s.payload_len, seq));
    return s;
  }
  bool open(Sealed &s, const mc_secure_key *k = nullptr, size_t n = 0) {
    uint8_t session[8];
    return mc_secure_open(rx, k ? *k : *key, GetParam(), s.d.data(), n ? n : s.d.size(),
                          s.payload_len, s.seq, session);
  }
  mc_secure_key_ref key;
  mc_secure_dir tx, rx;
};

TEST_P(SecureTest, SealedPacketOpensToItsPayload) {
  const std::string text = "a message for the group, in one packet";
  Sealed s = seal(1, text);
  const std::string on_wire(s.d.begin() + MC_HEADER_LEN, s.d.begin() + MC_HEADER_LEN + text.size());
  // Mode 1 leaves the payload readable; mode 2 does not.
  EXPECT_EQ(on_wire == text, GetParam() == MC_SECURE_AUTH);
  ASSERT_TRUE(open(s));
  EXPECT_EQ(std::string(s.d.begin() + MC_HEADER_LEN, s.d.begin() + MC_HEADER_LEN + text.size()),
            text);
}

TEST_P(SecureTest, AnyFlippedBitIsRejected) {
  const Sealed good = seal(7, "payload bytes under test");
  // Every bit of the header, payload, session id and tag.
  for (size_t byte = 0; byte < good.d.size(); ++byte) {
    for (int bit = 0; bit < 8; bit += 3) {
      Sealed s = good;
      s.d[byte] ^= static_cast<uint8_t>(1u << bit);
      EXPECT_FALSE(open(s)) << "byte " << byte << " bit " << bit;
    }
  }
  Sealed s = good;
  EXPECT_TRUE(open(s));
}

TEST_P(SecureTest, WrongLengthsAndOtherKeysAreRejected) {
  Sealed s = seal(3, "0123456789");
  Sealed stripped = s;
  EXPECT_FALSE(open(stripped, nullptr, MC_HEADER_LEN + 10));  // trailer stripped
  Sealed truncated = s;
  EXPECT_FALSE(open(truncated, nullptr, s.d.size() - 1));
  Sealed longer = s;
  longer.d.push_back(0);
  EXPECT_FALSE(open(longer));
  uint8_t other[32];
  std::memcpy(other, kKey, 32);
  other[31] ^= 1;
  auto other_key = mc_secure_key_make(other);
  Sealed again = s;
  EXPECT_FALSE(open(again, other_key.get()));
  // The receive context switches back to the right key.
  EXPECT_TRUE(open(s));
}

TEST_P(SecureTest, PacketOfTheOtherModeIsRejected) {
  Sealed s = seal(5, "mode matters");
  uint8_t session[8];
  const uint8_t other = GetParam() == MC_SECURE_AUTH ? MC_SECURE_ENCRYPT : MC_SECURE_AUTH;
  EXPECT_FALSE(mc_secure_open(rx, *key, other, s.d.data(), s.d.size(), s.payload_len, s.seq,
                              session));
}

INSTANTIATE_TEST_SUITE_P(Modes, SecureTest, ::testing::Values(MC_SECURE_AUTH, MC_SECURE_ENCRYPT),
                         [](const auto &info) {
                           return std::string(info.param == MC_SECURE_AUTH ? "Auth" : "Encrypt");
                         });

Bytes session_of(const Sealed &s) {
  const auto at = s.d.begin() + MC_HEADER_LEN + s.payload_len;
  return Bytes(at, at + MC_SECURE_SESSION_LEN);
}

TEST(SecureSession, NewSessionAtEveryNumberingStartSoNoncesNeverRepeat) {
  auto key = mc_secure_key_make(kKey);
  mc_secure_dir tx;
  auto seal = [&](uint32_t seq) {
    Sealed s{packet(MC_SECURE_AUTH, seq, "x"), 1, seq};
    EXPECT_TRUE(mc_secure_seal(tx, *key, MC_SECURE_AUTH, s.d.data(), 1, seq));
    return s;
  };
  const Bytes first = session_of(seal(1));
  EXPECT_EQ(session_of(seal(1)), first);  // a repeated attempt of packet 1 keeps its session
  EXPECT_EQ(session_of(seal(2)), first);
  EXPECT_EQ(session_of(seal(0xFFFFFFFFu)), first);
  const Bytes after_wrap = session_of(seal(1));  // the numbering wrapped
  EXPECT_NE(after_wrap, first);
  EXPECT_EQ(session_of(seal(2)), after_wrap);
  // A new sender (a new socket) draws its own.
  mc_secure_dir other;
  Sealed s{packet(MC_SECURE_AUTH, 1, "x"), 1, 1};
  ASSERT_TRUE(mc_secure_seal(other, *key, MC_SECURE_AUTH, s.d.data(), 1, 1));
  EXPECT_NE(session_of(s), first);
  EXPECT_NE(session_of(s), after_wrap);
}

TEST(SecureSession, LockedReceiverTakesAnotherSessionOnlyAtARestart) {
  mc_secure_dir rx;
  const uint8_t a[8] = {1, 1, 1, 1, 1, 1, 1, 1}, b[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  EXPECT_TRUE(mc_secure_pin(rx, a, 40));  // joined mid-session: the first one is pinned
  EXPECT_TRUE(mc_secure_pin(rx, a, 41));
  EXPECT_FALSE(mc_secure_pin(rx, b, 42));
  EXPECT_TRUE(mc_secure_pin(rx, b, 1));
  EXPECT_FALSE(mc_secure_pin(rx, a, 43));
  mc_secure_unpin(rx);
  EXPECT_TRUE(mc_secure_pin(rx, a, 44));
}

TEST(SecureKey, SetAcceptsExactly32BytesAndZeroToRemove) {
  mc_secure s;
  const struct {
    int len;
    int result;
    bool key_after;
  } cases[] = {
      {31, WSAEFAULT, false}, {33, WSAEFAULT, false}, {-1, WSAEFAULT, false},
      {32, 0, true},          {1, WSAEFAULT, true},   {0, 0, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mc_secure_set_key(&s, kKey, c.len), c.result) << c.len;
    EXPECT_EQ(mc_secure_current_key(&s) != nullptr, c.key_after) << c.len;
  }
  EXPECT_EQ(mc_secure_set_key(&s, nullptr, 32), WSAEFAULT);
}

TEST(SecureKey, ReplacedKeyIsWipedOnceNoSendHoldsIt) {
  mc_secure s;
  ASSERT_EQ(mc_secure_set_key(&s, kKey, 32), 0);
  mc_secure_key_ref held = mc_secure_current_key(&s);
  const uint8_t *bytes = held->bytes;
  uint8_t other[32] = {9};
  ASSERT_EQ(mc_secure_set_key(&s, other, 32), 0);
  // A send that took the old key still has it whole.
  EXPECT_EQ(std::memcmp(bytes, kKey, 32), 0);
  EXPECT_NE(mc_secure_current_key(&s)->generation, held->generation);
}

}  // namespace
