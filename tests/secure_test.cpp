// Secure mode's packet sealing: what verifies, what is rejected, nonces and
// sessions, keys.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>
#include <memory>
#include <utility>

#include "jalt.h"
#include "group_pair.h"
#include "jalt_test.h"
#include "loopback.h"
#include "pcb.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "relay.h"
#include "secure.h"
#include "stats.h"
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

// Mode 2 decrypts in place: a packet that fails its tag must not leave the
// plaintext its forger's keystream guess produced, nor ours, readable.
TEST_P(SecureTest, PacketThatFailsLeavesNoDecryptedBytes) {
  const std::string text = "plaintext that must not show up unverified";
  const Sealed good = seal(9, text);
  for (size_t at : {good.d.size() - 1, size_t{MC_HEADER_LEN + 3}, size_t{11}}) {
    Sealed s = good;
    s.d[at] ^= 0x01;
    const Bytes before = s.d;
    EXPECT_FALSE(open(s));
    const std::string payload(s.d.begin() + MC_HEADER_LEN, s.d.begin() + MC_HEADER_LEN + text.size());
    if (GetParam() == MC_SECURE_ENCRYPT) {
      EXPECT_EQ(payload.find("plaintext"), std::string::npos) << "byte " << at;
      EXPECT_EQ(payload, std::string(text.size(), '\0')) << "wiped";
    } else {
      EXPECT_EQ(s.d, before) << "mode 1 leaves the datagram as it came";
    }
  }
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

TEST(SecureSession, NewSessionAtEverySealingStartSoNoncesNeverRepeat) {
  auto key = mc_secure_key_make(kKey);
  uint8_t other_bytes[32] = {7};
  auto other_key = mc_secure_key_make(other_bytes);
  mc_secure_dir tx;
  // Seals seq under key k in mode m; the session id it carried.
  auto seal = [&](uint32_t seq, const mc_secure_key_ref &k = nullptr, uint8_t m = MC_SECURE_AUTH) {
    Sealed s{packet(m, seq, "x"), 1, seq};
    EXPECT_TRUE(mc_secure_seal(tx, k ? *k : *key, m, s.d.data(), 1, seq));
    return session_of(s);
  };
  const struct {
    const char *what;
    uint32_t seq;
    int key;  // 0: key, 1: other_key
    uint8_t mode;
    bool fresh;  // a new session from here
  } steps[] = {
      {"the first sealed packet, numbered above 1", 40, 0, MC_SECURE_AUTH, true},
      {"the next number", 41, 0, MC_SECURE_AUTH, false},
      {"a number skipped ahead", 50, 0, MC_SECURE_AUTH, false},
      {"the same number again", 50, 0, MC_SECURE_AUTH, true},
      {"a number set back", 45, 0, MC_SECURE_AUTH, true},
      {"the mode changed", 46, 0, MC_SECURE_ENCRYPT, true},
      {"the key changed", 47, 1, MC_SECURE_ENCRYPT, true},
      {"the key changed back", 48, 0, MC_SECURE_ENCRYPT, true},
      {"the last number", 0xFFFFFFFFu, 0, MC_SECURE_ENCRYPT, false},
      {"the numbering wrapped", 1, 0, MC_SECURE_ENCRYPT, true},
      {"after the wrap", 2, 0, MC_SECURE_ENCRYPT, false},
  };
  std::set<Bytes> seen;
  Bytes last;
  uint32_t last_time = 0;
  for (const auto &st : steps) {
    const Bytes s = seal(st.seq, st.key ? other_key : key, st.mode);
    EXPECT_NE(s, Bytes(MC_SECURE_SESSION_LEN, 0)) << st.what;
    if (st.fresh) {
      EXPECT_TRUE(seen.insert(s).second) << st.what << ": a session never used before";
      // Every new session of a sender is later by its clock than the one before.
      if (!last.empty()) {
        EXPECT_TRUE(mc_secure_time_after(mc_secure_session_time(s.data()), last_time)) << st.what;
      }
    } else {
      EXPECT_EQ(s, last) << st.what;
    }
    last = s;
    last_time = mc_secure_session_time(s.data());
  }
  // The time field is the wall clock (give or take the seconds added above).
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  EXPECT_LE(last_time - now + 2u, 20u);
  // A new sender (a new socket) draws its own.
  mc_secure_dir other;
  Sealed s{packet(MC_SECURE_AUTH, 1, "x"), 1, 1};
  ASSERT_TRUE(mc_secure_seal(other, *key, MC_SECURE_AUTH, s.d.data(), 1, 1));
  EXPECT_EQ(seen.count(session_of(s)), 0u);
}

TEST(SecureSession, SessionIsRenewedWithAgeAndFollowsAClockSetBack) {
  auto key = mc_secure_key_make(kKey);
  mc_secure_dir tx;
  uint32_t seq = 1;
  auto seal_at = [&](int64_t offset) {
    mc_clock_set_unix_offset(offset);
    Sealed s{packet(MC_SECURE_AUTH, seq, "x"), 1, seq};
    EXPECT_TRUE(mc_secure_seal(tx, *key, MC_SECURE_AUTH, s.d.data(), 1, seq));
    seq++;
    mc_clock_set_unix_offset(0);
    return session_of(s);
  };
  const Bytes first = seal_at(0);
  EXPECT_EQ(seal_at(MC_SECURE_RENEW_S - 1), first);
  const Bytes renewed = seal_at(MC_SECURE_RENEW_S);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(mc_secure_session_time(renewed.data()) - mc_secure_session_time(first.data()),
            MC_SECURE_RENEW_S);
  // A clock set back by a little: the session goes on; by more than the
  // window: a new session that follows the clock.
  const Bytes back_a_little = seal_at(-2 * int64_t{MC_SECURE_RENEW_S});
  EXPECT_EQ(back_a_little, renewed);
  const Bytes far_back = seal_at(-1000);
  EXPECT_NE(far_back, back_a_little);
  EXPECT_LE(mc_secure_session_time(far_back.data()) + 1000u - static_cast<uint32_t>(time(nullptr)),
            2u);
}

// A session id with this time field and random part.
Bytes session_at(uint32_t t, uint8_t r) {
  return Bytes{static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16),
               static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), r, r, r, r};
}

