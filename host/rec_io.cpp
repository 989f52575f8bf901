// Default record I/O service: single items of data files, little-endian on every platform.
// Each item is one stream call (a string's length and its bytes are two, or one when a
// short string is gathered with its length); see qh_rec_io.h for the encoding and limits.
// It has the extension of rec_io.h: its items are plain stream bytes (REC_IO_PLAIN_ITEMS),
// and it reads a string into the caller's buffer.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <bit>
#include <limits>

#include "qh_rec_io.h"
#include "rec_io.h"

namespace {

// The stream calls: glibc's unlocked forms skip the per-call stream lock. msvcrt.dll
// (what mingw-w64 links against) exports no _fread_nolock/_fwrite_nolock, so Windows and
// every other C library take the plain calls.
inline bool read_all(void *p, size_t n, FILE *f) {
#if defined(__GLIBC__)
  return fread_unlocked(p, 1, n, f) == n;
#else
  return fread(p, 1, n, f) == n;
#endif
}
inline bool write_all(const void *p, size_t n, FILE *f) {
#if defined(__GLIBC__)
  return fwrite_unlocked(p, 1, n, f) == n;
#else
  return fwrite(p, 1, n, f) == n;
#endif
}

// Items of a few bytes: glibc's getc_unlocked/putc_unlocked move a byte inside the
// stream's buffer without a call, which costs less than one fread/fwrite of the item.
inline bool read_small(unsigned char *p, size_t n, FILE *f) {
#if defined(__GLIBC__)
  // The bytes already in the stream's buffer are taken from it, as getc_unlocked takes
  // one byte: glibc's FILE exposes its buffer pointers for exactly that.
  if (size_t(f->_IO_read_end - f->_IO_read_ptr) >= n && f->_IO_read_ptr != nullptr) {
    memcpy(p, f->_IO_read_ptr, n);
    f->_IO_read_ptr += n;
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    int c = getc_unlocked(f);
    if (c == EOF) return false;
    p[i] = static_cast<unsigned char>(c);
  }
  return true;
#else
  return read_all(p, n, f);
#endif
}
// Room for n bytes at the write position of the stream's buffer, or null (no room, or a C
// library whose FILE does not expose it). The caller fills the n bytes and then passes
// them with wrote(f, n), as putc_unlocked puts one byte.
inline unsigned char *write_room(FILE *f, size_t n) {
#if defined(__GLIBC__)
  if (size_t(f->_IO_write_end - f->_IO_write_ptr) >= n && f->_IO_write_ptr != nullptr)
    return reinterpret_cast<unsigned char *>(f->_IO_write_ptr);
#else
  (void)f, (void)n;
#endif
  return nullptr;
}
inline void wrote(FILE *f, size_t n) {
#if defined(__GLIBC__)
  f->_IO_write_ptr += n;
#else
  (void)f, (void)n;
#endif
}
inline bool write_small(const unsigned char *p, size_t n, FILE *f) {
  if (unsigned char *at = write_room(f, n)) {
    memcpy(at, p, n);
    wrote(f, n);
    return true;
  }
#if defined(__GLIBC__)
  for (size_t i = 0; i < n; ++i)
    if (putc_unlocked(p[i], f) == EOF) return false;
  return true;
#else
  return write_all(p, n, f);
#endif
}

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4, "IEEE float");
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8, "IEEE double");

template <class U> inline void put_le(unsigned char *p, U v) {
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(p, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i)
      p[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}
template <class U> inline U get_le(const unsigned char *p) {
  U v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(&v, p, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i)
      v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  }
  return v;
}

// A null stream or result pointer.
inline int bad_argument() {
  errno = EINVAL;
  return 0;
}

template <class U> inline bool read_le(FILE *f, U *v) {
  unsigned char b[sizeof(U)];
  if (!read_small(b, sizeof b, f)) return false;
  *v = get_le<U>(b);
  return true;
}
template <class U> inline int write_le(FILE *f, U v) {
  if (f == nullptr) return bad_argument();
  unsigned char b[sizeof(U)];
  put_le(b, v);
  return write_small(b, sizeof b, f) ? 1 : 0;
}
// Reads one item of type U's size into *out through its bit pattern.
template <class U, class T> inline int read_item(FILE *f, T *out) {
  if (f == nullptr || out == nullptr) return bad_argument();
  U u;
  if (!read_le(f, &u)) return 0;
  *out = std::bit_cast<T>(u);
  return 1;
}

// String lengths: L >= 0 the bytes follow; these two mark the other forms.
constexpr int16_t kNullLen = -1;
constexpr int16_t kLongLen = -2;
// Byte runs up to this size move byte by byte inside the stream's buffer.
constexpr size_t kSmall = 32;
// Short strings up to this size are written with their length in one call.
constexpr size_t kGather = 256;
// A long string's buffer starts at this size and doubles as its bytes arrive, so a length
// that the file does not hold fails at its end without a matching allocation.
constexpr size_t kFirstChunk = size_t(64) * 1024;

