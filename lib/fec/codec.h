// Block encoder and decoder of JALT_LR sockets.
#pragma once
#include <cstdint>

struct mc_buf;
struct mc_pcb;

// Square work matrix of log-domain symbols.
struct mc_gf_matrix {
  uint8_t rows;
  uint8_t cols;
  uint8_t *row[255];
};

extern mc_gf_matrix mc_fec_template;

int mc_gf_solve(mc_gf_matrix *a, uint8_t *b);
void mc_gf_back_substitute(mc_gf_matrix *a, uint8_t *b, int n);
// data: k packets of p bytes; out: m packets of p bytes. 1 or -1.
int mc_fec_encode(const uint8_t *data, uint8_t *out, uint32_t p, uint8_t k, uint8_t m);
// area: N packets of p bytes; map: N bytes, non-zero where missing. 1 or -1.
int mc_fec_decode(uint8_t *area, uint32_t p, const uint8_t *map, uint8_t e, uint8_t k, uint8_t m);
uint16_t mc_fec_encode_adapter(mc_buf *block, mc_buf *out, uint32_t p, uint8_t k, uint8_t m);
uint16_t mc_fec_decode_adapter(mc_buf *area, uint32_t p, const uint8_t *map, uint8_t e, uint8_t k,
                               uint8_t m);
// Allocates m x p bytes of redundancy for the block in *out. 1 or 0.
uint16_t mc_fec_make_redundancy(mc_pcb *pcb, mc_buf *block, mc_buf **out, uint32_t p);
// Rebuilds the first queued block into dst; bytes delivered, 0 on failure.
uint32_t mc_fec_recover_block(mc_pcb *pcb, const uint8_t *map, uint8_t *dst, uint32_t len);
// Releases the rows of mc_fec_template (JALT_Cleanup).
void mc_fec_release_template();