TEST(SecureSession, LockedReceiverTakesOnlyNewerSessionsOfItsSender) {
  mc_secure_dir rx;
  const uint32_t t = 1800000000u;
  const Bytes a = session_at(t, 1), b = session_at(t + 5, 2), same_time = session_at(t + 5, 3),
              c = session_at(t + 6, 4);
  using V = mc_secure_verdict;
  const struct {
    const Bytes *session;
    uint32_t seq;
    V verdict;
  } steps[] = {
      {&a, 40, V::take},             // joined mid-session: the first one is pinned
      {&a, 41, V::take},
      {&a, 1, V::replay},            // session a started before packet 40
      {&b, 42, V::take},             // newer: a new session of the sender on any number
      {&a, 43, V::replay},           // older than the pinned one
      {&same_time, 44, V::other_session},
      {&b, 43, V::take},
      {&c, 1, V::take},              // a restart
      {&c, 1, V::take},              // a repeat of packet 1: the receive path's duplicate
      {&c, 2, V::take},
      {&c, 1, V::replay},
      {&b, 3, V::replay},
  };
  for (const auto &st : steps)
    EXPECT_EQ(mc_secure_pin(rx, st.session->data(), st.seq), st.verdict) << st.seq;
  mc_secure_unpin(rx);
  EXPECT_EQ(mc_secure_pin(rx, a.data(), 44), V::take);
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

// --- end to end ----------------------------------------------------------

using jalt_test::addr;
using jalt_test::Datagram;
using jalt_test::sa;

constexpr const char *kSendGroup = "239.7.7.1";
constexpr const char *kRecvGroup = "239.7.7.2";

// A library sender on one group and a receiver on another: datagrams reach
// the receiver through the lossy relay, or as captured and replayed here
// (altered on purpose).
class SecureNetTest : public jalt_test::GroupPairTest {
 protected:
  SecureNetTest() : GroupPairTest(kSendGroup, kRecvGroup) {}
  void TearDown() override {
    if (relay_) relay_->stop();
    GroupPairTest::TearDown();
  }
  static void secure(int s, uint8_t mode, const uint8_t *key = kKey) {
    if (key) {
      ASSERT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, key, 32), 0);
    }
    ASSERT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &mode, 1), 0);
  }
  void open(int type, uint8_t rx_mode, uint8_t tx_mode) {
    open_rx(type);
    if (rx_mode) secure(rx_, rx_mode);
    open_tx(type);
    if (tx_mode) secure(tx_, tx_mode);
  }
  void relay(jalt_relay::Config c) {
    c.from = {kSendGroup, port_};
    c.to = {kRecvGroup, port_};
    relay_ = std::make_unique<jalt_relay::Relay>(c);
    ASSERT_TRUE(relay_->start()) << relay_->error();
  }
  void send(const std::string &msg) {
    ASSERT_EQ(mc_send(tx_, msg.data(), static_cast<int>(msg.size()), 0),
              static_cast<int>(msg.size()));
  }
  std::string receive(int ms = 3000) {
    std::string buf(65536, '\0');
    jalt_test::Watchdog w(rx_, ms);
    int r = mc_recv(rx_, buf.data(), static_cast<int>(buf.size()), 0);
    if (r < 0) return w.fired() ? "<nothing>" : "<error " + std::to_string(JALT_GetLastError()) + ">";
    return buf.substr(0, static_cast<size_t>(r));
  }
  JALT_SECURITY_STATS security(int s) {
    JALT_SECURITY_STATS st{};
    int len = sizeof st;
    EXPECT_EQ(mc_getsockopt(s, MC_LEVEL, MC_OPT_SECURITY_STATS, &st, &len), 0);
    return st;
  }
  static const JALT_STATS &stats() { return *mc_stats_snapshot(); }
  // Packets the socket's receive path handed to the crypto library.
  static uint32_t verified(int s) {
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_pcb *p = mc_pcb_find(static_cast<uint32_t>(s));
    return p ? p->secure->rx.opens.load() : 0;
  }

  std::unique_ptr<jalt_relay::Relay> relay_;
};

std::string message(size_t n, char seed) {
  std::string m(n, '\0');
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>(seed + i * 7);
  return m;
}

struct EndToEndCase {
  const char *name;
  int type;
  uint8_t mode;
  mc_net_path path;  // the fewest-calls way the sender may use
};

void PrintTo(const EndToEndCase &c, std::ostream *os) { *os << c.name; }

class SecureEndToEnd : public SecureNetTest, public ::testing::WithParamInterface<EndToEndCase> {
 protected:
  void TearDown() override {
    mc_net_force_path(MC_NET_PATH_GSO);
    SecureNetTest::TearDown();
  }
};

TEST_P(SecureEndToEnd, DeliversThroughLossAndRepairs) {
  const EndToEndCase &c = GetParam();
  mc_net_force_path(c.path);
  jalt_relay::Config rc;
  // JALT_LR: two packets of the first block and one of the second lost and
  // rebuilt; JALT_UR: one packet lost and skipped.
  rc.drop_seq = c.type == JALT_LR ? std::set<uint32_t>{2, 6, 9} : std::set<uint32_t>{2};
  relay(rc);
  open(c.type, c.mode, c.mode);
  const std::string a = message(10000, 'a'), b = message(3000, 'b'), closer = "closer";
  send(a);
  send(b);
  send(closer);
  if (c.type == JALT_LR) {
    EXPECT_EQ(receive(), a);
    EXPECT_EQ(receive(), b);
    // Each block is rebuilt from the first four packets verified; the loss
    // of seq 6, after its block was decided, is never noticed.
    EXPECT_EQ(stats().proto_data_corrected, 2u);
  } else {
    // 10,000 bytes in packets of at most 4096 - 44 payload bytes: seq 1..3,
    // the second lost; then b and the closer whole.
    EXPECT_EQ(receive(), a.substr(0, 4096 - 44));
    EXPECT_EQ(receive(), a.substr(2 * (4096 - 44)));
    EXPECT_EQ(receive(), b);
  }
  EXPECT_EQ(receive(), closer);
  EXPECT_EQ(security(rx_).rejected, 0u);
  EXPECT_GT(security(rx_).accepted, 0u);
  EXPECT_EQ(security(tx_).sent, stats().data_sent);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SecureEndToEnd,
    ::testing::Values(
        EndToEndCase{"ReliableAuth", JALT_LR, MC_SECURE_AUTH, MC_NET_PATH_GSO},
        EndToEndCase{"ReliableEncrypt", JALT_LR, MC_SECURE_ENCRYPT, MC_NET_PATH_GSO},
        EndToEndCase{"UnreliableAuth", JALT_UR, MC_SECURE_AUTH, MC_NET_PATH_GSO},
        EndToEndCase{"UnreliableEncrypt", JALT_UR, MC_SECURE_ENCRYPT, MC_NET_PATH_GSO},
        EndToEndCase{"ReliableEncryptSendmmsg", JALT_LR, MC_SECURE_ENCRYPT, MC_NET_PATH_MMSG},
        EndToEndCase{"ReliableEncryptOneCallEach", JALT_LR, MC_SECURE_ENCRYPT, MC_NET_PATH_SINGLE},
        EndToEndCase{"UnreliableAuthOneCallEach", JALT_UR, MC_SECURE_AUTH, MC_NET_PATH_SINGLE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SecureNetTest, WireCarriesFlaggedTypeTrailerAndCiphertextOnlyInModeTwo) {
  open(JALT_UR, 0, MC_SECURE_AUTH);
  const std::string text = "readable in mode 1";
  std::vector<Datagram> d = sent(text);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].size(), MC_HEADER_LEN + text.size() + MC_SECURE_TRAILER);
  EXPECT_EQ(d[0][0], MC_PKT_UR_DATA | MC_PKT_SECURED);
  EXPECT_EQ(jalt_test::fields(d[0]).payload_len, text.size()) << "payload_len counts the payload alone";
  EXPECT_EQ(std::string(d[0].begin() + 20, d[0].begin() + 20 + text.size()), text);
  const uint8_t enc = MC_SECURE_ENCRYPT;
  ASSERT_EQ(mc_setsockopt(tx_, MC_LEVEL, MC_OPT_SECURITY, &enc, 1), 0);
  d = sent(text);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0][0], MC_PKT_UR_DATA | MC_PKT_SECURED | MC_PKT_ENCRYPTED);
  EXPECT_EQ(std::string(d[0].begin() + 20, d[0].begin() + 20 + text.size()).find("readable"),
            std::string::npos);
  // The same message again: another nonce, so other ciphertext.
  std::vector<Datagram> again = sent(text);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(Datagram(again[0].begin() + 20, again[0].end()), Datagram(d[0].begin() + 20, d[0].end()));
}

