// The object-level erasure code of file distribution: a file is cut into
// groups of up to K data symbols of S bytes, and each group is a codeword
// of 255 symbols of the library's GF(2^8) code with k = K, m = 255 - K
// (the same bytes mc_fec_encode makes for that geometry): positions 0..K-1
// are the data, K..254 the repair. Any K distinct symbols of a group
// rebuild it. A group with fewer data symbols (the last of a file) is the
// same code shortened: its missing data positions are zero and never sent.
//
// Symbols are taken as the library takes payload bytes (log-domain
// elements), so file bytes go in unchanged and data symbols are the file's
// own bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace jalt_files {

constexpr unsigned kCodeLength = 255;  // symbols of a group's codeword

class GroupCode {
 public:
  // K: data symbols of a full group, 1..254.
  explicit GroupCode(unsigned K);
  unsigned K() const { return K_; }
  // The code of K, made once per process.
  static const GroupCode &of(unsigned K);

  // Repair symbols: out[t] gets the symbol at position pos[t] (K..254) of
  // the group whose k data symbols are data[0..k) (len bytes each).
  void encode(unsigned k, const uint8_t *const *data, const unsigned *pos, size_t n, uint8_t *const *out,
              size_t len) const;

  // Rebuilds the missing data symbols of a group of k data symbols from k
  // symbols it has: have[i] is the position of sym[i] (data positions below
  // k, repair positions K..254, all distinct), i < k. Writes missing data
  // position missing[t] to out[t], for the data positions absent from
  // have, in increasing order (missing receives them; out must hold as
  // many). False when the positions are not k distinct valid ones.
  bool decode(unsigned k, const unsigned *have, const uint8_t *const *sym, uint8_t *const *out, size_t len,
              std::vector<unsigned> *missing) const;

 private:
  // The repair coefficient of data position j in repair position K + r, a
  // field element.
  uint8_t g(unsigned r, unsigned j) const { return gen_[static_cast<size_t>(r) * K_ + j]; }
  unsigned K_;
  std::vector<uint8_t> gen_;  // (255 - K) x K
};

// out[t] = sum over j of coef[j * nout + t] * in[j] on elements, for len
// byte positions, by the fastest of the library's kernels the CPU has.
void code_combine(const uint8_t *coef, uint32_t nin, uint32_t nout, const uint8_t *const *in, uint8_t *const *out,
                  size_t len);

}  // namespace jalt_files
