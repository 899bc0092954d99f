// The file-distribution framing: what one protocol message of jalt-push
// carries, and the SHA-256 of a file.
//
// Every message starts with a 36-byte object header, multi-byte fields
// big-endian:
//
//   offset size field
//    0      4  magic "JLTF"
//    4      1  version (1: a carousel of chunks; 2: coded, with symbols)
//    5      1  kind: 0 chunk, 1 descriptor, 2 attributes, 3 entry,
//               4 symbol (version 2 only)
//    6      2  name_len: bytes of the object's name
//    8      4  object_id (1 .. objects of the set)
//   12      2  round of the carousel (1-based)
//   14      2  flags (descriptor and entry: bit 0 "final", the sender's
//               last message; descriptor: bit 1 an attributes message
//               describes the object, bit 2 the set has entries)
//   16      8  object_size in bytes
//   24      8  offset of this chunk's data in the object (descriptor: 0)
//   32      4  length of what follows the header
//
// A chunk carries `length` bytes of the object from `offset` on. A
// descriptor carries 40 + name_len bytes: the object's SHA-256 (32 bytes),
// the number of objects in the set (4), the number of rounds (2), 2 bytes
// reserved (0), then the name (a relative path, '/' between components).
// Attributes (16 bytes) give a file object's mode (4), modification time in
// seconds (8, signed) and nanoseconds (4). An entry is a directory or a
// symbolic link of the set, numbered apart from the objects (object_id
// 1 .. entries, object_size the number of objects in the set): entries in
// the set (4), type (1: 0 directory, 1 symbolic
// link), 3 bytes reserved (0), mode (4), modification time (8 + 4), the name
// (name_len bytes), then a link's target (the rest).
// A symbol (version 2) is one symbol of a group of the object-level code
// (code.h): K (1, the code's data symbols per group), k (1, this group's
// data symbols), position (1, 0..k-1 data, K..254 repair), 1 byte reserved
// (0), the sender's wire bytes up to and with this message (8), then the
// symbol's S bytes; offset is where the group's data starts in the object.
// The whole message is the header plus `length` bytes, exactly. A receiver
// drops the kinds it does not know, so a receiver that predates attributes
// and entries still takes the files, with neither.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jalt_files {

constexpr uint8_t kMagic[4] = {'J', 'L', 'T', 'F'};
constexpr uint8_t kVersion = 1;       // the carousel of chunks
constexpr uint8_t kVersionCoded = 2;  // symbols of the object-level code
constexpr uint8_t kMaxVersion = kVersionCoded;  // the newest this code takes
constexpr size_t kHeaderLen = 36;
constexpr size_t kDescriptorFixedLen = 40;  // hash, objects, rounds, reserved
constexpr uint16_t kFlagFinal = 1;
constexpr uint16_t kFlagAttributes = 2;  // descriptor: complete the object only with its attributes
constexpr uint16_t kFlagEntries = 4;     // descriptor: the set has entries too
constexpr size_t kAttributesLen = 16;
constexpr size_t kEntryFixedLen = 24;
constexpr size_t kSymbolFixedLen = 12;
// The longest target of a symbolic link.
constexpr size_t kMaxTargetLen = 4095;
// The longest message the transport carries.
constexpr size_t kMaxMessage = 65535;

enum class Kind : uint8_t { kChunk = 0, kDescriptor = 1, kAttributes = 2, kEntry = 3, kSymbol = 4 };
enum class EntryType : uint8_t { kDirectory = 0, kSymlink = 1 };

// What cp -a keeps of a file beside its bytes.
struct Attributes {
  uint32_t mode = 0644;  // permission bits
  int64_t sec = 0;       // modification time
  uint32_t nsec = 0;
};

using Digest = std::array<uint8_t, 32>;

