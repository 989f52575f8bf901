// Parse mode of the value walker: fills a zeroed value buffer, or the element buffer of
// one list entry, from the tokens of a text. The text is outside input: every token is
// read within the text, numbers out of their kind's range and malformed bytes are refused.
// Reals are read with the decimal point '.' whatever the process's locale.
#include <errno.h>
#include <fenv.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <system_error>

#include "parse.h"
#include "report.h"
#include "shape.h"

namespace {

// The tokenizer's class of every byte: a separator of numbers, of strings, the text's end.
enum : uint8_t { kNumberSep = 1, kStringSep = 2, kEnd = 4 };
struct byte_classes {
  uint8_t of[256];
};
constexpr byte_classes make_classes() {
  byte_classes t{};
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    t.of[i] = uint8_t((parse_is_separator(c, QB_K_INT) ? kNumberSep : 0) |
                      (parse_is_separator(c, QB_K_STRING) ? kStringSep : 0) | (i == 0 ? kEnd : 0));
  }
  return t;
}
constexpr byte_classes kClasses = make_classes();

uint8_t class_of(const char *c) { return kClasses.of[static_cast<unsigned char>(*c)]; }

// parse_next_token, which also gives the token's end (where its terminating zero is).
char *next_token(char **pos, uint32_t kind, bool *cut, char **end) {
  const uint8_t sep = kind == QB_K_STRING ? kStringSep : kNumberSep;
  char *c = *pos;
  *cut = false;
  while ((class_of(c) & sep) != 0) // the zero is no separator
    ++c;
  if (*c == '\0') {
    *pos = c;
    return nullptr;
  }
  char *start = c;
  while ((class_of(c) & (sep | kEnd)) == 0)
    ++c;
  *end = c;
  if (*c != '\0') {
    *c++ = '\0';
    *cut = true;
  }
  *pos = c;
  return start;
}

} // namespace

char *parse_next_token(char **pos, uint32_t kind, bool *cut) {
  char *end;
  return next_token(pos, kind, cut, &end);
}

