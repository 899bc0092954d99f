// The file-distribution module without sockets: the framing, the carousel's
// order, and the receiver against lost, repeated, late, interleaved and
// hostile messages, in a scratch directory whose parent shows whether
// anything was written outside it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framing.h"
#include "receiver.h"
#include "sender.h"

namespace fs = std::filesystem;
using namespace jalt_files;

namespace jalt_files {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ObjectState. Without it a failed comparison would show a raw value instead of a word.
void PrintTo(ObjectState s, std::ostream *os) {
  // Indexed by the enumerator's numeric value, with no bounds check. A state added to ObjectState
  // or moved within it needs the same change here, or the lookup prints the wrong word or reads
  // past the four entries.
  static const char *names[] = {"receiving", "complete", "refused", "failed"};
  *os << names[static_cast<int>(s)];
}
}  // namespace jalt_files

namespace {

using Bytes = std::vector<uint8_t>;

// The same seed gives the same bytes on any platform, because the standard fixes the output of
// mt19937. A failing test can therefore be repeated exactly. The cast keeps the low 8 bits of each
// 32-bit draw.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Hashes a buffer in memory, giving the tests a digest to put in a descriptor or to compare with
// what hash_files stored after reading the file.
Digest sha(const Bytes &b) {
  Sha256 h;
  h.update(b.data(), b.size());
  return h.final();
}

// A file that cannot be opened gives an empty string, not an error, because the iterator over a
// failed stream is at its end from the start. Comparing the result with non-empty content
// therefore also checks that the file exists.
std::string slurp(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces what the file held before. The stream closes when the function returns, so the bytes
// are flushed before the next statement of a test reads or hashes them. An empty vector still
// creates the file.
void spit(const fs::path &p, const Bytes &b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every entry below root, as relative paths (symbolic links not followed).
std::set<std::string> tree(const fs::path &root) {
  std::set<std::string> out;
  // The iterator reports a symbolic link as an entry but does not descend through it.
  // lexically_relative works on the text of the path, so a link keeps its own name and is not
  // resolved to its target.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

// ------------------------------------------------------------ framing

TEST(FilesFraming, ChunkAndDescriptorRoundTrip) {
  Bytes data = random_bytes(1000, 1);
  Header h;
  h.object_id = 7;
  h.round = 3;
  // The size and the offset both exceed 32 bits, so a field cut to 32 bits anywhere on the way
  // through encode_chunk and decode would come back different.
  h.object_size = 0x123456789ull;
  h.offset = 0x100000000ull;
  h.name_len = 5;
  Bytes chunk = encode_chunk(h, data.data(), data.size());
  ASSERT_EQ(chunk.size(), kHeaderLen + 1000);
  // The byte table: magic, version, kind, then big-endian fields.
  EXPECT_EQ(std::string(chunk.begin(), chunk.begin() + 4), "JLTF");
  EXPECT_EQ(chunk[4], 1);
  EXPECT_EQ(chunk[5], 0);
  EXPECT_EQ(chunk[7], 5);
  EXPECT_EQ(chunk[11], 7);
  EXPECT_EQ(chunk[13], 3);
  // The size fills bytes 16 to 23, highest first: 00 00 00 01 23 45 67 89. Byte 19 is therefore
  // 0x01 and byte 23 is 0x89. A little-endian writer would put 0x89 at byte 16.
  EXPECT_EQ(chunk[19], 0x01);
  EXPECT_EQ(chunk[23], 0x89);
  EXPECT_EQ(chunk[27], 0x01);
  // The payload length fills bytes 32 to 35. 1000 is 0x3E8, so the last two bytes are 0x03 and
  // 0xE8. Byte 35 ends the header.
  EXPECT_EQ(chunk[34], 0x03);
  EXPECT_EQ(chunk[35], 0xE8);
  Message m;
  ASSERT_EQ(decode(chunk.data(), chunk.size(), &m), DecodeResult::kOk);
  EXPECT_EQ(m.h.kind, Kind::kChunk);
  EXPECT_EQ(m.h.object_id, 7u);
  EXPECT_EQ(m.h.round, 3);
  EXPECT_EQ(m.h.object_size, 0x123456789ull);
  EXPECT_EQ(m.h.offset, 0x100000000ull);
  EXPECT_EQ(m.h.length, 1000u);
  EXPECT_EQ(Bytes(m.data, m.data + 1000), data);

  Digest d = sha(data);
  Header dh;
  dh.object_id = 2;
  dh.object_size = 1000;
  dh.flags = kFlagFinal;
  // kind, length and name_len are not set in dh. encode_descriptor has to supply them, since
  // decode checks them against the message it is given.
  Bytes desc = encode_descriptor(dh, d, 9, 4, "dir/a b.bin");
  // The 11 is the length of "dir/a b.bin" in bytes. The name follows the fixed part with no
  // terminator or padding.
  ASSERT_EQ(desc.size(), kHeaderLen + kDescriptorFixedLen + 11);
  Message md;
  ASSERT_EQ(decode(desc.data(), desc.size(), &md), DecodeResult::kOk);
  EXPECT_EQ(md.h.kind, Kind::kDescriptor);
  EXPECT_EQ(md.h.flags, kFlagFinal);
  EXPECT_EQ(md.hash, d);
  EXPECT_EQ(md.objects, 9u);
  EXPECT_EQ(md.rounds, 4);
  EXPECT_EQ(md.name, "dir/a b.bin");
}

// Each case starts from a well-formed message and bends one aspect of it, so the expected result
// names the check that must catch it. Where a byte is appended and the length field is raised to
// match, the general length check passes and the check particular to that kind must refuse the
// message.
TEST(FilesFraming, MalformedMessagesAreRefused) {
  Header h;
  h.object_id = 1;
  h.object_size = 10;
  Bytes good = encode_chunk(h, reinterpret_cast<const uint8_t *>("0123456789"), 10);
  Bytes desc = encode_descriptor(h, Digest{}, 1, 1, "name");
  Bytes attrs = encode_attributes(h, Attributes{0755, 1700000000, 5});
  Bytes dir = encode_entry(h, 2, EntryType::kDirectory, Attributes{}, "d", "");
  Bytes link = encode_entry(h, 2, EntryType::kSymlink, Attributes{}, "l", "../t");
  // In the "wrap" case the offset becomes 2^64-1. Adding the 10 bytes of payload in 64 bits gives
  // 9, which is below the object size of 10, so a plain test of offset + length against the size
  // would let it through. The bound has to be checked in a way that cannot overflow.
  struct Case {
    const char *what;
    Bytes bytes;
    DecodeResult want;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 35), DecodeResult::kShort},
      {"magic", [&] { Bytes b = good; b[0] = 'X'; return b; }(), DecodeResult::kBadMagic},
      {"version 0", [&] { Bytes b = good; b[4] = 0; return b; }(), DecodeResult::kBadVersion},
      {"a version newer than the code", [&] { Bytes b = good; b[4] = 3; return b; }(), DecodeResult::kBadVersion},
      {"kind", [&] { Bytes b = good; b[5] = 5; return b; }(), DecodeResult::kBadKind},
      {"a symbol in version 1", [&] { Bytes b = good; b[5] = 4; return b; }(), DecodeResult::kBadKind},
      {"cut", Bytes(good.begin(), good.end() - 1), DecodeResult::kBadLength},
      {"extra", [&] { Bytes b = good; b.push_back(0); return b; }(), DecodeResult::kBadLength},
      {"wrap", [&] { Bytes b = good; for (int i = 24; i < 32; ++i) b[static_cast<size_t>(i)] = 0xFF; return b; }(),
       DecodeResult::kBadOffset},
      // A descriptor whose name_len disagrees with its length.
      {"name_len", [&] { Bytes b = desc; b[7] = 5; return b; }(), DecodeResult::kBadLength},
      {"attributes too long", [&] { Bytes b = attrs; b.push_back(0); b[35] = 17; return b; }(), DecodeResult::kBadLength},
      {"attributes with a name", [&] { Bytes b = attrs; b[7] = 1; return b; }(), DecodeResult::kBadLength},
      {"entry of an unknown type", [&] { Bytes b = dir; b[36 + 4] = 2; return b; }(), DecodeResult::kBadKind},
      {"directory with a target", [&] { Bytes b = dir; b.push_back('x'); b[35] += 1; return b; }(), DecodeResult::kBadLength},
      {"entry shorter than its name", [&] { Bytes b = link; b[7] = 30; return b; }(), DecodeResult::kBadLength},
  };
  // Failures here do not stop the loop, and the case's label goes into the message, so one run
  // shows which of the malformed forms are misjudged.
  for (const auto &c : cases) {
    Message m;
    EXPECT_EQ(decode(c.bytes.data(), c.bytes.size(), &m), c.want) << c.what;
  }
  // The well-formed ones decode to what was encoded.
  Message m;
  ASSERT_EQ(decode(attrs.data(), attrs.size(), &m), DecodeResult::kOk);
  EXPECT_EQ(m.h.kind, Kind::kAttributes);
  EXPECT_EQ(m.attrs.mode, 0755u);
  EXPECT_EQ(m.attrs.sec, 1700000000);
  EXPECT_EQ(m.attrs.nsec, 5u);
  ASSERT_EQ(decode(link.data(), link.size(), &m), DecodeResult::kOk);
  EXPECT_EQ(m.entry_type, EntryType::kSymlink);
  EXPECT_EQ(m.entries, 2u);
  EXPECT_EQ(m.name, "l");
  EXPECT_EQ(m.target, "../t");
}

TEST(FilesFraming, NameRules) {
  // The accepted names sit close to the refused ones: "a..b" has two dots that are not a whole
  // component, ".hidden" starts with a dot but is not reserved, and 255 bytes is the longest
  // component allowed.
  for (const std::string &ok : std::vector<std::string>{"a", "dir/a b.bin", "x/y/z", "\xc3\xa9t\xc3\xa9", ".hidden", "a..b", std::string(255, 'n')})
    EXPECT_EQ(name_problem(ok), "") << ok;
  struct Case {
    // reason is looked up as a substring of what name_problem returns, so the text around it may
    // change. The name with two 600-byte parts breaks both limits, with 1201 bytes in all and
    // components over 255, and must be reported for its total length.
    std::string name, reason;
  } refused[] = {
      {"", "empty name"},
      {"/etc/x", "absolute path"},
      {"../x", "parent directory reference"},
      {"a/../../x", "parent directory reference"},
      {"a/..", "parent directory reference"},
      {"a//b", "empty path component"},
      {"a/", "empty path component"},
      {"./a", "'.' path component"},
      {"a\nb", "control character"},
      {std::string("a\0b", 3), "control character"},
      {std::string(256, 'n'), "longer than 255 bytes"},
      {std::string(600, 'a') + "/" + std::string(600, 'b'), "longer than 1024 bytes"},
      {".jalt-part.1.2.3", "reserved name"},
  };
  for (const auto &c : refused) EXPECT_NE(name_problem(c.name).find(c.reason), std::string::npos) << c.name;
  // Quotes and backslashes are escaped so that the printed form has one reading. The escape byte
  // becomes the text \x1b, so a name that holds a terminal control sequence cannot act on the
  // terminal that shows the log.
  EXPECT_EQ(printable("a \"b\"\x1b[2J\\"), "\"a \\\"b\\\"\\x1b[2J\\\\\"");
  // UTF-8 as it is; control characters and ill-formed bytes escaped.
  struct Shown {
    const char *what;
    // Some literals are split in two because a \x escape swallows any hex digits that follow:
    // "\x9b2J" would be read as one oversized escape. The expected strings escape an ill-formed
    // sequence byte by byte. The overlong pair c0 af stands for '/' to a lenient decoder, and f4
    // 90 80 80 is U+110000, one past the last code point.
    std::string name, shown;
  } shown[] = {
      {"accents", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"CJK and emoji", "\xe6\x97\xa5\xf0\x9f\x93\x81", "\"\xe6\x97\xa5\xf0\x9f\x93\x81\""},
      {"C1 control CSI", "a\xc2\x9b" "2J", "\"a\\xc2\\x9b" "2J\""},
      {"bidirectional override", "x\xe2\x80\xaey", "\"x\\xe2\\x80\\xaey\""},
      {"lone continuation byte", "a\x80", "\"a\\x80\""},
      {"overlong slash", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"cut short", "\xe6\x97", "\"\\xe6\\x97\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"Latin-1 byte", "caf\xe9", "\"caf\\xe9\""},
  };
  for (const auto &c : shown) EXPECT_EQ(printable(c.name), c.shown) << c.what;
}

// Ranges are half-open, [begin, end), and add returns how many bytes were not held before. That
// return value lets a caller tell fresh data from a repeat without another lookup.
TEST(FilesRangeSet, MergesAndReportsGaps) {
  RangeSet r;
  EXPECT_EQ(r.add(10, 20), 10u);
  EXPECT_EQ(r.add(30, 40), 10u);
  // Of the ten bytes 15 to 24, the first five are already held, so only 20 to 24 count. The set is
  // now [10, 25) and [30, 40).
  EXPECT_EQ(r.add(15, 25), 5u);  // overlap counts only the new bytes
  EXPECT_EQ(r.add(10, 20), 0u);
  EXPECT_TRUE(r.covers(12, 25));
  // Both ends of [24, 31) are held, but bytes 25 to 29 are not. covers must look at the whole
  // span, not just its ends.
  EXPECT_FALSE(r.covers(24, 31));
  using G = std::vector<std::pair<uint64_t, uint64_t>>;
  // The argument is the size of the whole object, so the stretch after the last held range counts
  // as a gap too. With a size of 40, as below, that last gap disappears instead of showing as an
  // empty pair.
  EXPECT_EQ(r.missing(50), (G{{0, 10}, {25, 30}, {40, 50}}));
  EXPECT_EQ(r.add(25, 30), 5u);  // touching ranges merge
  EXPECT_EQ(r.missing(40), (G{{0, 10}}));
  EXPECT_EQ(r.add(0, 40), 10u);
  EXPECT_EQ(r.missing(40), G{});
  EXPECT_EQ(r.bytes(), 40u);
}

// ------------------------------------------------------------ sender

class FilesScratch : public ::testing::Test {
 protected:
  // The receiving directory is one level below the scratch root, so a name that climbs out of it
  // with ".." lands in root_, where expect_nothing_outside can see it, and not in the shared /tmp.
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/jalt-files-test-XXXXXX";
    root_ = mkdtemp(t);
    dir_ = root_ / "in";
    fs::create_directory(dir_);
    // The receiver is given this descriptor, not a path. A test that removes and recreates dir_
    // must also reopen it, because the old descriptor keeps referring to the deleted directory.
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd_, 0);
  }
  // Runs after a failed assertion too, so scratch directories do not pile up. Tests that replace
  // dir_fd_ close the old one first, which leaves one descriptor to close here.
  void TearDown() override {
    close(dir_fd_);
    fs::remove_all(root_);
  }
  // The parent holds nothing but the receiving directory and what the
  // test planted itself.
  void expect_nothing_outside(std::set<std::string> planted = {}) {
    // Only the names directly under root_ are compared, without their contents. A test that plants
    // a directory there must check separately that it is still empty, and a planted file that it
    // is unchanged.
    planted.insert("in");
    std::set<std::string> top;
    for (const auto &e : fs::directory_iterator(root_)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, planted);
  }
  // No temporary file is left in the receiving directory.
  void expect_no_temp() {
    for (const auto &p : tree(dir_)) EXPECT_EQ(p.find(kPartPrefix), std::string::npos) << p;
  }
  std::vector<std::string> log_;
  // The callback holds a pointer to the fixture, so a Receiver using it must not outlive the test
  // body. Lines from successive receivers in one test pile up in log_, so a test that counts them
  // per receiver clears it first.
  Receiver::Log logger() {
    return [this](const std::string &l) { log_.push_back(l); };
  }
  fs::path root_, dir_;
  int dir_fd_ = -1;
};

