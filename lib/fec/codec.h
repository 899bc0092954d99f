// Block encoder and decoder of JALT_LR sockets: a systematic erasure code over
// GF(2^8) on log-domain symbols, k data and m redundancy packets per block.
#pragma once
#include <cstdint>

// Square work matrix of log-domain symbols. Row i is a separate allocation of
// `cols` bytes for i < rows; the other links are null.
struct mc_gf_matrix {
  uint8_t rows;
  uint8_t cols;
  uint8_t *row[255];
};

// The m x m coefficient matrix of the last encoded geometry: entry (r, v) is
// the parity-check entry of row r at position k + v. Written under a lock, and
// only when the geometry changes; emptied by mc_fec_release_template.
extern mc_gf_matrix mc_fec_template;

// Parity-check matrix entry of row r at position j (log domain, never 255).
inline uint8_t mc_fec_parity(unsigned r, unsigned j) {
  return j == 0 ? 0 : uint8_t(((r + 1) * j - 1) % 255);
}

// Forward elimination of a to unit upper-triangular form, applied to b as
// well. 0 when done; -1 (nothing changed) if a is not square, -1 as well if a
// pivot is missing (a singular matrix; the codec never builds one).
int mc_gf_solve(mc_gf_matrix *a, uint8_t *b);
// After mc_gf_solve: b becomes the solution of a x = b.
void mc_gf_back_substitute(mc_gf_matrix *a, uint8_t *b, int n);

// data: k packets of p bytes; out: m packets of p bytes, written. 1 or -1
// (k + m above 255, or memory exhausted).
int mc_fec_encode(const uint8_t *data, uint8_t *out, uint32_t p, uint8_t k, uint8_t m);
// area: N = k + m packets of p bytes; map: N bytes, non-zero where missing,
// exactly e of them. Rebuilds the missing packets in place. 1, or -1 with the
// area unchanged (e > m, a map that does not hold e losses, k + m above 255,
// memory exhausted).
int mc_fec_decode(uint8_t *area, uint32_t p, const uint8_t *map, uint8_t e, uint8_t k, uint8_t m);

// Releases the rows of mc_fec_template and the cached solved matrices
// (JALT_Cleanup). A second call frees nothing.
void mc_fec_release_template();

// Kernel choice: the fastest one the CPU supports, picked once; forcing a
// kernel (tests, benchmarks) applies to calls that start afterwards. Kernel
// names: "avx512vbmi-gfni", "avx2-gfni", "avx2", "portable".
void mc_fec_force_portable(bool on);
// Forces the named kernel; null goes back to the automatic choice. False (and
// nothing changed) when the name is unknown or the CPU lacks the kernel.
bool mc_fec_force_kernel(const char *name);
bool mc_fec_kernel_available(const char *name);
// Name of the i-th kernel this CPU can run, fastest first (the last is
// "portable"); null past the end.
const char *mc_fec_kernel_at(unsigned i);
bool mc_fec_avx2_available();
const char *mc_fec_kernel_name();
