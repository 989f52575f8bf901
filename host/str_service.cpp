// Default string service: name hashing (eight bytes at a time) and heap copies of strings.
#include <stdlib.h>
#include <string.h>

#include "str_service.h"

extern "C" int32_t str_hash(const char *s, int32_t n_buckets) {
  if (n_buckets <= 0) return 0;
  // Eight bytes at a time, mixed by multiplication: a byte-serial hash's chain of
  // multiplies cost more than all the rest of registering a short name.
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  if (s != nullptr) {
    size_t n = strlen(s);
    h ^= n;
    for (; n >= 8; s += 8, n -= 8) {
      uint64_t w;
      memcpy(&w, s, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    }
    if (n >= 4) { // the last one to eight bytes in one word, read as two overlapping halves
      uint32_t lo, hi;
      memcpy(&lo, s, 4);
      memcpy(&hi, s + n - 4, 4);
      h = (h ^ (uint64_t(lo) | (uint64_t(hi) << 32))) * 0x94D049BB133111EBULL;
    } else if (n > 0) {
      const auto *u = reinterpret_cast<const unsigned char *>(s);
      h = (h ^ (uint64_t(u[0]) | (uint64_t(u[n / 2]) << 8) | (uint64_t(u[n - 1]) << 16))) *
          0x94D049BB133111EBULL;
    }
  }
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 32;
  // The low 32 bits scaled to [0, n_buckets).
  return static_cast<int32_t>((uint64_t(uint32_t(h)) * uint32_t(n_buckets)) >> 32);
}

// The slot's old pointer is neither read nor freed; a failed malloc stores null, just as a null s
// does.
extern "C" void str_assign(char **slot, const char *s) {
  if (slot == nullptr) return;
  if (s == nullptr) {
    *slot = nullptr;
    return;
  }
  size_t n = strlen(s) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (copy != nullptr) memcpy(copy, s, n);
  *slot = copy;
}
