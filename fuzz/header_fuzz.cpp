// Fuzz target: header parsing alone. Whatever the bytes, the plain decoder
// and the packet-buffer parser agree, and a header found valid encodes back
// to the same 20 bytes with the same checksum.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffers.h"
#include "jalt.h"
#include "wire.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "header_fuzz: invariant broken: %s\n", what);
  std::abort();
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  JALTDATA d{};
  return JALT_Startup(0x0101, &d) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > MC_MAX_DATAGRAM) size = MC_MAX_DATAGRAM;

  mc_header plain{};
  const int valid = mc_header_decode(&plain, data, size);
  if (valid == 1) {
    uint8_t again[MC_HEADER_LEN] = {};
    again[mc_wire_off::type] = plain.type;
    again[mc_wire_off::subtype] = plain.subtype;
    put16(again + mc_wire_off::stream_id, plain.stream_id);
    put16(again + mc_wire_off::payload_len, plain.payload_len);
    put16(again + mc_wire_off::msg_len, plain.msg_len);
    put32(again + mc_wire_off::seq_no, plain.seq_no);
    put32(again + mc_wire_off::block_no, plain.block_no);
    put16(again + mc_wire_off::block_index, plain.block_index);
    if (std::memcmp(again, data, 18) != 0) broken("decoded fields do not encode back");
    const uint16_t sum = mc_checksum(again, 18);
    if (sum != plain.checksum) broken("checksum field differs from the checksum of the bytes");
  } else if (size >= MC_HEADER_LEN && valid != -1) {
    broken("20 bytes or more are either valid or a bad checksum");
  } else if (size < MC_HEADER_LEN && valid != 0) {
    broken("fewer than 20 bytes are neither valid nor a bad checksum");
  }

  // The same bytes in a packet buffer, as the receive path holds a datagram
  // (a receive buffer of MC_MAX_DATAGRAM bytes, `size` of them valid).
  mc_buf *a = mc_buf_alloc(MC_BUF_PAYLOAD, MC_MAX_DATAGRAM);
  if (!a) broken("no buffer");
  if (size) std::memcpy(a->data + a->offset, data, size);
  a->length = static_cast<uint32_t>(size);
  mc_header parsed_h{};
  const int parsed = mc_header_parse(&parsed_h, &a);
  if (parsed != (valid == 1)) broken("buffer parser and plain decoder disagree");
  if (parsed && std::memcmp(&parsed_h, &plain, sizeof plain) != 0) broken("buffer parser decodes other fields");
  mc_buf_free(a);
  return 0;
}