// Reads n bytes into a new string (*s set only on success).
int read_body(FILE *f, size_t n, char **s) {
  size_t cap = n < kFirstChunk ? n : kFirstChunk, got = 0;
  char *buf = static_cast<char *>(malloc(cap + 1));
  if (buf == nullptr) return 0;
  for (;;) {
    size_t want = cap - got;
    auto *at = reinterpret_cast<unsigned char *>(buf + got);
    if (want > 0 && !(want <= kSmall ? read_small(at, want, f) : read_all(at, want, f))) break;
    got = cap;
    if (got == n) {
      buf[n] = '\0';
      *s = buf;
      return 1;
    }
    cap = n - got < got ? n : 2 * got;
    char *bigger = static_cast<char *>(realloc(buf, cap + 1));
    if (bigger == nullptr) break;
    buf = bigger;
  }
  free(buf);
  return 0;
}

// The bytes of a string item whose length field has been read: into buf when n bytes and
// the terminating zero fit in cap, else into a new heap string.
int read_body_into(FILE *f, size_t n, char *buf, size_t cap, char **s) {
  if (n >= cap) return read_body(f, n, s);
  auto *at = reinterpret_cast<unsigned char *>(buf);
  if (n > 0 && !(n <= kSmall ? read_small(at, n, f) : read_all(at, n, f))) return 0;
  buf[n] = '\0';
  *s = buf;
  return 1;
}

// A string item's length field: 1 with *n the byte count, or with *null set for the null
// string; 0 on failure (a malformed length, the end of the file).
int read_str_len(FILE *f, size_t *n, bool *null) {
  uint16_t u;
  if (!read_le(f, &u)) return 0;
  const auto len = static_cast<int16_t>(u);
  *null = len == kNullLen;
  *n = 0;
  if (len >= 0) {
    *n = size_t(len);
    return 1;
  }
  if (len == kNullLen) return 1;
  if (len != kLongLen) return 0;
  uint32_t big;
  if (!read_le(f, &big) || big <= QH_REC_SHORT_STR_MAX || big > QH_REC_STR_MAX) return 0;
  *n = size_t(big);
  return 1;
}

int read_str_into(FILE *f, char *buf, size_t cap, char **s) {
  if (s == nullptr) return bad_argument();
  *s = nullptr;
  if (f == nullptr || buf == nullptr || cap == 0) return bad_argument();
  size_t n;
  bool null;
  if (read_str_len(f, &n, &null) == 0) return 0;
  return null ? 1 : read_body_into(f, n, buf, cap, s);
}

// A string item of n bytes through stream calls (no room for it in the stream's buffer,
// or a C library that does not show it), apart from the short strings' in-place path.
[[gnu::noinline]] int write_str_calls(FILE *f, const char *s, size_t n) {
  unsigned char head[kGather];
  if (n <= QH_REC_SHORT_STR_MAX) {
    put_le(head, static_cast<uint16_t>(n));
    if (n <= kGather - 2) {
      memcpy(head + 2, s, n);
      return (n + 2 <= kSmall ? write_small(head, n + 2, f) : write_all(head, n + 2, f)) ? 1 : 0;
    }
    return write_all(head, 2, f) && write_all(s, n, f) ? 1 : 0;
  }
  if (n > QH_REC_STR_MAX) {
    errno = EOVERFLOW;
    return 0;
  }
  put_le(head, static_cast<uint16_t>(kLongLen));
  put_le(head + 2, static_cast<uint32_t>(n));
  return write_all(head, 6, f) && write_all(s, n, f) ? 1 : 0;
}

// The plain-bytes declaration holds for the encoding, whatever the host's byte order: the
// library checks its own before it moves items as blocks.
constexpr rec_io_ext_table kExt = {sizeof(rec_io_ext_table), REC_IO_PLAIN_ITEMS, read_str_into};

} // namespace

extern "C" {

int rec_read_int(FILE *f, int32_t *v) { return read_item<uint32_t>(f, v); }

int rec_read_short(FILE *f, int16_t *v) {
  if (f == nullptr || v == nullptr) return bad_argument();
  uint32_t u;
  if (!read_le(f, &u)) return 0;
  *v = static_cast<int16_t>(static_cast<uint16_t>(u));
  return 1;
}

int rec_read_real(FILE *f, float *v) { return read_item<uint32_t>(f, v); }
int rec_read_double(FILE *f, double *v) { return read_item<uint64_t>(f, v); }

int rec_read_str(FILE *f, char **s) {
  if (s == nullptr) return bad_argument();
  *s = nullptr;
  if (f == nullptr) return bad_argument();
  size_t n;
  bool null;
  if (read_str_len(f, &n, &null) == 0) return 0;
  return null ? 1 : read_body(f, n, s);
}

int rec_write_int(FILE *f, int32_t v) { return write_le(f, static_cast<uint32_t>(v)); }
int rec_write_real(FILE *f, float v) { return write_le(f, std::bit_cast<uint32_t>(v)); }
int rec_write_double(FILE *f, double v) { return write_le(f, std::bit_cast<uint64_t>(v)); }

int rec_write_str(FILE *f, const char *s) {
  if (s == nullptr) return write_le(f, static_cast<uint16_t>(kNullLen));
  if (f == nullptr) return bad_argument();
  const size_t n = strlen(s);
  if (n <= QH_REC_SHORT_STR_MAX) {
    if (unsigned char *at = write_room(f, n + 2)) { // the length and bytes in place
      put_le(at, static_cast<uint16_t>(n));
      memcpy(at + 2, s, n);
      wrote(f, n + 2);
      return 1;
    }
  }
  return write_str_calls(f, s, n);
}

const rec_io_ext_table *rec_io_ext(void) { return &kExt; }

} // extern "C"