namespace {

enum class conv { ok, bad, no_memory };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer as the formatted scan's "%d" reads it: its leading part, 0 when it
// has no digits; refused when the number does not fit 32 bits. A token of digits after
// at most a '-' is read by std::from_chars, which reads the same number there as strtoll;
// a '+', leading blanks and tokens without a number keep strtoll.
conv read_int(const char *tok, const char *end, int32_t *out) {
  if (is_digit(tok[tok[0] == '-' ? 1 : 0])) {
    int32_t v;
    if (std::from_chars(tok, end, v).ec != std::errc{}) return conv::bad; // out of range
    *out = v;
    return conv::ok;
  }
  char *stop;
  errno = 0;
  long long v = strtoll(tok, &stop, 10);
  if (stop == tok) return conv::ok; // no number: the element stays 0
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return conv::bad;
  *out = int32_t(v);
  return conv::ok;
}

// How one parse reads reals: plain, std::from_chars may read decimal tokens in place of
// strtof/strtod (they follow the rounding mode, from_chars does not); point, the locale's
// decimal point when it is not "." (null otherwise), which strtof/strtod would take in
// place of '.'. Asked once per parse.
struct real_mode {
  bool plain;
  const char *point;
};
real_mode real_mode_now() {
  const char *point = localeconv()->decimal_point;
  bool dot = point == nullptr || point[0] == '\0' || (point[0] == '.' && point[1] == '\0');
  return {fegetround() == FE_TONEAREST, dot ? nullptr : point};
}

float strto(const char *s, char **stop, float) { return strtof(s, stop); }
double strto(const char *s, char **stop, double) { return strtod(s, stop); }

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtof/strtod of the bytes from tok to end as they read in the "C" locale: the value, the
// bytes read (*used, 0 when there is no number) and whether errno was ERANGE (*range).
// in_place: *end is a zero, so that with the decimal point '.' the token is read where it
// lies. Otherwise a zero-ended copy is read; under another decimal point the copy has that
// point in place of the token's first '.' and ends where the token holds the locale's
// point (a "C" reading stops there), leading blanks are passed over as the "C" locale
// passes them, and a token that then starts with a byte no number starts with reads no
// number. False when the copy cannot be had.
template <class T>
bool strto_c(const char *tok, const char *end, bool in_place, const char *point, T *v, size_t *used,
             bool *range) {
  char *stop;
  if (in_place && point == nullptr) {
    errno = 0;
    *v = strto(tok, &stop, T{});
    *range = errno == ERANGE;
    *used = size_t(stop - tok);
    return true;
  }
  const char *s = tok;
  while (s < end && is_c_space(*s))
    ++s;
  *v = 0;
  *used = 0;
  *range = false;
  if (s == end || static_cast<unsigned char>(*s) >= 0x80) return true;
  const size_t plen = point != nullptr ? strlen(point) : 1;
  const char *cut = end;
  if (point != nullptr)
    for (const char *c = s; size_t(end - c) >= plen; ++c)
      if (memcmp(c, point, plen) == 0) {
        cut = c;
        break;
      }
  const char *dot = static_cast<const char *>(memchr(s, '.', size_t(cut - s)));
  const size_t dot_at = dot != nullptr ? size_t(dot - s) : 0;
  const size_t n = size_t(cut - s) + (dot != nullptr ? plen - 1 : 0);
  char small[128];
  char *copy = n < sizeof small ? small : static_cast<char *>(malloc(n + 1));
  if (copy == nullptr) return false;
  if (dot != nullptr) {
    memcpy(copy, s, dot_at);
    memcpy(copy + dot_at, point != nullptr ? point : ".", plen);
    memcpy(copy + dot_at + plen, dot + 1, size_t(cut - dot - 1));
  } else {
    memcpy(copy, s, size_t(cut - s));
  }
  copy[n] = '\0';
  errno = 0;
  *v = strto(copy, &stop, T{});
  *range = errno == ERANGE;
  size_t k = size_t(stop - copy);
  if (dot != nullptr && k > dot_at) k -= plen - 1; // the point counts as the token's '.'
  if (copy != small) free(copy);
  *used = k == 0 ? 0 : size_t(s - tok) + k;
  return true;
}

// A real as "%f" / "%lf" read it in the "C" locale; refused when it overflows the
// element's range (a written "inf" is taken as it is; a value below the smallest is taken
// as rounded). With plain reals, a decimal number after at most a '-' (a digit or the
// point first, not "0x") is read by std::from_chars, which reads and rounds it as
// strtof/strtod do; other tokens (a '+', leading blanks, hexadecimal, "inf", "nan", no
// number) and results out of range keep strtof/strtod.
template <class T> conv read_real(const char *tok, const char *end, T *out, const real_mode &m) {
  const char *s = tok + (tok[0] == '-' ? 1 : 0);
  bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (m.plain && (is_digit(s[0]) || s[0] == '.') && !hex) {
    T v;
    if (std::from_chars(tok, end, v).ec == std::errc{}) {
      *out = v;
      return conv::ok;
    }
  }
  T v;
  size_t used;
  bool range;
  if (!strto_c(tok, end, true, m.point, &v, &used, &range)) return conv::no_memory;
  if (used == 0) return conv::ok;
  if (range && isinf(v)) return conv::bad;
  *out = v;
  return conv::ok;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte in its printed form: one or two hexadecimal digits.
conv read_byte(const char *tok, unsigned char *out) {
  int hi = hex_digit(tok[0]);
  if (hi < 0) return conv::bad;
  if (tok[1] == '\0') {
    *out = static_cast<unsigned char>(hi);
    return conv::ok;
  }
  int lo = hex_digit(tok[1]);
  if (lo < 0 || tok[2] != '\0') return conv::bad;
  *out = static_cast<unsigned char>(hi * 16 + lo);
  return conv::ok;
}

// One token (from tok to its terminating zero at end) as an element of the given type.
// m: real_mode_now(), for the real kinds.
using mode_ref = const real_mode &;
conv read_one(const char *tok, const char *, char *out, mode_ref) {
  *out = tok[0];
  return conv::ok;
}
conv read_one(const char *tok, const char *end, int32_t *out, mode_ref) {
  return read_int(tok, end, out);
}
conv read_one(const char *tok, const char *end, qb_bool_elem *out, mode_ref) {
  return read_int(tok, end, &out->v);
}
conv read_one(const char *tok, const char *end, float *out, mode_ref m) {
  return read_real(tok, end, out, m);
}
conv read_one(const char *tok, const char *end, double *out, mode_ref m) {
  return read_real(tok, end, out, m);
}
conv read_one(const char *tok, const char *, qb_opaque_elem *out, mode_ref) {
  return read_byte(tok, &out->v);
}
conv read_one(const char *tok, const char *end, char **out, mode_ref) {
  size_t n = size_t(end - tok);
  *out = static_cast<char *>(malloc(n + 1));
  if (*out == nullptr) return conv::no_memory;
  memcpy(*out, tok, n + 1);
  return conv::ok;
}

// The outcome of reading the elements of a text: n elements read, or refused at element
// n (r not ok) with its token tok.
struct elems_read {
  int32_t n = 0;
  conv r = conv::ok;
  const char *tok = nullptr;
};

// Reads up to n elements of type T from the tokens of text into buf.
template <class T> elems_read read_elems(char *buf, char *text, int32_t n, uint32_t kind) {
  real_mode m{false, nullptr};
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) m = real_mode_now();
  elems_read out;
  // The text ends at its first zero: a token that ends at a zero is the last one.
  char *pos = text;
  for (bool more = true; out.n < n && more; ++out.n) {
    bool cut;
    char *end;
    char *tok = next_token(&pos, kind, &cut, &end);
    if (tok == nullptr) break;
    more = cut;
    T v{};
    out.r = read_one(tok, end, &v, m);
    memcpy(buf + size_t(out.n) * sizeof v, &v, sizeof v);
    if (out.r != conv::ok) {
      out.tok = tok;
      break;
    }
  }
  return out;
}

// Frees the strings of the first n elements and zeroes them again.
void drop_strings(char *buf, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    char *s;
    memcpy(&s, buf + size_t(i) * sizeof s, sizeof s);
    free(s);
    s = nullptr;
    memcpy(buf + size_t(i) * sizeof s, &s, sizeof s);
  }
}

} // namespace

