// Writes the seed corpus of the file-receiver fuzz target: the messages of
// real jalt-push sets (a small tree sent through the carousel and captured
// where it hands each message to the socket), in order, interleaved, over
// two rounds, with losses and repeats; and the hostile cases of the
// receiver's tests: names that climb out or through the planted links,
// size and hash lies, chunks beyond the object or before the descriptor,
// floods of descriptors, duplicate names, reserved names.
//
// usage: fuzz_make_files_corpus DIR
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files_input.h"
#include "framing.h"
#include "sender.h"

namespace fs = std::filesystem;
using namespace jalt_files;
using Bytes = std::vector<uint8_t>;

namespace {

std::string g_out;
int g_written = 0;

void write_seed(const std::string &name, uint8_t prefix, const std::vector<Bytes> &msgs) {
  Bytes in{prefix};
  for (const auto &m : msgs) jalt_files_fuzz::put_message(&in, m);
  std::ofstream f(g_out + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char *>(in.data()), static_cast<std::streamsize>(in.size()));
  ++g_written;
}

Bytes bytes_of(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(seed = seed * 1103515245 + 12345, seed >> 16);
  return b;
}

Digest sha(const Bytes &b) {
  Sha256 h;
  h.update(b.data(), b.size());
  return h.final();
}

// One object as a hostile sender states it.
Bytes descriptor(uint32_t id, const std::string &name, const Bytes &data, uint32_t set, uint64_t size) {
  Header h;
  h.object_id = id;
  h.round = 1;
  h.object_size = size;
  return encode_descriptor(h, sha(data), set, 1, name);
}
Bytes chunk(uint32_t id, const Bytes &data, uint64_t size, uint64_t offset = 0) {
  Header h;
  h.object_id = id;
  h.round = 1;
  h.object_size = size;
  h.offset = offset;
  return encode_chunk(h, data.data(), data.size());
}
std::vector<Bytes> whole(uint32_t id, const std::string &name, const Bytes &data, uint32_t set = 1) {
  return {descriptor(id, name, data, set, data.size()), chunk(id, data, data.size())};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_files_corpus DIR\n");
    return 2;
  }
  g_out = argv[1];
  fs::create_directories(g_out);
  // A small set as jalt-push sends it.
  char t[] = "/tmp/jalt-files-corpus-XXXXXX";
  if (!mkdtemp(t)) return 1;
  const fs::path src = fs::path(t) / "set";
  fs::create_directories(src / "sub");
  auto spit = [](const fs::path &p, const Bytes &b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  spit(src / "a.bin", bytes_of(700, 1));
  spit(src / "sub/b c", bytes_of(260, 2));
  spit(src / "empty", {});
  spit(src / "\xc3\xa9t\xc3\xa9", bytes_of(90, 3));
  fs::create_directories(src / "empty dir");
  fs::create_symlink("a.bin", src / "sub/link");
  fs::permissions(src / "a.bin", fs::perms(0755));
  std::vector<SourceFile> files;
  std::vector<std::string> skipped;
  std::vector<SourceEntry> entries;
  std::string why;
  if (!collect_files({src.string()}, &files, &skipped, &why, &entries, true) || !hash_files(&files, &why)) {
    std::fprintf(stderr, "fuzz_make_files_corpus: %s\n", why.c_str());
    return 1;
  }
  struct Run {
    const char *name;
    bool interleave;
    uint16_t rounds;
    size_t chunk;
  } runs[] = {{"set-in-order", false, 1, 200}, {"set-interleaved", true, 1, 128}, {"set-two-rounds", false, 2, 300}};
  // The object-level code: symbols of 40 bytes in groups of 8, so that the
  // files above make several groups, short last ones and one-symbol ones.
  {
    CarouselPlan plan;
    plan.coded = true;
    plan.group = 8;
    plan.chunk = 40;
    plan.rounds = 4;
    plan.interval = 3;
    plan.attributes = true;
    plan.entries = entries;
    std::vector<Bytes> msgs;
    if (!run_carousel(files, plan, [&](const Bytes &m) { msgs.push_back(m); return true; }, {}, {}, &why)) return 1;
    write_seed("coded", 0, msgs);
    write_seed("coded-stop-when-whole", 64 | 16, msgs);
    write_seed("coded-framing-1-receiver", 128, msgs);
    // Every other message of the first two rounds lost: groups rebuilt from
    // repair; and a receiver that joins in round 3.
    std::vector<Bytes> lossy, late;
    for (size_t i = 0; i < msgs.size(); ++i) {
      Message m;
      decode(msgs[i].data(), msgs[i].size(), &m);
      if (m.h.round > 2 || i % 2) lossy.push_back(msgs[i]);
      if (m.h.round >= 3) late.push_back(msgs[i]);
    }
    write_seed("coded-lossy", 64, lossy);
    write_seed("coded-late-few-open", 8 | 32, late);
  }
  for (const auto &r : runs) {
    CarouselPlan plan;
    plan.interleave = r.interleave;
    plan.rounds = r.rounds;
    plan.chunk = r.chunk;
    plan.interval = 2;
    plan.attributes = true;
    plan.entries = entries;
    std::vector<Bytes> msgs;
    if (!run_carousel(files, plan, [&](const Bytes &m) { msgs.push_back(m); return true; }, {}, {}, &why)) return 1;
    write_seed(r.name, 0, msgs);
    write_seed(std::string(r.name) + "-links", 16, msgs);
    write_seed(std::string(r.name) + "-few-descriptors", 32, msgs);
    write_seed(std::string(r.name) + "-stop-when-whole", 64, msgs);
    write_seed(std::string(r.name) + "-keep-partial", 1, msgs);
    if (r.rounds == 2) {
      // Every third message of the first round lost, the second round fills in.
      std::vector<Bytes> lossy;
      for (size_t i = 0; i < msgs.size(); ++i)
        if (i % 3 != 1 || i >= msgs.size() / 2) lossy.push_back(msgs[i]);
      write_seed("set-lossy", 0, lossy);
      // Only the second half (a late receiver), with two in progress at most.
      write_seed("set-late-few-open", 8, std::vector<Bytes>(msgs.begin() + static_cast<long>(msgs.size() / 2), msgs.end()));
    } else {
      std::vector<Bytes> cut(msgs.begin(), msgs.begin() + static_cast<long>(msgs.size() / 2));
      write_seed(std::string(r.name) + "-cut-keep-partial", 1, cut);
    }
  }
  fs::remove_all(t);

  // Hostile cases.
  const Bytes d4 = {'d', 'a', 't', 'a'};
  for (const char *name : {"../x", "a/../../x", "/tmp/abs", "link/x", "leaf", "fifo", "dir", "plain/x", "a//b", "a/",
                           ".", ".jalt-part.1.1.0", "sub/.jalt-part.9", "ctl\x1b[2J", "dir/new/deep/x"}) {
    std::string n = name;
    for (char &c : n)
      if (c == '/' || c == '.') c = '_';
    write_seed("hostile-name-" + n, 0, whole(1, name, d4));
  }
  write_seed("hostile-long-name", 0, whole(1, std::string(300, 'n'), d4));
  write_seed("hostile-long-path", 0, whole(1, std::string(1100, 'p'), d4));
  // Size lies: a chunk beyond the size, another size for a known object, a
  // size over the bounds.
  write_seed("hostile-beyond-size", 0, {descriptor(1, "s", d4, 1, 4), chunk(1, d4, 4, 2), chunk(1, d4, 4)});
  write_seed("hostile-other-size", 0, {descriptor(1, "s", d4, 1, 4), chunk(1, d4, 8), chunk(1, d4, 4)});
  write_seed("hostile-huge", 0, whole(1, "h", d4, 1));
  {
    std::vector<Bytes> m = {descriptor(1, "h", d4, 1, UINT64_MAX), chunk(1, d4, UINT64_MAX, UINT64_MAX - 4)};
    write_seed("hostile-huge-size", 0, m);
    write_seed("hostile-over-bound", 2, whole(1, "big", bytes_of(2000, 5)));
  }
  // A hash that does not match, then the right data.
  {
    Bytes good = bytes_of(64, 6), bad = good;
    bad[10] ^= 1;
    write_seed("hostile-hash-mismatch", 0,
               {descriptor(1, "m", good, 1, 64), chunk(1, bad, 64), chunk(1, good, 64), descriptor(1, "m", good, 1, 64)});
  }
  // Chunks before the descriptor, in pieces and overlapping.
  {
    Bytes b = bytes_of(100, 7);
    Bytes first(b.begin(), b.begin() + 60), rest(b.begin() + 40, b.end());
    write_seed("chunks-before-descriptor", 0, {chunk(2, first, 100), chunk(2, rest, 100, 40), descriptor(2, "late", b, 2, 100)});
  }
  // A second descriptor with another name or hash; two objects of one name.
  write_seed("hostile-renamed", 0, {descriptor(1, "one", d4, 2, 4), descriptor(1, "two", d4, 2, 4), chunk(1, d4, 4)});
  write_seed("hostile-same-name", 0,
             {descriptor(1, "n", d4, 2, 4), descriptor(2, "n", d4, 2, 4), chunk(1, d4, 4), chunk(2, d4, 4)});
  // A flood of descriptors before a real object, with two in progress at most.
  {
    std::vector<Bytes> m;
    for (uint32_t id = 2; id <= 60; ++id) m.push_back(descriptor(id, "f" + std::to_string(id), d4, 60, 4));
    for (const auto &x : whole(1, "real", d4, 60)) m.push_back(x);
    write_seed("hostile-flood", 0, m);
    write_seed("hostile-flood-few-open", 8, m);
  }
  // The final flag, a zero id, a set size above the bound, a bad version.
  {
    Header h;
    h.object_id = 1;
    h.round = 1;
    h.flags = kFlagFinal;
    h.object_size = 4;
    Bytes fin = encode_descriptor(h, sha(d4), 1, 1, "f");
    h.object_id = 0;
    Bytes zero = encode_descriptor(h, sha(d4), 1, 1, "z");
    Bytes wrongv = fin;
    wrongv[4] = 9;
    h.object_id = 1;
    Bytes many = encode_descriptor(h, sha(d4), 0xffffffff, 1, "m");
    write_seed("final-zero-version-many", 0, {zero, wrongv, many, fin, chunk(1, d4, 4)});
  }
  // Entries aimed at the planted links, files and each other.
  {
    auto entry = [](uint32_t id, uint32_t n, EntryType t, const std::string &name, const std::string &target) {
      Header h;
      h.object_id = id;
      h.round = 1;
      return encode_entry(h, n, t, Attributes{0777, 1, 2}, name, target);
    };
    std::vector<Bytes> m = {entry(1, 7, EntryType::kDirectory, "link/d", ""),
                            entry(2, 7, EntryType::kSymlink, "l", "/etc"),
                            entry(3, 7, EntryType::kSymlink, "link", "../outside/target"),
                            entry(4, 7, EntryType::kDirectory, "plain", ""),
                            entry(5, 7, EntryType::kSymlink, "dir", "x"),
                            entry(6, 7, EntryType::kDirectory, "new/deep", ""),
                            entry(7, 7, EntryType::kSymlink, "l/x", "y")};
    for (const auto &x : whole(1, "l/f", d4)) m.push_back(x);
    write_seed("hostile-entries", 0, m);
    write_seed("hostile-entries-links", 16, m);
  }
  std::printf("fuzz_make_files_corpus: %d seeds in %s\n", g_written, g_out.c_str());
  return 0;
}
