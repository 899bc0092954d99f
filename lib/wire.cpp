// Packet header: checksum, building in front of a payload chain, and
// validation and decoding of arrived bytes.
#include "wire.h"

#include "buffers.h"
#include "pcb.h"
#include "stats.h"

namespace {

void mc_put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void mc_put32(uint8_t *p, uint32_t v) {
  mc_put16(p, static_cast<uint16_t>(v >> 16));
  mc_put16(p + 2, static_cast<uint16_t>(v));
}

uint16_t mc_get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t mc_get32(const uint8_t *p) {
  return static_cast<uint32_t>(mc_get16(p)) << 16 | mc_get16(p + 2);
}

}  // namespace

uint16_t mc_checksum(const uint8_t *bytes, uint16_t count) {
  // At most 32767 words of at most 0xFFFF: the sum fits in 32 bits.
  uint32_t sum = 0;
  uint32_t i = 0;
  for (; i + 1 < count; i += 2) sum += static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8);
  if (count & 1) sum += bytes[i];
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

namespace {

void mc_header_fields(const mc_pcb *pcb, uint8_t *p, uint8_t type, uint8_t subtype,
                      uint16_t msg_len) {
  const mc_seq_state *seq = pcb->seq;
  p[mc_wire_off::type] = type;
  p[mc_wire_off::subtype] = subtype;
  mc_put16(p + mc_wire_off::stream_id, pcb->stream_id);
  mc_put16(p + mc_wire_off::msg_len, msg_len);
  mc_put32(p + mc_wire_off::seq_no, seq->next_seq);
  mc_put32(p + mc_wire_off::block_no, seq->block_no);
  mc_put16(p + mc_wire_off::block_index, seq->block_index);
}

}  // namespace

mc_buf *mc_header_build(mc_pcb *pcb, mc_buf *payload, uint8_t type, uint8_t subtype,
                        uint16_t msg_len) {
  mc_buf *b = mc_buf_alloc(MC_BUF_HEADER, MC_HEADER_LEN);
  if (!b) return nullptr;
  b->length = MC_HEADER_LEN;
  // payload_len and checksum stay 0: mc_header_finish writes them into the
  // assembled datagram.
  mc_header_fields(pcb, b->data + b->offset, type, subtype, msg_len);
  b->next = payload;
  return b;
}

void mc_header_put(const mc_pcb *pcb, uint8_t *out, uint8_t type, uint8_t subtype,
                   uint16_t msg_len, uint16_t payload_len) {
  mc_header_fields(pcb, out, type, subtype, msg_len);
  mc_header_finish(out, payload_len);
}

void mc_header_finish(uint8_t *hdr, uint16_t payload_len) {
  mc_put16(hdr + mc_wire_off::payload_len, payload_len);
  mc_put16(hdr + mc_wire_off::checksum, mc_checksum(hdr, mc_wire_off::checksum));
}

int mc_header_decode(mc_header *h, const uint8_t *bytes, size_t len) {
  if (len < MC_HEADER_LEN) return 0;
  const uint16_t stored = mc_get16(bytes + mc_wire_off::checksum);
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
  const int r = mc_header_decode(h, b->data + b->offset, b->length);
  if (r < 0) mc_stats_count_bad_checksum();
  return r == 1 ? 1 : 0;
}