int32_t tt_parse_attr_value(void *buf, char *text, qb_proto *p, int32_t *counts, uint32_t kind) {
  if (buf == nullptr || text == nullptr || p == nullptr) return -1;
  int32_t esize = kind_elem_size(kind);
  if (esize < 1) {
    QB_REPORT_P(NO_TEXT_FORM, QB_SRC_ATTR, "tt_parse_attr_value", 1, p->name);
    return -1;
  }
  int64_t count = shape_elems(p, counts);
  if (count < 0 || count > QB_MAX_VALUE_BYTES / esize) return -1; // no buffer has this size
  int32_t n = int32_t(count);
  elems_read read = shape_visit_kind(kind, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>)
      return elems_read{}; // no layout: refused above
    else
      return read_elems<T>(static_cast<char *>(buf), text, n, kind);
  });
  if (read.r != conv::ok) {
    if (kind == QB_K_STRING) drop_strings(static_cast<char *>(buf), read.n);
    if (read.r == conv::no_memory)
      QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "tt_parse_attr_value");
    else
      QB_REPORT_P(BAD_TOKEN, QB_SRC_ATTR, "tt_parse_attr_value", 2, p->name, read.tok);
    memset(buf, 0, size_t(n) * size_t(esize));
    return -1;
  }
  if (read.n == 0 && n > 0) {
    QB_REPORT_P(NO_TOKENS, QB_SRC_ATTR, "tt_parse_attr_value", 1, p->name);
    return -1;
  }
  // Elements without a token stay zero.
  return 0;
}
