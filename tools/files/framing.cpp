/*
 * Turns file-distribution messages into bytes and back, vets and prints object names, and hashes
 * file contents. The encode functions fix the header fields that depend on the kind, write the
 * header through one shared routine and append the body. decode reads the same layout by fixed
 * offsets, so a change on one side needs the same change on the other. It copies names out as raw
 * bytes; name_problem judges them and printable renders them for a terminal, each as a separate
 * call. Hashing wraps an OpenSSL digest context, which sha256_of_fd feeds block by block.
 */
#include "framing.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace jalt_files {

// Both encode_header's sequence of appends and decode's literal offsets rest on this sum of 36; a
// new or resized field changes all three.
static_assert(kHeaderLen == 4 + 1 + 1 + 2 + 4 + 2 + 2 + 8 + 8 + 4, "the header table adds up");

namespace {

// Shifts in the most significant byte first: 01 02 gives 1 * 256 + 2 = 258. The caller must have
// checked that the bytes are there, and 8 is the most that v can hold.
uint64_t get_be(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The inverse of get_be: 258 in 2 bytes is appended as 01 02. Bits above the given width are
// dropped without notice.
void put_be(std::vector<uint8_t> *out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

const char *decode_result_text(DecodeResult r) {
  switch (r) {
    case DecodeResult::kOk: return "ok";
    case DecodeResult::kShort: return "shorter than a header";
    case DecodeResult::kBadMagic: return "not a file message";
    case DecodeResult::kBadVersion: return "unknown version";
    case DecodeResult::kBadKind: return "unknown kind";
    case DecodeResult::kBadLength: return "length does not match the message";
    case DecodeResult::kBadOffset: return "offset and length wrap around";
  }
  return "?";
}

// Checks run from the outside in, so each read is covered by an earlier length test. On failure m
// may already hold some fields of the refused message; only kOk means that it is complete.
DecodeResult decode(const uint8_t *p, size_t n, Message *m) {
  if (n < kHeaderLen) return DecodeResult::kShort;
  if (std::memcmp(p, kMagic, 4) != 0) return DecodeResult::kBadMagic;
  // The rest of the layout depends on the version, so nothing beyond this byte is interpreted for
  // an unknown one.
  if (p[4] < kVersion || p[4] > kMaxVersion) {
    m->h.version = p[4];
    return DecodeResult::kBadVersion;
  }
  // The range is tested on the raw byte before it is cast to Kind. Kind 4 passes in version 2 but
  // is refused in version 1, while kinds 0 to 3 pass in both.
  if (p[5] > static_cast<uint8_t>(p[4] >= kVersionCoded ? Kind::kSymbol : Kind::kEntry)) return DecodeResult::kBadKind;
  Header h;
  h.version = p[4];
  h.kind = static_cast<Kind>(p[5]);
  h.name_len = static_cast<uint16_t>(get_be(p + 6, 2));
  h.object_id = static_cast<uint32_t>(get_be(p + 8, 4));
  h.round = static_cast<uint16_t>(get_be(p + 12, 2));
  h.flags = static_cast<uint16_t>(get_be(p + 14, 2));
  h.object_size = get_be(p + 16, 8);
  h.offset = get_be(p + 24, 8);
  h.length = static_cast<uint32_t>(get_be(p + 32, 4));
  // The subtraction can't go below zero after the kShort test. From here on h.length is the true
  // size of the body, so the checks per kind can rely on it.
  if (h.length != n - kHeaderLen) return DecodeResult::kBadLength;
  const uint8_t *body = p + kHeaderLen;
  if (h.kind == Kind::kSymbol) {
    // With <= a symbol must carry at least one byte after its 12 fixed ones, so symbol_len is 1 or
    // more.
    if (h.length <= kSymbolFixedLen || h.name_len != 0) return DecodeResult::kBadLength;
    const uint8_t K = body[0], k = body[1], pos = body[2];
    // Positions between the group's data and the repair range stand for the zero symbols of a
    // shortened group and are not sent. With K = 200 and k = 10, positions 0 to 9 and 200 to 254
    // pass and 10 to 199 are refused. 255 lies past the end of the codeword.
    if (K == 0 || K >= 255 || k == 0 || k > K || (pos >= k && pos < K) || pos == 255 || body[3] != 0) return DecodeResult::kBadKind;
    m->code_K = K;
    m->code_k = k;
    m->position = pos;
    m->wire = get_be(body + 4, 8);
    m->symbol_len = h.length - static_cast<uint32_t>(kSymbolFixedLen);
    // The group's data must not wrap around.
    const uint64_t span = static_cast<uint64_t>(k) * m->symbol_len;
    // span itself fits: k is at most 254 and symbol_len is 32 bits. An unsigned sum that wraps
    // comes out smaller than offset, which is what this tests.
    if (h.offset + span < h.offset) return DecodeResult::kBadOffset;
    m->data = body + kSymbolFixedLen;
  } else if (h.kind == Kind::kChunk) {
    if (h.offset + h.length < h.offset) return DecodeResult::kBadOffset;
    m->data = body;
  } else if (h.kind == Kind::kAttributes) {
    if (h.length != kAttributesLen || h.name_len != 0) return DecodeResult::kBadLength;
    m->attrs.mode = static_cast<uint32_t>(get_be(body, 4));
    m->attrs.sec = static_cast<int64_t>(get_be(body + 4, 8));
    m->attrs.nsec = static_cast<uint32_t>(get_be(body + 12, 4));
    m->data = nullptr;
  } else if (h.kind == Kind::kEntry) {
    // Guarantees that name_len bytes are present and that the target's length, computed below by
    // subtraction, is not negative.
    if (h.length < kEntryFixedLen + h.name_len) return DecodeResult::kBadLength;
    if (body[4] > static_cast<uint8_t>(EntryType::kSymlink)) return DecodeResult::kBadKind;
    m->entries = static_cast<uint32_t>(get_be(body, 4));
    m->entry_type = static_cast<EntryType>(body[4]);
    // Whatever follows the name is the link target, so a directory must end exactly at its name.
    if (m->entry_type == EntryType::kDirectory && h.length != kEntryFixedLen + h.name_len)
      return DecodeResult::kBadLength;
    m->attrs.mode = static_cast<uint32_t>(get_be(body + 8, 4));
    m->attrs.sec = static_cast<int64_t>(get_be(body + 12, 8));
    m->attrs.nsec = static_cast<uint32_t>(get_be(body + 20, 4));
    m->name.assign(reinterpret_cast<const char *>(body + kEntryFixedLen), h.name_len);
    m->target.assign(reinterpret_cast<const char *>(body + kEntryFixedLen + h.name_len),
                     h.length - kEntryFixedLen - h.name_len);
    m->data = nullptr;
  } else {
    if (h.length != kDescriptorFixedLen + h.name_len) return DecodeResult::kBadLength;
    std::memcpy(m->hash.data(), body, 32);
    m->objects = static_cast<uint32_t>(get_be(body + 32, 4));
    m->rounds = static_cast<uint16_t>(get_be(body + 36, 2));
    m->name.assign(reinterpret_cast<const char *>(body + kDescriptorFixedLen), h.name_len);
    m->data = nullptr;
  }
  // The header is stored last, so a refusal other than kBadVersion leaves m->h as it was.
  m->h = h;
  return DecodeResult::kOk;
}

// Writes h.length as given, so an encoder has to settle the body size before calling this.
void encode_header(const Header &h, std::vector<uint8_t> *out) {
  out->insert(out->end(), kMagic, kMagic + 4);
  out->push_back(h.version);
  out->push_back(static_cast<uint8_t>(h.kind));
  put_be(out, h.name_len, 2);
  put_be(out, h.object_id, 4);
  put_be(out, h.round, 2);
  put_be(out, h.flags, 2);
  put_be(out, h.object_size, 8);
  put_be(out, h.offset, 8);
  put_be(out, h.length, 4);
}

// h is a copy, so the caller can reuse one header for many chunks. data may be null when len is 0.
std::vector<uint8_t> encode_chunk(Header h, const uint8_t *data, size_t len) {
  h.kind = Kind::kChunk;
  h.length = static_cast<uint32_t>(len);
  std::vector<uint8_t> out;
  out.reserve(kHeaderLen + len);
  encode_header(h, &out);
  if (len) out.insert(out.end(), data, data + len);
  return out;
}

// Sets version 2 whatever h says, because decode refuses a symbol in version 1. For 1000 symbol
// bytes, length is 12 + 1000 = 1012 and the message 1048 bytes. K, k and position are written
// unchecked; decode tests them on arrival.
std::vector<uint8_t> encode_symbol(Header h, uint8_t K, uint8_t k, uint8_t position, uint64_t wire,
                                   const uint8_t *data, size_t len) {
  h.version = kVersionCoded;
  h.kind = Kind::kSymbol;
  h.name_len = 0;
  h.length = static_cast<uint32_t>(kSymbolFixedLen + len);
  std::vector<uint8_t> out;
  out.reserve(kHeaderLen + h.length);
  encode_header(h, &out);
  out.push_back(K);
  out.push_back(k);
  out.push_back(position);
  out.push_back(0);
  put_be(&out, wire, 8);
  if (len) out.insert(out.end(), data, data + len);
  return out;
}

// The name must fit the 16 bits of name_len, or decode would find that length and name disagree.
std::vector<uint8_t> encode_descriptor(Header h, const Digest &hash, uint32_t objects,
                                       uint16_t rounds, const std::string &name) {
  h.kind = Kind::kDescriptor;
  h.name_len = static_cast<uint16_t>(name.size());
  h.offset = 0;
  h.length = static_cast<uint32_t>(kDescriptorFixedLen + name.size());
  std::vector<uint8_t> out;
  out.reserve(kHeaderLen + h.length);
  encode_header(h, &out);
  out.insert(out.end(), hash.begin(), hash.end());
  put_be(&out, objects, 4);
  put_be(&out, rounds, 2);
  put_be(&out, 0, 2);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::vector<uint8_t> encode_attributes(Header h, const Attributes &a) {
  h.kind = Kind::kAttributes;
  h.name_len = 0;
  h.offset = 0;
  h.length = static_cast<uint32_t>(kAttributesLen);
  std::vector<uint8_t> out;
  out.reserve(kHeaderLen + kAttributesLen);
  encode_header(h, &out);
  put_be(&out, a.mode, 4);
  // The cast keeps the bit pattern of a time before 1970: -1 goes out as eight FF bytes, and
  // decode's cast to int64_t gives -1 again.
  put_be(&out, static_cast<uint64_t>(a.sec), 8);
  put_be(&out, a.nsec, 4);
  return out;
}

// The fixed part is 4 + 1 + 3 + 4 + 8 + 4 = 24 bytes. No separator stands between name and target;
// name_len alone marks the boundary. For a directory the target must be empty, or decode refuses
// the entry.
std::vector<uint8_t> encode_entry(Header h, uint32_t entries, EntryType type, const Attributes &a,
                                  const std::string &name, const std::string &target) {
  h.kind = Kind::kEntry;
  h.name_len = static_cast<uint16_t>(name.size());
  h.offset = 0;
  h.length = static_cast<uint32_t>(kEntryFixedLen + name.size() + target.size());
  std::vector<uint8_t> out;
  out.reserve(kHeaderLen + h.length);
  encode_header(h, &out);
  put_be(&out, entries, 4);
  out.push_back(static_cast<uint8_t>(type));
  put_be(&out, 0, 3);
  put_be(&out, a.mode, 4);
  put_be(&out, static_cast<uint64_t>(a.sec), 8);
  put_be(&out, a.nsec, 4);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), target.begin(), target.end());
  return out;
}

// ------------------------------------------------------------ names

std::string name_problem(const std::string &name, size_t max_len) {
  // The first problem found is the one reported, with the cheap tests on the whole name before the
  // walk through its components.
  if (name.empty()) return "empty name";
  if (name.size() > max_len) return "longer than " + std::to_string(max_len) + " bytes";
  if (name[0] == '/') return "absolute path";
  // Read as unsigned, the bytes of UTF-8 text from 0x80 up don't count as below 0x20 and pass.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "control character in the name";
  size_t start = 0;
  for (;;) {
    // Takes one component per turn, the last one running to the end of the name. "a//b" yields an
    // empty middle component and "a/" an empty last one, so both are refused.
    size_t end = name.find('/', start);
    std::string comp = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (comp.empty()) return "empty path component";
    if (comp == ".") return "'.' path component";
    if (comp == "..") return "parent directory reference";
    if (comp.size() > kMaxComponentLen)
      return "path component longer than " + std::to_string(kMaxComponentLen) + " bytes";
    // rfind with position 0 matches only at the start of the component; the prefix further inside
    // a name is allowed.
    if (comp.rfind(kPartPrefix, 0) == 0) return "reserved name";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

namespace {

// The length of the well-formed UTF-8 sequence at p (of n bytes) and its code
// point; 0 for an ill-formed one (overlong, a surrogate, beyond U+10FFFF,
// cut short).
size_t utf8_sequence(const unsigned char *p, size_t n, uint32_t *cp) {
  size_t len;
  uint32_t c;
  // C0 and C1 could only begin overlong forms, and F5 and above only code points beyond U+10FFFF,
  // so no branch takes them.
  if (p[0] >= 0xc2 && p[0] <= 0xdf) len = 2, c = p[0] & 0x1f;
  else if (p[0] >= 0xe0 && p[0] <= 0xef) len = 3, c = p[0] & 0x0f;
  else if (p[0] >= 0xf0 && p[0] <= 0xf4) len = 4, c = p[0] & 0x07;
  else return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    c = c << 6 | (p[i] & 0x3f);
  }
  // Overlong forms show up in the decoded value: E0 80 AF gives 0x2F, a plain '/', and is refused
  // because three bytes must encode at least 0x800.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10ffff)) || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *cp = c;
  return len;
}

// Code points that move or hide text on a terminal: the C1 controls, the
// line and paragraph separators and the bidirectional overrides.
bool is_control(uint32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c;
}

}  // namespace

std::string printable(const std::string &name) {
  std::string s = "\"";
  const auto *p = reinterpret_cast<const unsigned char *>(name.data());
  const size_t n = name.size();
  auto escape = [&s](unsigned char c) {
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02x", c);
    s += b;
  };
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // Escaping the backslash keeps a name that literally contains \x41 distinct from an escaped
    // byte.
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      s += static_cast<char>(c);
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t len = utf8_sequence(p + i, n - i, &cp);
      // An ill-formed sequence costs one byte, so decoding resumes at the next: C3 41 prints as
      // \xc3A. A well-formed control is escaped whole, U+0085 as \xc2\x85.
      if (len == 0 || is_control(cp)) {
        for (size_t k = 0; k < (len ? len : 1); ++k) escape(p[i + k]);
        i += len ? len : 1;
      } else {
        s.append(name, i, len);
        i += len;
      }
    }
  }
  return s + "\"";
}

// ------------------------------------------------------------ SHA-256

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Sha256::update(const uint8_t *p, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), p, n);
}

// Ends the computation: call it once, after the last update, since the context takes no more data
// without a new init.
Digest Sha256::final() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), d.data(), &len);
  return d;
}

bool sha256_of_fd(int fd, uint64_t size, Digest *out, std::string *why) {
  Sha256 h;
  // No bigger than the file: most objects are small, and the buffer is zeroed.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
  uint64_t at = 0;
  while (at < size) {
    // Caps the last read so that bytes past size stay out of the hash. With size 0 the loop is
    // skipped and the result is the digest of empty input.
    size_t want = size - at < buf.size() ? static_cast<size_t>(size - at) : buf.size();
    // pread takes its own position and leaves the descriptor's file offset alone. A short read is
    // no error: at advances by what came and the loop asks for the rest.
    ssize_t r = pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    // errno has a meaning only for a negative result; 0 is the end of the file before size bytes
    // were read.
    if (r <= 0) {
      *why = r < 0 ? std::strerror(errno) : "file shorter than expected";
      return false;
    }
    h.update(buf.data(), static_cast<size_t>(r));
    at += static_cast<uint64_t>(r);
  }
  *out = h.final();
  return true;
}

// High half of each byte first, so 0x3f becomes "3f" and a digest 64 characters.
std::string hex(const Digest &d) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace jalt_files
