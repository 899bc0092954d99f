// The object-level code of file distribution (framing 2) without sockets:
// the code against the library's parity check, rebuilding from any K
// symbols, the symbol framing, and whole runs of the coded sender into
// receivers that lose messages, join late or predate the framing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "code.h"
#include "fec/codec.h"
#include "fec/kernels.h"
#include "framing.h"
#include "receiver.h"
#include "sender.h"

namespace fs = std::filesystem;
using namespace jalt_files;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// ------------------------------------------------------------ the code

// All 255 symbols of a group: data (k of them, K - k zero positions
// skipped) and every repair position.
std::vector<Bytes> codeword(const GroupCode &c, unsigned k, size_t len, uint32_t seed) {
  std::vector<Bytes> sym(kCodeLength);
  std::vector<const uint8_t *> in;
  for (unsigned j = 0; j < k; ++j) {
    sym[j] = random_bytes(len, seed + j);
    in.push_back(sym[j].data());
  }
  std::vector<unsigned> pos;
  std::vector<uint8_t *> out;
  for (unsigned p = c.K(); p < kCodeLength; ++p) {
    sym[p].assign(len, 0);
    pos.push_back(p);
  }
  for (unsigned p : pos) out.push_back(sym[p].data());
  c.encode(k, in.data(), pos.data(), pos.size(), out.data(), len);
  return sym;
}

TEST(FilesCode, CodewordsSatisfyTheLibrarysParityCheck) {
  // Every parity row of the library's code with k = K, m = 255 - K sums to
  // zero over the codeword (symbols are logarithms; a shortened group's
  // absent data positions are zero elements): the repair is the unique
  // redundancy mc_fec_encode makes for that geometry.
  const auto &F = mc_fec_field;
  for (auto [K, k] : {std::pair{1u, 1u}, {4u, 4u}, {64u, 64u}, {64u, 17u}, {200u, 3u}, {254u, 254u}}) {
    SCOPED_TRACE("K " + std::to_string(K) + " k " + std::to_string(k));
    const GroupCode &c = GroupCode::of(K);
    const size_t len = 23;
    auto sym = codeword(c, k, len, K * 7 + k);
    for (unsigned r = 0; r < kCodeLength - K; ++r)
      for (size_t q = 0; q < len; ++q) {
        uint8_t sum = 0;
        for (unsigned j = 0; j < kCodeLength; ++j) {
          if (j >= k && j < K) continue;
          sum ^= F.mul[F.exp[mc_fec_parity(r, j)]][F.exp[sym[j][q]]];
        }
        ASSERT_EQ(sum, 0) << "row " << r << " byte " << q;
      }
  }
}

TEST(FilesCode, AnyKSymbolsRebuildTheGroupWhateverTheirMix) {
  struct Case {
    unsigned K, k;
    const char *what;
  } cases[] = {{64, 64, "a full group"},       {64, 17, "a shortened last group"}, {1, 1, "one symbol"},
               {254, 254, "one repair position"}, {64, 1, "one data symbol of 64"}, {128, 128, "a large group"}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    const GroupCode &c = GroupCode::of(cs.K);
    const size_t len = 61;
    auto sym = codeword(c, cs.k, len, cs.K + cs.k);
    std::vector<unsigned> all;
    for (unsigned j = 0; j < cs.k; ++j) all.push_back(j);
    for (unsigned p = cs.K; p < kCodeLength; ++p) all.push_back(p);
    std::mt19937 rng(cs.K * 31 + cs.k);
    // Random picks, then the extremes: data alone, and repair alone where
    // there is enough of it.
    std::vector<std::vector<unsigned>> picks;
    for (int t = 0; t < 12; ++t) {
      std::shuffle(all.begin(), all.end(), rng);
      picks.emplace_back(all.begin(), all.begin() + cs.k);
    }
    std::sort(all.begin(), all.end());
    picks.emplace_back(all.begin(), all.begin() + cs.k);
    if (kCodeLength - cs.K >= cs.k) picks.emplace_back(all.end() - cs.k, all.end());
    for (const auto &have : picks) {
      std::vector<const uint8_t *> in;
      for (unsigned p : have) in.push_back(sym[p].data());
      unsigned lost = 0;
      for (unsigned p : have) lost += p >= cs.K;
      std::vector<Bytes> out(lost, Bytes(len));
      std::vector<uint8_t *> outp;
      for (auto &o : out) outp.push_back(o.data());
      std::vector<unsigned> missing;
      ASSERT_TRUE(c.decode(cs.k, have.data(), in.data(), outp.data(), len, &missing));
      ASSERT_EQ(missing.size(), lost);
      for (size_t t = 0; t < missing.size(); ++t) EXPECT_EQ(out[t], sym[missing[t]]) << "position " << missing[t];
    }
  }
  // Positions that cannot make a group are refused, not decoded into junk.
  const GroupCode &c = GroupCode::of(8);
  auto sym = codeword(c, 4, 5, 1);
  Bytes junk(5);
  std::vector<const uint8_t *> in(4, sym[0].data());
  std::vector<uint8_t *> out(4, junk.data());
  std::vector<unsigned> missing;
  for (std::vector<unsigned> have : {std::vector<unsigned>{0, 0, 1, 2}, {0, 1, 2, 5}, {0, 1, 2, 255}}) {
    EXPECT_FALSE(c.decode(4, have.data(), in.data(), out.data(), 5, &missing)) << have[3];
  }
}