// The messages of a whole carousel run.
std::vector<Bytes> carousel(const std::vector<SourceFile> &files, const CarouselPlan &plan) {
  // This helper returns a value, so it has to use EXPECT: the ASSERT macros need a void function.
  // The messages are kept in sending order, and that lets tests choose losses by index.
  std::vector<Bytes> out;
  std::string why;
  EXPECT_TRUE(run_carousel(files, plan, [&](const Bytes &m) { out.push_back(m); return true; }, {}, {}, &why))
      << why;
  return out;
}

TEST_F(FilesScratch, SenderNamesFilesAndDirectoriesAndSkipsLinks) {
  fs::create_directories(root_ / "src/sub");
  spit(root_ / "src/b", {1});
  spit(root_ / "src/a", {2, 3});
  spit(root_ / "src/sub/c d", {});
  spit(root_ / "lone", {4});
  // If the sender followed the link, the contents of a file outside the tree would be sent as
  // src/link. The list of names below would then have a fifth entry.
  fs::create_symlink("/etc/passwd", root_ / "src/link");
  std::vector<SourceFile> files;
  std::vector<std::string> skipped;
  std::string why;
  // A directory contributes its own last component as a prefix, even with the trailing slash given
  // here, while a lone file goes by its bare name. Files come sorted within a directory, although
  // b was written before a, and the arguments keep their order.
  ASSERT_TRUE(collect_files({(root_ / "src/").string(), (root_ / "lone").string()}, &files, &skipped, &why)) << why;
  ASSERT_TRUE(hash_files(&files, &why)) << why;
  std::vector<std::string> names;
  for (const auto &f : files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"src/a", "src/b", "src/sub/c d", "lone"}));
  EXPECT_EQ(files[0].size, 2u);
  EXPECT_EQ(files[0].hash, sha({2, 3}));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("link"), std::string::npos);

  // The same name twice is refused before anything is sent.
  fs::create_directories(root_ / "other/src");
  std::vector<SourceFile> twice;
  spit(root_ / "other/src/a", {9});
  // The middle argument is a single file and would go out as plain "a", so it clashes with
  // nothing. The clash is between the first and the third: both directories are named src and both
  // hold an a.
  EXPECT_FALSE(collect_files({(root_ / "src").string(), (root_ / "other/src/a").string(), (root_ / "other/src").string()},
                             &twice, &skipped, &why));
  EXPECT_NE(why.find("would both be sent as \"src/a\""), std::string::npos) << why;
}

