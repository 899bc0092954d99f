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
#include "secure.h"
#include "vectors.h"
#include "wire.h"

#ifdef JALT_VECTORS_FILES
#include <algorithm>

#include "fec/codec.h"
#include "file_vectors.h"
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
  size_t renewed = 0, replayed = 0;
  for (const auto &v : f.vectors) {
    ASSERT_EQ(v.key.size(), 32u) << v.name;
    // The plaintext of the data packets, in order: the messages (JALT_UR) or
    // the block of each message with its zero fill (JALT_LR).
    Bytes expect;
    for (const auto &m : v.messages) {
      expect.insert(expect.end(), m.begin(), m.end());
      if (v.type == JALT_LR) expect.resize(expect.size() + (v.k - m.size() % v.k) % v.k, 0);
    }
    // A session id is its time (big-endian seconds) and 32 random bits; a
    // sender's later sessions carry later times.
    std::vector<Bytes> sessions = {v.session};
    sessions.insert(sessions.end(), v.later_sessions.begin(), v.later_sessions.end());
    for (size_t i = 1; i < sessions.size(); ++i)
      EXPECT_GT(mc_secure_session_time(sessions[i].data()), mc_secure_session_time(sessions[i - 1].data()))
          << v.name;
    size_t at = 0;
    Bytes data_plain;
    for (const auto &d : v.datagrams) {
      ASSERT_GE(d.size(), 44u) << v.name;
      const uint16_t len = static_cast<uint16_t>(d[4] << 8 | d[5]);
      ASSERT_EQ(d.size(), 20u + len + 24u) << v.name;
      EXPECT_EQ(d[0] & 0xC0, v.security == 2 ? 0xC0 : 0x80) << v.name;
      const Bytes header(d.begin(), d.begin() + 20), session(d.begin() + 20 + len, d.end() - 16);
      // The listed sessions, each from where the one before ends.
      if (session != sessions[at] && at + 1 < sessions.size() && session == sessions[at + 1]) ++at;
      EXPECT_EQ(to_hex(session), to_hex(sessions[at])) << v.name;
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
    EXPECT_EQ(at + 1, sessions.size()) << v.name << ": every listed session is used";
    if (!v.later_sessions.empty()) ++renewed;
    if (v.secure_stats.count("rejected_replay") && v.extra.size() > 0) ++replayed;
  }
  EXPECT_GT(renewed, 0u) << "a vector where the sender draws a new session";
  EXPECT_GT(replayed, 0u) << "a vector with refused recordings";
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
// Each message of a file-distribution vector is the encoding of its listed
// fields, and decodes to them.
TEST(FileVectors, MessagesAreTheirListedFrames) {
  VectorFile f = load("files.vec");
  ASSERT_FALSE(f.vectors.empty());
  std::set<std::string> kinds;
  for (const auto &v : f.vectors) {
    ASSERT_EQ(v.frames.size(), v.messages.size()) << v.name;
    for (size_t i = 0; i < v.frames.size(); ++i) {
      auto fr = jalt_test::fields_of(v.frames[i]);
      const std::string kind = fr["kind"];
      kinds.insert(kind + (fr.count("version") ? fr["version"] : "1"));
      jalt_files::Header h;
      h.version = static_cast<uint8_t>(fr.count("version") ? std::stoul(fr["version"]) : 1);
      h.object_id = static_cast<uint32_t>(std::stoul(fr["object_id"]));
      h.round = static_cast<uint16_t>(std::stoul(fr["round"]));
      h.flags = static_cast<uint16_t>(std::stoul(fr["flags"]));
      h.object_size = std::stoull(fr["size"]);
      Bytes encoded, data = from_hex(fr["data"]);
      jalt_files::Attributes a;
      if (kind == "descriptor") {
        jalt_files::Digest d{};
        Bytes sha = from_hex(fr["sha256"]);
        ASSERT_EQ(sha.size(), 32u);
        std::memcpy(d.data(), sha.data(), 32);
        encoded = jalt_files::encode_descriptor(h, d, static_cast<uint32_t>(std::stoul(fr["objects"])),
                                                static_cast<uint16_t>(std::stoul(fr["rounds"])),
                                                fr["name"]);
      } else if (kind == "chunk") {
        h.name_len = static_cast<uint16_t>(std::stoul(fr["name_len"]));
        h.offset = std::stoull(fr["offset"]);
        encoded = jalt_files::encode_chunk(h, data.data(), data.size());
      } else if (kind == "attributes") {
        a.mode = static_cast<uint32_t>(std::stoul(fr["mode"], nullptr, 8));
        a.sec = std::stoll(fr["mtime_sec"]);
        a.nsec = static_cast<uint32_t>(std::stoul(fr["mtime_nsec"]));
        encoded = jalt_files::encode_attributes(h, a);
      } else {
        ASSERT_EQ(kind, "symbol") << v.name << " message " << i;
        h.offset = std::stoull(fr["offset"]);
        encoded = jalt_files::encode_symbol(h, static_cast<uint8_t>(std::stoul(fr["K"])),
                                            static_cast<uint8_t>(std::stoul(fr["k"])),
                                            static_cast<uint8_t>(std::stoul(fr["position"])),
                                            std::stoull(fr["wire"]), data.data(), data.size());
      }
      EXPECT_EQ(to_hex(encoded), to_hex(v.messages[i])) << v.name << " message " << i;
      jalt_files::Message m;
      ASSERT_EQ(jalt_files::decode(v.messages[i].data(), v.messages[i].size(), &m),
                jalt_files::DecodeResult::kOk)
          << v.name << " message " << i;
      EXPECT_EQ(m.h.version, h.version);
      EXPECT_EQ(m.h.object_id, h.object_id);
      EXPECT_EQ(m.h.round, h.round);
      EXPECT_EQ(m.h.flags, h.flags);
      EXPECT_EQ(m.h.object_size, h.object_size);
      EXPECT_EQ(m.h.kind == jalt_files::Kind::kDescriptor, kind == "descriptor");
      EXPECT_EQ(m.h.kind == jalt_files::Kind::kSymbol, kind == "symbol");
      if (kind == "attributes") {
        EXPECT_EQ(m.attrs.mode, a.mode);
        EXPECT_EQ(m.attrs.sec, a.sec);
      }
      if (kind == "symbol") {
        EXPECT_EQ(m.position, std::stoul(fr["position"]));
        EXPECT_EQ(m.wire, std::stoull(fr["wire"]));
        EXPECT_EQ(Bytes(m.data, m.data + m.symbol_len), data);
      }
    }
    // What the receiver delivers is every message, whole: with one packet a
    // message (k 1, m 0) every message but the lost ones, else all of them.
    std::vector<Bytes> expect;
    for (size_t i = 0; i < v.messages.size(); ++i)
      if (v.k != 1 || v.m != 0 || std::find(v.lose.begin(), v.lose.end(), i) == v.lose.end())
        expect.push_back(v.messages[i]);
    ASSERT_EQ(v.deliver.size(), expect.size()) << v.name;
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(v.deliver[i], expect[i]) << v.name << " " << i;
  }
  for (const char *k : {"descriptor1", "chunk1", "descriptor2", "attributes2", "symbol2"})
    EXPECT_TRUE(kinds.count(k)) << "files.vec holds a message of kind and version " << k;
}

// The vectors with a plan: the file sender, given the listed files and
// settings, makes exactly the listed messages.
TEST(FileVectors, FileSenderMakesTheListedMessages) {
  VectorFile f = load("files.vec");
  size_t planned = 0;
  for (const auto &v : f.vectors) {
    if (v.plan.empty()) continue;
    ++planned;
    std::vector<Bytes> got;
    std::string why;
    ASSERT_TRUE(jalt_test::send_files(v, &got, &why)) << v.name << ": " << why;
    ASSERT_EQ(got.size(), v.messages.size()) << v.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(to_hex(got[i]), to_hex(v.messages[i])) << v.name << " " << i;
  }
  EXPECT_GT(planned, 0u);
}

// The file receiver, given what the library delivered, places every listed
// file whole, with its mode and time, and counts the listed counts; and the
// vector does lose data symbols that only repair can give back.
TEST(FileVectors, FileReceiverRebuildsTheListedFiles) {
  VectorFile f = load("files.vec");
  size_t pulled = 0;
  for (const auto &v : f.vectors) {
    if (v.pull.empty()) continue;
    ++pulled;
    jalt_test::Pulled got;
    std::string why;
    ASSERT_TRUE(jalt_test::pull_files(v, &got, &why)) << v.name << ": " << why;
    EXPECT_EQ(jalt_test::pull_text(got), v.pull) << v.name;
    ASSERT_EQ(got.placed.size(), v.files.size()) << v.name;
    for (size_t i = 0; i < v.files.size(); ++i) {
      jalt_test::SetFile want;
      ASSERT_TRUE(jalt_test::set_file_of(v.files[i], &want, &why)) << why;
      EXPECT_EQ(got.placed[i].name, want.name);
      EXPECT_EQ(to_hex(got.placed[i].data), to_hex(want.data)) << want.name;
      EXPECT_EQ(got.placed[i].mode, want.mode) << want.name;
      EXPECT_EQ(got.placed[i].mtime, want.mtime) << want.name;
    }
    size_t lost_data = 0;
    for (size_t i : v.lose) {
      ASSERT_LT(i, v.frames.size());
      auto fr = jalt_test::fields_of(v.frames[i]);
      lost_data += fr["kind"] == "symbol" && std::stoul(fr["position"]) < std::stoul(fr["k"]);
    }
    EXPECT_GT(lost_data, 0u) << v.name;
    EXPECT_EQ(jalt_test::fields_of(v.pull)["groups_rebuilt"] != "0", true) << v.name;
  }
  EXPECT_GT(pulled, 0u);
}

// The symbols are what docs/file-distribution.md says: data symbol i of a
// group is the file's S bytes from offset + i x S (the last padded with 00),
// and repair symbol K + t is redundancy packet t of the library's block code
// with k = K, m = 255 - K over the group's data symbols, the positions k ..
// K - 1 of a shorter group holding the zero element (FF) throughout.
TEST(FileVectors, SymbolsAreTheFilesBytesAndTheBlockCodesRedundancy) {
  VectorFile f = load("files.vec");
  size_t repair = 0, data = 0;
  for (const auto &v : f.vectors) {
    std::map<uint32_t, Bytes> content;  // by object id, in the order of the file records
    for (size_t i = 0; i < v.files.size(); ++i) {
      jalt_test::SetFile sf;
      std::string why;
      ASSERT_TRUE(jalt_test::set_file_of(v.files[i], &sf, &why)) << why;
      content[static_cast<uint32_t>(i + 1)] = sf.data;
    }
    for (const auto &frame : v.frames) {
      auto fr = jalt_test::fields_of(frame);
      if (fr["kind"] != "symbol") continue;
      const Bytes &file = content.at(static_cast<uint32_t>(std::stoul(fr["object_id"])));
      const unsigned K = static_cast<unsigned>(std::stoul(fr["K"])), k = static_cast<unsigned>(std::stoul(fr["k"]));
      const unsigned pos = static_cast<unsigned>(std::stoul(fr["position"]));
      const size_t off = std::stoull(fr["offset"]);
      const Bytes sym = from_hex(fr["data"]);
      const size_t S = sym.size();
      ASSERT_GT(S, 0u);
      Bytes group(size_t(K) * S, 0xFF);
      for (size_t b = 0; b < size_t(k) * S; ++b) group[b] = off + b < file.size() ? file[off + b] : 0x00;
      if (pos < k) {
        ++data;
        EXPECT_EQ(to_hex(sym), to_hex(Bytes(group.begin() + long(pos * S), group.begin() + long((pos + 1) * S))))
            << v.name << ": " << frame;
        continue;
      }
      ++repair;
      ASSERT_GE(pos, K);
      Bytes out(size_t(255 - K) * S);
      ASSERT_EQ(mc_fec_encode(group.data(), out.data(), static_cast<uint32_t>(S), static_cast<uint8_t>(K),
                              static_cast<uint8_t>(255 - K)),
                1);
      EXPECT_EQ(to_hex(sym), to_hex(Bytes(out.begin() + long((pos - K) * S), out.begin() + long((pos - K + 1) * S))))
          << v.name << ": " << frame;
    }
  }
  EXPECT_GT(data, 0u);
  EXPECT_GT(repair, 0u);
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
