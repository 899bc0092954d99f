// Placeholder packet header; replaced by the real one.
#include "wire.h"

uint16_t mc_checksum(const uint8_t *, uint16_t) { return 0; }
mc_buf *mc_header_build(mc_pcb *, mc_buf *, uint8_t, uint8_t, uint16_t) { return nullptr; }
int mc_header_parse(mc_header *, mc_buf *const *) { return 0; }
int mc_header_decode(mc_header *, const uint8_t *, size_t) { return 0; }
void mc_header_finish(uint8_t *, uint16_t) {}