TEST_F(FilesScratch, CarouselRepeatsDescriptorsAtStartIntervalsAndEnd) {
  spit(root_ / "f", random_bytes(1000, 2));
  spit(root_ / "e", {});
  std::vector<SourceFile> files = {{(root_ / "f").string(), "f"}, {(root_ / "e").string(), "e"}};
  std::string why;
  ASSERT_TRUE(hash_files(&files, &why));
  CarouselPlan plan;
  // f yields D cccc D cccc D cc D, 14 messages, and the empty e yields its opening and closing
  // descriptors. That makes 16 a round, and two rounds with two finals give 34.
  plan.chunk = 100;  // 10 chunks
  plan.interval = 4;
  plan.rounds = 2;
  // The closing F F shows that this counts final messages for the whole run: two objects still
  // produce two finals, not four.
  plan.final_copies = 2;
  auto msgs = carousel(files, plan);
  // Per round: D c c c c D c c c c D c c D for f, D D for e; then the finals.
  std::string shape;
  for (const auto &b : msgs) {
    Message m;
    ASSERT_EQ(decode(b.data(), b.size(), &m), DecodeResult::kOk);
    // The flag is looked at only for messages that are not chunks, so F marks a final descriptor
    // and D one sent within a round.
    shape += m.h.kind == Kind::kChunk ? 'c' : (m.h.flags & kFlagFinal) ? 'F' : 'D';
  }
  EXPECT_EQ(shape, "DccccDccccDccDDD" "DccccDccccDccDDD" "FF");
  EXPECT_EQ(messages_per_round(files, plan) * 2 + 2, msgs.size());
}

// Feeds messages to a receiver, skipping those for which drop() is true.
template <class Drop>
void feed(Receiver &rx, const std::vector<Bytes> &msgs, Drop drop) {
  // The index passed to drop counts dropped messages as well, so it is the position in the full
  // sequence. A test can work out the round and the chunk from it.
  for (size_t i = 0; i < msgs.size(); ++i)
    if (!drop(i)) rx.take(msgs[i].data(), msgs[i].size());
}

TEST_F(FilesScratch, InterleavedObjectsWithLossesCompleteInLaterRounds) {
  Bytes a = random_bytes(5000, 3), b = random_bytes(3333, 4);
  spit(root_ / "a", a);
  spit(root_ / "b", b);
  // The local path and the name sent are independent. Sending b as sub/b makes the receiver create
  // the directory too.
  std::vector<SourceFile> files = {{(root_ / "a").string(), "a"}, {(root_ / "b").string(), "sub/b"}};
  std::string why;
  ASSERT_TRUE(hash_files(&files, &why));
  CarouselPlan plan;
  plan.chunk = 500;
  plan.rounds = 3;
  plan.interleave = true;
  auto msgs = carousel(files, plan);
  // Chunks of the two objects alternate.
  std::vector<uint32_t> chunk_ids;
  for (const auto &m : msgs) {
    Message d;
    decode(m.data(), m.size(), &d);
    // Rounds count from 1, and so do object ids, in the order of the file list. Here a has 10
    // chunks and b has 7, since 3333 / 500 leaves a short last one, so the alternation can be
    // relied on only near the start.
    if (d.h.kind == Kind::kChunk && d.h.round == 1) chunk_ids.push_back(d.h.object_id);
  }
  ASSERT_GE(chunk_ids.size(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(chunk_ids.begin(), chunk_ids.begin() + 4), (std::vector<uint32_t>{1, 2, 1, 2}));

  Receiver rx(dir_fd_, Limits{}, logger());
  const size_t per_round = messages_per_round(files, plan);
  // Round 1 loses every third message, round 2 every second, round 3 none.
  feed(rx, msgs, [&](size_t i) { return i < per_round ? i % 3 == 0 : i < 2 * per_round ? i % 2 == 0 : false; });
  EXPECT_TRUE(rx.set_complete());
  EXPECT_GT(rx.duplicates(), 0u) << "later rounds brought chunks already there";
  auto reports = rx.finish(false);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto &r : reports) EXPECT_EQ(r.state, ObjectState::kComplete) << r.id;
  EXPECT_EQ(slurp(dir_ / "a"), std::string(a.begin(), a.end()));
  EXPECT_EQ(slurp(dir_ / "sub/b"), std::string(b.begin(), b.end()));
  expect_no_temp();
  // a and b here are the source files the test wrote beside the receiving directory, not output of
  // the receiver.
  expect_nothing_outside({"a", "b"});
}

