// The committed test vectors, checked in both directions: the library's
// sender makes exactly the listed datagrams from the listed messages and
// parameters, and its receiver, fed the datagrams with the listed losses,
// delivers exactly the listed messages and counts exactly the listed
// statistics.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <openssl/evp.h>

#include "jalt.h"
#include "jalt_test.h"
#include "vectors.h"
#include "wire.h"

#ifdef JALT_VECTORS_FILES
#include "framing.h"
#endif

namespace {

using jalt_test::Bytes;
using jalt_test::from_hex;
using jalt_test::to_hex;
using jalt_test::Vector;
using jalt_test::VectorFile;

const char *const kFiles[] = {"ur.vec", "lr.vec", "checksum.vec", "secure.vec", "files.vec"};

VectorFile load(const std::string &name) {
  VectorFile f;
  std::string why;
  EXPECT_TRUE(jalt_test::read_vector_file(std::string(JALT_VECTORS_DIR) + "/" + name, &f, &why))
      << why;
  return f;
}

std::vector<Vector> all_vectors() {
  std::vector<Vector> all;
  for (const char *file : kFiles) {
    VectorFile f;
    std::string why;
    if (!jalt_test::read_vector_file(std::string(JALT_VECTORS_DIR) + "/" + file, &f, &why))
      continue;  // reported by FilesParse
    for (auto &v : f.vectors) all.push_back(v);
  }
  return all;
}

TEST(VectorFiles, ParseAndHoldEveryKindOfCase) {
  size_t vectors = 0, lr_geometries = 0, secure_modes = 0;
  bool geo43 = false;
  for (const char *file : kFiles) {
    VectorFile f = load(file);
    vectors += f.vectors.size();
    for (const auto &v : f.vectors) {
      EXPECT_FALSE(v.datagrams.empty()) << v.name;
      EXPECT_FALSE(v.notes.empty()) << v.name << ": every vector says what it shows";
      if (v.type == JALT_LR) {
        geo43 |= v.k == 4 && v.m == 3;
        lr_geometries += v.k != 4 || v.m != 3;
      }
      secure_modes |= v.security;
    }
  }
  EXPECT_GE(vectors, 20u);
  EXPECT_TRUE(geo43);
  EXPECT_GT(lr_geometries, 0u);
  EXPECT_EQ(secure_modes, 3u) << "both secure modes";
}

// Every loss count from none to m + 1 has a vector, for each geometry.
TEST(VectorFiles, EveryLossCountUpToOneBeyondTheRedundancy) {
  VectorFile f = load("lr.vec");
  std::map<std::pair<int, int>, std::set<size_t>> seen;
  for (const auto &v : f.vectors) {
    size_t lost_in_block1 = 0;
    for (size_t i : v.lose) lost_in_block1 += i < size_t(v.k + v.m);
    seen[{v.k, v.m}].insert(lost_in_block1);
  }
  ASSERT_GE(seen.size(), 2u);
  for (const auto &[geo, counts] : seen)
    for (size_t e = 0; e <= size_t(geo.second) + 1; ++e)
      EXPECT_TRUE(counts.count(e)) << "k " << geo.first << " m " << geo.second << ": " << e << " lost";
}

// The vectors agree with the worked examples a reader checks by hand.
TEST(VectorFiles, AgreeWithTheWorkedExamples) {
  VectorFile f = load("lr.vec");
  auto find = [&](const std::string &n) -> const Vector * {
    for (const auto &v : f.vectors)
      if (v.name == n) return &v;
    return nullptr;
  };
  const Vector *aj = find("lr-4-3-lose-0");
  ASSERT_NE(aj, nullptr);
  ASSERT_GE(aj->datagrams.size(), 7u);
  const char *payloads[] = {"414243", "444546", "474849", "4a0000", "fbd73d", "242989", "7f2357"};
  for (size_t i = 0; i < 7; ++i) {
    const Bytes &d = aj->datagrams[i];
    EXPECT_EQ(to_hex(Bytes(d.begin() + 20, d.end())), payloads[i]) << "position " << i;
    EXPECT_EQ(d[0], i < 4 ? 0 : 2);
    EXPECT_EQ(d[17], i);
  }
  const Vector *hand = find("lr-2-1-lose-0");
  ASSERT_NE(hand, nullptr);
  ASSERT_GE(hand->datagrams.size(), 3u);
  EXPECT_EQ(to_hex(Bytes(hand->datagrams[2].begin() + 20, hand->datagrams[2].end())), "18");

  VectorFile c = load("checksum.vec");
  ASSERT_FALSE(c.checksums.empty());
  EXPECT_EQ(to_hex(c.checksums[0].bytes), "010012340005000000000001000000010000");
  EXPECT_EQ(c.checksums[0].sum, 0xC4EC);
}

TEST(ChecksumVectors, SumsAndVerdicts) {
  VectorFile f = load("checksum.vec");
  ASSERT_FALSE(f.checksums.empty());
  ASSERT_FALSE(f.headers.empty());
  for (const auto &c : f.checksums)
    EXPECT_EQ(mc_checksum(c.bytes.data(), static_cast<uint16_t>(c.bytes.size())), c.sum)
        << to_hex(c.bytes);
  for (const auto &h : f.headers) {
    mc_header d{};
    const int r = mc_header_decode(&d, h.bytes.data(), h.bytes.size());
    const char *verdict = r == 1 ? "valid" : r == 0 ? "short" : "bad";
    EXPECT_EQ(verdict, h.verdict) << to_hex(h.bytes);
  }
}

// The secure datagrams follow from the construction docs/protocol.md gives,
// built here directly on the cipher: nonce = session id || seq_no, associated
// data = header || session id (|| payload in mode 1), plaintext = the payload
// in mode 2 (none in mode 1), trailer = session id || tag.
bool seal_as_documented(const Bytes &key, int mode, const Bytes &header, const Bytes &session,
                        const Bytes &plain, Bytes *datagram) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  Bytes nonce(session);
  nonce.insert(nonce.end(), header.begin() + 8, header.begin() + 12);
  Bytes ad(header);
  ad.insert(ad.end(), session.begin(), session.end());
  if (mode == 1) ad.insert(ad.end(), plain.begin(), plain.end());
  Bytes body(plain.size());
  int outl = 0;
  uint8_t tag[16];
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && mode == 2 && !plain.empty())
    ok = EVP_EncryptUpdate(c, body.data(), &outl, plain.data(), static_cast<int>(plain.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(c, tag, &outl) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  if (mode == 1) body = plain;
  *datagram = header;
  datagram->insert(datagram->end(), body.begin(), body.end());
  datagram->insert(datagram->end(), session.begin(), session.end());
  datagram->insert(datagram->end(), tag, tag + 16);
  return ok;
}

TEST(SecureVectors, FollowTheDocumentedConstruction) {
  VectorFile f = load("secure.vec");
  ASSERT_FALSE(f.vectors.empty());
  for (const auto &v : f.vectors) {
    ASSERT_EQ(v.key.size(), 32u) << v.name;
    // The plaintext of the data packets, in order: the messages (JALT_UR) or
    // the block of each message with its zero fill (JALT_LR).
    Bytes expect;
    for (const auto &m : v.messages) {
      expect.insert(expect.end(), m.begin(), m.end());
      if (v.type == JALT_LR) expect.resize(expect.size() + (v.k - m.size() % v.k) % v.k, 0);
    }
    Bytes data_plain;
    for (const auto &d : v.datagrams) {
      ASSERT_GE(d.size(), 44u) << v.name;
      const uint16_t len = static_cast<uint16_t>(d[4] << 8 | d[5]);
      ASSERT_EQ(d.size(), 20u + len + 24u) << v.name;
      EXPECT_EQ(d[0] & 0xC0, v.security == 2 ? 0xC0 : 0x80) << v.name;
      const Bytes header(d.begin(), d.begin() + 20), session(d.begin() + 20 + len, d.end() - 16);
      EXPECT_EQ(session, v.session) << v.name;
      // The plaintext: carried as is in mode 1; in mode 2 recovered by
      // decrypting, which the reseal below then has to reproduce exactly.
      Bytes plain(d.begin() + 20, d.begin() + 20 + len);
      if (v.security == 2) {
        Bytes nonce(session);
        nonce.insert(nonce.end(), d.begin() + 8, d.begin() + 12);
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int outl = 0;
        Bytes out(len);
        ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, v.key.data(), nonce.data()), 1);
        if (len) {
          ASSERT_EQ(EVP_DecryptUpdate(c, out.data(), &outl, plain.data(), len), 1);
        }
        EVP_CIPHER_CTX_free(c);
        plain = out;
      }
      Bytes resealed;
      ASSERT_TRUE(seal_as_documented(v.key, v.security, header, session, plain, &resealed));
      EXPECT_EQ(to_hex(resealed), to_hex(d)) << v.name;
      if ((d[0] & 0x3F) == 1 || (d[0] & 0x3F) == 0)
        data_plain.insert(data_plain.end(), plain.begin(), plain.end());
    }
    EXPECT_EQ(to_hex(data_plain), to_hex(expect)) << v.name;
  }
}

