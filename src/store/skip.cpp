// Legacy value skipping: passing over the value of a record of an older layout whose
// stored prototype is unknown, by what the record itself says of the value: its vesk
// type code T and its element count K. Plain little-endian reads, nothing kept. Every
// count comes from the file: it is checked against the bytes left before it is passed
// over, so no count makes a long loop of reads or an allocation.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report.h"
#include "store.h"
#include "stream.h"

namespace {

constexpr const char *kUnknownName = "UNKNOWN ATTR NAME";

bool read_bytes(FILE *f, void *p, size_t n) { return fread(p, 1, n, f) == n; }

// Passes over n items of `size` bytes; false for a count the rest of the stream cannot
// hold or a failed seek.
bool pass_over(FILE *f, int64_t n, int64_t size) {
  if (n <= 0) return true;
  if (!stream_can_hold(f, n, size)) {
    errno = 0;
    return false;
  }
  int64_t left = stream_left(f);
  if (left >= 0 && n * size > left) return false; // a seek past the end
  return stream_seek(f, n * size, SEEK_CUR) == 0;
}

void count_error(int32_t type, int32_t k, int32_t n) {
  QB_REPORT_P(DIM_INCONSISTANT, QB_SRC_SKIP, "old_AV_load", 4, kUnknownName, type, k, n);
}

// Passes over n strings of a 2-byte length each (the single string's form).
bool pass_strings(FILE *f, int64_t n) {
  if (!stream_can_hold(f, n, 2)) return false;
  for (int64_t i = 0; i < n; ++i) {
    int16_t len = 0;
    if (old_read_short(f, &len) != 1 || len < 0 || !pass_over(f, len, 1)) return false;
  }
  return true;
}

} // namespace

int32_t old_read_int(FILE *f, void *v) { return read_bytes(f, v, 4) ? 1 : 0; }

int32_t old_read_real(FILE *f, void *v) { return read_bytes(f, v, 4) ? 1 : 0; }

int32_t old_read_short(FILE *f, int16_t *v) {
  unsigned char b[2];
  if (!read_bytes(f, b, 2)) return 0;
  *v = int16_t(uint16_t(b[0] | b[1] << 8));
  return 1;
}

int32_t old_read_str(FILE *f, char **s) {
  *s = nullptr;
  int16_t len = 0;
  if (old_read_short(f, &len) != 1 || len < 0) return 0;
  char *buf = static_cast<char *>(malloc(size_t(len) + 1));
  if (buf == nullptr) return 0;
  if (!read_bytes(f, buf, size_t(len))) {
    free(buf);
    return 0;
  }
  buf[len] = '\0';
  *s = buf;
  return 1;
}

// Reads a plain little-endian int.
static bool read_count(FILE *f, int32_t *v) {
  unsigned char b[4];
  if (!read_bytes(f, b, 4)) return false;
  *v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return true;
}

int32_t old_AV_load(FILE *f, int32_t type, int32_t k) {
  errno = 0;
  // A count of 0 stands for a count stored in front of the value. A run of zeros is
  // bounded by the bytes left in the stream (each takes four).
  while (k == 0)
    if (!read_count(f, &k)) return -1;
  int32_t n = 0;
  switch (type) {
  case 1: // char: a count, then its bytes (a negative byte count is no count)
    if (!read_count(f, &n)) return -1;
    if (n != k) count_error(type, k, n);
    return n >= 0 && pass_over(f, n, 1) ? 0 : -1;
  case 2: // int
  case 3: // real
  case 4: // tBool
    if (k > 1) {
      if (!read_count(f, &n)) return -1;
      if (n != k) count_error(type, k, n);
      if (n == INT32_MIN) return -1; // 2^31 values cannot be in any file
      return pass_over(f, n, 4) ? 0 : -1;
    }
    return pass_over(f, 1, 4) ? 0 : -1;
  case 5: // string
    if (k > 1) {
      if (!read_count(f, &n)) return -1;
      if (n != k) count_error(type, k, n);
      // Several strings follow, each of the single string's form: they are passed over
      // too, so that what follows is never read as the next attribute.
      return pass_strings(f, n) ? 0 : -1;
    }
    return pass_strings(f, 1) ? 0 : -1;
  case 6: // opaque: a byte count, then its bytes
    if (!read_count(f, &n)) return -1;
    return n >= 0 && pass_over(f, n, 1) ? 0 : -1;
  default: return -1; // no form known to pass over
  }
}

int32_t tt_skip_bad_attr(FILE *f, int32_t) {
  int32_t p1 = 0, type = 0, k = 0, p4 = 0;
  errno = 0;
  if (!read_count(f, &p1) || !read_count(f, &type) || !read_count(f, &k) || !read_count(f, &p4))
    return -1;
  return old_AV_load(f, type, k);
}
