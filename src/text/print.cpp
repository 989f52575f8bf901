// Print mode of the value walker: the text form of an attribute's value, written for
// people. One element per line, arrays in nested braces indented with tabs, the keys of
// keyed list entries in brackets.
#include <fenv.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bit>
#include <charconv>
#include <system_error>

#include "print.h"
#include "registry.h"
#include "report.h"
#include "shape.h"

namespace {

// The "%f" text of a finite double below 2^64 in magnitude, computed exactly: v is m * 2^e
// with m below 2^53, its integer part m shifted right by -e, and its fraction times 10^6
// is rounded to the nearest integer, ties to even, as printf rounds the exact binary value
// to six decimals. Writes at most kLongestPlainReal bytes at out and returns their end;
// null for a larger magnitude.
constexpr size_t kLongestPlainReal = 28; // "-18446744073709551615.000000"
char *put_fixed6(char *out, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  const int biased = int((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t(1) << 52) - 1);
  int e = -1074; // subnormal
  if (biased != 0) {
    m |= uint64_t(1) << 52;
    e = biased - 1075;
  }
  uint64_t whole = 0;
  uint32_t frac = 0; // millionths
  if (e >= 0) {
    if (e > 11) return nullptr; // 2^64 or more
    whole = m << e;
  } else if (-e < 74) { // below 2^-21 the value is under half a millionth: 0.000000
#ifndef __SIZEOF_INT128__
    return nullptr;
#else
    __extension__ typedef unsigned __int128 u128;
    const int k = -e;
    u128 part = m;
    if (k < 64) {
      whole = m >> k;
      part = m & ((uint64_t(1) << k) - 1);
    }
    const u128 scaled = part * 1000000u; // below 2^73
    const u128 low = (u128(1) << k) - 1, half = u128(1) << (k - 1);
    uint64_t q = uint64_t(scaled >> k);
    const u128 rest = scaled & low;
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    if (q == 1000000) {
      ++whole;
      q = 0;
    }
    frac = uint32_t(q);
#endif
  }
  if ((bits >> 63) != 0) *out++ = '-';
  out = std::to_chars(out, out + 20, whole).ptr;
  *out = '.';
  for (int i = 6; i >= 1; --i, frac /= 10)
    out[i] = char('0' + frac % 10);
  return out + 7;
}

// "00" to "99".
constexpr char kPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr uint32_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The eight decimal digits of v (below 10^8, leading zeros included) as eight characters
// in one word, the first in its lowest byte: the halves, quarters and digits are split in
// parallel lanes of the word (v / 10^4 and v % 10^4 in 32-bit lanes, then / 100 by
// multiplication in those lanes, then / 10 in 16-bit lanes), with no division and no
// branch.
inline uint64_t digits8(uint32_t v) {
  const uint64_t x = v;
  const uint64_t y = (x / 10000) | ((x % 10000) << 32);
  const uint64_t hi = ((y * 10486) >> 20) & 0x0000007F0000007FULL;
  const uint64_t z = hi | ((y - hi * 100) << 16);
  const uint64_t t = ((z * 103) >> 10) & 0x000F000F000F000FULL;
  return (t | ((z - t * 10) << 8)) + 0x3030303030303030ULL;
}

// The "%d" text of v at out, its end returned; writes up to 11 bytes (those after the
// text are scratch). A digit loop's branches, mispredicted over numbers of mixed length,
// cost more than the digits: below 10^8 the digits come from one word, shifted by the
// digit count (from the bit width, corrected by one compare) and stored at once.
inline char *put_int(char *out, int32_t v) {
  if constexpr (std::endian::native != std::endian::little) {
    return std::to_chars(out, out + 11, v).ptr;
  } else {
    const uint32_t neg = v < 0 ? 1u : 0u;
    uint32_t u = neg != 0 ? 0u - uint32_t(v) : uint32_t(v);
    *out = '-';
    out += neg;
    if (u >= 100000000u) { // ten or nine digits: the first one or two, then eight
      const uint32_t hi = u / 100000000u;
      u -= hi * 100000000u;
      if (hi >= 10) {
        memcpy(out, kPairs + 2 * hi, 2);
        out += 2;
      } else {
        *out++ = char('0' + hi);
      }
      const uint64_t d = digits8(u);
      memcpy(out, &d, 8);
      return out + 8;
    }
    const uint32_t x = u | 1u;
    const uint32_t t = (uint32_t(std::bit_width(x)) * 1233u) >> 12;
    const uint32_t n = t + (x >= kPow10[t] ? 1u : 0u);
    const uint64_t d = digits8(u) >> (8 * (8 - n));
    memcpy(out, &d, 8);
    return out + n;
  }
}

// The caller's heap text while it grows. The text keeps a capacity of its own so that an
// append costs time in the size of the piece, not of the whole text; when the print ends
// the block is cut back to the exact length, so the caller sees the same string as if
// every append had grown it to its exact new size.
struct printer {
  char **text;
  size_t len;
  size_t cap; // bytes allocated at *text, as far as known
  bool failed;
  // Nesting depth of the level printer: raised when a level starts, lowered when it ends
  // (1 for a value's outer level).
  int32_t depth = 0;
  int8_t reals_plain = -1; // plain_reals(): -1 until asked

