// Default string service: FNV-1a name hashing and heap copies of strings.
#include <stdlib.h>
#include <string.h>

#include "str_service.h"

// Maps strings to bucket indexes by FNV-1a, a null string hashing like an empty one, and stores
// malloc copies in caller slots.
extern "C" int32_t str_hash(const char *s, int32_t n_buckets) {
  if (n_buckets <= 0) return 0;
  uint32_t h = 2166136261u;
  if (s != nullptr)
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
      h ^= *p;
      h *= 16777619u;
    }
  // The unsigned modulo keeps the result in 0..n_buckets-1 even when h exceeds INT32_MAX.
  return static_cast<int32_t>(h % static_cast<uint32_t>(n_buckets));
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