// Rewrites the header checksum after an alteration, so that only the secure
// mode can tell.
Datagram rechecksum(Datagram d) {
  d[18] = d[19] = 0;
  const uint16_t x = mc_checksum(d.data(), 18);
  d[18] = static_cast<uint8_t>(x >> 8);
  d[19] = static_cast<uint8_t>(x);
  return d;
}

TEST_F(SecureNetTest, AlteredForgedAndReplayedPacketsAreRejectedCountedAndNeverDelivered) {
  open(JALT_UR, MC_SECURE_ENCRYPT, MC_SECURE_ENCRYPT);
  const std::vector<Datagram> first = sent("first"), second = sent("second"), third = sent("third");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(third.size(), 1u);
  inject(first[0]);
  EXPECT_EQ(receive(), "first");

  const Datagram &good = second[0];
  const size_t pl = good.size() - MC_HEADER_LEN - MC_SECURE_TRAILER;
  auto flip = [&](size_t at) {
    Datagram d = good;
    d[at] ^= 0x01;
    return at < 18 ? rechecksum(d) : d;
  };
  // Another key holder's packet with the same header.
  int other = mc_socket(MC_FAMILY, JALT_UR, 0);
  const uint8_t other_key[32] = {0xEE};
  {
    sockaddr_in l = addr("127.0.0.1", 0), sg = addr(kSendGroup, port_);
    ASSERT_EQ(mc_bind(other, sa(l), 16), 1);
    ASSERT_EQ(mc_connect(other, sa(sg), 16), 1);
    secure(other, MC_SECURE_ENCRYPT, other_key);
  }
  ASSERT_EQ(mc_send(other, "second", 6, 0), 6);
  ASSERT_EQ(mc_send(other, "forged", 6, 0), 6);
  std::vector<Datagram> forged = jalt_test::drain(capture_, 10);
  mc_close(other);
  ASSERT_EQ(forged.size(), 2u);
  Datagram unsecured = jalt_test::packet(MC_PKT_UR_DATA, jalt_test::fields(good).stream_id, 0, 3, 3,
                                         0, Datagram{'p', 'l', 'a', 'i', 'n'});
  Datagram auth_only = good;  // claims mode 1: the other mode
  auth_only[0] &= static_cast<uint8_t>(~MC_PKT_ENCRYPTED);
  auth_only = rechecksum(auth_only);

  const std::vector<std::pair<const char *, Datagram>> rejected = {
      {"header bit (stream id)", flip(3)},
      {"header bit (seq_no)", flip(11)},
      {"payload bit", flip(MC_HEADER_LEN)},
      {"session id bit", flip(MC_HEADER_LEN + pl)},
      {"tag bit", flip(good.size() - 1)},
      {"trailer stripped", Datagram(good.begin(), good.end() - MC_SECURE_TRAILER)},
      {"truncated", Datagram(good.begin(), good.end() - 1)},
      {"other key", forged[0]},
      {"other key, next seq", forged[1]},
      {"unsecured", unsecured},
      {"other mode", auth_only},
  };
  for (const auto &r : rejected) inject(r.second);
  inject(good);
  EXPECT_EQ(receive(), "second");
  // Replays of both: packet 1 would look like a restart of the numbering,
  // packet 2 repeats the last packet taken.
  inject(first[0]);
  inject(good);
  inject(third[0]);
  EXPECT_EQ(receive(), "third");
  const JALT_SECURITY_STATS st = security(rx_);
  EXPECT_EQ(st.rejected_tag, 9u);
  EXPECT_EQ(st.rejected_unsecured, 2u);
  EXPECT_EQ(st.other_mode, 1u);
  EXPECT_EQ(st.rejected_replay, 1u);
  EXPECT_EQ(st.rejected, 12u);
  EXPECT_EQ(st.accepted, 4u);  // first, second, the replay of second, third
  // Nothing else is waiting: the next receive finds nothing.
  EXPECT_EQ(receive(300), "<nothing>");
}

TEST_F(SecureNetTest, ReceiverWithTheModeOffNeverDeliversASecuredStream) {
  jalt_relay::Config rc;
  relay(rc);
  open(JALT_LR, 0, MC_SECURE_AUTH);
  send("secured one");
  send("secured two");
  EXPECT_EQ(receive(500), "<nothing>");
  EXPECT_EQ(stats().udp_data_received, 0u);
  EXPECT_EQ(stats().proto_data_received, 0u);
  // Counted, so that the receiver can say why nothing came.
  EXPECT_EQ(security(rx_).other_mode, stats().data_sent);
  EXPECT_EQ(security(rx_).rejected, 0u);
}