// ------------------------------------------------------------ framing

TEST(FilesFraming, SymbolRoundTripAndMalformedSymbols) {
  Header h;
  h.object_id = 3;
  h.round = 2;
  h.object_size = 100000;
  h.offset = 64 * 100;
  Bytes data = random_bytes(100, 5);
  Bytes good = encode_symbol(h, 64, 64, 70, 123456789, data.data(), data.size());
  Message m;
  ASSERT_EQ(decode(good.data(), good.size(), &m), DecodeResult::kOk);
  EXPECT_EQ(m.h.version, kVersionCoded);
  EXPECT_EQ(m.h.kind, Kind::kSymbol);
  EXPECT_EQ(std::tie(m.code_K, m.code_k, m.position), std::make_tuple(uint8_t{64}, uint8_t{64}, uint8_t{70}));
  EXPECT_EQ(m.wire, 123456789u);
  EXPECT_EQ(m.symbol_len, 100u);
  EXPECT_EQ(Bytes(m.data, m.data + m.symbol_len), data);
  EXPECT_EQ(m.h.offset, 6400u);
  struct Case {
    const char *what;
    size_t at;
    uint8_t value;
    DecodeResult want;
  } cases[] = {
      {"K of 0", 36, 0, DecodeResult::kBadKind},
      {"K of 255", 36, 255, DecodeResult::kBadKind},
      {"k of 0", 37, 0, DecodeResult::kBadKind},
      {"k above K", 37, 65, DecodeResult::kBadKind},
      {"position 255", 38, 255, DecodeResult::kBadKind},
      {"reserved byte set", 39, 1, DecodeResult::kBadKind},
      {"a name length", 7, 1, DecodeResult::kBadLength},
      {"version 1", 4, 1, DecodeResult::kBadKind},
  };
  for (const auto &c : cases) {
    Bytes b = good;
    b[c.at] = c.value;
    EXPECT_EQ(decode(b.data(), b.size(), &m), c.want) << c.what;
  }
  // A shortened group: position 20 of k = 17, K = 64 is no symbol.
  Bytes gap = encode_symbol(h, 64, 17, 20, 1, data.data(), data.size());
  EXPECT_EQ(decode(gap.data(), gap.size(), &m), DecodeResult::kBadKind);
  // A symbol with no bytes, and a group whose data would wrap around.
  Bytes empty = encode_symbol(h, 64, 64, 1, 1, data.data(), 0);
  EXPECT_EQ(decode(empty.data(), empty.size(), &m), DecodeResult::kBadLength);
  h.offset = UINT64_MAX - 50;
  Bytes wrap = encode_symbol(h, 64, 64, 1, 1, data.data(), data.size());
  EXPECT_EQ(decode(wrap.data(), wrap.size(), &m), DecodeResult::kBadOffset);
}

