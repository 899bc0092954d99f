// Self-checking test payload: index, length and a checksum of the filler.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t soak_sum(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Layout: [index u32][length u32][checksum u32][filler derived from index].
inline void soak_fill(uint8_t *p, size_t n, uint32_t index) {
  uint32_t x = index * 2654435761u + 1;
  for (size_t i = 12; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(x >> 16);
  }
  uint32_t len = static_cast<uint32_t>(n), sum = soak_sum(p + 12, n - 12);
  std::memcpy(p, &index, 4);
  std::memcpy(p + 4, &len, 4);
  std::memcpy(p + 8, &sum, 4);
}

// True when the bytes are a whole, unchanged payload; *index is its index.
inline bool soak_check(const uint8_t *p, size_t n, uint32_t *index) {
  if (n < 12) return false;
  uint32_t len, sum;
  std::memcpy(index, p, 4);
  std::memcpy(&len, p + 4, 4);
  std::memcpy(&sum, p + 8, 4);
  return len == n && sum == soak_sum(p + 12, n - 12);
}