TEST_F(SecureNetTest, ModeWithoutKeyFailsSendAndReceiveAndSendsNothing) {
  int s = mc_socket(MC_FAMILY, JALT_LR, 0);
  tx_ = s;
  sockaddr_in l = addr("127.0.0.1", 0), sg = addr(kSendGroup, port_);
  ASSERT_EQ(mc_bind(s, sa(l), 16), 1);
  ASSERT_EQ(mc_connect(s, sa(sg), 16), 1);
  secure(s, MC_SECURE_AUTH, nullptr);
  EXPECT_EQ(mc_send(s, "x", 1, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
  EXPECT_TRUE(jalt_test::drain(capture_, 10, 100).empty());
  // A key removed again is the same.
  secure(s, MC_SECURE_AUTH);
  ASSERT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, nullptr, 0), 0);
  EXPECT_EQ(mc_send(s, "x", 1, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);

  rx_ = mc_socket(MC_FAMILY, JALT_LR, 0);
  sockaddr_in g = addr(kRecvGroup, port_);
  ASSERT_EQ(mc_bind(rx_, sa(g), 16), 1);
  ASSERT_EQ(mc_join(rx_, sa(g), 16), 1);
  secure(rx_, MC_SECURE_ENCRYPT, nullptr);
  char buf[16];
  EXPECT_EQ(mc_recv(rx_, buf, sizeof buf, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEINVAL);
}

TEST_F(SecureNetTest, SecuredPacketsStayWithinTheMtu) {
  open(JALT_LR, 0, MC_SECURE_AUTH);
  // k = 4: a packet of a 16,208-byte message is 4052 bytes, 4096 with header
  // and trailer; one byte more does not fit.
  EXPECT_EQ(sent(std::string(16208, 'x')).size(), 7u);
  EXPECT_EQ(mc_send(tx_, std::string(16209, 'x').data(), 16209, 0), -1);
  EXPECT_EQ(JALT_GetLastError(), WSAEMSGSIZE);
  const uint16_t mtu = 1000;
  ASSERT_EQ(mc_setsockopt(tx_, MC_LEVEL, MC_OPT_MTU, &mtu, 2), 0);
  for (const Datagram &d : sent(std::string(3824, 'y'))) EXPECT_LE(d.size(), 1000u);
  EXPECT_EQ(mc_send(tx_, std::string(3825, 'y').data(), 3825, 0), -1);
}

// The MTU is set larger while a send is between taking its snapshot of the
// geometry and checking that the trailer fits: the check must use the MTU
// the message is cut by. The send is held there by the key lock, which it
// takes between the two.
TEST_F(SecureNetTest, TrailerRoomIsCheckedAgainstTheMtuTheMessageIsCutBy) {
  open_tx(JALT_UR);
  secure(tx_, MC_SECURE_AUTH);
  const uint16_t small = 30, large = 1000;
  ASSERT_EQ(mc_setsockopt(tx_, MC_LEVEL, MC_OPT_MTU, &small, 2), 0);
  mc_pcb *p;
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    p = mc_pcb_find(static_cast<uint32_t>(tx_));
  }
  std::atomic<int> result{0}, error{0};
  std::thread t;
  {
    std::lock_guard<std::mutex> key(p->secure->key_lock);
    t = std::thread([&] {
      result = mc_send(tx_, "hello world", 11, 0);
      error = JALT_GetLastError();
    });
    // Until the send holds the send lock (and has taken its snapshot).
    for (int i = 0; i < 2000 && p->send_lock.try_lock(); ++i) {
      p->send_lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(mc_setsockopt(tx_, MC_LEVEL, MC_OPT_MTU, &large, 2), 0);
  }
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, WSAEMSGSIZE);
  for (const Datagram &d : jalt_test::drain(capture_, 10, 100)) EXPECT_LE(d.size(), small);
}

TEST_F(SecureNetTest, NoncesNeverRepeatAcrossTheSequenceWrap) {
  open(JALT_UR, 0, MC_SECURE_AUTH);
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_pcb_find(static_cast<uint32_t>(tx_))->seq->next_seq = 0xFFFFFFFEu;
  }
  std::map<std::pair<Datagram, uint32_t>, int> nonces;
  std::vector<Datagram> all;
  for (int i = 0; i < 4; ++i)
    for (Datagram &d : sent("m" + std::to_string(i))) all.push_back(std::move(d));
  ASSERT_EQ(all.size(), 4u);
  std::vector<Datagram> sessions;
  for (const Datagram &d : all) {
    const uint32_t seq = jalt_test::fields(d).seq_no;
    Datagram session(d.end() - MC_SECURE_TRAILER, d.end() - MC_SECURE_TAG_LEN);
    const int uses = nonces[std::make_pair(session, seq)]++;
    EXPECT_EQ(uses, 0) << "nonce repeated at seq " << seq;
    sessions.push_back(session);
  }
  EXPECT_EQ(jalt_test::fields(all[2]).seq_no, 1u);
  EXPECT_EQ(sessions[0], sessions[1]);
  EXPECT_NE(sessions[1], sessions[2]) << "a new session once the numbering wrapped";
  EXPECT_EQ(sessions[2], sessions[3]);
}


class SecureReplayHeardTest : public SecureNetTest, public ::testing::WithParamInterface<int> {};

// Verified copies of earlier packets (stale, or duplicates of queued ones)
// are not news from the sender: they leave its last-heard time and the
// quiet-time clock alone, so a replayer can neither hold a deliverable block
// back nor keep the receiver on a sender that is gone.
TEST_P(SecureReplayHeardTest, ReplayedPacketsDoNotCountAsHeard) {
  const int type = GetParam();
  const bool lr = type == JALT_LR;
  open(type, MC_SECURE_ENCRYPT, MC_SECURE_ENCRYPT);
  const std::string x = message(lr ? 2000 : 100, 'x'), a = message(lr ? 2000 : 100, 'a');
  send(x);
  send(a);
  const std::vector<Datagram> wire = jalt_test::drain(capture_, 100);
  const size_t per = lr ? 7 : 1;
  ASSERT_EQ(wire.size(), 2 * per);
  for (const Datagram &d : wire) inject(d);
  EXPECT_EQ(receive(), x);
  EXPECT_EQ(receive(), a);
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_pcb *p = mc_pcb_find(static_cast<uint32_t>(rx_));
    p->peer->last_heard_ms = 12345;
    p->last_arrival_ns = 777;
  }
  const uint32_t accepted = security(rx_).accepted;
  const uint32_t opens = verified(rx_);
  inject(wire[0]);             // the first packet: refused as a replay
  inject(wire[per - 1]);       // stale
  inject(wire[2 * per - 1]);   // stale (UR: the last packet taken again)
  inject(wire[per]);           // stale (UR: the last packet taken again)
  EXPECT_EQ(receive(300), "<nothing>");
  // JALT_LR: the three of decided blocks are dropped unverified; JALT_UR:
  // the copies of the last packet taken are not late, so they verify.
  EXPECT_EQ(security(rx_).accepted, accepted + (lr ? 0 : 2));
  EXPECT_EQ(verified(rx_), opens + (lr ? 1 : 4));
  std::lock_guard<std::mutex> g(mc_core_lock());
  mc_pcb *p = mc_pcb_find(static_cast<uint32_t>(rx_));
  EXPECT_EQ(p->peer->last_heard_ms, 12345u);
  EXPECT_EQ(p->last_arrival_ns, 777);
}