TEST_F(FilesScratch, LateReceiverGetsChunksBeforeTheDescriptor) {
  Bytes a = random_bytes(4096, 5);
  spit(root_ / "a", a);
  std::vector<SourceFile> files = {{(root_ / "a").string(), "a"}};
  std::string why;
  ASSERT_TRUE(hash_files(&files, &why));
  CarouselPlan plan;
  plan.chunk = 1000;
  plan.rounds = 2;
  // An interval above the five chunks of the object leaves descriptors only at the two ends of a
  // round, so the test can take both away.
  plan.interval = 100;
  auto msgs = carousel(files, plan);
  Receiver rx(dir_fd_, Limits{}, logger());
  // Round 1 is D c0 c1 c2 c3 c4 D. The receiver joins after c1, and the
  // closing descriptor of round 1 and the opening one of round 2 are lost:
  // it holds every chunk before it learns the object's name and hash from
  // the closing descriptor of round 2.
  const size_t per_round = messages_per_round(files, plan);
  ASSERT_EQ(per_round, 7u);
  // Indices 3 to 5 are c2 to c4 of round 1, and 8 to 12 are the chunks of round 2. Index 13, the
  // closing descriptor, is held back and fed by itself. Chunks of an object with no name yet must
  // be stored, since no later message brings them again.
  feed(rx, std::vector<Bytes>(msgs.begin(), msgs.begin() + 13), [&](size_t i) { return i < 3 || i == 6 || i == 7; });
  EXPECT_FALSE(rx.set_complete());
  EXPECT_EQ(rx.set_size(), 0u) << "no descriptor yet";
  rx.take(msgs[13].data(), msgs[13].size());
  EXPECT_TRUE(rx.set_complete());
  auto reports = rx.finish(false);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].state, ObjectState::kComplete);
  // The round is that of the message that completed the object, here the late descriptor, although
  // some of the chunks came in round 1.
  EXPECT_EQ(reports[0].completed_round, 2);
  EXPECT_EQ(slurp(dir_ / "a"), std::string(a.begin(), a.end()));
}

TEST_F(FilesScratch, TooFewRoundsReportExactGapsAndKeepNothingUnlessAsked) {
  Bytes a = random_bytes(4500, 6);
  spit(root_ / "a", a);
  std::vector<SourceFile> files = {{(root_ / "a").string(), "dir/a"}};
  std::string why;
  ASSERT_TRUE(hash_files(&files, &why));
  CarouselPlan plan;
  plan.chunk = 1000;
  auto msgs = carousel(files, plan);  // D c0 c1 c2 c3 c4 D F F F
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "--keep-partial" : "default");
    fs::remove_all(dir_ / "dir");
    Receiver rx(dir_fd_, Limits{}, logger());
    // Index 0 is the opening descriptor, so chunk n is at index n + 1. Dropping 2 and 5 loses
    // bytes 1000 to 1999 and the short last chunk, 4000 to 4499.
    feed(rx, msgs, [](size_t i) { return i == 2 || i == 5; });  // chunks 1 and 4
    // The final descriptors arrive while data is still missing. Having seen the end of the run and
    // having the whole set are separate conditions, and a caller has to check both.
    EXPECT_TRUE(rx.final_seen());
    EXPECT_FALSE(rx.set_complete());
    auto reports = rx.finish(keep);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, ObjectState::kReceiving);
    using G = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(reports[0].missing, (G{{1000, 2000}, {4000, 4500}}));
    expect_no_temp();
    if (keep) {
      EXPECT_EQ(reports[0].partial, "dir/a.partial");
      std::string kept = slurp(dir_ / "dir/a.partial");
      // The partial file has the full announced size although its last 500 bytes never came. Data
      // therefore sits at its true offset, and a gap reads as zeros.
      ASSERT_EQ(kept.size(), 4500u);
      EXPECT_EQ(kept.substr(0, 1000), std::string(a.begin(), a.begin() + 1000));
      EXPECT_EQ(kept.substr(2000, 2000), std::string(a.begin() + 2000, a.begin() + 4000));
      EXPECT_EQ(kept.substr(1000, 1000), std::string(1000, '\0'));
    } else {
      // The whole tree is checked, so an empty "dir" left behind would fail as well.
      EXPECT_TRUE(tree(dir_).empty()) << "no partial file";
    }
  }
}

// ------------------------------------------------------------ hostile input

// Messages of a hand-made object: its descriptor and one chunk of all of it.
struct Crafted {
  // Tests fill this struct with designated initializers, which must follow the order of
  // declaration. Moving a field breaks their compilation.
  uint32_t id = 1;
  std::string name = "x";
  Bytes data = {'d', 'a', 't', 'a'};
  // Not derived from data, so that a test can announce a size that is false. A test that replaces
  // data must set size as well if it wants an object that can complete.
  uint64_t size = 4;  // as announced
  bool wrong_hash = false;
  uint32_t set = 1;   // objects in the set
  Bytes descriptor() const {
    Header h;
    h.object_id = id;
    h.round = 1;
    h.object_size = size;
    Digest d = sha(data);
    // One flipped bit gives a digest of the right form that cannot match the data, so the object
    // passes the checks on its descriptor and fails only once its bytes are in.
    if (wrong_hash) d[0] ^= 1;
    return encode_descriptor(h, d, set, 1, name);
  }
  // The chunk carries the whole of data at the given offset and checks no bound, so it can be made
  // to run past size on purpose.
  Bytes chunk(uint64_t offset = 0) const {
    Header h;
    h.object_id = id;
    h.round = 1;
    h.object_size = size;
    h.offset = offset;
    return encode_chunk(h, data.data(), data.size());
  }
};