  static constexpr size_t kLongestInt = 11; // "-2147483648"; put_int writes at most this
  // The longest "%f" text of a double: DBL_MAX has 309 digits, with its sign, the point
  // and six decimals 317 characters.
  static constexpr size_t kLongestReal = 320;

  explicit printer(char **t)
      : text(t), len(*t ? strlen(*t) : 0), cap(*t ? len + 1 : 0), failed(false) {}
  printer(const printer &) = delete;
  printer &operator=(const printer &) = delete;

  // Room for n more bytes and the terminating zero; false (and failed) when out of memory.
  bool reserve(size_t n) {
    if (failed) return false;
    if (n > SIZE_MAX / 4 - len) return fail();
    size_t need = len + n + 1;
    if (need <= cap) return true;
    size_t grown = cap < 32 ? 64 : cap * 2;
    if (grown < need) grown = need;
    char *t = static_cast<char *>(realloc(*text, grown));
    if (t == nullptr) return fail();
    if (cap == 0) t[0] = '\0';
    *text = t;
    cap = grown;
    return true;
  }
  bool fail() {
    failed = true;
    return false;
  }
  // Grows the block at once to room for n more bytes where the allocator allows, sparing
  // the copies and fresh pages of growing by doubling; a refusal leaves the text as it
  // is, to grow as it goes.
  void presize(size_t n) {
    if (failed || n > SIZE_MAX / 4 - len || len + n + 1 <= cap) return;
    if (char *t = static_cast<char *>(realloc(*text, len + n + 1))) {
      if (cap == 0) t[0] = '\0';
      *text = t;
      cap = len + n + 1;
    }
  }
  // The end of the text with room for n bytes, to be ended by commit(); null when out of
  // memory.
  char *room(size_t n) { return reserve(n) ? *text + len : nullptr; }
  void commit(char *end) {
    len = size_t(end - *text);
    (*text)[len] = '\0';
  }
  void append(const char *s, size_t n) {
    if (!reserve(n)) return;
    memcpy(*text + len, s, n);
    len += n;
    (*text)[len] = '\0';
  }
  void append(const char *s) { append(s, strlen(s)); }
  void tabs(int32_t n) {
    if (n <= 0 || !reserve(size_t(n))) return;
    memset(*text + len, '\t', size_t(n));
    len += size_t(n);
    (*text)[len] = '\0';
  }
  // A double in "%f" form with the decimal point '.', whatever the locale; the text has no
  // length limit (1e300 gives 308 characters). Finite values are written as printf writes
  // them in the "C" locale where it rounds to nearest: exactly by put_fixed6 below 2^64, by
  // std::to_chars above (the same exact rounding). Infinities and NaNs, whose texts differ
  // between C libraries, and other rounding modes keep printf.
  void append_fixed(double v) {
    if (!isfinite(v) || !plain_reals()) return append_printf(v);
    if (char *w = room(kLongestPlainReal)) {
      if (char *end = put_fixed6(w, v)) return commit(end);
    }
    if (!reserve(kLongestReal)) return;
    auto r = std::to_chars(*text + len, *text + cap - 1, v, std::chars_format::fixed, 6);
    if (r.ec != std::errc{}) return (void)fail();
    commit(r.ptr);
  }
  // printf's "%f" text of v, with the locale's decimal point (which printf writes) put
  // back to '.'.
  void append_printf(double v) {
    char small[64];
    int n = snprintf(small, sizeof small, "%f", v);
    if (n < 0) return (void)fail();
    if (size_t(n) < sizeof small) {
      append(small, size_t(n));
      if (failed) return;
    } else {
      if (!reserve(size_t(n))) return;
      snprintf(*text + len, size_t(n) + 1, "%f", v);
      len += size_t(n);
    }
    dot_point(size_t(n));
  }
  // The first decimal point of the locale in the last n bytes of the text becomes '.'.
  // "%f" writes at most one, and never another byte of a point of more than one byte.
  void dot_point(size_t n) {
    const char *point = localeconv()->decimal_point;
    if (point == nullptr || point[0] == '\0' || (point[0] == '.' && point[1] == '\0')) return;
    const size_t plen = strlen(point);
    char *s = *text + (len - n), *end = *text + len;
    for (; size_t(end - s) >= plen; ++s) {
      if (memcmp(s, point, plen) != 0) continue;
      *s = '.';
      memmove(s + 1, s + plen, size_t(end - (s + plen)) + 1); // with the terminating zero
      len -= plen - 1;
      return;
    }
  }
  // Whether reals may be written without printf: printf follows the rounding mode, the
  // exact forms do not. Asked once per print, at its first real.
  bool plain_reals() {
    if (reals_plain < 0) reals_plain = fegetround() == FE_TONEAREST ? 1 : 0;
    return reals_plain != 0;
  }
  void append_int(int32_t v) {
    if (char *w = room(kLongestInt)) commit(put_int(w, v));
  }
  // Cuts the block back to the exact length; result 0, or -1 when an append failed.
  int32_t finish() {
    if (*text != nullptr && cap > len + 1) {
      if (char *t = static_cast<char *>(realloc(*text, len + 1))) *text = t;
      cap = len + 1;
    }
    return failed ? -1 : 0;
  }
};

int64_t magnitude(int32_t v) { return v < 0 ? -int64_t(v) : int64_t(v); }

// The text of one element, by the element's type.
void print_one(printer &pr, char c) {
  if (c == '\0') { // a zero character leaves the lone opening quote
    pr.append("'");
  } else {
    char q[3] = {'\'', c, '\''};
    pr.append(q, 3);
  }
}
void print_one(printer &pr, int32_t v) { pr.append_int(v); }
void print_one(printer &pr, qb_bool_elem b) { pr.append(b.v != 0 ? "1" : "0", 1); }
void print_one(printer &pr, float v) { pr.append_fixed(double(v)); }
void print_one(printer &pr, double v) { pr.append_fixed(v); }
void print_one(printer &pr, char *s) { pr.append(s != nullptr ? s : "<null pointer>"); }
void print_one(printer &pr, qb_opaque_elem b) {
  static const char hex[] = "0123456789abcdef";
  char t[2] = {hex[b.v >> 4], hex[b.v & 15]};
  pr.append(t, 2);
}

// The same texts written into room reserved for kLongestPut bytes: the text's end, or null
// where the element's text has no such bound (a string, a real that needs printf or is
// 2^64 or more; plain: plain_reals()).
constexpr size_t kLongestPut = kLongestPlainReal;
char *put_one(char *w, char c, bool) {
  *w++ = '\'';
  if (c == '\0') return w;
  w[0] = c;
  w[1] = '\'';
  return w + 2;
}
char *put_one(char *w, int32_t v, bool) { return put_int(w, v); }
char *put_one(char *w, qb_bool_elem b, bool) {
  *w = b.v != 0 ? '1' : '0';
  return w + 1;
}
char *put_one(char *w, double v, bool plain) {
  return plain && isfinite(v) ? put_fixed6(w, v) : nullptr;
}
char *put_one(char *w, float v, bool plain) { return put_one(w, double(v), plain); }
char *put_one(char *, char *, bool) { return nullptr; }
char *put_one(char *w, qb_opaque_elem b, bool) {
  static const char hex[] = "0123456789abcdef";
  w[0] = hex[b.v >> 4];
  w[1] = hex[b.v & 15];
  return w + 2;
}

// Longest text of an element of bounded text (ints, chars, tBool, opaque bytes).
template <class T> constexpr size_t kLongestText = 0;
template <> constexpr size_t kLongestText<int32_t> = 11; // "-2147483648"
template <> constexpr size_t kLongestText<char> = 3;
template <> constexpr size_t kLongestText<qb_bool_elem> = 1;
template <> constexpr size_t kLongestText<qb_opaque_elem> = 2;

void print_elem(printer &pr, const char **cursor, uint32_t kind) {
  const char *c = *cursor;
  shape_visit_kind(kind, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_void_v<T>) { // record kind (or none known): no text, cursor stays
      T v;
      memcpy(&v, c, sizeof v);
      print_one(pr, v);
      *cursor = c + sizeof v;
    }
  });
}