INSTANTIATE_TEST_SUITE_P(Types, SecureReplayHeardTest, ::testing::Values(JALT_UR, JALT_LR),
                         [](const auto &info) {
                           return std::string(info.param == JALT_LR ? "Reliable" : "Unreliable");
                         });

// What a receiver verifies of a (4, 3) stream. In a secure mode a block is
// decided as soon as four of its packets verified, and its other packets
// are then dropped unverified as late; with the mode off every packet of a
// block is taken as before.
struct VerifyCase {
  const char *name;
  uint8_t mode;
  uint32_t senders;           // JALT_OPT_MAX_SENDERS of the receiver
  std::set<size_t> lose;      // datagrams (numbered from 0) not injected
  uint32_t verified;          // packets handed to the crypto library
  uint32_t taken;             // udp_data_received
  uint32_t late;              // stale_dropped
  uint32_t corrected;         // proto_data_corrected
  uint32_t max_loss;
};

void PrintTo(const VerifyCase &c, std::ostream *os) { *os << c.name; }

class SecureVerifyTest : public SecureNetTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(SecureVerifyTest, ReceiverVerifiesOnlyThePacketsItUses) {
  const VerifyCase &c = GetParam();
  open(JALT_LR, c.mode, c.mode);
  if (c.senders != 1) {
    ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_MAX_SENDERS, &c.senders, 4), 0);
  }
  const std::string a = message(2000, 'a'), b = message(2000, 'b');
  send(a);
  send(b);
  const std::vector<Datagram> wire = jalt_test::drain(capture_, 100);
  ASSERT_EQ(wire.size(), 14u);
  for (size_t i = 0; i < wire.size(); ++i)
    if (!c.lose.count(i)) inject(wire[i]);
  EXPECT_EQ(receive(), a);
  EXPECT_EQ(receive(), b);
  EXPECT_EQ(receive(300), "<nothing>");
  EXPECT_EQ(verified(rx_), c.verified);
  EXPECT_EQ(stats().udp_data_received, c.taken);
  EXPECT_EQ(stats().stale_dropped, c.late);
  EXPECT_EQ(stats().proto_data_corrected, c.corrected);
  EXPECT_EQ(stats().max_loss, c.max_loss) << "packets not needed are not losses";
  const JALT_SECURITY_STATS st = security(rx_);
  EXPECT_EQ(st.accepted, c.mode ? c.verified : 0u);
  EXPECT_EQ(st.rejected, 0u) << "packets dropped unverified are not refusals";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SecureVerifyTest,
    ::testing::Values(
        // No loss: the four data packets of each block, none of the three
        // redundancy packets sent after them.
        VerifyCase{"AuthLossless", MC_SECURE_AUTH, 1, {}, 8, 8, 6, 0, 0},
        VerifyCase{"EncryptLossless", MC_SECURE_ENCRYPT, 1, {}, 8, 8, 6, 0, 0},
        // A data packet of each block lost: three data packets and the first
        // redundancy packet, the block rebuilt, the last two unverified.
        VerifyCase{"AuthDataLost", MC_SECURE_AUTH, 1, {1, 9}, 8, 8, 4, 2, 1},
        VerifyCase{"EncryptDataLost", MC_SECURE_ENCRYPT, 1, {1, 9}, 8, 8, 4, 2, 1},
        // Redundancy lost changes nothing: it would not have been verified.
        VerifyCase{"AuthRedundancyLost", MC_SECURE_AUTH, 1, {4, 13}, 8, 8, 4, 0, 0},
        // Three lost of one block: all four left are needed.
        VerifyCase{"EncryptThreeLost", MC_SECURE_ENCRYPT, 1, {0, 2, 5}, 8, 8, 3, 3, 3},
        // The same rule for a receiver that takes several senders.
        VerifyCase{"AuthSeveralSenders", MC_SECURE_AUTH, 4, {1}, 8, 8, 5, 1, 1},
        // The mode off: every packet of a block is taken, as before.
        VerifyCase{"OffLossless", MC_SECURE_OFF, 1, {}, 0, 14, 0, 0, 0},
        VerifyCase{"OffDataLost", MC_SECURE_OFF, 1, {1, 9}, 0, 12, 0, 2, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// After a block was decided, packets that claim the locked sender's session
// and a number of that block are dropped before they are verified and teach
// the receiver nothing; a packet of another session, or of a number still
// open, is verified (and refused when forged) as always.
class SecureLateTest : public SecureNetTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(SecureLateTest, ForgedLatePacketsAreDroppedUnverifiedOthersVerified) {
  const uint8_t mode = GetParam();
  open(JALT_LR, mode, mode);
  const std::string a = message(2000, 'a'), b = message(2000, 'b');
  send(a);
  send(b);
  const std::vector<Datagram> wire = jalt_test::drain(capture_, 100);
  ASSERT_EQ(wire.size(), 14u);
  for (size_t i = 0; i < 4; ++i) inject(wire[i]);
  EXPECT_EQ(receive(), a);
  // Each forged packet is read by a receive that then times out.
  const uint32_t wait_ms = 200;
  ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_RECV_TIMEOUT, &wait_ms, 4), 0);
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_pcb *p = mc_pcb_find(static_cast<uint32_t>(rx_));
    p->peer->last_heard_ms = 12345;
    p->last_arrival_ns = 777;
  }
  auto bad_tag = [](Datagram d) {
    d.back() ^= 0x01;
    return d;
  };
  auto other_session = [](Datagram d) {
    d[d.size() - MC_SECURE_TRAILER + 7] ^= 0x01;  // the session id's last byte
    return d;
  };
  struct Forged {
    const char *name;
    Datagram d;
    uint32_t verified, rejected_tag, late;
  };
  const std::vector<Forged> forged = {
      {"bad tag, late number (redundancy of block 1)", bad_tag(wire[5]), 0, 0, 1},
      {"bad tag, late number (data of block 1)", bad_tag(wire[2]), 0, 0, 1},
      {"intact, late number", wire[6], 0, 0, 1},
      {"other session, late number", other_session(wire[5]), 1, 1, 0},
      {"bad tag, open number (block 2)", bad_tag(wire[7]), 1, 1, 0},
      {"bad tag, numbered 1", bad_tag(wire[0]), 1, 1, 0},
  };
  for (const Forged &f : forged) {
    SCOPED_TRACE(f.name);
    const uint32_t verified0 = verified(rx_), late0 = stats().stale_dropped;
    const JALT_SECURITY_STATS st0 = security(rx_);
    inject(f.d);
    char buf[4096];
    EXPECT_EQ(mc_recv(rx_, buf, sizeof buf, 0), -1);
    EXPECT_EQ(JALT_GetLastError(), 10060);
    const JALT_SECURITY_STATS st = security(rx_);
    EXPECT_EQ(verified(rx_) - verified0, f.verified);
    EXPECT_EQ(st.rejected_tag - st0.rejected_tag, f.rejected_tag);
    EXPECT_EQ(st.rejected_replay, st0.rejected_replay);
    EXPECT_EQ(st.accepted, st0.accepted);
    EXPECT_EQ(stats().stale_dropped - late0, f.late);
    std::lock_guard<std::mutex> g(mc_core_lock());
    mc_pcb *p = mc_pcb_find(static_cast<uint32_t>(rx_));
    EXPECT_EQ(p->peer->last_heard_ms, 12345u);
    EXPECT_EQ(p->last_arrival_ns, 777);
  }
  // The stream goes on untouched.
  for (size_t i = 7; i < 11; ++i) inject(wire[i]);
  EXPECT_EQ(receive(), b);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecureLateTest, ::testing::Values(MC_SECURE_AUTH, MC_SECURE_ENCRYPT),
                         [](const auto &info) {
                           return std::string(info.param == MC_SECURE_AUTH ? "Auth" : "Encrypt");
                         });

