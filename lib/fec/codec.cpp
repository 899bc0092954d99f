// Placeholder codec; replaced by the real one.
#include "fec/codec.h"

mc_gf_matrix mc_fec_template;
int mc_gf_solve(mc_gf_matrix *, uint8_t *) { return -1; }
void mc_gf_back_substitute(mc_gf_matrix *, uint8_t *, int) {}
int mc_fec_encode(const uint8_t *, uint8_t *, uint32_t, uint8_t, uint8_t) { return -1; }
int mc_fec_decode(uint8_t *, uint32_t, const uint8_t *, uint8_t, uint8_t, uint8_t) { return -1; }
uint16_t mc_fec_encode_adapter(mc_buf *, mc_buf *, uint32_t, uint8_t, uint8_t) { return 0; }
uint16_t mc_fec_decode_adapter(mc_buf *, uint32_t, const uint8_t *, uint8_t, uint8_t, uint8_t) {
  return 0;
}
uint16_t mc_fec_make_redundancy(mc_pcb *, mc_buf *, mc_buf **, uint32_t) { return 0; }
uint32_t mc_fec_recover_block(mc_pcb *, const uint8_t *, uint8_t *, uint32_t) { return 0; }
void mc_fec_release_template() {}