// The separator after element or sub-level i of a level of extent elements.
struct separator {
  const char *s;
  size_t n;
};
separator separator_after(int64_t i, int64_t extent, bool opaque) {
  if (i == extent - 1) return {"\n", 1};
  if (opaque) return i % 16 == 15 ? separator{"\n", 1} : separator{" ", 1};
  return {",\n", 2};
}

// The elements of a level with one or two levels left: each line is its indentation, the
// element and its separator. A line of bounded length is written into room reserved once.
template <class T>
void print_elems(printer &pr, const char **cursor, int64_t extent, int32_t d, int32_t n,
                 bool opaque) {
  bool plain = false;
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) plain = pr.plain_reals();
  const bool flush_left = d == 1 && n == 1;
  if constexpr (std::is_void_v<T>) { // no text of its own, and the cursor stays
    for (int64_t i = 0; i < extent && !pr.failed; ++i) {
      pr.tabs(int32_t(flush_left || (opaque && i % 16 != 0) ? 0 : d));
      const separator sep = separator_after(i, extent, opaque);
      pr.append(sep.s, sep.n);
    }
  } else {
    // Lines are written in batches into room reserved once per batch; an element whose
    // text has no bound (put_one gives null) ends its batch and is appended on its own.
    constexpr int64_t kBatch = 64;
    const size_t line = size_t(flush_left ? 0 : d) + kLongestPut + 2;
    // Texts of bounded short length (all but reals and strings): the whole level's lines
    // at their longest, reserved at once.
    if constexpr (!std::is_same_v<T, float> && !std::is_same_v<T, double> &&
                  !std::is_same_v<T, char *>) {
      if (extent > kBatch)
        pr.presize(size_t(extent) * (size_t(flush_left ? 0 : d) + kLongestText<T> + 2));
    }
    int64_t i = 0;
    while (i < extent && !pr.failed) {
      const int64_t batch = extent - i < kBatch ? extent - i : kBatch;
      char *w = pr.room(line * size_t(batch));
      if (w == nullptr) break;
      const int64_t end = i + batch;
      bool unbounded = false;
      for (; i < end; ++i) {
        const size_t indent = flush_left || (opaque && i % 16 != 0) ? 0 : size_t(d);
        const separator sep = separator_after(i, extent, opaque);
        T v;
        memcpy(&v, *cursor, sizeof v);
        *cursor += sizeof v;
        for (size_t k = 0; k < indent; ++k)
          w[k] = '\t';
        char *e = put_one(w + indent, v, plain);
        if (e == nullptr) {
          pr.commit(w + indent);
          print_one(pr, v);
          pr.append(sep.s, sep.n);
          ++i;
          unbounded = true;
          break;
        }
        e[0] = sep.s[0];
        if (sep.n == 2) e[1] = sep.s[1];
        w = e + sep.n;
      }
      if (!unbounded) pr.commit(w);
    }
  }
}