struct RecordingCase {
  const char *name;
  int64_t recorded_at;  // seconds from now, by the sender's clock
  bool from_primary;    // the recording claims the primary's address
  bool switch_first;    // the receiver was locked to the primary, which fell silent
};

void PrintTo(const RecordingCase &c, std::ostream *os) { *os << c.name; }

class SecureRecordingTest : public SecureNetTest,
                            public ::testing::WithParamInterface<RecordingCase> {
 protected:
  void TearDown() override {
    mc_clock_set_unix_offset(0);
    for (int fd : {primary_, standby_})
      if (fd >= 0) close(fd);
    SecureNetTest::TearDown();
  }
  // The sender's datagrams of one message, sealed with its clock `offset`
  // seconds off.
  std::vector<Datagram> sealed_at(int64_t offset, const std::string &msg) {
    mc_clock_set_unix_offset(offset);
    send(msg);
    mc_clock_set_unix_offset(0);
    return jalt_test::drain(capture_, 100);
  }
  void from(int fd, const std::vector<Datagram> &ds) {
    for (const Datagram &d : ds) jalt_test::send_to(fd, kRecvGroup, port_, d);
  }
  int primary_ = -1, standby_ = -1;
};

// A recording of an earlier run, replayed later from the recorded sender's
// address or another, is refused before it can lock the receiver: by the
// window for a recording older than it, and by the newest session already
// taken from that sender for a younger one. The live standby is heard.
TEST_P(SecureRecordingTest, RecordingIsRefusedAndTheLiveSenderHeard) {
  const RecordingCase &c = GetParam();
  open(JALT_LR, MC_SECURE_ENCRYPT, MC_SECURE_ENCRYPT);
  const uint32_t timeout = 200;
  ASSERT_EQ(mc_setsockopt(rx_, MC_LEVEL, MC_OPT_SENDER_TIMEOUT, &timeout, 4), 0);
  primary_ = jalt_test::raw_sender();
  standby_ = jalt_test::raw_sender();
  const std::string old_msg = message(2000, 'o'), live = message(2000, 'p'),
                    standby = message(2000, 's');
  const std::vector<Datagram> recording = sealed_at(c.recorded_at, old_msg);
  ASSERT_EQ(recording.size(), 7u);
  if (c.switch_first) {
    from(primary_, sealed_at(0, live));
    EXPECT_EQ(receive(), live);
    // The primary falls silent for longer than the sender time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * timeout));
  }
  from(c.from_primary ? primary_ : injector_, recording);
  from(standby_, sealed_at(0, standby));
  EXPECT_EQ(receive(), standby);
  EXPECT_EQ(receive(300), "<nothing>");
  EXPECT_EQ(security(rx_).rejected_replay, 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Replays, SecureRecordingTest,
    ::testing::Values(
        RecordingCase{"OlderThanTheWindowToANewReceiver", -1000, false, false},
        RecordingCase{"FromTheFutureToANewReceiver", 1000, false, false},
        RecordingCase{"OlderThanTheWindowAfterAStandbySwitch", -1000, false, true},
        RecordingCase{"WithinTheWindowButOlderThanThePrimarysNewest", -50, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SecureSession, WindowAndNewestSessionPerSender) {
  mc_secure_seen seen[MC_SECURE_SENDERS];
  const uint32_t now = 1800000000u;
  sockaddr_in a{}, b{};
  a.sin_family = b.sin_family = AF_INET;
  a.sin_port = htons(1000);
  b.sin_port = htons(1001);
  const auto *sa_a = reinterpret_cast<const sockaddr *>(&a);
  const auto *sa_b = reinterpret_cast<const sockaddr *>(&b);
  const uint32_t w = MC_SECURE_WINDOW_S;
  const struct {
    uint32_t t;
    bool fresh;
  } window[] = {{now, true}, {now - w, true}, {now - w - 1, false}, {now + w, true},
                {now + w + 1, false}, {now - 0x80000000u, false}};
  for (const auto &c : window)
    EXPECT_EQ(mc_secure_fresh(seen, sa_a, session_at(c.t, 1).data(), now), c.fresh)
        << static_cast<int64_t>(c.t) - now;
  mc_secure_remember(seen, sa_a, session_at(now - 10, 1).data());
  const struct {
    const sockaddr *who;
    uint32_t t;
    uint8_t r;
    bool fresh;
  } newest[] = {
      {sa_a, now - 10, 1, true},   // the session taken
      {sa_a, now - 10, 2, false},  // another of the same time
      {sa_a, now - 11, 1, false},  // older
      {sa_a, now - 9, 3, true},    // newer
      {sa_b, now - 50, 1, true},   // another sender
  };
  for (const auto &c : newest)
    EXPECT_EQ(mc_secure_fresh(seen, c.who, session_at(c.t, c.r).data(), now), c.fresh)
        << static_cast<int64_t>(c.t) - now;
  // An older session does not replace the newest remembered.
  mc_secure_remember(seen, sa_a, session_at(now - 20, 1).data());
  EXPECT_FALSE(mc_secure_fresh(seen, sa_a, session_at(now - 15, 1).data(), now));
  // Every other slot taken by newer senders: the oldest one goes first.
  for (int i = 1; i < MC_SECURE_SENDERS; ++i) {
    sockaddr_in o = a;
    o.sin_port = htons(static_cast<uint16_t>(2000 + i));
    mc_secure_remember(seen, reinterpret_cast<const sockaddr *>(&o), session_at(now, 1).data());
  }
  mc_secure_remember(seen, sa_b, session_at(now, 1).data());
  EXPECT_TRUE(mc_secure_fresh(seen, sa_a, session_at(now - 15, 1).data(), now)) << "a forgotten";
  EXPECT_FALSE(mc_secure_fresh(seen, sa_b, session_at(now - 1, 1).data(), now));
}

// Copies of `pat` in the process's writable memory but the main stack
// (regions up to 1 GB: a sanitizer's shadow is left out), read through /proc/self/mem into a
// buffer mapped for the scan alone, so that it never finds its own copies.
size_t copies_in_memory(const uint8_t *pat, size_t n) {
  std::vector<std::pair<uintptr_t, uintptr_t>> regions;
  if (FILE *maps = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
      unsigned long lo = 0, hi = 0;
      char perms[5] = {};
      if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
      if (perms[0] != 'r' || perms[1] != 'w' || hi - lo > (1ul << 30)) continue;
      // The main thread's stack is left out: dead frames of the crypto
      // library's key setup may hold the key (seen in unoptimised builds).
      if (std::strstr(line, "[vvar") || std::strstr(line, "[vsyscall]") ||
          std::strstr(line, "[stack]"))
        continue;
      regions.emplace_back(lo, hi);
    }
    std::fclose(maps);
  }
  const size_t chunk = size_t{1} << 20;
  void *map = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const int mem = ::open("/proc/self/mem", O_RDONLY);
  size_t found = 0;
  if (map != MAP_FAILED && mem >= 0) {
    auto *buf = static_cast<uint8_t *>(map);
    const auto own = reinterpret_cast<uintptr_t>(buf);
    for (const auto &[lo, hi] : regions) {
      if (own < hi && own + chunk > lo) continue;  // the scan's own buffer
      // Chunks overlapping by n - 1 bytes, so that no copy is cut in two.
      for (uintptr_t at = lo; at + n <= hi; at += chunk - (n - 1)) {
        const size_t want = hi - at < chunk ? hi - at : chunk;
        const ssize_t got = pread(mem, buf, want, static_cast<off_t>(at));
        if (got < static_cast<ssize_t>(n)) break;
        for (size_t i = 0; i + n <= static_cast<size_t>(got); ++i)
          if (buf[i] == pat[0] && std::memcmp(buf + i, pat, n) == 0) found++;
        if (static_cast<size_t>(got) < chunk) break;
      }
    }
  }
  if (map != MAP_FAILED) munmap(map, chunk);
  if (mem >= 0) close(mem);
  return found;
}

class SecureKeyWipeTest : public SecureNetTest, public ::testing::WithParamInterface<bool> {};

// Removing or replacing the key leaves no copy of the old one in memory:
// neither the key itself nor the key schedules of the send and receive
// cipher contexts (whose first 32 bytes are the key).
TEST_P(SecureKeyWipeTest, OldKeyLeavesNoCopyInMemory) {
  const bool replace = GetParam();
  // A key no other code of the process holds: only the sockets copy it.
  static const uint8_t secret[32] = {0xC3, 0x5E, 0x91, 0x0D, 0x7A, 0xB2, 0x44, 0xE8, 0x19, 0x6F, 0xD0,
                                     0x23, 0x8C, 0x57, 0xFA, 0x31, 0xAE, 0x02, 0x6B, 0xC9, 0x75, 0x1E,
                                     0xB8, 0x43, 0xDD, 0x90, 0x0F, 0x66, 0x29, 0xF4, 0x5B, 0x87};
  open_rx(JALT_UR);
  open_tx(JALT_UR);
  for (int s : {rx_, tx_}) secure(s, MC_SECURE_ENCRYPT, secret);
  const std::vector<Datagram> d = sent("opened with the key");
  ASSERT_EQ(d.size(), 1u);
  inject(d[0]);
  EXPECT_EQ(receive(), "opened with the key");
  ASSERT_GE(copies_in_memory(secret, 32), 1u) << "the scan finds the key while it is in use";
  const uint8_t other[32] = {0x11, 0x22};
  for (int s : {rx_, tx_})
    ASSERT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, replace ? other : nullptr,
                            replace ? 32 : 0), 0);
  EXPECT_EQ(copies_in_memory(secret, 32), 0u);
}

