// The input format of the file-receiver fuzz target, shared with the program
// that writes its seed corpus.
//
//   0     bit 0: --keep-partial at the end; bits 1-2: the per-object size
//         bound (0 none, 1 1000 bytes, 2 0 bytes, 3 none); bit 3: at most two
//         objects in progress at once; bit 4: symbolic links of entries are
//         made (jalt-pull --links); bit 5: the process may open only a few
//         more files than it has open (so that the receiver keeps few
//         temporary files open and opens them again); bit 6: stop as
//         jalt-pull does, once the set is complete or the final flag came;
//         bit 7: a receiver of framing 1 alone (jalt-pull --framing 1)
//   then messages, each: length (2 bytes, big-endian; cut to what the input
//   holds) and the bytes, handed to the receiver as the transport would.
//
// The receiving directory holds, before every input, what a hostile sender
// aims at: a symbolic link to a directory outside ("link"), one to a file
// outside ("leaf"), a FIFO ("fifo"), a directory ("dir") and a regular file
// ("plain").
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace jalt_files_fuzz {

constexpr size_t kPrefix = 1;
// The bound on all objects of a run together (the disk a run may take).
constexpr uint64_t kMaxTotal = 1 << 20;
// The bound on repair symbols held for groups still short of data.
constexpr uint64_t kMaxHeld = 1 << 20;

inline void put_message(std::vector<uint8_t> *out, const std::vector<uint8_t> &m) {
  out->push_back(static_cast<uint8_t>(m.size() >> 8));
  out->push_back(static_cast<uint8_t>(m.size()));
  out->insert(out->end(), m.begin(), m.end());
}

}  // namespace jalt_files_fuzz