TEST_F(FilesScratch, HostileNamesAndDescriptorsAreRefusedAndNothingIsWrittenOutside) {
  fs::create_directory(root_ / "outside");
  spit(root_ / "target", {'k', 'e', 'e', 'p'});
  fs::create_directory_symlink(root_ / "outside", dir_ / "link");
  fs::create_symlink(root_ / "target", dir_ / "leaf");
  // Opening a FIFO for writing normally blocks until a reader appears, so a receiver that opened
  // this one without checking its type could hang the test.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // An absolute name that points into the scratch directory: a write to it would succeed and show
  // up in "outside", whereas one under /etc might fail merely for lack of permission.
  const std::string abs_outside = (root_ / "outside/abs").string();
  struct Case {
    const char *what;
    Crafted c;
    ObjectState want;
    std::string reason;  // in the report
  } cases[] = {
      {"parent", {.name = "../x"}, ObjectState::kRefused, "parent directory reference"},
      {"deep parent", {.name = "a/../../x"}, ObjectState::kRefused, "parent directory reference"},
      {"absolute /etc", {.name = "/etc/x"}, ObjectState::kRefused, "absolute path"},
      {"absolute outside", {.name = abs_outside}, ObjectState::kRefused, "absolute path"},
      {"through a planted link", {.name = "link/x"}, ObjectState::kRefused, "\"link\" is a symbolic link"},
      {"onto a planted link", {.name = "leaf"}, ObjectState::kRefused, "not a regular file"},
      {"onto a fifo", {.name = "fifo"}, ObjectState::kRefused, "not a regular file"},
      {"over-long", {.name = std::string(1100, 'n')}, ObjectState::kRefused, "longer than 1024 bytes"},
      {"over-long component", {.name = std::string(300, 'n')}, ObjectState::kRefused, "longer than 255 bytes"},
      {"temp name", {.name = ".jalt-part.1.1.0"}, ObjectState::kRefused, "reserved name"},
      {"oversize", {.name = "big", .size = 1ull << 62}, ObjectState::kRefused, "more than the free space"},
      {"wrong hash", {.name = "bad", .wrong_hash = true}, ObjectState::kReceiving, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    // A new receiver for each case, because the cases share object id 1 and a second descriptor
    // for it would be taken as a repeat or a contradiction.
    Receiver rx(dir_fd_, Limits{}, logger());
    Bytes d = c.c.descriptor(), k = c.c.chunk();
    rx.take(d.data(), d.size());
    rx.take(k.data(), k.size());
    rx.take(d.data(), d.size());  // a repeat changes nothing
    // Asking to keep partial files is the stricter choice here: a refused or discarded object must
    // leave none even then.
    auto reports = rx.finish(true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, c.want);
    EXPECT_NE(reports[0].why.find(c.reason), std::string::npos) << reports[0].why;
    if (c.want == ObjectState::kRefused) {
      ASSERT_EQ(log_.size(), 1u) << "the refusal is told once";
      EXPECT_NE(log_[0].find("refused"), std::string::npos) << log_[0];
    } else {
      // A wrong hash does not end the object. It goes back to receiving with its whole length as
      // one gap, since a later round may bring intact data.
      EXPECT_EQ(reports[0].hash_mismatches, 1);
      EXPECT_EQ(reports[0].missing.size(), 1u) << "the data was discarded";
      EXPECT_FALSE(fs::exists(dir_ / "bad"));
      EXPECT_FALSE(fs::exists(dir_ / "bad.partial")) << "nothing arrived after the discard";
    }
    expect_no_temp();
    expect_nothing_outside({"outside", "target"});
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_EQ(slurp(root_ / "target"), "keep");
    // The listing does not follow links, so this checks that the planted entries are still there
    // under their names and that nothing was added beside them.
    EXPECT_EQ(tree(dir_), (std::set<std::string>{"link", "leaf", "fifo"}));
  }
}

TEST_F(FilesScratch, ChunksThatContradictTheirObjectAreIgnored) {
  Receiver rx(dir_fd_, Limits{.max_size = 100}, logger());
  // Larger than --max-size.
  Crafted big{.id = 1, .name = "big", .data = Bytes(4, 1), .size = 200, .set = 2};
  Bytes bd = big.descriptor();
  rx.take(bd.data(), bd.size());
  // A chunk beyond its object's size, then one that announces another size.
  Crafted c{.id = 2, .name = "c", .data = Bytes(20, 7), .size = 100, .set = 2};
  // Offset 90 plus 20 bytes ends at 110, past the announced 100.
  Bytes beyond = c.chunk(90);
  rx.take(beyond.data(), beyond.size());
  Crafted other_size = c;
  other_size.size = 50;
  // The size of 100 was learned from the chunk just refused, and it still has to be remembered. If
  // the descriptor announcing 50 were accepted instead, the real one further down would be the
  // contradiction and the object could not complete.
  Bytes od = other_size.descriptor();
  rx.take(od.data(), od.size());
  EXPECT_EQ(rx.malformed(), 2u);
  // The object itself is fine once its real chunks come.
  Crafted whole{.id = 2, .name = "c", .data = random_bytes(100, 8), .size = 100, .set = 2};
  Bytes wd = whole.descriptor(), wc = whole.chunk();
  rx.take(wd.data(), wd.size());
  rx.take(wc.data(), wc.size());
  auto reports = rx.finish(false);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, ObjectState::kRefused);
  EXPECT_NE(reports[0].why.find("200 bytes, more than the 100 allowed per object"), std::string::npos);
  EXPECT_EQ(reports[1].state, ObjectState::kComplete);
  EXPECT_EQ(slurp(dir_ / "c"), std::string(whole.data.begin(), whole.data.end()));
  bool told = false;
  // Looks for the message anywhere in the log instead of at a fixed position, because the refusal
  // of the oversized object is logged as well.
  for (const auto &l : log_) told |= l.find("beyond the object's size") != std::string::npos;
  EXPECT_TRUE(told);
  expect_nothing_outside();
}

TEST_F(FilesScratch, MismatchedDataIsDiscardedAndRefilledByTheNextRound) {
  Crafted good{.id = 1, .name = "f", .data = random_bytes(64, 9), .size = 64};
  Crafted bent = good;
  // The header and the length stay the same, so no check on the framing can notice the change. The
  // digest over the whole object is what catches it.
  bent.data[10] ^= 0x40;  // damaged on the way, same header
  Receiver rx(dir_fd_, Limits{}, logger());
  Bytes d = good.descriptor(), bad = bent.chunk(), ok = good.chunk();
  rx.take(d.data(), d.size());
  rx.take(bad.data(), bad.size());
  EXPECT_FALSE(rx.set_complete());
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  // No new descriptor is sent. The receiver must keep the name and the hash after the mismatch but
  // forget which bytes it held, or this chunk would count as a duplicate and the object would
  // never finish.
  rx.take(ok.data(), ok.size());
  EXPECT_TRUE(rx.set_complete());
  auto reports = rx.finish(false);
  EXPECT_EQ(reports[0].state, ObjectState::kComplete);
  EXPECT_EQ(reports[0].hash_mismatches, 1);
  EXPECT_EQ(slurp(dir_ / "f"), std::string(good.data.begin(), good.data.end()));
}

TEST_F(FilesScratch, ManyObjectsInProgressAtOnceAllComplete) {
  // More objects half done at once than temporary files are kept open.
  const uint32_t kN = 150;
  std::vector<Crafted> objs;
  for (uint32_t id = 1; id <= kN; ++id)
    objs.push_back({.id = id, .name = "o" + std::to_string(id), .data = random_bytes(200, id), .size = 200, .set = kN});
  auto half = [](const Crafted &c, int which) {
    Header h;
    h.object_id = c.id;
    h.round = 1;
    h.object_size = c.size;
    h.offset = which ? 100 : 0;
    return encode_chunk(h, c.data.data() + h.offset, 100);
  };
  Receiver rx(dir_fd_, Limits{}, logger());
  for (const auto &c : objs) {
    Bytes d = c.descriptor(), k = half(c, 0);
    rx.take(d.data(), d.size());
    rx.take(k.data(), k.size());
  }
  // Ensures that all 150 objects are half done at this point. The second halves must then land in
  // temporary files that may have been closed and opened again, beside the first half and without
  // truncating it.
  EXPECT_EQ(rx.complete(), 0u);
  for (const auto &c : objs) {
    Bytes k = half(c, 1);
    rx.take(k.data(), k.size());
  }
  EXPECT_TRUE(rx.set_complete());
  // finish has not been called: an object must stand under its final name as soon as it is
  // complete.
  for (const auto &c : objs) EXPECT_EQ(slurp(dir_ / c.name), std::string(c.data.begin(), c.data.end())) << c.name;
  expect_no_temp();
}

