// Heap helpers of values and texts: the standard heap, null on failure, never throwing.
#ifndef QUARB_CORE_MEM_H
#define QUARB_CORE_MEM_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "shape.h"

// A heap copy of s (not null), or null when out of memory.
inline char *mem_strdup(const char *s) {
  size_t n = strlen(s) + 1;
  auto *c = static_cast<char *>(malloc(n));
  if (c != nullptr) memcpy(c, s, n);
  return c;
}

// Zero-filled heap buffer of bytes (at least one byte, so that an empty value has an
// address); null for a negative size, a size above QB_MAX_VALUE_BYTES or when out of memory.
inline void *mem_alloc_value(int64_t bytes) {
  if (bytes < 0 || bytes > QB_MAX_VALUE_BYTES) return nullptr;
  return calloc(1, bytes > 0 ? size_t(bytes) : 1);
}

#endif
