// Fuzz target: the codec's receive-side recovery on arbitrary loss maps and
// packets. The input chooses k, m, the packet size, the data and what the
// lost positions hold; the block is encoded, the map's positions are
// overwritten, and the decoder must rebuild exactly the data sent when at
// most m are lost, and refuse (leaving the area as it was) otherwise or when
// the map does not hold the loss count given. Every kernel the CPU has is
// exercised, chosen by the input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fec/codec.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "codec_fuzz: invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const uint8_t k = static_cast<uint8_t>(1 + data[0] % 32);
  const uint8_t m = static_cast<uint8_t>(data[1] % 17);
  const uint32_t p = 1 + data[2] % 64;
  const uint8_t claimed_delta = data[3];  // non-zero: the loss count handed over is off by this
  const uint8_t kernel_pick = data[4];  // among the kernels this CPU has
  data += 5;
  size -= 5;
  const uint32_t n = k + m;
  // The map: one bit per position, from the input.
  std::vector<uint8_t> map(n, 0);
  uint32_t e = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const size_t byte = j / 8;
    map[j] = byte < size && (data[byte] >> (j % 8)) & 1;
    e += map[j];
  }
  const size_t used = (n + 7) / 8;
  data += used < size ? used : size;
  size -= used < size ? used : size;

  std::vector<uint8_t> area(size_t{n} * p), sent;
  for (size_t i = 0; i < size_t{k} * p; ++i) area[i] = i < size ? data[i] : static_cast<uint8_t>(i * 7);
  unsigned kernels = 0;
  while (mc_fec_kernel_at(kernels)) ++kernels;
  mc_fec_force_kernel(mc_fec_kernel_at(kernel_pick % kernels));
  if (m > 0 && mc_fec_encode(area.data(), area.data() + size_t{k} * p, p, k, m) != 1)
    broken("encoding failed");
  sent = area;
  // Lost positions hold whatever came (garbage, or the rest of the input).
  for (uint32_t j = 0; j < n; ++j)
    if (map[j])
      for (uint32_t i = 0; i < p; ++i) {
        const size_t at = size_t{k} * p + size_t{j} * p + i;
        area[size_t{j} * p + i] = at < size ? data[at] : 0xA5;
      }
  const std::vector<uint8_t> damaged = area;
  const uint8_t claimed = static_cast<uint8_t>(e + (claimed_delta % 3 == 2 ? 1 : 0));
  const int r = mc_fec_decode(area.data(), p, map.data(), claimed, k, m);
  if (claimed == e && e <= m) {
    if (r != 1) broken("a repairable block was refused");
    if (area != sent) broken("the rebuilt block differs from the one sent");
  } else {
    if (r != -1) broken("an unrepairable block or a wrong loss count was accepted");
    if (area != damaged) broken("a refused block was changed");
  }
  mc_fec_force_kernel(nullptr);
  return 0;
}
