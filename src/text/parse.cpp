// Parse mode of the value walker: fills a zeroed value buffer, or the element buffer of
// one list entry, from the tokens of a text (the lenient reading); and the strict reading,
// which takes the printed form of every kind back. The text is outside input: every token
// is read within the text, numbers out of their kind's range and malformed bytes are
// refused. Reals are read with the decimal point '.' whatever the process's locale.
#include <errno.h>
#include <fenv.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <type_traits>

#include "attlist.h"
#include "parse.h"
#include "report.h"
#include "shape.h"
#include "values.h"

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

// ---- the strict reading ----

namespace {

// The strict conversions of one whole token [tok, end): null when the token scans whole as
// an element of the type, else why it does not. kNoMemory: a copy could not be had.
const char kNoMemory[] = "out of memory";

const char *strict_int(const char *tok, const char *end, int32_t *out) {
  const char *s = tok + (tok < end && *tok == '+' ? 1 : 0);
  const char *digits = s + (s == tok && s < end && *s == '-' ? 1 : 0);
  if (digits == end || !is_digit(*digits)) return "not an int";
  int32_t v;
  auto r = std::from_chars(s, end, v);
  if (r.ec == std::errc::result_out_of_range) return "out of the int range";
  if (r.ec != std::errc{} || r.ptr != end) return "not an int";
  *out = v;
  return nullptr;
}

template <class T> const char *strict_real(const char *tok, const char *end, T *out, mode_ref m) {
  constexpr const char *kNot = std::is_same_v<T, float> ? "not a float" : "not a double";
  if (tok == end || is_c_space(*tok)) return kNot;
  const char *s = tok + (*tok == '-' ? 1 : 0);
  bool hex = end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (m.plain && s < end && (is_digit(*s) || *s == '.') && !hex) {
    T v;
    auto r = std::from_chars(tok, end, v);
    if (r.ec == std::errc{}) {
      if (r.ptr != end) return kNot;
      *out = v;
      return nullptr;
    }
  }
  T v;
  size_t used;
  bool range;
  if (!strto_c(tok, end, false, m.point, &v, &used, &range)) return kNoMemory;
  if (used != size_t(end - tok)) return kNot;
  if (range && isinf(v))
    return std::is_same_v<T, float> ? "out of the float range" : "out of the double range";
  *out = v;
  return nullptr;
}

const char *strict_one(const char *tok, const char *end, char *out, mode_ref) {
  const size_t n = size_t(end - tok);
  if (n == 3 && tok[0] == '\'' && tok[2] == '\'') {
    *out = tok[1];
    return nullptr;
  }
  if (n == 1) { // a lone quote is the zero character, as it prints
    *out = tok[0] == '\'' ? '\0' : tok[0];
    return nullptr;
  }
  return "not a char ('c', a lone ' for the zero character, or a single byte)";
}
const char *strict_one(const char *tok, const char *end, int32_t *out, mode_ref) {
  return strict_int(tok, end, out);
}
const char *strict_one(const char *tok, const char *end, qb_bool_elem *out, mode_ref) {
  if (end - tok == 1 && (tok[0] == '0' || tok[0] == '1')) {
    out->v = tok[0] - '0';
    return nullptr;
  }
  return "a tBool is 0 or 1";
}
const char *strict_one(const char *tok, const char *end, float *out, mode_ref m) {
  return strict_real(tok, end, out, m);
}
const char *strict_one(const char *tok, const char *end, double *out, mode_ref m) {
  return strict_real(tok, end, out, m);
}
const char *strict_one(const char *tok, const char *end, qb_opaque_elem *out, mode_ref) {
  const size_t n = size_t(end - tok);
  int hi = n >= 1 ? hex_digit(tok[0]) : -1, lo = n == 2 ? hex_digit(tok[1]) : 0;
  if (n < 1 || n > 2 || hi < 0 || lo < 0) return "not a byte (one or two hexadecimal digits)";
  out->v = static_cast<unsigned char>(n == 1 ? hi : hi * 16 + lo);
  return nullptr;
}

// The bound of count slot s of p's vectors (the magnitude of its bounded level), -1 when
// the slot is free. Bounded levels bound the slots in order, as tt_check_attr_counts reads.
int64_t slot_bound(const qb_proto *p, int32_t s) {
  int32_t k = 0;
  for (int32_t i = 0; i < p->n_dims; ++i) {
    if (p->dims[i] >= 0) continue;
    if (k++ == s) return -int64_t(p->dims[i]);
  }
  return -1;
}

// An entry of a keyed text while the text is read: the entry, and where its keys stand.
struct read_entry {
  qb_entry e;
  const char *at;
  size_t len;
};

// The strict reading of one text as values of p, with elements of type T. It walks the
// text as the printer writes it (print_value, print_entry, print_level), level by level:
// numbers, chars and bytes as tokens between blanks, tabs, newlines and at most one ',' or
// ';', braces as tokens of their own; strings line by line, each line one element after
// its indentation (at most its depth in tabs), brace lines at most one tab less. Every
// refusal is kept (the first one) and reported by report().
template <class T> class strict_reader {
  static constexpr bool kLines = std::is_same_v<T, char *>;
  static constexpr bool kChars = std::is_same_v<T, char>;
  static constexpr size_t kMaxBytes = size_t(QB_MAX_VALUE_BYTES);

public:
  strict_reader(const char *text, qb_proto *p, const char *func)
      : text_(text), pos_(text), p_(p), func_(func), shape_(shape_of(p, nullptr)) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) reals_ = real_mode_now();
  }
  ~strict_reader() {
    drop(buf_, size_);
    for (int32_t i = 0; i < n_read_; ++i) {
      if (read_[i].e.data != nullptr) tt_free_attr_value(read_[i].e.data, p_, read_[i].e.counts);
      free(read_[i].e.counts);
    }
    free(read_);
  }
  strict_reader(const strict_reader &) = delete;
  strict_reader &operator=(const strict_reader &) = delete;

  // A single value into out->buf.
  bool value(parse_result *out) {
    if (shape_.var_level >= 0 || shape_.bytes < 1) return no_text_form();
    if (!reserve(size_t(shape_.bytes))) return false;
    if (kLines && p_->n_dims == 1) { // one string: the whole text, but for one final newline
      const char *e = text_ + strlen(text_);
      pos_ = e;
      if (e > text_ && e[-1] == '\n') --e;
      if (!put_string(text_, e)) return false;
    } else if (!level(p_->dims, p_->n_dims, 1, false, nullptr)) {
      return false;
    }
    if (!at_end_of_value()) return false;
    if (size_ != size_t(shape_.bytes)) return no_text_form();
    out->buf = take_buf();
    return true;
  }

  // One entry, whose count vector holds its keys, into out->buf and out->counts (counts
  // stays the caller's).
  bool entry(int32_t *counts, parse_result *out) {
    if (shape_.n_keys > 0 && at_header_form())
      return refuse_here("the call gives the entry's keys; the text may not give them too");
    if (!entry_body() || !at_end_of_value() || !finish_entry(counts)) return false;
    out->buf = take_buf();
    return true;
  }

  // Every entry of a keyed text, each after its keys, into out->table in key order.
  bool entries(parse_result *out) {
    headers_ = true;
    while (!at_text_end()) {
      const char *at = header_start();
      if (*at != '[') return refuse_here("'[' expected: each entry begins with its keys");
      auto *counts = static_cast<int32_t *>(calloc(size_t(shape_.n_slots), sizeof(int32_t)));
      if (counts == nullptr || !add_entry(counts)) {
        free(counts);
        return out_of_memory();
      }
      if (!header(counts)) return false;
      const char *e = at;
      while (*e != '\0' && *e != '\n' && *e != '=')
        ++e;
      read_[n_read_ - 1].at = at;
      read_[n_read_ - 1].len = size_t(e - at) + (*e == '=' ? 1 : 0);
      if (!entry_body() || !finish_entry(counts)) return false;
      read_[n_read_ - 1].e.data = take_buf();
    }
    if (n_read_ == 0) return no_tokens();
    return make_table(out);
  }

  // The refusal, reported (a refusal at its place is reported there).
  void report() const {
    if (no_memory_) {
      QB_REPORT(NO_MEMORY, QB_SRC_PUB, func_);
      return;
    }
    if (why_[0] == '\0') return;
    char tok[72];
    size_t n = err_len_ <= 64 ? err_len_ : 61;
    memcpy(tok, err_at_, n);
    if (n < err_len_) {
      memcpy(tok + n, "...", 3);
      n += 3;
    }
    tok[n] = '\0';
    int64_t line = 1, col = 1;
    for (const char *c = text_; c < err_at_; ++c) {
      if (*c == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    QB_REPORT_P(BAD_TOKEN, QB_SRC_PUB, func_, 2, p_->name, static_cast<const char *>(tok));
    QB_REPORT_P(TOKEN_POSITION, QB_SRC_PUB, func_, 3, int32_t(line < INT32_MAX ? line : INT32_MAX),
                int32_t(col < INT32_MAX ? col : INT32_MAX), static_cast<const char *>(why_));
  }

private:
  // ---- the elements read ----

  // Frees n bytes of elements at b, their strings too.
  static void drop(char *b, size_t n) {
    if constexpr (kLines) {
      for (size_t i = 0; i + sizeof(char *) <= n; i += sizeof(char *)) {
        char *str;
        memcpy(&str, b + i, sizeof str);
        free(str);
      }
    }
    free(b);
  }
  // Room for n bytes of elements in all.
  bool reserve(size_t n) {
    if (n <= cap_) return true;
    if (n > kMaxBytes) return refuse_here("the value would exceed 2^31-1 bytes");
    size_t grown = cap_ < 32 ? 64 : cap_ * 2;
    if (grown < n) grown = n;
    if (grown > kMaxBytes) grown = kMaxBytes;
    auto *b = static_cast<char *>(realloc(buf_, grown));
    if (b == nullptr) return out_of_memory();
    buf_ = b;
    cap_ = grown;
    return true;
  }
  bool put(const T &v) {
    if (!reserve(size_ + sizeof v)) return false;
    memcpy(buf_ + size_, &v, sizeof v);
    size_ += sizeof v;
    return true;
  }
  // A copy of the bytes from s to e as the next string element.
  bool put_string(const char *s, const char *e) {
    if constexpr (kLines) {
      if (!reserve(size_ + sizeof(char *))) return false;
      auto *str = static_cast<char *>(malloc(size_t(e - s) + 1));
      if (str == nullptr) return out_of_memory();
      memcpy(str, s, size_t(e - s));
      str[e - s] = '\0';
      return put(str);
    } else {
      (void)s, (void)e;
      return no_text_form();
    }
  }
  // The elements read, as a buffer of their exact size (of one byte for none: reserve
  // made one).
  void *take_buf() {
    void *b = buf_;
    if (size_ < cap_)
      if (void *t = realloc(b, size_ > 0 ? size_ : 1)) b = t;
    buf_ = nullptr;
    size_ = cap_ = 0;
    return b;
  }

  // ---- refusals ----

  [[gnu::format(printf, 4, 5)]] bool refuse(const char *at, size_t len, const char *fmt, ...) {
    if (failed_) return false;
    failed_ = true;
    err_at_ = at;
    err_len_ = len;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why_, sizeof why_, fmt, ap);
    va_end(ap);
    return false;
  }
  // Refused at the token (or line) where the reading stands.
  bool refuse_here(const char *why) { return refuse(pos_, token_len(), "%s", why); }
  bool out_of_memory() {
    if (!failed_) failed_ = no_memory_ = true;
    return false;
  }
  bool no_text_form() {
    if (!failed_) QB_REPORT_P(NO_TEXT_FORM, QB_SRC_PUB, func_, 1, p_->name);
    failed_ = true;
    return false;
  }
  bool no_tokens() {
    if (!failed_) QB_REPORT_P(NO_TOKENS, QB_SRC_PUB, func_, 1, p_->name);
    failed_ = true;
    return false;
  }

  // ---- the text ----

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
  static bool ends_token(char c) {
    return c == '\0' || blank(c) || c == ',' || c == ';' || c == '{' || c == '}';
  }
  static const char *eol(const char *s) {
    while (*s != '\0' && *s != '\n')
      ++s;
    return s;
  }
  void skip_blanks() {
    if constexpr (!kLines)
      while (blank(*pos_))
        ++pos_;
  }
  void skip_inline() {
    while (*pos_ == ' ' || *pos_ == '\t')
      ++pos_;
  }
  // The end of the token at s: a quoted character ('c', any byte c), or a run of bytes
  // up to a separator, a brace or the end.
  static const char *token_end(const char *s) {
    if (kChars && s[0] == '\'' && s[1] != '\0' && s[2] == '\'' && ends_token(s[3])) return s + 3;
    while (!ends_token(*s))
      ++s;
    return s;
  }
  // What a refusal at pos_ shows: the token, separator or brace there; for strings the line.
  size_t token_len() const {
    if (kLines) return size_t(eol(pos_) - pos_);
    if (*pos_ == '\0') return 0;
    const char *e = token_end(pos_);
    return e == pos_ ? 1 : size_t(e - pos_);
  }
  // Whether the line at s is the brace c after at most tabs tabs, alone or (a closing
  // brace) followed by ','; *past then receives the line's end, *comma whether it had the
  // ','.
  static bool brace_line(const char *s, int32_t tabs, char c, const char **past, bool *comma) {
    for (int32_t k = 0; k < tabs && *s == '\t'; ++k)
      ++s;
    if (*s != c) return false;
    ++s;
    const bool com = c == '}' && *s == ',';
    if (com) ++s;
    if (*s != '\0' && *s != '\n') return false;
    *past = *s == '\n' ? s + 1 : s;
    *comma = com;
    return true;
  }

  bool at_text_end() {
    skip_blanks();
    return *pos_ == '\0';
  }
  // Where keys in brackets would begin: past blanks (and tabs on a line of strings).
  const char *header_start() {
    skip_blanks();
    const char *s = pos_;
    while (*s == ' ' || *s == '\t')
      ++s;
    return s;
  }
  // Whether keys in brackets, "[k]... =", begin here (for strings, a line of its own).
  bool looks_like_header() {
    const char *s = header_start();
    bool any = false;
    while (*s == '[') {
      while (*s != ']' && *s != '\0' && *s != '\n')
        ++s;
      if (*s != ']') return false;
      ++s;
      any = true;
      while (*s == ' ' || *s == '\t')
        ++s;
    }
    if (!any || *s != '=') return false;
    if (!kLines) return true;
    ++s;
    while (*s == ' ' || *s == '\t')
      ++s;
    return *s == '\0' || *s == '\n';
  }
  bool at_header() { return headers_ && looks_like_header(); }
  bool at_header_form() { return looks_like_header(); }
  bool at_stop() { return at_text_end() || at_header(); }
  // Whether the level being read (at depth d) ends here: at its closing brace, or at the
  // entry's or the text's end for a level without braces.
  bool level_end(bool braced, int32_t d) {
    if (!braced) return at_stop();
    if constexpr (kLines) {
      const char *past;
      bool comma;
      return brace_line(pos_, d - 1, '}', &past, &comma);
    } else {
      skip_blanks();
      return *pos_ == '}';
    }
  }
  // Takes the opening brace of a level at depth d of n levels when the text has it there:
  // for numbers of a level of levels, only when the brace's group fits this level rather
  // than its first sub-level (opens_level).
  bool open(const int32_t *dims, int32_t n, int32_t d) {
    if constexpr (kLines) {
      const char *past;
      bool comma;
      if (!brace_line(pos_, d - 1, '{', &past, &comma)) return false;
      pos_ = past;
      return true;
    } else {
      skip_blanks();
      if (*pos_ != '{' || (n > 2 && !opens_level(dims, n))) return false;
      ++pos_;
      return true;
    }
  }
  // Whether the group of the '{' at pos_ (up to its matching '}') is this level's rather
  // than its first sub-level's, each brace being optional: for a level of extent items,
  // when it holds that many items' elements; for a level of as many items as the text
  // gives (an entry's outer level), when nothing but the entry's end follows it. A brace
  // without its match opens this level (and is refused there).
  bool opens_level(const int32_t *dims, int32_t n) {
    int64_t elems = 0, depth = 0;
    const char *c = pos_;
    for (;;) {
      while (blank(*c) || *c == ',' || *c == ';')
        ++c;
      if (*c == '\0') return true;
      if (*c == '{' || *c == '}') {
        depth += *c == '{' ? 1 : -1;
        ++c;
        if (depth == 0) break;
        continue;
      }
      c = token_end(c);
      ++elems;
    }
    if (dims[0] < 0) {
      const char *at = pos_;
      pos_ = c;
      const bool last = at_stop();
      pos_ = at;
      return last;
    }
    int64_t per_item = 1;
    for (int32_t k = 1; k < n; ++k)
      per_item *= dims[k];
    return elems == int64_t(dims[0]) * per_item;
  }
  // The closing brace of a level at depth d of extent items (-1: any number).
  bool close(int32_t d, int64_t extent, bool *comma) {
    if constexpr (kLines) {
      const char *past;
      if (brace_line(pos_, d - 1, '}', &past, comma)) {
        pos_ = past;
        return true;
      }
    } else {
      skip_blanks();
      if (*pos_ == '}') {
        ++pos_;
        return true;
      }
    }
    if (*pos_ == '\0') return refuse(pos_, 0, "the text ends where '}' was expected");
    if (extent >= 0)
      return refuse(pos_, token_len(), "'}' expected: the level holds %d item%s", int(extent),
                    extent == 1 ? "" : "s");
    return refuse_here("'}' expected");
  }

  // ---- the levels ----

  // One level of n levels at depth d, as print_level writes it: braces when n > 1 (the
  // reading takes them or goes without; never for a bare level), then dims[0] sub-levels
  // (n > 2) or elements, or, with dims[0] below 0, as many as the text gives before the
  // level's end (at most var_bound_). *close_comma, when given: the line of the closing
  // brace ended with ',' (strings; the enclosing level decides whether it may).
  bool level(const int32_t *dims, int32_t n, int32_t d, bool bare, bool *close_comma) {
    const bool braced = n > 1 && !bare && open(dims, n, d);
    const int64_t extent = n >= 1 ? dims[0] : -1;
    const bool var = extent < 0;
    bool trailing = false; // strings: the brace line of the sub-level before had a ','
    const char *trailing_at = nullptr;
    for (int64_t i = 0;; ++i) {
      if (!var && i == extent) break;
      if (!kLines && i > 0) {
        // Between two items: blanks, and at most one ',' or ';'. (A token ends at a
        // separator, a brace or the end: two cannot touch.)
        skip_blanks();
        const bool comma = *pos_ == ',' || *pos_ == ';';
        if (var && !comma && level_end(braced, d)) break;
        const char *comma_at = pos_;
        if (comma) {
          ++pos_;
          skip_blanks();
          if (var && level_end(braced, d))
            return refuse(comma_at, 1, "'%c' after the last item", *comma_at);
        }
      } else if (var && level_end(braced, d)) {
        // A level without braces holds at least one item; an empty one is "{}".
        if (i == 0 && !braced) return missing(0, -1);
        if (trailing)
          return refuse(trailing_at, size_t(eol(trailing_at) - trailing_at),
                        "',' after the last item");
        break;
      }
      if (var && var_bound_ >= 0 && i >= var_bound_)
        return refuse(pos_, token_len(), "an item beyond the list's bound of %d", int(var_bound_));
      if (n > 2) {
        trailing = false;
        if (!level(dims + 1, n - 1, d + 1, false, &trailing)) return false;
        trailing_at = last_close_;
        if (trailing && !var && i == extent - 1)
          return refuse(trailing_at, size_t(eol(trailing_at) - trailing_at),
                        "',' after the last item");
      } else {
        const int32_t indent = d == 1 && n == 1 ? 0 : d; // a value of one level: flush left
        if (!element(i, extent, braced, d, indent)) return false;
      }
    }
    if (!braced) return true;
    bool comma = false;
    const char *at = pos_;
    if (!close(d, extent, &comma)) return false;
    last_close_ = at;
    if (close_comma != nullptr)
      *close_comma = comma;
    else if (comma)
      return refuse(at, size_t(eol(at) - at), "',' after the last item");
    return true;
  }

  // Element i of a level at depth d of extent elements (-1: any number), indented by
  // indent tabs.
  bool element(int64_t i, int64_t extent, bool braced, int32_t d, int32_t indent) {
    skip_blanks();
    if (*pos_ == '\0') return missing(i, extent);
    if constexpr (kLines) {
      if (braced && level_end(true, d)) return missing(i, extent);
      const char *s = pos_;
      for (int32_t k = 0; k < indent && *s == '\t'; ++k)
        ++s;
      const char *e = eol(s);
      pos_ = *e == '\n' ? e + 1 : e;
      // One ',' ends the line of every element but the level's last.
      const bool last = extent < 0 ? level_end(braced, d) : i == extent - 1;
      if (!last && e > s && e[-1] == ',') --e;
      return put_string(s, e);
    } else {
      const char c = *pos_;
      if (c == ',' || c == ';' || c == '{' || c == '}') return missing(i, extent);
      const char *e = token_end(pos_);
      T v{};
      if (const char *why = strict_one(pos_, e, &v, reals_)) {
        if (why == kNoMemory) return out_of_memory();
        return refuse(pos_, size_t(e - pos_), "%s", why);
      }
      if (!put(v)) return false;
      pos_ = e;
      return true;
    }
  }
  bool missing(int64_t i, int64_t extent) {
    const char *what = *pos_ == '\0' ? "the text ends" : "this stands";
    if (extent >= 0)
      return refuse(pos_, token_len(), "%s where element %d of %d was expected", what, int(i + 1),
                    int(extent));
    return refuse(pos_, token_len(), "%s where an element was expected", what);
  }

  // The elements of one entry, as print_entry writes them after the keys.
  bool entry_body() {
    var_bound_ = slot_bound(p_, 0);
    const int32_t n_fixed = shape_.n_fixed;
    if (p_->n_dims <= 3 && n_fixed == 0) { // one level of elements, its extent slot 0
      const int32_t var[1] = {-1};
      return level(var, p_->n_dims - 1, 1, false, nullptr);
    }
    int32_t dims[QB_MAX_FIXED_LEVELS + 2];
    dims[0] = -1;
    if (n_fixed > QB_MAX_FIXED_LEVELS || shape_fixed_levels(p_, dims + 1) != n_fixed)
      return no_text_form();
    dims[n_fixed + 1] = 1;
    if (shape_.n_slots > 1) return level(dims, n_fixed + 2, 1, false, nullptr);
    if (n_fixed == 0) return level(dims, 1, 1, false, nullptr);
    // A plain list of fixed arrays: its items one after the other, each at depth 1, with
    // no braces around them all.
    bool comma = false;
    return level(dims, n_fixed + 2, 0, true, &comma);
  }

  // The keys of an entry, "[k]...[k] =", into slots n_slots - 1 down to 1 of counts.
  bool header(int32_t *counts) {
    pos_ = header_start();
    const int32_t n_keys = shape_.n_keys;
    for (int32_t s = n_keys; s >= 1; --s) {
      skip_inline();
      if (*pos_ != '[')
        return refuse_here(s == n_keys ? "'[' expected: the entry's keys in brackets"
                                       : "'[' expected: the type takes more keys");
      ++pos_;
      skip_inline();
      const char *k = pos_;
      while (*pos_ != '\0' && *pos_ != ']' && *pos_ != '\n' && *pos_ != ' ' && *pos_ != '\t')
        ++pos_;
      int32_t key = 0;
      if (const char *why = strict_int(k, pos_, &key))
        return refuse(k, size_t(pos_ - k), "a key is an int: %s", why);
      const int64_t bound = slot_bound(p_, s);
      if (bound >= 0 && key > bound)
        return refuse(k, size_t(pos_ - k), "the key is over its level's bound of %d", int(bound));
      counts[s] = key;
      skip_inline();
      if (*pos_ != ']') return refuse_here("']' expected after the key");
      ++pos_;
    }
    skip_inline();
    if (*pos_ == '[') return refuse_here("a key too many for the type");
    if (*pos_ != '=') return refuse_here("'=' expected after the keys");
    ++pos_;
    if constexpr (kLines) {
      skip_inline();
      if (*pos_ != '\0' && *pos_ != '\n') return refuse_here("the entry begins on the next line");
      if (*pos_ == '\n') ++pos_;
    }
    return true;
  }

  // After a value or the one entry: nothing but blanks to the text's end.
  bool at_end_of_value() {
    if (failed_) return false;
    if (at_text_end()) return true;
    return refuse_here("text after the value's last element");
  }

  // Slot 0 of the entry's vector from the elements read, checked against the shape.
  bool finish_entry(int32_t *counts) {
    if (failed_) return false;
    const int64_t n = int64_t(size_ / sizeof(T));
    const int64_t per = shape_.fixed > 0 ? shape_.fixed : 1;
    counts[0] = int32_t(n / per);
    if (n % per != 0 || shape_elems(p_, counts) != n) return no_text_form();
    if (tt_check_attr_counts(p_, counts) == 0) {
      failed_ = true; // bounds no vector meets: refused without a report, as a set is
      return false;
    }
    return reserve(1); // a buffer even for no elements
  }

  // One more entry of a keyed text, holding counts (its data still to come).
  bool add_entry(int32_t *counts) {
    if (n_read_ == cap_read_) {
      const int32_t grown = cap_read_ < 8 ? 8 : cap_read_ * 2;
      auto *t = static_cast<read_entry *>(realloc(read_, sizeof(read_entry) * size_t(grown)));
      if (t == nullptr) return false;
      read_ = t;
      cap_read_ = grown;
    }
    read_[n_read_++] = read_entry{qb_entry{nullptr, counts}, pos_, 0};
    return true;
  }

  // The entries read, sorted into the library's key order, as an entry table; keys given
  // twice are refused at their second place.
  bool make_table(parse_result *out) {
    const size_t key_len = size_t(shape_.n_keys) * sizeof(int32_t);
    std::sort(read_, read_ + n_read_, [key_len](const read_entry &a, const read_entry &b) {
      const int32_t c = tt_cmp_attr_entry(&a.e, &b.e, key_len);
      return c != 0 ? c < 0 : a.at < b.at;
    });
    for (int32_t i = 1; i < n_read_; ++i)
      if (tt_cmp_attr_entry(&read_[i - 1].e, &read_[i].e, key_len) == 0)
        return refuse(read_[i].at, read_[i].len, "an entry of these keys comes earlier");
    qb_attr tmp{};
    if (tt_grow_attr_entries(&tmp, n_read_) != 0) return out_of_memory();
    auto *t = static_cast<qb_entry *>(tmp.data);
    for (int32_t i = 0; i < n_read_; ++i)
      t[i] = read_[i].e;
    out->table = t;
    out->n_entries = n_read_;
    n_read_ = 0;
    return true;
  }

  const char *text_;
  const char *pos_;
  qb_proto *p_;
  const char *func_;
  qb_shape shape_;
  real_mode reals_{false, nullptr};
  bool headers_ = false;             // the text gives each entry's keys
  int64_t var_bound_ = -1;           // most items of an entry's variable level; -1: any number
  const char *last_close_ = nullptr; // the line of the last closing brace read
  // The elements read so far.
  char *buf_ = nullptr;
  size_t size_ = 0, cap_ = 0;
  // The entries of a keyed text read so far.
  read_entry *read_ = nullptr;
  int32_t n_read_ = 0, cap_read_ = 0;
  // The first refusal.
  bool failed_ = false, no_memory_ = false;
  const char *err_at_ = nullptr;
  size_t err_len_ = 0;
  char why_[160] = {};
};