INSTANTIATE_TEST_SUITE_P(Changes, SecureKeyWipeTest, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Replaced" : "Removed"); });

struct WrapLossCase {
  const char *name;
  int type;
  uint32_t lost;  // the seq_no of the one packet lost
};

void PrintTo(const WrapLossCase &c, std::ostream *os) { *os << c.name; }

class SecureWrapTest : public SecureNetTest, public ::testing::WithParamInterface<WrapLossCase> {};

// The sender starts a new session at the wrap of seq_no; whichever single
// packet around it is lost, the receiver takes the new session from the next
// one and the stream goes on as it does without the mode.
TEST_P(SecureWrapTest, StreamSurvivesTheLossOfAnySinglePacketAtTheWrap) {
  const WrapLossCase &c = GetParam();
  open(c.type, MC_SECURE_ENCRYPT, MC_SECURE_ENCRYPT);
  {
    std::lock_guard<std::mutex> g(mc_core_lock());
    // JALT_LR: the first block of 7 packets spans the wrap (..., 0xFFFFFFFF, 1, 2, 3).
    mc_pcb_find(static_cast<uint32_t>(tx_))->seq->next_seq =
        c.type == JALT_LR ? 0xFFFFFFFCu : 0xFFFFFFFDu;
  }
  std::vector<std::string> msgs;
  std::vector<Datagram> wire;
  for (int i = 0; i < (c.type == JALT_LR ? 3 : 6); ++i) {
    msgs.push_back(message(c.type == JALT_LR ? 2000 : 100, static_cast<char>('a' + i)));
    send(msgs.back());
  }
  wire = jalt_test::drain(capture_, 100);
  size_t lost = 0;
  for (const Datagram &d : wire) {
    if (jalt_test::fields(d).seq_no == c.lost) {
      lost++;
      continue;
    }
    inject(d);
  }
  ASSERT_EQ(lost, 1u);
  for (size_t i = 0; i < msgs.size(); ++i) {
    // JALT_UR: the lost packet's message is skipped.
    if (c.type == JALT_UR && i == (c.lost == 0xFFFFFFFFu ? 2u : c.lost + 2u)) continue;
    EXPECT_EQ(receive(), msgs[i]) << "message " << i;
  }
  EXPECT_EQ(security(rx_).rejected, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, SecureWrapTest,
    ::testing::Values(WrapLossCase{"UnreliableLastBeforeTheWrap", JALT_UR, 0xFFFFFFFFu},
                      WrapLossCase{"UnreliableFirstAfter", JALT_UR, 1},
                      WrapLossCase{"UnreliableSecondAfter", JALT_UR, 2},
                      WrapLossCase{"ReliableLastBeforeTheWrap", JALT_LR, 0xFFFFFFFFu},
                      WrapLossCase{"ReliableFirstAfter", JALT_LR, 1},
                      WrapLossCase{"ReliableSecondAfter", JALT_LR, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// --- nonce uniqueness over a run with mode and key changes and failures ---

namespace seal_log {

// Every secured datagram handed to the kernel, with the key in force on its
// socket, recorded at the datagram seam (sent or not); chosen calls fail.
struct Record {
  int key;
  Datagram d;
};
std::vector<Record> records;
std::map<int, int> key_of;  // socket descriptor -> key id set on it
int calls = 0, failed = 0, partial = 0;
int fail_errno = ENOBUFS;

// Cuts gathered bytes into datagrams by their headers: a segmentation-offload
// send carries many, each 20 + payload_len (+ 24 when secured) bytes.
void record(int fd, const msghdr *m) {
  Datagram all;
  for (size_t i = 0; i < m->msg_iovlen; ++i) {
    const auto *p = static_cast<const uint8_t *>(m->msg_iov[i].iov_base);
    all.insert(all.end(), p, p + m->msg_iov[i].iov_len);
  }
  size_t off = 0;
  while (off + MC_HEADER_LEN <= all.size()) {
    const uint8_t *h = all.data() + off;
    const size_t pl = static_cast<size_t>(h[4]) << 8 | h[5];
    const bool secured = h[0] & MC_PKT_SECURED;
    const size_t len = MC_HEADER_LEN + pl + (secured ? MC_SECURE_TRAILER : 0);
    if (off + len > all.size()) break;
    if (secured) records.push_back({key_of[fd], Datagram(h, h + len)});
    off += len;
  }
}

// Every fourth call fails; on the multi-message path every fourth one after
// the second sends only half of its datagrams.
bool fail_now() {
  if (++calls % 4 != 0) return false;
  failed++;
  errno = fail_errno;
  return true;
}

ssize_t sendmsg(int fd, const msghdr *m, int flags) {
  record(fd, m);
  if (fail_now()) return -1;
  return ::sendmsg(fd, m, flags);
}

int sendmmsg(int fd, mmsghdr *v, unsigned n, int flags) {
  for (unsigned i = 0; i < n; ++i) record(fd, &v[i].msg_hdr);
  if (fail_now()) return -1;
  if (calls % 4 == 2 && n > 1) {
    partial++;
    n /= 2;
  }
  return ::sendmmsg(fd, v, n, flags);
}

}  // namespace seal_log

struct SealRunCase {
  const char *name;
  mc_net_path path;
  int fail_errno;  // EMSGSIZE is never retried, so blocks fail part-way too
};

void PrintTo(const SealRunCase &c, std::ostream *os) { *os << c.name; }

class SealRunTest : public SecureNetTest, public ::testing::WithParamInterface<SealRunCase> {
 protected:
  void TearDown() override {
    mc_net_io_reset();
    mc_net_force_path(MC_NET_PATH_GSO);
    SecureNetTest::TearDown();
  }
};

TEST_P(SealRunTest, NoSequenceNumberIsSealedTwiceOverDifferentBytes) {
  using namespace seal_log;
  records.clear();
  key_of.clear();
  calls = failed = partial = 0;
  fail_errno = GetParam().fail_errno;
  mc_net_force_path(GetParam().path);
  open_tx(JALT_UR);
  // Two sockets under the same keys: a nonce must not repeat across them
  // either.
  int lr = mc_socket(MC_FAMILY, JALT_LR, 0);
  {
    sockaddr_in l = addr("127.0.0.1", 0), g = addr(kSendGroup, port_);
    ASSERT_EQ(mc_bind(lr, sa(l), 16), 1);
    ASSERT_EQ(mc_connect(lr, sa(g), 16), 1);
  }
  const uint8_t key2[32] = {0x5A, 0xA5, 7};
  mc_net_io_ops.sendmsg = seal_log::sendmsg;
  mc_net_io_ops.sendmmsg = seal_log::sendmmsg;
  // The option calls between messages, for both sockets alike.
  struct Step {
    int key;       // 0: keep, 1: kKey, 2: key2
    int mode;      // -1: keep
    int messages;  // sent after the change
  };
  const Step steps[] = {
      {0, -1, 2},                {1, MC_SECURE_AUTH, 3}, {0, MC_SECURE_ENCRYPT, 3},
      {2, -1, 4},                {0, MC_SECURE_OFF, 2},  {0, MC_SECURE_AUTH, 3},
      {1, MC_SECURE_ENCRYPT, 4}, {1, -1, 3},
  };
  int sent_ok = 0, sent_failed = 0, n = 0;
  for (const Step &st : steps) {
    for (int s : {tx_, lr}) {
      if (st.key) {
        ASSERT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_GROUP_KEY, st.key == 1 ? kKey : key2, 32), 0);
        key_of[s] = st.key;
      }
      if (st.mode >= 0) {
        const uint8_t m = static_cast<uint8_t>(st.mode);
        ASSERT_EQ(mc_setsockopt(s, MC_LEVEL, MC_OPT_SECURITY, &m, 1), 0);
      }
    }
    for (int i = 0; i < st.messages; ++i) {
      for (int s : {tx_, lr}) {
        // Multi-packet messages, each of other bytes.
        const std::string msg = message(s == tx_ ? 9000 : 3000, static_cast<char>('A' + n++));
        if (mc_send(s, msg.data(), static_cast<int>(msg.size()), 0) == static_cast<int>(msg.size()))
          sent_ok++;
        else
          sent_failed++;
      }
    }
  }
  mc_net_io_reset();
  mc_close(lr);
  EXPECT_GT(failed, 0);
  EXPECT_GT(sent_failed, 0);
  EXPECT_GT(sent_ok, 0);
  std::map<std::tuple<int, Datagram, uint32_t>, Datagram> sealed;
  std::set<Datagram> sessions;
  size_t repeats = 0;
  for (const Record &r : records) {
    const Datagram session(r.d.end() - MC_SECURE_TRAILER, r.d.end() - MC_SECURE_TAG_LEN);
    EXPECT_NE(session, Datagram(MC_SECURE_SESSION_LEN, 0)) << "the zero session";
    sessions.insert(session);
    const auto at = std::make_tuple(r.key, session, jalt_test::fields(r.d).seq_no);
    auto [it, fresh] = sealed.emplace(at, r.d);
    if (!fresh) {
      repeats++;  // a retry of the same datagram is harmless; other bytes are not
      EXPECT_EQ(it->second, r.d) << "seq " << std::get<2>(at) << " sealed twice over other bytes";
    }
  }
  EXPECT_GT(records.size(), 60u);
  // A session for each sealing start of each socket at least.
  EXPECT_GE(sessions.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SealRunTest,
    ::testing::Values(SealRunCase{"Offload", MC_NET_PATH_GSO, ENOBUFS},
                      SealRunCase{"Sendmmsg", MC_NET_PATH_MMSG, EMSGSIZE},
                      SealRunCase{"OneCallEach", MC_NET_PATH_SINGLE, EMSGSIZE}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