// The captures hold the datagrams of the first JALT_LR vector, as well-formed
// UDP packets over IPv4 (28 bytes of IP and UDP header) and IPv6 (48).
TEST(PcapVectors, HoldTheFirstStreamsDatagrams) {
  VectorFile f = load("lr.vec");
  ASSERT_FALSE(f.vectors.empty());
  const Vector &v = f.vectors[0];
  for (const char *name : {"lr-4-3.pcap", "lr-4-3-ipv6.pcap"}) {
    std::ifstream in(std::string(JALT_VECTORS_DIR) + "/" + name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> got;
    std::string why;
    ASSERT_TRUE(jalt_test::datagrams_of_pcap(file, &got, &why)) << name << ": " << why;
    ASSERT_EQ(got.size(), v.datagrams.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], v.datagrams[i]) << name << " " << i;
    const bool v6 = std::string(name).find("ipv6") != std::string::npos;
    size_t ip_bytes = file.size() - 24 - 16 * got.size(), payload = 0;
    for (const auto &d : got) payload += d.size();
    EXPECT_EQ(ip_bytes - payload, got.size() * (v6 ? 48u : 28u)) << name;
    EXPECT_EQ(file, jalt_test::pcap_of(v.datagrams, v6)) << name << ": written as the generator writes it";
  }
}