TEST_F(FilesScratch, TemporaryFilesOfDeadReceiversAreRemoved) {
  // A pid that no longer runs: a child that has been reaped.
  pid_t dead = fork();
  // _exit leaves without running exit handlers or flushing the output buffers copied from the
  // parent, so the child cannot print test output a second time.
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  // Until it is reaped, an exited child remains a zombie whose pid still exists, and a check for a
  // living process would find it.
  waitpid(dead, nullptr, 0);
  const std::string mine = std::string(kPartPrefix) + std::to_string(getpid()) + ".1.0";
  const std::string gone = std::string(kPartPrefix) + std::to_string(dead) + ".1.0";
  const std::string gone_link = std::string(kPartPrefix) + std::to_string(dead) + ".2.0";
  spit(dir_ / mine, {1});
  spit(dir_ / gone, {2});
  spit(root_ / "target", {3});
  fs::create_symlink(root_ / "target", dir_ / gone_link);
  spit(dir_ / "kept", {4});
  // The count covers one removal. The file with this process's own pid stays because its owner is
  // alive, and the link stays although its name carries the dead pid.
  EXPECT_EQ(remove_stale_parts(dir_fd_), 1);
  EXPECT_EQ(tree(dir_), (std::set<std::string>{mine, gone_link, "kept"})) << "only a dead receiver's regular file";
  EXPECT_EQ(slurp(root_ / "target"), "\3");
}

TEST_F(FilesScratch, TotalBoundAndDuplicateNamesAreRefused) {
  // a takes 6 of the 10 bytes. b would make 12 and is refused for that. a2 would make 8, which
  // fits, so its refusal must be for the name. That holds only if the refused b is not counted, as
  // 14 would again be over the bound.
  Receiver rx(dir_fd_, Limits{.max_total = 10}, logger());
  Crafted a{.id = 1, .name = "a", .data = Bytes(6, 1), .size = 6, .set = 3};
  Crafted b{.id = 2, .name = "b", .data = Bytes(6, 2), .size = 6, .set = 3};
  Crafted a2{.id = 3, .name = "a", .data = Bytes(2, 3), .size = 2, .set = 3};
  for (const Crafted *c : {&a, &b, &a2}) {
    Crafted x = *c;
    Bytes d = x.descriptor(), k = x.chunk();
    rx.take(d.data(), d.size());
    rx.take(k.data(), k.size());
  }
  auto reports = rx.finish(false);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].state, ObjectState::kComplete);
  EXPECT_EQ(reports[1].state, ObjectState::kRefused);
  EXPECT_NE(reports[1].why.find("allowed in all"), std::string::npos);
  EXPECT_EQ(reports[2].state, ObjectState::kRefused);
  EXPECT_NE(reports[2].why.find("already taken by object 1"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "a"), std::string(6, '\1'));
}

}  // namespace

namespace {

// Descriptors open in this process.
int open_descriptors() {
  // Reading /proc/self/fd opens a descriptor of its own, which is counted too. It appears in both
  // terms when two results are subtracted, so use this for differences, not as an exact total.
  int n = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "." ? 1 : 0;
  return n;
}

// Lowers the process's limit of open files to what is open now plus room,
// for the life of the object.
class FewDescriptors {
 public:
  explicit FewDescriptors(int room) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    // RLIMIT_NOFILE bounds the number a new descriptor may get, not how many are open, so the
    // count stands in for the highest number in use. Only the soft limit is lowered: an
    // unprivileged process may raise that again up to the hard limit, and the destructor depends
    // on it.
    low.rlim_cur = static_cast<rlim_t>(open_descriptors() + room);
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

}  // namespace

TEST_F(FilesScratch, SetsLargerThanTheOpenFileLimitGoOutAndArriveWhole) {
  // Four times as many files as the process may open, sent object after
  // object and interleaved, into one receiver under the same limit.
  const int kFiles = 200;
  fs::create_directory(root_ / "src");
  std::vector<SourceFile> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i);
    spit(root_ / "src" / name, random_bytes(static_cast<size_t>(50 + i * 7), static_cast<uint32_t>(i)));
    files.push_back({(root_ / "src" / name).string(), name});
  }
  std::string why;
  ASSERT_TRUE(hash_files(&files, &why)) << why;
  for (bool interleave : {false, true}) {
    SCOPED_TRACE(interleave ? "interleaved" : "file after file");
    // Starts the second pass from an empty directory, and reopens the descriptor because the old
    // one would refer to the removed directory. The baseline count is taken after this, so that it
    // includes the new descriptor.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    close(dir_fd_);
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    const int before = open_descriptors();
    std::vector<Bytes> msgs;
    {
      FewDescriptors limit(kFiles / 4);
      ASSERT_TRUE(limit.ok());
      CarouselPlan plan;
      // Sizes run from 50 to 1443 bytes, so the largest file takes 23 chunks and only the first
      // three files, of 50, 57 and 64 bytes, fit in one.
      plan.chunk = 64;  // most files take several chunks, so interleaved objects stay open a while
      plan.interleave = interleave;
      std::vector<std::string> skipped;
      int most = 0;
      Receiver rx(dir_fd_, Limits{}, logger());
      EXPECT_TRUE(run_carousel(files, plan,
                               [&](const Bytes &m) {
                                 rx.take(m.data(), m.size());
                                 // Measured inside the sink, while the sender still has its source
                                 // files open, so the figure covers both sides of the transfer at
                                 // their busiest.
                                 most = std::max(most, open_descriptors() - before);
                                 return true;
                               },
                               {}, {}, &why, [&](size_t i, const std::string &r) { skipped.push_back(files[i].name + ": " + r); }))
          << why;
      // Running out of descriptors in the sender would show up here as skipped files, not as a
      // failed run, so the return value of run_carousel is not enough.
      EXPECT_EQ(skipped, std::vector<std::string>{});
      EXPECT_TRUE(rx.set_complete()) << rx.complete() << " of " << kFiles;
      EXPECT_LE(most, kFiles / 4) << "open files at once, sender and receiver";
      rx.finish(false);
    }
    // Checked after the block, when the receiver has been destroyed and the old limit is back.
    EXPECT_EQ(open_descriptors(), before) << "every file closed";
    for (const auto &f : files) EXPECT_EQ(slurp(dir_ / f.name), slurp(f.path)) << f.name;
    expect_no_temp();
  }
}

TEST_F(FilesScratch, FileGoneOrChangedAtItsTurnIsReportedAndTheRestGoOut) {
  fs::create_directory(root_ / "src");
  std::vector<SourceFile> files;
  for (const char *n : {"a", "gone", "grown", "touched", "replaced", "z"}) {
    spit(root_ / "src" / n, random_bytes(300, static_cast<uint32_t>(n[0])));
    files.push_back({(root_ / "src" / n).string(), n});
  }
  std::string why;
  // The hashes are taken before the files are altered below. The sender has to compare each file
  // at its turn with what it recorded here.
  ASSERT_TRUE(hash_files(&files, &why)) << why;
  fs::remove(root_ / "src/gone");
  { std::ofstream(root_ / "src/grown", std::ios::app) << "more"; }
  // Leaves the access time alone and sets the modification time, so "touched" keeps its size and
  // contents and differs in its time alone.
  struct timespec later[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "src/touched").c_str(), later, 0), 0);
  // The seed 'r' is the one the loop above used for "replaced", so the new file has the same size
  // and bytes. Both files exist until the rename, so they cannot share an inode number, and that
  // identity is what tells them apart.
  spit(root_ / "src/replaced.new", random_bytes(300, 'r'));
  fs::rename(root_ / "src/replaced.new", root_ / "src/replaced");
  for (bool interleave : {false, true}) {
    SCOPED_TRACE(interleave ? "interleaved" : "file after file");
    CarouselPlan plan;
    plan.chunk = 100;
    plan.rounds = 2;
    plan.interleave = interleave;
    std::map<std::string, std::string> skipped;  // name -> reason
    // The map keeps one reason per name and would hide repeats, so the calls are counted
    // separately: four files over two rounds make 8.
    int skips = 0;
    std::set<uint32_t> sent;
    EXPECT_TRUE(run_carousel(files, plan,
                             [&](const Bytes &m) {
                               Message d;
                               EXPECT_EQ(decode(m.data(), m.size(), &d), DecodeResult::kOk);
                               sent.insert(d.h.object_id);
                               return true;
                             },
                             {}, {}, &why, [&](size_t i, const std::string &r) { skipped[files[i].name] = r, ++skips; }));
    // Ids follow the position in the file list, and a skipped file keeps its number, so z is still
    // 6. Descriptors carry an id as well, so this also shows that none was sent for the four
    // others.
    EXPECT_EQ(sent, (std::set<uint32_t>{1, 6})) << "nothing of the files that are not what was hashed";
    EXPECT_EQ(skips, 8) << "four files, each round";
    EXPECT_NE(skipped["gone"].find("No such file"), std::string::npos) << skipped["gone"];
    EXPECT_EQ(skipped["grown"], "changed since it was hashed");
    EXPECT_EQ(skipped["touched"], "changed since it was hashed");
    EXPECT_EQ(skipped["replaced"], "replaced since it was hashed");
  }
}

