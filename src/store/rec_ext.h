// The optional extension of the host's record I/O service (services/rec_io.h): found once
// in the module that holds the service's rec_read_int, and what the file modes take from
// it. Without it every item goes through the nine calls, as they always did.
#ifndef QUARB_STORE_REC_EXT_H
#define QUARB_STORE_REC_EXT_H

#include <stddef.h>
#include <stdio.h>

#include "rec_io.h"
#include "state.h"

// The service's extension table, or null when it has none (looked up on first use; the
// state's reset forgets the answer).
const rec_io_ext_table *store_rec_ext_lookup();
inline const rec_io_ext_table *store_rec_ext() {
  return g_qb.rec_ext_known ? g_qb.rec_ext : store_rec_ext_lookup();
}

// Whether int, real, double (and tBool word) items move as one block of their bytes: the
// service declares them plain little-endian bytes, and this host is little-endian.
inline bool store_plain_items() {
  if (!g_qb.rec_ext_known) store_rec_ext_lookup();
  return g_qb.rec_plain_items;
}

// The file modes' own byte moves (blocks of char, opaque and plain items, the section
// header's byte): on glibc the unlocked calls, as the default service makes them (one
// thread at a time uses the library and the stream it is given); the plain ones elsewhere
// (msvcrt exports no unlocked forms).
inline bool store_read_bytes(void *p, size_t n, FILE *f) {
#if defined(__GLIBC__)
  return fread_unlocked(p, 1, n, f) == n;
#else
  return fread(p, 1, n, f) == n;
#endif
}
inline bool store_write_bytes(const void *p, size_t n, FILE *f) {
#if defined(__GLIBC__)
  return fwrite_unlocked(p, 1, n, f) == n;
#else
  return fwrite(p, 1, n, f) == n;
#endif
}
inline bool store_put_byte(int c, FILE *f) {
#if defined(__GLIBC__)
  return putc_unlocked(c, f) != EOF;
#else
  return fputc(c, f) != EOF;
#endif
}

// Reads a string item that is only looked at (a stored name) into buf (cap bytes) when it
// fits, else into a new heap string: 1 with *s set to buf, to the heap string (free it
// when it is not buf) or to null for the null string; 0 on failure with *s null.
int store_read_name(FILE *f, char *buf, size_t cap, char **s);

// Tests: uses t in place of the service's own table (null: none), until
// store_forget_rec_ext (or the state's reset), after which it is looked up again.
void store_use_rec_ext(const rec_io_ext_table *t);
void store_forget_rec_ext();

#endif
