// Parse mode of the value walker: fills a zeroed value buffer, or the element buffer of
// one list entry, from the tokens of a text. The text is outside input: every token is
// read within the text, numbers out of their kind's range and malformed bytes are refused.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "parse.h"
#include "report.h"
#include "shape.h"

char *parse_next_token(char **pos, uint32_t kind, bool *cut) {
  char *c = *pos;
  *cut = false;
  while (*c != '\0' && parse_is_separator(*c, kind))
    ++c;
  if (*c == '\0') {
    *pos = c;
    return nullptr;
  }
  char *start = c;
  while (*c != '\0' && !parse_is_separator(*c, kind))
    ++c;
  if (*c != '\0') {
    *c++ = '\0';
    *cut = true;
  }
  *pos = c;
  return start;
}

namespace {

enum class conv { ok, bad, no_memory };

// A decimal integer as the formatted scan's "%d" reads it: its leading part, 0 when it
// has no digits; refused when the number does not fit 32 bits.
conv read_int(const char *tok, int32_t *out) {
  char *end;
  errno = 0;
  long long v = strtoll(tok, &end, 10);
  if (end == tok) return conv::ok; // no number: the element stays 0
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return conv::bad;
  *out = int32_t(v);
  return conv::ok;
}

// A real as "%f" / "%lf" read it; refused when it overflows the element's range (a
// written "inf" is taken as it is; a value below the smallest is taken as rounded).
conv read_float(const char *tok, float *out) {
  char *end;
  errno = 0;
  float v = strtof(tok, &end);
  if (end == tok) return conv::ok;
  if (errno == ERANGE && isinf(v)) return conv::bad;
  *out = v;
  return conv::ok;
}

conv read_double(const char *tok, double *out) {
  char *end;
  errno = 0;
  double v = strtod(tok, &end);
  if (end == tok) return conv::ok;
  if (errno == ERANGE && isinf(v)) return conv::bad;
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

// One token as an element of the given type.
conv read_one(const char *tok, char *out) {
  *out = tok[0];
  return conv::ok;
}
conv read_one(const char *tok, int32_t *out) { return read_int(tok, out); }
conv read_one(const char *tok, qb_bool_elem *out) { return read_int(tok, &out->v); }
conv read_one(const char *tok, float *out) { return read_float(tok, out); }
conv read_one(const char *tok, double *out) { return read_double(tok, out); }
conv read_one(const char *tok, qb_opaque_elem *out) { return read_byte(tok, &out->v); }
conv read_one(const char *tok, char **out) {
  size_t n = strlen(tok);
  *out = static_cast<char *>(malloc(n + 1));
  if (*out == nullptr) return conv::no_memory;
  memcpy(*out, tok, n + 1);
  return conv::ok;
}

conv convert(const char *tok, char *elem, uint32_t kind) {
  return shape_visit_kind(kind, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>) {
      return conv::bad;
    } else {
      T v{};
      conv r = read_one(tok, &v);
      memcpy(elem, &v, sizeof v);
      return r;
    }
  });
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
  // The text ends at its first zero: a token that ends at a zero is the last one.
  char *pos = text;
  char *elem = static_cast<char *>(buf);
  int32_t i = 0;
  for (bool more = true; i < n && more; ++i, elem += esize) {
    bool cut;
    char *tok = parse_next_token(&pos, kind, &cut);
    if (tok == nullptr) break;
    more = cut;
    conv r = convert(tok, elem, kind);
    if (r == conv::ok) continue;
    if (kind == QB_K_STRING) drop_strings(static_cast<char *>(buf), i);
    if (r == conv::no_memory)
      QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "tt_parse_attr_value");
    else
      QB_REPORT_P(BAD_TOKEN, QB_SRC_ATTR, "tt_parse_attr_value", 2, p->name, tok);
    memset(buf, 0, size_t(n) * size_t(esize));
    return -1;
  }
  if (i == 0 && n > 0) {
    QB_REPORT_P(NO_TOKENS, QB_SRC_ATTR, "tt_parse_attr_value", 1, p->name);
    return -1;
  }
  // Elements without a token stay zero.
  return 0;
}