// One level: braces when more than one level is left, then its extent of sub-levels or
// elements. nested: the level's closing brace is followed by its enclosing level's
// separator even at depth 1 (the items of a list of fixed arrays).
void print_level(printer &pr, const char **cursor, uint32_t kind, const int32_t *dims, int32_t n,
                 const int32_t *extent_src, bool nested) {
  int32_t d = ++pr.depth;
  if (n > 1) {
    pr.tabs(d - 1);
    pr.append("{\n", 2);
  }
  int64_t extent =
      extent_src != nullptr ? magnitude(*extent_src) : (n >= 1 ? magnitude(dims[0]) : 0);
  bool opaque = kind == QB_K_OPAQUE;
  if (n > 2) {
    for (int64_t i = 0; i < extent && !pr.failed; ++i) {
      print_level(pr, cursor, kind, dims + 1, n - 1, extent_src, false);
      separator sep = separator_after(i, extent, opaque);
      pr.append(sep.s, sep.n);
    }
  } else {
    shape_visit_kind(kind, [&](auto tag) {
      print_elems<typename decltype(tag)::type>(pr, cursor, extent, d, n, opaque);
    });
  }
  if (n > 1) {
    pr.tabs(d - 1);
    if (d == 1 && !nested)
      pr.append("}\n", 2);
    else
      pr.append("}", 1);
  }
  --pr.depth;
}