// ------------------------------------------------------------ runs

class FilesCoded : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jalt-files-code-test-XXXXXX";
    root_ = mkdtemp(t);
    fs::create_directory(root_ / "src");
    // A file of several groups with a short last one, one exact group, a
    // small one and an empty one.
    const std::vector<std::pair<std::string, size_t>> layout = {
        {"big.bin", 1000000}, {"group.bin", 64 * kS}, {"small.bin", 5000}, {"empty", 0}};
    uint32_t seed = 1;
    for (const auto &[name, size] : layout) {
      Bytes b = random_bytes(size, seed++);
      std::ofstream(root_ / "src" / name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                                  static_cast<std::streamsize>(b.size()));
      files_.push_back({(root_ / "src" / name).string(), "set/" + name});
      contents_[name] = b;
      set_bytes_ += size;
    }
    std::string why;
    ASSERT_TRUE(hash_files(&files_, &why)) << why;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The messages of a whole coded run of the set.
  std::vector<Bytes> run(uint16_t rounds) {
    CarouselPlan plan;
    plan.coded = true;
    plan.chunk = kS;
    plan.rounds = rounds;
    plan.attributes = true;
    std::vector<Bytes> out;
    std::string why;
    EXPECT_TRUE(run_carousel(files_, plan, [&](const Bytes &m) { out.push_back(m); return true; }, {}, {}, &why))
        << why;
    return out;
  }

  struct Outcome {
    bool complete = false;
    uint64_t first = 0, done = 0;  // the sender's wire bytes
    std::vector<std::string> log;
  };
  // One receiver in its own directory, fed from message `from` on, each
  // message lost with probability loss; it stops once its set is complete.
  Outcome receive(const std::vector<Bytes> &msgs, double loss, uint32_t seed, size_t from = 0,
                  Limits limits = Limits{}) {
    Outcome out;
    const fs::path dir = root_ / ("rx" + std::to_string(serial_++));
    fs::create_directory(dir);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    {
      Receiver rx(fd, limits, [&](const std::string &l) { out.log.push_back(l); });
      std::mt19937 rng(seed);
      std::bernoulli_distribution lost(loss);
      for (size_t i = from; i < msgs.size(); ++i) {
        if (lost(rng)) continue;
        rx.take(msgs[i].data(), msgs[i].size());
        if (rx.set_complete()) {
          out.complete = true;
          break;
        }
      }
      out.first = rx.first_wire();
      out.done = rx.last_wire();
      last_malformed_ = rx.malformed();
      last_refused_ = {rx.refused_version(), rx.refused_version_messages()};
      rx.finish(false);
    }
    close(fd);
    if (out.complete)
      for (const auto &[name, b] : contents_) {
        std::ifstream f(dir / "set" / name, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == std::string(b.begin(), b.end())) << name << " byte-identical";
      }
    return out;
  }

  static constexpr size_t kS = 4028;  // a symbol of one 4096-byte datagram
  fs::path root_;
  std::vector<SourceFile> files_;
  std::map<std::string, Bytes> contents_;
  uint64_t set_bytes_ = 0;
  int serial_ = 0;
  uint64_t last_malformed_ = 0;
  std::pair<uint8_t, uint64_t> last_refused_;
};