TEST_F(FilesScratch, ObjectHeldBackByAPassingCauseIsTakenAgainOnceItHasGone) {
  Crafted a{.id = 1, .name = "a", .data = random_bytes(10, 1), .size = 10, .set = 3};
  Crafted b{.id = 2, .name = "b", .data = random_bytes(10, 2), .size = 10, .set = 3};
  Crafted c{.id = 3, .name = "c", .data = random_bytes(10, 3), .size = 10, .set = 3};
  // With one object allowed in progress, a takes the place and b is held back. In the second loop
  // a completes and frees the place just before b's descriptor comes again.
  Receiver rx(dir_fd_, Limits{.max_open = 1}, logger());
  // Too many in progress: b waits until a is done.
  for (const Crafted *x : {&a, &b}) {
    Bytes d = x->descriptor();
    rx.take(d.data(), d.size());
  }
  for (const Crafted *x : {&a, &b}) {
    Bytes d = x->descriptor(), k = x->chunk();
    rx.take(d.data(), d.size());
    rx.take(k.data(), k.size());
  }
  EXPECT_EQ(rx.complete(), 2u) << "b taken again from its next descriptor";
  // Out of descriptors: c cannot get a temporary file until some are free.
  std::vector<int> hog;
  {
    FewDescriptors limit(8);
    ASSERT_TRUE(limit.ok());
    // Takes up every descriptor left under the lowered limit by duplicating standard input until
    // dup fails, so the receiver cannot open a temporary file for c.
    for (int fd; (fd = dup(0)) >= 0;) hog.push_back(fd);
    Bytes d = c.descriptor(), k = c.chunk();
    rx.take(d.data(), d.size());
    rx.take(k.data(), k.size());
    EXPECT_EQ(rx.complete(), 2u);
    // The hogs must be closed inside this block: the low limit is still in force, and the receiver
    // needs some of these descriptors to take c.
    for (int fd : hog) close(fd);
    // This time the chunk comes before the descriptor. Nothing after it carries the data again, so
    // the receiver must store it now, without waiting for c to be announced once more.
    rx.take(k.data(), k.size());
    rx.take(d.data(), d.size());
  }
  EXPECT_TRUE(rx.set_complete());
  EXPECT_EQ(slurp(dir_ / "c"), std::string(c.data.begin(), c.data.end()));
  auto reports = rx.finish(false);
  ASSERT_EQ(reports.size(), 3u);
  for (const auto &r : reports) EXPECT_EQ(r.state, ObjectState::kComplete) << r.id << " " << r.why;
  expect_no_temp();
}

// A cause that might have passed still counts as a refusal if it lasts until finish, and the
// report gives that cause. Object a has the one place and no data, so it is reported as receiving.
TEST_F(FilesScratch, ObjectStillHeldBackAtTheEndIsReportedWithItsCause) {
  Crafted a{.id = 1, .name = "a", .data = random_bytes(10, 1), .size = 10, .set = 2};
  Crafted b{.id = 2, .name = "b", .data = random_bytes(10, 2), .size = 10, .set = 2};
  Receiver rx(dir_fd_, Limits{.max_open = 1}, logger());
  for (const Crafted *x : {&a, &b}) {
    Bytes d = x->descriptor();
    rx.take(d.data(), d.size());
    rx.take(d.data(), d.size());
  }
  auto reports = rx.finish(false);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, ObjectState::kReceiving);
  EXPECT_EQ(reports[1].state, ObjectState::kRefused);
  EXPECT_EQ(reports[1].why, "too many objects in progress at once");
  // b is turned away twice, once for each copy of its descriptor, but just one log line may start
  // with its id. Otherwise a long carousel would repeat the message round after round.
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(), [](const std::string &l) { return l.find("object 2") == 0; }), 1)
      << "told once";
  expect_no_temp();
}

namespace {

struct Meta {
  mode_t mode = 0;
  int64_t sec = 0;
  long nsec = 0;
  std::string link;  // target of a symbolic link
  char type = '?';   // f d l
  // Comparing whole maps of Meta relies on this, and operator<< below lets GoogleTest show the
  // differing entries in readable form.
  bool operator==(const Meta &o) const = default;
};

std::ostream &operator<<(std::ostream &os, const Meta &m) {
  // std::oct stays in effect on the stream until changed, so std::dec has to come before the
  // seconds, or the times would print in octal.
  return os << m.type << " " << std::oct << m.mode << std::dec << " " << m.sec << "." << m.nsec << " " << m.link;
}

// What cp -a keeps of every entry below root.
std::map<std::string, Meta> metadata(const fs::path &root) {
  std::map<std::string, Meta> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat describes a link itself, where stat would report its target and fail for the dangling
    // link in the test below.
    lstat(it->path().c_str(), &st);
    Meta m;
    // Drops the file type bits and keeps the permissions with the set-id and sticky bits, so a
    // set-id bit that survives the transfer shows up in the comparison.
    m.mode = st.st_mode & 07777;
    m.sec = st.st_mtim.tv_sec;
    m.nsec = st.st_mtim.tv_nsec;
    m.type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    if (m.type == 'l') {
      m.mode = 0;  // the mode of a link means nothing
      m.link = fs::read_symlink(it->path()).string();
    }
    out[it->path().lexically_relative(root).string()] = m;
  }
  return out;
}

