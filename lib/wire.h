// The 20-byte packet header: wire layout, checksum, build and parse.
//
// Wire layout (multi-byte fields big-endian):
//   0 type | 1 subtype | 2-3 stream_id | 4-5 payload_len | 6-7 msg_len |
//   8-11 seq_no | 12-15 block_no | 16-17 block_index | 18-19 checksum
// The checksum covers bytes 0..17; see mc_checksum for its byte order.
#pragma once
#include <cstddef>
#include <cstdint>

struct mc_buf;

constexpr uint16_t MC_HEADER_LEN = 20;
constexpr uint16_t MC_MAX_DATAGRAM = 4096;
constexpr uint16_t MC_MAX_PAYLOAD = MC_MAX_DATAGRAM - MC_HEADER_LEN;

enum : uint8_t {
  MC_PKT_LR_DATA = 0, // data packet of a JALT_LR socket
  MC_PKT_UR_DATA = 1, // data packet of a JALT_UR socket
  MC_PKT_FEC = 2,     // redundancy packet of a JALT_LR socket
  MC_PKT_CONTROL = 4, // control packet, no payload
};

namespace mc_wire_off {
constexpr size_t type = 0, subtype = 1, stream_id = 2, payload_len = 4, msg_len = 6,
                 seq_no = 8, block_no = 12, block_index = 16, checksum = 18;
}

// A decoded header: the nine wire fields in wire order, host byte order.
struct mc_header {
  uint8_t type;
  uint8_t subtype;
  uint16_t stream_id;
  uint16_t payload_len;
  uint16_t msg_len;
  uint32_t seq_no;
  uint32_t block_no;
  uint16_t block_index;
  uint16_t checksum;
};
static_assert(sizeof(mc_header) == MC_HEADER_LEN, "the decoded record has the wire's widths");

// Big-endian stores of the wire's 16- and 32-bit fields.
inline void mc_put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void mc_put32(uint8_t *p, uint32_t v) {
  mc_put16(p, static_cast<uint16_t>(v >> 16));
  mc_put16(p + 2, static_cast<uint16_t>(v));
}

// Ones' complement of the folded sum of the bytes taken in pairs, first byte
// low (so the stored bytes are those of the Internet checksum, exchanged).
uint16_t mc_checksum(const uint8_t *bytes, uint16_t count);
// Validates the first 20 valid bytes of *buf and decodes them into *h.
// 1 if valid; 0 if shorter than 20 bytes (not counted) or the checksum fails
// (counted in bad_checksum). Does not allocate or consume the header; *h is
// written only when valid.
int mc_header_parse(mc_header *h, mc_buf *const *buf);
// The same check on plain bytes, counting nothing: 1 valid, 0 shorter than
// 20 bytes, -1 bad checksum; *h is written only when valid. Used by
// mc_header_parse and the relay tool.
int mc_header_decode(mc_header *h, const uint8_t *bytes, size_t len);
// Writes payload_len and then the checksum of bytes 0..17 into an assembled
// 20-byte header.
void mc_header_finish(uint8_t *hdr, uint16_t payload_len);