// One entry of a multi-entry value: its keys in brackets when the prototype has keys,
// then its elements. s is the shape of the prototype's entries (without a vector); its
// fixed extents do not depend on the entry.
void print_entry(printer &pr, const qb_proto *p, const qb_shape &s, const qb_entry &e,
                 uint32_t kind) {
  const int32_t *counts = e.counts;
  if (counts == nullptr || counts[0] < 0) return;
  const int32_t n_counts = s.n_slots;
  const int32_t n_fixed = s.n_fixed;
  if (s.fixed < 0 || int64_t(counts[0]) * s.fixed > INT32_MAX) return; // no buffer has this size
  if (e.data == nullptr && counts[0] != 0) return;
  const char *cursor = static_cast<const char *>(e.data);

  // Lists of scalars with at most one key: the dimension list holds only variable
  // extents and the trailing 1, at most three entries in all. Every level of the entry
  // takes its extent from slot 0.
  bool plain = p->n_dims <= 3 && n_fixed == 0;
  // The walk below reads slot 0 items (of the fixed extents' elements each); an entry
  // holds what its prototype's shape gives for its vector. They differ only for a
  // prototype whose count slot has no variable level to count: nothing is printed then,
  // rather than reading past the entry.
  if (shape_elems(p, counts) != int64_t(counts[0]) * (plain ? 1 : s.fixed)) return;
  if (plain) {
    if (n_counts > 1) {
      int32_t slot = n_counts - 1;
      for (int32_t k = p->n_dims - 3; k >= 0; --k) {
        pr.append("[", 1);
        pr.append_int(p->dims[k] >= 1 ? p->dims[k] : counts[slot--]);
        pr.append("]", 1);
      }
      pr.append(" =\n", 3);
    }
    print_level(pr, &cursor, kind, p->dims, p->n_dims - 1, &counts[0], false);
    return;
  }

  // Lists of fixed arrays, or more than one key: every element of the entry is printed.
  // The keys are the count slots from the highest down to slot 1; the elements form an
  // array of slot 0 items, each a fixed array of the prototype's fixed extents.
  int32_t shape[QB_MAX_FIXED_LEVELS + 2];
  shape[0] = counts[0];
  if (shape_fixed_levels(p, shape + 1) != n_fixed) return;
  shape[n_fixed + 1] = 1;
  if (n_counts > 1) {
    for (int32_t s = n_counts - 1; s >= 1; --s) {
      pr.append("[", 1);
      pr.append_int(counts[s]);
      pr.append("]", 1);
    }
    pr.append(" =\n", 3);
    // The entry as a whole in braces, as a keyed list of scalars prints.
    print_level(pr, &cursor, kind, shape, n_fixed + 2, nullptr, false);
    return;
  }
  if (n_fixed == 0) { // a list of scalars: its elements flush left
    print_level(pr, &cursor, kind, shape, 1, nullptr, false);
    return;
  }
  // A plain list: its items one after the other, without braces of their own, separated
  // as the elements of a list of scalars are.
  for (int32_t i = 0; i < counts[0] && !pr.failed; ++i) {
    print_level(pr, &cursor, kind, shape + 1, n_fixed + 1, nullptr, true);
    pr.append(i == counts[0] - 1 ? "\n" : ",\n");
  }
}

int32_t print_value(printer &pr, qb_attr *rec, qb_proto *p, uint32_t kind) {
  int32_t esize = kind_elem_size(kind);
  if (esize < 1 || rec->data == nullptr) return 0; // record kind: no text form
  qb_shape s = shape_of(p, nullptr);
  if (!s.multi) {
    // The buffer holds value size bytes; print only when the dimensions agree with it.
    if (s.var_level >= 0 || s.n_elems > INT32_MAX || s.n_elems * esize != p->size) return 0;
    const char *cursor = static_cast<const char *>(rec->data);
    print_level(pr, &cursor, kind, p->dims, p->n_dims, nullptr, false);
    return 0;
  }
  // The built-in opaque prototype has no count slot of its own; its values keep one.
  for (const qb_entry &e : shape_entries(rec)) {
    if (pr.failed) break;
    print_entry(pr, p, s, e, kind);
  }
  return 0;
}

} // namespace

int32_t tt_print_attr_value(qb_attr *rec, char **text, qb_proto *p, int32_t * /*counts*/,
                            uint32_t kind) {
  if (rec == nullptr || text == nullptr || p == nullptr) return -1;
  if (reg_is_retired(p)) {
    QB_REPORT_P(RETIRED_TYPE, QB_SRC_PUB, "tt_print_attr_value", 1, p->id);
    return -1;
  }
  printer pr(text);
  print_value(pr, rec, p, kind);
  return pr.finish();
}

int32_t tt_print_attr_level(const char **cursor, char **text, uint32_t kind, const int32_t *dims,
                            int32_t n_levels, const int32_t *extent) {
  if (cursor == nullptr || text == nullptr) return -1;
  if (dims == nullptr && (extent == nullptr || n_levels > 2)) return -1;
  printer pr(text);
  print_level(pr, cursor, kind, dims, n_levels, extent, false);
  return pr.finish();
}

int32_t tt_print_attr_elem(const char **cursor, char **text, uint32_t kind) {
  if (cursor == nullptr || *cursor == nullptr || text == nullptr) return -1;
  printer pr(text);
  print_elem(pr, cursor, kind);
  return pr.finish();
}