// Whether a text holds nothing to read: empty, or (but for strings) blanks, tabs and
// newlines only.
bool holds_nothing(const char *text, uint32_t kind) {
  if (kind != QB_K_STRING)
    while (*text == ' ' || *text == '\t' || *text == '\n')
      ++text;
  return *text == '\0';
}

} // namespace

int32_t parse_strict_value(qb_proto *p, const char *text, int32_t *counts, const char *func,
                           parse_result *out) {
  *out = parse_result{};
  const uint32_t kind = proto_kind(p);
  if (kind_elem_size(kind) < 1) {
    QB_REPORT_P(NO_TEXT_FORM, QB_SRC_PUB, func, 1, p->name);
    free(counts);
    return -1;
  }
  if (holds_nothing(text, kind)) {
    QB_REPORT_P(NO_TOKENS, QB_SRC_PUB, func, 1, p->name);
    free(counts);
    return -1;
  }
  const bool ok = shape_visit_kind(kind, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>) {
      return false; // no layout: refused above
    } else {
      strict_reader<T> r(text, p, func);
      const bool read = !proto_is_multi(p)  ? r.value(out)
                        : counts != nullptr ? r.entry(counts, out)
                                            : r.entries(out);
      if (!read) r.report();
      return read;
    }
  });
  if (ok) {
    if (out->buf != nullptr && proto_is_multi(p)) out->counts = counts;
    return 0;
  }
  free(counts);
  *out = parse_result{};
  return -1;
}