void set_time(const fs::path &p, int64_t sec, long nsec) {
  const struct timespec t[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  // Without AT_SYMLINK_NOFOLLOW the time would go to a link's target, or the call would fail for a
  // dangling one. A failed ASSERT returns from this helper only, so the calling test goes on.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

TEST_F(FilesScratch, ModesTimesEmptyDirectoriesAndLinksArriveAsCpKeepsThem) {
  // A tree with an executable, a private file, a set-id file, an empty
  // directory, a nested one and links; each with a time of its own.
  const fs::path src = root_ / "src", tree_root = src / "t";
  fs::create_directories(tree_root / "sub/deeper");
  fs::create_directories(tree_root / "empty");
  spit(tree_root / "run.sh", {'#', '!'});
  spit(tree_root / "secret", {1, 2, 3});
  spit(tree_root / "sub/setid", {4});
  spit(tree_root / "sub/deeper/x", random_bytes(5000, 8));
  fs::create_symlink("sub/deeper/x", tree_root / "rel-link");
  fs::create_symlink("/nowhere/at/all", tree_root / "sub/abs-link");
  chmod((tree_root / "run.sh").c_str(), 0755);
  chmod((tree_root / "secret").c_str(), 0600);
  chmod((tree_root / "sub/setid").c_str(), 04755);
  chmod((tree_root / "empty").c_str(), 0750);
  chmod((tree_root / "sub").c_str(), 0711);
  int64_t t = 1500000000;
  // Times are set after the whole tree exists, since creating an entry changes the time of its
  // directory. The steps of 1000 seconds run from 1500001000 for run.sh to 1500010000 for the last
  // name, which is empty and stands for tree_root itself.
  for (const char *n : {"run.sh", "secret", "sub/setid", "sub/deeper/x", "rel-link", "sub/abs-link", "empty", "sub/deeper",
                        "sub", ""})
    set_time(tree_root / n, t += 1000, 123456789);
  // Taken relative to the parent of the tree, so keys start with "t", the same prefix the sender
  // gives its names. The two maps can then be compared directly.
  std::map<std::string, Meta> want = metadata(src);
  want["t/sub/setid"].mode = 0755;  // never set-id at the receiver

  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "links taken" : "links refused");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    close(dir_fd_);
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<SourceFile> files;
    std::vector<std::string> skipped;
    CarouselPlan plan;
    plan.attributes = true;
    plan.chunk = 1000;
    plan.interleave = true;
    std::string why;
    ASSERT_TRUE(collect_files({tree_root.string()}, &files, &skipped, &why, &plan.entries, true)) << why;
    ASSERT_TRUE(hash_files(&files, &why)) << why;
    EXPECT_EQ(skipped, std::vector<std::string>{});
    // The directories are t, t/empty, t/sub and t/sub/deeper. The tree's own root is an entry too,
    // or its mode and time would be lost.
    EXPECT_EQ(plan.entries.size(), 6u) << "four directories and two links";
    Receiver rx(dir_fd_, Limits{.links = links}, logger());
    auto msgs = carousel(files, plan);
    feed(rx, msgs, [](size_t) { return false; });
    // With links refused the set can never be complete, because the two links were announced and
    // stay outstanding.
    EXPECT_EQ(rx.set_complete(), links);
    // The comparison comes after finish because placing a file or link changes the time of its
    // directory. A directory's own time lasts only if it is set after the last entry has gone in.
    rx.finish(false);
    std::map<std::string, Meta> expected = want;
    if (!links) {
      expected.erase("t/rel-link");
      expected.erase("t/sub/abs-link");
      int refused = 0;
      for (const auto &e : rx.entries()) refused += e.state == ObjectState::kRefused && e.type == EntryType::kSymlink;
      EXPECT_EQ(refused, 2);
    }
    EXPECT_EQ(metadata(dir_), expected);
    expect_no_temp();
  }
}

TEST_F(FilesScratch, AnObjectWhoseAttributesNeverComeIsPlacedAtTheEnd) {
  spit(root_ / "f", random_bytes(300, 9));
  // 0700 differs from the 0644 expected at the end, so the test can tell a default mode from one
  // taken over from the sender.
  chmod((root_ / "f").c_str(), 0700);
  std::vector<SourceFile> files = {{(root_ / "f").string(), "f"}};
  std::string why;
  ASSERT_TRUE(hash_files(&files, &why));
  CarouselPlan plan;
  plan.attributes = true;
  auto msgs = carousel(files, plan);
  Receiver rx(dir_fd_, Limits{}, logger());
  feed(rx, msgs, [&](size_t i) {
    Message m;
    decode(msgs[i].data(), msgs[i].size(), &m);
    return m.h.kind == Kind::kAttributes;
  });
  // The descriptor and the data have all arrived, but placing the object now would give it a mode
  // and time that might still change. finish stops waiting and places it without them.
  EXPECT_FALSE(rx.set_complete()) << "waits for its attributes";
  auto reports = rx.finish(false);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].state, ObjectState::kComplete);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FilesScratch, HostileEntriesAreRefusedAndNothingOutsideChanges) {
  fs::create_directory(root_ / "outside");
  fs::create_directory_symlink(root_ / "outside", dir_ / "link");
  spit(dir_ / "plain", {1});
  struct Case {
    const char *what;
    EntryType type;
    std::string name, target, reason;
  } cases[] = {
      {"directory through a link", EntryType::kDirectory, "link/d", "", "is a symbolic link"},
      {"link through a link", EntryType::kSymlink, "link/l", "/etc", "is a symbolic link"},
      {"directory over a file", EntryType::kDirectory, "plain", "", "exists and is not a directory"},
      {"link over a file", EntryType::kSymlink, "plain", "/etc/passwd", "exists and is not a symbolic link"},
      {"climbing name", EntryType::kDirectory, "../up", "", "parent directory reference"},
      {"reserved name", EntryType::kSymlink, ".jalt-part.1.2.3", "x", "reserved name"},
      {"empty target", EntryType::kSymlink, "e", "", "target"},
  };
  const uint32_t n = static_cast<uint32_t>(std::size(cases));
  // Links are allowed here, so the two kinds of entry are refused for the reasons listed in the
  // table and not because links are switched off.
  Receiver rx(dir_fd_, Limits{.links = true}, logger());
  for (uint32_t i = 0; i < n; ++i) {
    Header h;
    h.object_id = i + 1;
    h.round = 1;
    // n is the announced number of entries and the ids run from 1 to n, so entries() can be
    // matched with the table by position afterwards.
    Bytes e = encode_entry(h, n, cases[i].type, Attributes{0777, 0, 0}, cases[i].name, cases[i].target);
    rx.take(e.data(), e.size());
  }
  rx.finish(false);
  auto entries = rx.entries();
  ASSERT_EQ(entries.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(entries[i].state, ObjectState::kRefused) << cases[i].what;
    EXPECT_NE(entries[i].why.find(cases[i].reason), std::string::npos) << cases[i].what << ": " << entries[i].why;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  EXPECT_EQ(tree(dir_), (std::set<std::string>{"link", "plain"}));
  expect_nothing_outside({"outside"});
}

TEST_F(FilesScratch, ForgedDescriptorFloodHoldsNoDescriptorsAndBlocksNoRealObject) {
  // 2,000 descriptors of objects whose data never comes, then a real one,
  // under a limit of 40 more open files than the test holds.
  const int before = open_descriptors();
  {
    FewDescriptors limit(40);
    ASSERT_TRUE(limit.ok());
    // The receiver also has to work with no log callback.
    Receiver rx(dir_fd_, Limits{}, nullptr);
    const uint32_t kForged = 2000;
    for (uint32_t id = 2; id <= kForged + 1; ++id) {
      // These ids start at 2 and leave 1 for the real object, and the set size of 2001 covers
      // both, so the real descriptor does not contradict what the forged ones announced.
      Crafted f{.id = id, .name = "forged" + std::to_string(id), .data = Bytes(8, 1), .size = 8, .set = kForged + 1};
      Bytes d = f.descriptor();
      rx.take(d.data(), d.size());
      // Checked after each descriptor, so a failure names the object at which the count went over.
      // An object with no data yet must not hold a file open, or the limit would be reached after
      // some forty of them.
      ASSERT_LE(open_descriptors() - before, 40) << "after forged object " << id;
    }
    Crafted real{.id = 1, .name = "real", .data = random_bytes(100, 1), .size = 100, .set = kForged + 1};
    Bytes d = real.descriptor(), k = real.chunk();
    rx.take(d.data(), d.size());
    rx.take(k.data(), k.size());
    EXPECT_EQ(rx.complete(), 1u);
    EXPECT_EQ(slurp(dir_ / "real"), std::string(real.data.begin(), real.data.end()));
    rx.finish(false);
  }
  // The receiver is gone by now, so this finds descriptors it failed to close, and the next check
  // finds temporary files left by the objects that never got their data.
  EXPECT_EQ(open_descriptors(), before);
  expect_no_temp();
}