TEST_F(FilesCoded, EveryRoundSendsNewSymbolsUntilTheCodeIsSpent) {
  // 1 + 5 x 32 = 161 repair positions of 191: six rounds repeat no symbol.
  auto msgs = run(6);
  std::set<std::tuple<uint32_t, uint64_t, uint8_t>> seen;
  std::map<uint16_t, size_t> per_round;
  for (const auto &b : msgs) {
    Message m;
    ASSERT_EQ(decode(b.data(), b.size(), &m), DecodeResult::kOk);
    EXPECT_EQ(m.h.version, kVersionCoded) << "every message of the run";
    if (m.h.kind != Kind::kSymbol) continue;
    EXPECT_TRUE(seen.insert({m.h.object_id, m.h.offset, m.position}).second)
        << "object " << m.h.object_id << " group at " << m.h.offset << " position " << int(m.position) << " again";
    if (m.h.round > 1 && m.code_k == 64) {
      EXPECT_GE(m.position, 64) << "later rounds carry repair";
    }
    ++per_round[m.h.round];
  }
  // Round 1 the data; every later round half as many symbols more.
  const size_t data = per_round[1];
  EXPECT_EQ(data, (1000000 + kS - 1) / kS + 64 + 2);
  for (uint16_t r = 2; r <= 6; ++r) EXPECT_NEAR(static_cast<double>(per_round[r]), data / 2.0, 4.0) << r;
  // Past 255 positions the oldest come again, the data first.
  auto more = run(8);
  size_t again = 0;
  seen.clear();
  for (const auto &b : more) {
    Message m;
    decode(b.data(), b.size(), &m);
    if (m.h.kind == Kind::kSymbol && !seen.insert({m.h.object_id, m.h.offset, m.position}).second) {
      ++again;
      if (again == 1) {
        EXPECT_LT(m.position, m.code_k) << "the first repeated symbol is a data symbol";
      }
    }
  }
  EXPECT_GT(again, 0u);
}

TEST_F(FilesCoded, EightReceiversCompleteNearTheLimitAndALateOneWithinTheSameBound) {
  // The sender's wire bytes until the receiver had the whole set, over the
  // set's bytes (W): near 1 / (1 - p), within the bounds of the targets.
  const auto msgs = run(10);
  size_t half = 0;  // the first message of round 6
  for (size_t i = 0; i < msgs.size() && !half; ++i) {
    Message m;
    decode(msgs[i].data(), msgs[i].size(), &m);
    if (m.h.round == 6) half = i;
  }
  ASSERT_GT(half, 0u);
  struct Case {
    double loss, bound;
  } cases[] = {{0.0, 1.05}, {0.05, 1.25}, {0.20, 1.6}, {0.30, 1.9}};
  for (const auto &c : cases) {
    SCOPED_TRACE("loss " + std::to_string(c.loss));
    double worst = 0;
    for (uint32_t r = 0; r < 8; ++r) {
      Outcome o = receive(msgs, c.loss, 100 + r + static_cast<uint32_t>(c.loss * 1000));
      ASSERT_TRUE(o.complete) << "receiver " << r;
      const double w = static_cast<double>(o.done) / static_cast<double>(set_bytes_);
      EXPECT_GE(w, 1.0 / (1.0 - c.loss) * 0.97) << "no receiver beats the limit by more than the framing's share";
      worst = std::max(worst, w);
    }
    EXPECT_LE(worst, c.bound);
    // Joining as round 6 begins: nothing of the data rounds, only repair
    // and, past the code's 255 symbols, data again.
    Outcome late = receive(msgs, c.loss, 999, half);
    ASSERT_TRUE(late.complete);
    const double late_w = static_cast<double>(late.done - late.first) / static_cast<double>(set_bytes_);
    EXPECT_LE(late_w, c.bound);
    std::printf("loss %2.0f %%: W %.3f for 8 receivers, %.3f for the late one, limit %.3f\n", c.loss * 100, worst,
                late_w, 1 / (1 - c.loss));
  }
}

TEST_F(FilesCoded, AReceiverOfTheOldFramingRefusesTheNewOneClearly) {
  const auto msgs = run(2);
  Limits old;
  old.max_version = 1;
  Outcome o = receive(msgs, 0, 1, 0, old);
  EXPECT_FALSE(o.complete);
  EXPECT_EQ(last_refused_, std::make_pair(uint8_t{2}, static_cast<uint64_t>(msgs.size())));
  EXPECT_EQ(last_malformed_, 0u) << "refused as a newer framing, not counted as damage";
  ASSERT_EQ(o.log.size(), 1u) << "said once";
  EXPECT_EQ(o.log[0], "messages of framing version 2 refused: this receiver takes version 1 (the sender is newer)");
  // And today's receiver refuses a framing newer than its own the same way.
  std::vector<Bytes> newer = msgs;
  for (auto &b : newer) b[4] = 3;
  Outcome n = receive(newer, 0, 1);
  EXPECT_FALSE(n.complete);
  ASSERT_FALSE(n.log.empty());
  EXPECT_EQ(n.log[0], "messages of framing version 3 refused: this receiver takes versions 1 to 2 (the sender is newer)");
}