class VectorTest : public jalt_test::NetTest, public ::testing::WithParamInterface<Vector> {};

TEST_P(VectorTest, SenderMakesTheListedDatagrams) {
  const Vector &v = GetParam();
  std::vector<Bytes> got;
  std::string why;
  ASSERT_TRUE(jalt_test::send_vector(v, &got, &why)) << why;
  ASSERT_EQ(got.size(), v.datagrams.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(to_hex(got[i]), to_hex(v.datagrams[i])) << "datagram " << i;
}

TEST_P(VectorTest, ReceiverDeliversTheListedMessagesAndCounts) {
  const Vector &v = GetParam();
  jalt_test::Received r;
  std::string why;
  ASSERT_TRUE(jalt_test::receive_vector(v, &r, &why)) << why;
  ASSERT_EQ(r.deliveries.size(), v.deliver.size());
  for (size_t i = 0; i < v.deliver.size(); ++i)
    EXPECT_EQ(to_hex(r.deliveries[i]), to_hex(v.deliver[i])) << "delivery " << i;
  const auto *st = reinterpret_cast<const uint32_t *>(&r.stats);
  for (size_t i = 0; i < jalt_test::stats_names().size(); ++i) {
    const std::string &n = jalt_test::stats_names()[i];
    auto it = v.stats.find(n);
    EXPECT_EQ(st[i], it == v.stats.end() ? 0u : it->second) << n;
  }
  const auto *ss = reinterpret_cast<const uint32_t *>(&r.secure);
  for (size_t i = 0; i < jalt_test::secure_stats_names().size(); ++i) {
    const std::string &n = jalt_test::secure_stats_names()[i];
    auto it = v.secure_stats.find(n);
    EXPECT_EQ(ss[i], it == v.secure_stats.end() ? 0u : it->second) << n;
  }
}

#ifdef JALT_VECTORS_FILES
std::map<std::string, std::string> frame_fields(const std::string &frame) {
  std::map<std::string, std::string> f;
  std::istringstream in(frame);
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    f[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return f;
}

// Each message of a file-distribution vector is the encoding of its listed
// fields, and decodes to them.
TEST(FileVectors, MessagesAreTheirListedFrames) {
  VectorFile f = load("files.vec");
  ASSERT_FALSE(f.vectors.empty());
  for (const auto &v : f.vectors) {
    ASSERT_EQ(v.frames.size(), v.messages.size()) << v.name;
    for (size_t i = 0; i < v.frames.size(); ++i) {
      auto fr = frame_fields(v.frames[i]);
      jalt_files::Header h;
      h.object_id = static_cast<uint32_t>(std::stoul(fr["object_id"]));
      h.round = static_cast<uint16_t>(std::stoul(fr["round"]));
      h.flags = static_cast<uint16_t>(std::stoul(fr["flags"]));
      h.object_size = std::stoull(fr["size"]);
      Bytes encoded;
      if (fr["kind"] == "descriptor") {
        jalt_files::Digest d{};
        Bytes sha = from_hex(fr["sha256"]);
        ASSERT_EQ(sha.size(), 32u);
        std::memcpy(d.data(), sha.data(), 32);
        encoded = jalt_files::encode_descriptor(h, d, static_cast<uint32_t>(std::stoul(fr["objects"])),
                                                static_cast<uint16_t>(std::stoul(fr["rounds"])),
                                                fr["name"]);
      } else {
        ASSERT_EQ(fr["kind"], "chunk");
        h.name_len = static_cast<uint16_t>(std::stoul(fr["name_len"]));
        h.offset = std::stoull(fr["offset"]);
        Bytes data = from_hex(fr["data"]);
        encoded = jalt_files::encode_chunk(h, data.data(), data.size());
      }
      EXPECT_EQ(to_hex(encoded), to_hex(v.messages[i])) << v.name << " message " << i;
      jalt_files::Message m;
      ASSERT_EQ(jalt_files::decode(v.messages[i].data(), v.messages[i].size(), &m),
                jalt_files::DecodeResult::kOk);
      EXPECT_EQ(m.h.object_id, h.object_id);
      EXPECT_EQ(m.h.round, h.round);
      EXPECT_EQ(m.h.flags, h.flags);
      EXPECT_EQ(m.h.object_size, h.object_size);
      EXPECT_EQ(m.h.kind == jalt_files::Kind::kDescriptor, fr["kind"] == "descriptor");
    }
    // What the receiver delivers is every message, whole.
    ASSERT_EQ(v.deliver.size(), v.messages.size());
    for (size_t i = 0; i < v.messages.size(); ++i) EXPECT_EQ(v.deliver[i], v.messages[i]);
  }
}
#endif

std::string vector_name(const ::testing::TestParamInfo<Vector> &info) {
  std::string n = info.param.name;
  for (char &c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Vectors, VectorTest, ::testing::ValuesIn(all_vectors()), vector_name);

}  // namespace
