/* The record I/O part of the services double: the nine calls in the default service's
   encoding, each one stream call of plain bytes and each counted. Built with
   QB_DOUBLE_REC_EXT it also has the extension of rec_io.h (plain items, names into the
   caller's buffer); without, it exports nothing but the nine calls and its counters. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "double.h"
#include "rec_io.h"

static long calls[DOUBLE_REC_N];

long double_rec_calls(int op) { return op >= 0 && op < DOUBLE_REC_N ? calls[op] : -1; }
void double_rec_reset(void) { memset(calls, 0, sizeof calls); }

static int put(FILE *f, const unsigned char *b, size_t n) {
  return f != NULL && fwrite(b, 1, n, f) == n;
}
static int get(FILE *f, unsigned char *b, size_t n) { return f != NULL && fread(b, 1, n, f) == n; }
static int put32(FILE *f, uint32_t v) {
  unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                        (unsigned char)(v >> 24)};
  return put(f, b, 4);
}
static int get32(FILE *f, uint32_t *v) {
  unsigned char b[4];
  if (!get(f, b, 4)) return 0;
  *v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  return 1;
}

int rec_read_int(FILE *f, int32_t *v) {
  uint32_t u;
  ++calls[DOUBLE_READ_INT];
  if (v == NULL || !get32(f, &u)) return 0;
  *v = (int32_t)u;
  return 1;
}
int rec_read_short(FILE *f, int16_t *v) {
  uint32_t u;
  ++calls[DOUBLE_READ_SHORT];
  if (v == NULL || !get32(f, &u)) return 0;
  *v = (int16_t)(uint16_t)u;
  return 1;
}
int rec_read_real(FILE *f, float *v) {
  uint32_t u;
  ++calls[DOUBLE_READ_REAL];
  if (v == NULL || !get32(f, &u)) return 0;
  memcpy(v, &u, 4);
  return 1;
}
int rec_read_double(FILE *f, double *v) {
  uint32_t lo, hi;
  uint64_t u;
  ++calls[DOUBLE_READ_DOUBLE];
  if (v == NULL || !get32(f, &lo) || !get32(f, &hi)) return 0;
  u = (uint64_t)hi << 32 | lo;
  memcpy(v, &u, 8);
  return 1;
}

/* A string item into buf (cap bytes) when it fits, else into a new heap string. */
static int read_str(FILE *f, char *buf, size_t cap, char **s) {
  unsigned char b[2];
  int16_t len;
  uint32_t n;
  char *to;
  if (s == NULL) return 0;
  *s = NULL;
  if (!get(f, b, 2)) return 0;
  len = (int16_t)(uint16_t)(b[0] | b[1] << 8);
  if (len == -1) return 1;
  if (len >= 0)
    n = (uint32_t)len;
  else if (len != -2 || !get32(f, &n) || n <= 32767 || n > (1u << 24)) /* the double's bound */
    return 0;
  to = n < cap ? buf : (char *)malloc(n + 1);
  if (to == NULL) return 0;
  if (n > 0 && !get(f, (unsigned char *)to, n)) {
    if (to != buf) free(to);
    return 0;
  }
  to[n] = '\0';
  *s = to;
  return 1;
}
int rec_read_str(FILE *f, char **s) {
  ++calls[DOUBLE_READ_STR];
  return read_str(f, NULL, 0, s);
}

int rec_write_int(FILE *f, int32_t v) {
  ++calls[DOUBLE_WRITE_INT];
  return put32(f, (uint32_t)v);
}
int rec_write_real(FILE *f, float v) {
  uint32_t u;
  ++calls[DOUBLE_WRITE_REAL];
  memcpy(&u, &v, 4);
  return put32(f, u);
}
int rec_write_double(FILE *f, double v) {
  uint64_t u;
  ++calls[DOUBLE_WRITE_DOUBLE];
  memcpy(&u, &v, 8);
  return put32(f, (uint32_t)u) && put32(f, (uint32_t)(u >> 32));
}
int rec_write_str(FILE *f, const char *s) {
  static const unsigned char null_len[2] = {0xFF, 0xFF}, long_len[2] = {0xFE, 0xFF};
  size_t n;
  ++calls[DOUBLE_WRITE_STR];
  if (s == NULL) return put(f, null_len, 2);
  n = strlen(s);
  if (n <= 32767) {
    unsigned char b[2] = {(unsigned char)n, (unsigned char)(n >> 8)};
    if (!put(f, b, 2)) return 0;
  } else if (!put(f, long_len, 2) || !put32(f, (uint32_t)n)) {
    return 0;
  }
  return n == 0 || put(f, (const unsigned char *)s, n);
}

#ifdef QB_DOUBLE_REC_EXT
static int read_str_into(FILE *f, char *buf, size_t cap, char **s) {
  ++calls[DOUBLE_READ_STR_INTO];
  return read_str(f, buf, cap, s);
}
static const rec_io_ext_table ext = {sizeof(rec_io_ext_table), REC_IO_PLAIN_ITEMS, read_str_into};
const rec_io_ext_table *rec_io_ext(void) { return &ext; }
#endif
