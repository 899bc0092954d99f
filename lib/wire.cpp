// Packet header: checksum, building in front of a payload chain, and
// validation and decoding of arrived bytes.
#include "wire.h"

#include "buffers.h"
#include "stats.h"

namespace {

uint16_t mc_get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t mc_get32(const uint8_t *p) {
  // The cast comes before the shift because a uint16_t promotes to int, and a high half of 0x8000
  // or more would overflow it.
  return static_cast<uint32_t>(mc_get16(p)) << 16 | mc_get16(p + 2);
}

}  // namespace

uint16_t mc_checksum(const uint8_t *bytes, uint16_t count) {
  // At most 32767 words of at most 0xFFFF: the sum fits in 32 bits.
  uint32_t sum = 0;
  uint32_t i = 0;
  for (; i + 1 < count; i += 2) sum += static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8);
  // An odd count leaves i on the last byte, which is added as the low half of a pair whose high
  // half is zero.
  if (count & 1) sum += bytes[i];
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The first fold can carry again: 0x1FFFF becomes 0x10000, this step makes it 0x10001, and the
  // cast returns 0xFFFE.
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

void mc_header_finish(uint8_t *hdr, uint16_t payload_len) {
  // Must precede the checksum, which covers this field; the other fields must already be in place.
  mc_put16(hdr + mc_wire_off::payload_len, payload_len);
  mc_put16(hdr + mc_wire_off::checksum, mc_checksum(hdr, mc_wire_off::checksum));
}

int mc_header_decode(mc_header *h, const uint8_t *bytes, size_t len) {
  if (len < MC_HEADER_LEN) return 0;
  const uint16_t stored = mc_get16(bytes + mc_wire_off::checksum);
  // Checked before the first store, so a rejected header leaves *h untouched.
  if (stored != mc_checksum(bytes, mc_wire_off::checksum)) return -1;
  h->type = bytes[mc_wire_off::type];
  h->subtype = bytes[mc_wire_off::subtype];
  h->stream_id = mc_get16(bytes + mc_wire_off::stream_id);
  h->payload_len = mc_get16(bytes + mc_wire_off::payload_len);
  h->msg_len = mc_get16(bytes + mc_wire_off::msg_len);
  h->seq_no = mc_get32(bytes + mc_wire_off::seq_no);
  h->block_no = mc_get32(bytes + mc_wire_off::block_no);
  h->block_index = mc_get16(bytes + mc_wire_off::block_index);
  h->checksum = stored;
  return 1;
}

int mc_header_parse(mc_header *h, mc_buf *const *buf) {
  const mc_buf *b = buf ? *buf : nullptr;
  if (!b) return 0;
  // Only this one buffer is examined, so the whole header must lie within it.
  const int r = mc_header_decode(h, b->data + b->offset, b->length);
  if (r < 0) mc_stats_count_bad_checksum();
  return r == 1 ? 1 : 0;
}