struct Header {
  uint8_t version = kVersion;
  Kind kind = Kind::kChunk;
  uint16_t name_len = 0;
  uint32_t object_id = 0;
  uint16_t round = 0;
  uint16_t flags = 0;
  uint64_t object_size = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// A decoded message. For a chunk, data points into the decoded bytes.
struct Message {
  Header h;
  const uint8_t *data = nullptr;  // chunk: h.length bytes
  Digest hash{};                  // descriptor
  uint32_t objects = 0;           // descriptor
  uint16_t rounds = 0;            // descriptor
  std::string name;               // descriptor, entry: raw bytes, not yet checked
  Attributes attrs;               // attributes, entry
  uint32_t entries = 0;           // entry
  EntryType entry_type = EntryType::kDirectory;  // entry
  std::string target;             // entry of a symbolic link
  uint8_t code_K = 0, code_k = 0, position = 0;  // symbol
  uint64_t wire = 0;                             // symbol: the sender's wire bytes so far
  uint32_t symbol_len = 0;                       // symbol: S, the bytes at data
};

enum class DecodeResult {
  kOk,
  kShort,        // fewer bytes than a header
  kBadMagic,     // not a file-distribution message
  kBadVersion,   // a version this code does not know
  kBadKind,      // also an entry of an unknown type
  kBadLength,    // the length field does not match the message (or the kind)
  kBadOffset,    // offset + length wraps around
};
const char *decode_result_text(DecodeResult r);

// Decodes n bytes field by field; the message must be exactly header plus
// length bytes. Versions 1 and 2 are taken; for another one (kBadVersion)
// m->h.version tells which it was.
DecodeResult decode(const uint8_t *p, size_t n, Message *m);

// Appends the header to out.
void encode_header(const Header &h, std::vector<uint8_t> *out);
// A whole chunk message: header (kind, length and name_len are set from the
// arguments) and the data.
std::vector<uint8_t> encode_chunk(Header h, const uint8_t *data, size_t len);
// A whole descriptor message.
std::vector<uint8_t> encode_descriptor(Header h, const Digest &hash, uint32_t objects,
                                       uint16_t rounds, const std::string &name);
// A whole attributes message for object h.object_id.
std::vector<uint8_t> encode_attributes(Header h, const Attributes &a);
// A whole entry message; target only for a symbolic link. h.object_size
// is the number of objects in the set.
std::vector<uint8_t> encode_entry(Header h, uint32_t entries, EntryType type, const Attributes &a,
                                  const std::string &name, const std::string &target);

// A whole symbol message: h.offset is where the group starts in the object.
std::vector<uint8_t> encode_symbol(Header h, uint8_t K, uint8_t k, uint8_t position, uint64_t wire,
                                   const uint8_t *data, size_t len);

// Names. A name is a relative path of at most kMaxNameLen bytes: components
// of 1 to 255 bytes between single '/', none of them "." or "..", no NUL or
// other control byte, and no component starting with kPartPrefix (the
// receiver's own temporary files).
constexpr size_t kMaxNameLen = 1024;
constexpr size_t kMaxComponentLen = 255;
constexpr const char *kPartPrefix = ".jalt-part.";
// Why the name is refused, or an empty text when it is acceptable.
std::string name_problem(const std::string &name, size_t max_len = kMaxNameLen);
// The name for messages on a terminal, in double quotes: '"' and '\\'
// escaped; well-formed UTF-8 as it is; control characters (C0, DEL, C1, the
// line separators and bidirectional overrides) and bytes that are not
// well-formed UTF-8 as \xNN each (a name from the network may hold terminal
// control sequences).
std::string printable(const std::string &name);

// SHA-256 through OpenSSL's libcrypto.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void update(const uint8_t *p, size_t n);
  Digest final();

 private:
  void *ctx_;  // EVP_MD_CTX
};
// The SHA-256 of the first size bytes of an open file, read with pread.
// False with the reason in *why on a read error or a short file.
bool sha256_of_fd(int fd, uint64_t size, Digest *out, std::string *why);
std::string hex(const Digest &d);

}  // namespace jalt_files
