// The sending side of file distribution: the set of files to send, and the
// carousel that turns it into messages.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framing.h"

namespace jalt_files {

// One file of the set: where it is read from and the name it is sent under.
struct SourceFile {
  std::string path;
  std::string name;  // relative, '/' between components
  uint64_t size = 0;
  Digest hash{};
  // What the file was when it was hashed: a file found otherwise at its
  // turn has changed since, and is not sent.
  uint64_t dev = 0, ino = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0644;  // permission bits
};

// A directory of the set, or a symbolic link sent as a link.
struct SourceEntry {
  std::string name;
  EntryType type = EntryType::kDirectory;
  Attributes attrs;
  std::string target;  // of a link
};

// Collects the files named by paths: a regular file is sent under its own
// name, a directory recursively under its name and the path below it (only
// regular files; symbolic links inside a directory are skipped and listed in
// *skipped). Names are sorted within a directory. False with the reason in
// *why for a path that is missing or not a file nor a directory, or for two
// files that would get the same name.
// With entries, every directory of the set (the named ones and those below,
// parents before their contents) goes there with its mode and modification
// time; with links as well, a symbolic link inside a directory is an entry
// of its own instead of skipped.
bool collect_files(const std::vector<std::string> &paths, std::vector<SourceFile> *out,
                   std::vector<std::string> *skipped, std::string *why,
                   std::vector<SourceEntry> *entries = nullptr, bool links = false);

// Reads every file once to fill in its size, SHA-256, mode and modification
// time, one file open at a time.
bool hash_files(std::vector<SourceFile> *files, std::string *why);

// Files the carousel keeps open at once, whatever the size of the set: a
// file is opened when its chunks are due and closed after its last one;
// with --interleave the least recently read is closed first and opened
// again at its next turn.
constexpr size_t kSenderOpenFiles = 32;

struct CarouselPlan {
  size_t chunk = 16304 - kHeaderLen;  // data bytes per chunk message
  uint16_t rounds = 1;
  uint32_t interval = 16;   // an object's descriptor again after this many of its chunks
  bool interleave = false;  // chunks of all objects in turn instead of object after object
  int final_copies = 3;     // the final descriptor, repeated after the last round
  bool attributes = false;  // an attributes message after each file's first descriptor of a round
  std::vector<SourceEntry> entries;  // sent first in every round
  // The object-level code (framing version 2): chunk is then the symbol
  // size S (a file smaller than S has symbols of its size). Round 1 sends
  // each group's k data symbols, every later round ceil(k x repair / 100)
  // symbols more of each group, at least kMinRepairPerRound: fresh repair
  // while the 255 positions last, then again from the oldest (the data
  // first).
  bool coded = false;
  unsigned group = 64;          // K, data symbols per group
  double repair = 50;           // percent of a group's data symbols per later round
  uint32_t datagram_extra = 20;  // bytes a datagram adds to a message (header, trailer)
};

// Symbols a group gets at least in each round after the first.
constexpr unsigned kMinRepairPerRound = 4;

// Symbols per group sent in round `round` (1-based) of a group of k data
// symbols, and the first of them in the group's order of positions
// (0..k-1, then K..254, cyclically).
unsigned coded_per_round(const CarouselPlan &plan, unsigned k, uint16_t round);
unsigned coded_position(const CarouselPlan &plan, unsigned k, uint64_t nth);
// The nth symbol (0-based) a group of k data symbols sends over all rounds.
uint64_t coded_first(const CarouselPlan &plan, unsigned k, uint16_t round);

// Sends the set: per round its entries, then per object its descriptor (and
// with plan.attributes its attributes), its chunks with the descriptor again
// after every `interval` of them, and the descriptor once more after its
// last chunk (and its attributes again); after the last round the last
// object's descriptor (with no files, the last entry) flagged final,
// `final_copies` times. Chunk data is read from
// the files with pread. emit gets each message and returns false to stop
// the run; on_round (may be empty) is called as each round begins, and
// on_chunk (may be empty) with the data bytes of each chunk sent.
// A file that cannot be opened at its turn, is no longer the file that was
// hashed (another size, modification time or inode), or cannot be read
// whole is left out of that round (the rest of its chunks are not sent) and
// reported to on_skip (may be empty) with its index and the reason; the
// other files still go out, and the next round tries it again.
// False with the reason in *why when emit stopped.
bool run_carousel(const std::vector<SourceFile> &files, const CarouselPlan &plan,
                  const std::function<bool(const std::vector<uint8_t> &)> &emit,
                  const std::function<void(uint16_t)> &on_round,
                  const std::function<void(size_t)> &on_chunk, std::string *why,
                  const std::function<void(size_t, const std::string &)> &on_skip = {});

// The same with the object-level code (plan.coded), every message of
// version 2: round 1 sends the data symbols object after object, those of
// 16 groups of an object in turn; a later round sends every group of the
// set its next 4 symbols, then the 4 after them, and so on, so that all
// groups gain alike. Descriptors and attributes open and close each round
// for every object.
bool run_coded(const std::vector<SourceFile> &files, const CarouselPlan &plan,
               const std::function<bool(const std::vector<uint8_t> &)> &emit,
               const std::function<void(uint16_t)> &on_round, const std::function<void(size_t)> &on_chunk,
               std::string *why, const std::function<void(size_t, const std::string &)> &on_skip = {});

// Messages one round of the set takes with this plan (descriptors included).
uint64_t messages_per_round(const std::vector<SourceFile> &files, const CarouselPlan &plan);

}  // namespace jalt_files
