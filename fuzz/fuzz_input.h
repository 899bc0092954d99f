// The input format of the receive-path fuzz target, shared with the program
// that writes its seed corpus.
//
//   0     bit 0: socket type (set = JALT_LR, clear = JALT_UR); bit 1: hand
//         the datagrams over as they are (clear: every header checksum is
//         made valid first); bits 2-3: the receiver's secure mode (0 off,
//         1 authenticate, 2 encrypt, 3 off) with the key kFuzzKey
//   1     k (JALT_LR): 1 + byte % 16
//   2     m (JALT_LR): byte % 9
//   3-4   the caller's buffer length, big-endian (0 = 65536)
//   then datagrams, each: source (byte % 3, see kFuzzSources), length
//   (2 bytes, big-endian; cut to what the input holds), the bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace jalt_fuzz {

constexpr size_t kPrefix = 5;
// Where datagrams come from: the sender the receiver locks onto, the same
// host on another port, another host. Addresses only; nothing is sent.
struct Source {
  const char *addr;
  uint16_t port;
};
constexpr Source kFuzzSources[3] = {{"127.0.0.1", 40000}, {"127.0.0.1", 40001}, {"127.0.0.2", 40000}};
constexpr const char *kGroup = "239.9.9.9";
// The group key of the secured seeds: the fuzzer cannot forge tags, but its
// mutations of sealed packets reach every check of the secure mode.
constexpr uint8_t kFuzzKey[32] = {0x6a, 0x61, 0x6c, 0x74, 0x2d, 0x66, 0x75, 0x7a, 0x7a};
constexpr uint16_t kPort = 40400;

inline void put_prefix(std::vector<uint8_t> *out, bool lr, uint8_t k, uint8_t m, uint16_t len,
                       uint8_t secure = 0) {
  out->push_back(static_cast<uint8_t>((lr ? 1 : 0) | secure << 2));
  out->push_back(static_cast<uint8_t>(k - 1));
  out->push_back(m);
  out->push_back(static_cast<uint8_t>(len >> 8));
  out->push_back(static_cast<uint8_t>(len));
}

inline void put_datagram(std::vector<uint8_t> *out, uint8_t source, const std::vector<uint8_t> &d) {
  out->push_back(source);
  out->push_back(static_cast<uint8_t>(d.size() >> 8));
  out->push_back(static_cast<uint8_t>(d.size()));
  out->insert(out->end(), d.begin(), d.end());
}

}  // namespace jalt_fuzz