TEST_F(FilesCoded, SymbolsThatContradictTheirObjectAreIgnoredAndBadRepairIsDiscardedAndRefilled) {
  auto msgs = run(6);
  // Forged copies of the first symbol of the exact group's file: another
  // symbol size, another K, a group that starts off a group boundary, a k
  // that does not fit the object; each put right after the real one (the
  // first symbol of an object fixes its geometry, as its first message
  // fixes its size).
  Message first;
  size_t at = 0;
  for (; at < msgs.size(); ++at) {
    decode(msgs[at].data(), msgs[at].size(), &first);
    if (first.h.kind == Kind::kSymbol && first.h.round == 2 && first.h.object_id == 2) break;
  }
  ASSERT_LT(at, msgs.size());
  Bytes body(first.data, first.data + first.symbol_len);
  std::vector<Bytes> forged;
  Header h = first.h;
  forged.push_back(encode_symbol(h, 64, first.code_k, first.position, 1, body.data(), body.size() - 1));
  forged.push_back(encode_symbol(h, 32, 32, first.position, 1, body.data(), body.size()));
  Header off = h;
  off.offset += kS;
  forged.push_back(encode_symbol(off, 64, first.code_k, first.position, 1, body.data(), body.size()));
  forged.push_back(encode_symbol(h, 64, 3, 200, 1, body.data(), body.size()));
  // Data symbols with the bytes of the repair, and a whole group's repair
  // altered: round 1 lost for this receiver, so the group is rebuilt from
  // bad symbols once, fails its hash and comes whole from the next rounds.
  std::vector<Bytes> stream;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Bytes &b = msgs[i];
    if (i == at + 1) stream.insert(stream.end(), forged.begin(), forged.end());
    Message m;
    decode(b.data(), b.size(), &m);
    if (m.h.round == 1 && m.h.kind == Kind::kSymbol && m.h.object_id == 2) continue;  // the exact group
    Bytes c = b;
    if (m.h.round == 2 && m.h.kind == Kind::kSymbol && m.h.object_id == 2) c.back() ^= 1;
    stream.push_back(c);
  }
  Outcome o = receive(stream, 0, 1);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(last_malformed_, forged.size()) << "the forged symbols";
  bool mismatch = false;
  for (const auto &l : o.log) mismatch |= l.find("SHA-256 mismatch") != std::string::npos;
  EXPECT_TRUE(mismatch) << "the group rebuilt from altered repair failed its hash and was taken again";
}

TEST_F(FilesCoded, RepairHeldForShortGroupsStaysWithinItsBound) {
  // A receiver that missed round 1 holds repair symbols until their groups
  // have enough; beyond the bound it drops them and says so once, and the
  // files whose data comes again (past the code's 255 symbols) complete.
  const auto msgs = run(10);  // rounds 7 to 10 send the data again
  std::vector<Bytes> later;
  for (const auto &b : msgs) {
    Message m;
    decode(b.data(), b.size(), &m);
    if (m.h.round > 1) later.push_back(b);
  }
  Limits small;
  small.max_held = 10 * kS;
  Outcome o = receive(later, 0, 1, 0, small);
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(),
                       "more repair symbols than the memory allowed for them: some dropped"),
            1);
  for (const char *f : {"object 1 \"set/big.bin\": complete, SHA-256 verified",
                        "object 2 \"set/group.bin\": complete, SHA-256 verified"})
    EXPECT_EQ(std::count(o.log.begin(), o.log.end(), f), 1) << f;
  // Unbounded, the same messages complete the whole set from repair.
  Outcome u = receive(later, 0, 1);
  EXPECT_TRUE(u.complete);
}

}  // namespace
