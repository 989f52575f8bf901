// Definitions text files: one prototype per line, read in pieces of at most 198 bytes.
//   NAME TYPE[N] ID [CLASS]                      a prototype over a base
//   NAME { FIELD TYPE[N] ... } ID [CLASS]        a record type
// A line ends at LF, CR LF or a lone CR. A faulty line is reported and skipped; it never
// stops the file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bit>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define QB_DEFS_SSE2 1
#endif

#include "defs_text.h"
#include "registry.h"
#include "report.h"
#include "utf8_file.h"

namespace {

constexpr const char *kParse = "tt_parse_attr_proto";
constexpr const char *kStruct = "tt_parse_attr_struct";
constexpr const char *kDim = "tt_parse_attr_dim";
constexpr const char *kLoad = "tt_load_file";

// Blanks between tokens: space, tab, newline, carriage return, vertical tab, form feed.
struct blank_table {
  bool is[256] = {};
  constexpr blank_table() {
    is[unsigned(' ')] = is[unsigned('\t')] = is[unsigned('\n')] = true;
    is[unsigned('\r')] = is[unsigned('\v')] = is[unsigned('\f')] = true;
  }
};
constexpr blank_table kBlank{};
inline bool is_ws(char c) { return kBlank.is[static_cast<unsigned char>(c)]; }

// The next token of [s, end), which holds no NUL: *start and its length, 0 for none.
inline size_t next_token(char *s, char *end, char **start) {
  while (s < end && is_ws(*s))
    ++s;
  char *t = s;
  while (s < end && !is_ws(*s))
    ++s;
  *start = t;
  return size_t(s - t);
}

// The first c in [s, end), or null: for the few bytes of a token, without a call.
inline const char *first_of(const char *s, const char *end, char c) {
  for (; s < end; ++s)
    if (*s == c) return s;
  return nullptr;
}

// All of [s, s + n) as an optional sign and decimal digits that fit an int32.
bool parse_int32(const char *s, size_t n, int32_t *out) {
  size_t i = 0;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == n) return false;
  int64_t v = 0;
  for (; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = int32_t(v);
  return true;
}

void report_no_memory(const char *func) { QB_REPORT(NO_MEMORY, QB_SRC_ATTR, func); }

struct letter_row {
  char letter;
  const char *name;
};
constexpr letter_row kLetters[] = {{'b', "tBool"},  {'c', "char"},  {'i', "int"},
                                   {'o', "opaque"}, {'r', "float"}, {'s', "string"}};

// Cuts the stream into pieces exactly as reading lines of at most QB_PIECE_MAX bytes
// does, but knows each piece's length, so NUL bytes and line ends are counted right. A
// line ends at LF, or at a CR that no LF follows (so CR LF is one line end, also across
// blocks). A piece that lies whole in the block read is handed out in place, else it is
// copied.
class piece_reader {
public:
  explicit piece_reader(FILE *f) : f_(f) {}
  piece_reader(const piece_reader &) = delete;
  piece_reader &operator=(const piece_reader &) = delete;
  // The next piece: its length, 0 at the end of the stream or on a read error. *text is
  // its bytes, NUL-terminated and writable until the next call.
  size_t next(char **text) {
    if (held_ != nullptr) { // the byte the last piece's terminator took the place of
      *held_ = held_byte_;
      held_ = nullptr;
    }
    if (pos_ < len_) {
      size_t avail = len_ - pos_;
      if (avail > size_t(QB_PIECE_MAX)) avail = size_t(QB_PIECE_MAX);
      char *from = block_ + pos_;
      const char *nl = line_end(pos_, avail);
      if (nl != nullptr || avail == size_t(QB_PIECE_MAX)) {
        size_t take = nl != nullptr ? size_t(nl - from) + 1 : avail;
        pos_ += take;
        held_ = from + take; // inside block_, which has a byte beyond its last
        held_byte_ = *held_;
        *held_ = '\0';
        *text = from;
        nul_ = nul_in_block_;
        ended_ = nl != nullptr;
        return take;
      }
    }
    *text = piece_;
    nul_ = true;
    return copy(piece_);
  }
  // Whether the last piece may hold a NUL byte (its text then ends there).
  bool may_hold_nul() const { return nul_; }
  // Whether the last piece ends its line (its last byte is a line end).
  bool ended() const { return ended_; }
  size_t total() const { return total_; }

private:
  // The next piece copied into out (QB_PIECE_MAX + 1 bytes), across blocks.
  size_t copy(char *out) {
    size_t n = 0;
    ended_ = false;
    while (n < size_t(QB_PIECE_MAX)) {
      if (pos_ == len_) {
        len_ = fread(block_, 1, kBlock, f_);
        pos_ = 0;
        if (len_ == 0) break;
        // Whether a CR that ends the block is a line end depends on the byte after it.
        int after = EOF;
        if (block_[len_ - 1] == '\r') {
          after = getc(f_);
          if (after != EOF) ungetc(after, f_);
        }
        scan_block(after == '\n');
        // A UTF-8 byte-order mark at the very start of the file (editors on Windows
        // write one) is no part of the first line.
        if (total_ == 0 && len_ >= 3 && memcmp(block_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
        total_ += len_;
        if (pos_ == len_) continue;
      }
      size_t avail = len_ - pos_;
      if (avail > size_t(QB_PIECE_MAX) - n) avail = size_t(QB_PIECE_MAX) - n;
      const char *from = block_ + pos_;
      const char *nl = line_end(pos_, avail);
      size_t take = nl != nullptr ? size_t(nl - from) + 1 : avail;
      memcpy(out + n, from, take);
      n += take;
      pos_ += take;
      if (nl != nullptr) {
        ended_ = true;
        break;
      }
    }
    out[n] = '\0';
    return n;
  }

  // Marks the line ends of the block read (bit i % 64 of ends_[i / 64] for block_[i])
  // and notes whether it holds a NUL byte: one pass over the block, rather than a search
  // for each piece. lf_after tells whether the byte after the block is an LF; it stands
  // in block_[len_] while the block is scanned, so a CR is judged by the byte after it
  // wherever it lies.
  void scan_block(bool lf_after) {
    block_[len_] = lf_after ? '\n' : '\0';
    uint64_t nul = 0;
    size_t i = 0;
#if defined(QB_DEFS_SSE2)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    for (; i + 64 <= len_; i += 64) {
      uint64_t l = 0, c = 0;
      for (size_t k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block_ + i + 16 * k));
        l |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << (16 * k);
        c |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)))) << (16 * k);
        nul |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))));
      }
      // Bit b: block_[i + b + 1] is an LF (for the last bit, the byte after these 64).
      const uint64_t lf_next = (l >> 1) | (uint64_t(block_[i + 64] == '\n') << 63);
      ends_[i / 64] = l | (c & ~lf_next);
    }
#endif
    for (; i < len_; i += 64) { // the rest (everything without SSE2), a byte at a time
      const size_t n = len_ - i < 64 ? len_ - i : 64;
      uint64_t m = 0;
      for (size_t b = 0; b < n; ++b) {
        const char ch = block_[i + b];
        m |= uint64_t(ch == '\n' || (ch == '\r' && block_[i + b + 1] != '\n')) << b;
        nul |= uint64_t(ch == '\0');
      }
      ends_[i / 64] = m;
    }
    nul_in_block_ = nul != 0;
  }
  // The first line end in block_[from, from + n), within the block read, or null.
  const char *line_end(size_t from, size_t n) const {
    const size_t stop = from + n;
    size_t w = from / 64;
    uint64_t m = ends_[w] & (~uint64_t(0) << (from % 64));
    for (;;) {
      if (m != 0) {
        const size_t at = w * 64 + size_t(std::countr_zero(m));
        return at < stop ? block_ + at : nullptr;
      }
      if (++w * 64 >= stop) return nullptr;
      m = ends_[w];
    }
  }

  static constexpr size_t kBlock = 16384;
  FILE *f_;
  char block_[kBlock + 1];
  uint64_t ends_[kBlock / 64];
  char piece_[QB_PIECE_MAX + 1];
  size_t pos_ = 0, len_ = 0, total_ = 0;
  char *held_ = nullptr;
  char held_byte_ = 0;
  bool nul_in_block_ = false, nul_ = false, ended_ = false;
};

// Makes [s, s + n) of a writable line a NUL-terminated string while it lives, and puts
// the byte after it back: lookups and reports take tokens of the line in place.
class in_place_text {
public:
  in_place_text(char *s, size_t n) : end_(s + n), saved_(*end_) { *end_ = '\0'; }
  in_place_text(const in_place_text &) = delete;
  in_place_text &operator=(const in_place_text &) = delete;
  ~in_place_text() { *end_ = saved_; }

private:
  char *end_;
  char saved_;
};

// The type references of one file's lines and their prototypes: most lines name the
// same few base and field types. Valid while the registry's generation stays the same
// (nothing left the registry); a new prototype changes no earlier answer, since a name
// is registered once.
class ref_cache {
public:
  qb_proto *find(const char *ref, size_t n) {
    if (gen_ != g_qb.reg_gen) {
      for (entry &e : entries_)
        e.len = 0;
      gen_ = g_qb.reg_gen;
    }
    const entry &e = entries_[slot(ref, n)];
    if (e.len != n) return nullptr;
    for (size_t i = 0; i < n; ++i)
      if (e.ref[i] != ref[i]) return nullptr;
    return e.proto;
  }
  void put(const char *ref, size_t n, qb_proto *p) {
    if (n == 0 || n > sizeof entries_[0].ref) return;
    entry &e = entries_[slot(ref, n)];
    memcpy(e.ref, ref, n);
    e.len = n;
    e.proto = p;
  }

private:
  struct entry {
    char ref[30];
    size_t len = 0;
    qb_proto *proto = nullptr;
  };
  static size_t slot(const char *ref, size_t n) {
    return (n * 7 + (unsigned char)ref[0] * 3 + (unsigned char)ref[n - 1]) % kSlots;
  }
  static constexpr size_t kSlots = 16;
  entry entries_[kSlots];
  uint32_t gen_ = g_qb.reg_gen;
};

// The prototype a type reference [ref, ref + n) of a writable line names (one letter:
// a built-in type), or null; as tt_try_fetch_attr_proto, which reports a letter that
// names no type.
qb_proto *find_ref(char *ref, size_t n, ref_cache *cache) {
  if (n == 0) return nullptr;
  if (cache != nullptr)
    if (qb_proto *p = cache->find(ref, n)) return p;
  qb_proto *p;
  {
    in_place_text text(ref, n);
    p = tt_try_fetch_attr_proto(ref);
  }
  if (p != nullptr && cache != nullptr) cache->put(ref, n, p);
  return p;
}

// The bracket group that ends the token [tok, tok + n): its number (1 without a group)
// and in *ref_len the length of the type reference before it; -1 after a report.
// flags, when not null, is set to the fixed-array or list flag.
int32_t parse_dim(const char *name, const char *tok, size_t n, size_t *ref_len, uint32_t *flags) {
  const char *open = first_of(tok, tok + n, '[');
  *ref_len = n;
  if (open == nullptr) return 1;
  const char *end = tok + n;
  const char *close = first_of(open + 1, end, ']');
  if (close == nullptr) {
    QB_REPORT_P(PARENTHESES_DIM, QB_SRC_ATTR, kDim, 1, name);
    return -1;
  }
  // The group holds a number of 0 or more and ends the token; anything else would be
  // cut off or misread.
  int32_t d = 0;
  if (!parse_int32(open + 1, size_t(close - open - 1), &d) || d < 0 || close + 1 != end) {
    QB_REPORT_P(WRONG_DIM, QB_SRC_ATTR, kDim, 1, name);
    return -1;
  }
  if (flags != nullptr) *flags = d != 0 ? QB_F_FIXED : QB_F_LIST;
  *ref_len = size_t(open - tok);
  return d;
}

// Parses the record body that opens at open (a '{' of the writable line that ends at
// end) into tmpl's fields; *after is set past its '}'. As tt_parse_attr_struct. The
// fields are pooled when cache is set (a definitions file's line).
int32_t parse_struct(const char *name, char *open, char *end, qb_proto *tmpl, ref_cache *cache,
                     char **after) {
  auto *close = static_cast<char *>(memchr(open + 1, '}', size_t(end - open - 1)));
  if (close == nullptr) {
    QB_REPORT_P(PARENTHESES_ST, QB_SRC_ATTR, kStruct, 1, name);
    return -1;
  }
  int32_t rc = 0;
  tmpl->n_fields = 0;
  qb_field **tail = &tmpl->fields;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  // The fields are gathered here and registered in blocks of up to kBatch: one
  // allocation per record of a definitions line.
  constexpr size_t kBatch = 64;
  reg_field_text batch[kBatch];
  size_t n_batch = 0;
  auto flush = [&]() {
    if (n_batch == 0) return true;
    qb_field *run = reg_new_fields(batch, n_batch, cache != nullptr);
    if (run == nullptr) {
      report_no_memory(kStruct);
      return false;
    }
    *tail = run;
    while (*tail != nullptr)
      tail = &(*tail)->next;
    n_batch = 0;
    return true;
  };
  // The field named [s, s + n) is one of those gathered or registered before.
  auto seen = [&](const char *s, size_t n) {
    for (const qb_field *f = tmpl->fields; f != nullptr; f = f->next)
      if (f->name[0] == s[0] && strncmp(f->name, s, n) == 0 && f->name[n] == '\0') return true;
    for (size_t i = 0; i < n_batch; ++i)
      if (batch[i].n == n && batch[i].name[0] == s[0] && memcmp(batch[i].name, s, n) == 0)
        return true;
    return false;
  };
  char *s = open + 1;
  for (;;) {
    char *fname;
    size_t n = next_token(s, close, &fname);
    if (n == 0) break;
    if (seen(fname, n)) {
      in_place_text dup(fname, n);
      QB_REPORT_P(DUPLICATE_FIELD, QB_SRC_ATTR, kStruct, 2, static_cast<const char *>(fname), name);
      rc = -1;
      break;
    }
    if (n_batch == kBatch && !flush()) {
      rc = -1;
      break;
    }
    const size_t fname_len = n;
    s = fname + n;
    char *ftype;
    n = next_token(s, close, &ftype);
    if (n == 0) {
      QB_REPORT_P(FIELD_NOT_SPEC, QB_SRC_ATTR, kStruct, 1, name);
      rc = -1;
      break;
    }
    size_t ref_len;
    int32_t dim = parse_dim(name, ftype, n, &ref_len, nullptr);
    if (dim == -1) {
      rc = -1;
      break;
    }
    qb_proto *ft = find_ref(ftype, ref_len, cache);
    if (ft == nullptr) {
      in_place_text ref(ftype, ref_len);
      in_place_text field(fname, fname_len);
      QB_REPORT_P(FIELD_NOT_FOUND, QB_SRC_ATTR, kStruct, 3, static_cast<const char *>(ftype),
                  static_cast<const char *>(fname), name);
      rc = -1;
      break;
    }
    if (proto_is_multi(ft)) {
      in_place_text ref(ftype, ref_len);
      QB_REPORT_P(CANOT_BE_NESTED, QB_SRC_ATTR, kStruct, 2, static_cast<const char *>(ftype), name);
      rc = -110;
      break;
    }
    batch[n_batch++] = reg_field_text{fname, fname_len, ft->id, dim};
    ++tmpl->n_fields;
    s = ftype + n;
  }
  if (rc == 0 && !flush()) rc = -1;
  if (rc != 0) {
    reg_free_fields(&tmpl->fields);
    tmpl->n_fields = 0;
    return rc;
  }
  if (tmpl->n_fields == 0) {
    QB_REPORT_P(FIELDS_NOT_SPEC, QB_SRC_ATTR, kStruct, 1, name);
    return -1;
  }
  tmpl->flags = 0;
  *after = close + 1;
  return 0;
}

// The mark the class word [s, s + n) names: the letter p or t (either case), alone or
// with a remark glued to it ("p#saved"); 0 for any other word, which would otherwise
// change what is saved of the type unseen.
uint32_t class_mark(const char *s, size_t n) {
  if (n > 1 && s[1] != '#') return 0;
  switch (s[0]) {
  case 'p':
  case 'P': return QB_F_PMARK;
  case 't':
  case 'T': return QB_F_TMARK;
  default: return 0;
  }
}

// Parses the line [line, end) (no NUL inside, *end is one) and registers its prototype.
// cache is set for the lines of a definitions file, whose prototypes and fields go in
// the registry's pool (a file bounds them); a single line given by a caller has none.
void parse_line(char *line, char *end, ref_cache *cache) {
  char *tok;
  size_t n = next_token(line, end, &tok);
  if (n == 0 || tok[0] == '#') return;
  // The name stays in the line, NUL-terminated in place of the blank after it (the
  // parse goes on after that blank); registration copies it.
  qb_proto tmpl{};
  tmpl.name = tok;
  const char *name = tok;
  const size_t name_len = n;
  char *rest = tok + n;
  if (rest < end) *rest++ = '\0';
  // Hashed for the name index now: its slot is fetched while the line is parsed.
  const uint32_t hash = reg_ready() ? reg_index_hash(name, name_len) : 0;
  n = next_token(rest, end, &tok);
  if (n == 0) {
    QB_REPORT_P(BASE_NOT_SPEC, QB_SRC_ATTR, kParse, 1, name);
    return;
  }
  int32_t d = 1;
  if (tok[0] == '{') {
    if (parse_struct(name, tok, end, &tmpl, cache, &rest) != 0) {
      return;
    }
  } else {
    size_t ref_len;
    d = parse_dim(name, tok, n, &ref_len, &tmpl.flags);
    if (d == -1) {
      return;
    }
    qb_proto *base = find_ref(tok, ref_len, cache);
    if (base == nullptr) {
      in_place_text ref(tok, ref_len);
      QB_REPORT_P(BASE_NOT_FOUND, QB_SRC_ATTR, kParse, 2, static_cast<const char *>(tok), name);
      return;
    }
    tmpl.base_id = base->id;
    rest = tok + n; // the type token ends with its bracket group
  }
  n = next_token(rest, end, &tok);
  int32_t id = 0;
  if (n == 0 || !parse_int32(tok, n, &id) || id == 0) {
    QB_REPORT_P(ID_NOT_SPEC, QB_SRC_ATTR, kParse, 1, name);
    reg_free_fields(&tmpl.fields);
    return;
  }
  tmpl.id = id;
  if (id > 0) tmpl.flags |= QB_F_FIXED_ID;
  n = next_token(tok + n, end, &tok);
  if (n > 0 && tok[0] != '#') { // a '#' after the id begins a remark
    if (uint32_t mark = class_mark(tok, n))
      tmpl.flags |= mark;
    else {
      in_place_text word(tok, n);
      QB_REPORT_P(BAD_CLASS, QB_SRC_ATTR, kParse, 2, name, static_cast<const char *>(tok));
    }
  }
  // Registration takes over the fields and reports its faults; the name is hashed once
  // for each of the index and the chains.
  if (reg_ready())
    reg_create_hashed(&tmpl, d, hash, name_len, cache != nullptr);
  else
    reg_free_fields(&tmpl.fields); // nothing can be registered
}

} // namespace

int32_t tt_load_file(const char *path) { return defs_load_file_cb(path, nullptr, nullptr); }

int32_t defs_load_file_cb(const char *path, defs_piece_cb cb, void *arg) {
  if (path == nullptr) return -1;
  // Binary mode: the bytes as they are on every system (text mode on Windows would end
  // the file at a Ctrl-Z byte and fold CR LF before the line ends are judged).
  FILE *f = u8_fopen(path, "rb");
  if (f == nullptr) {
    int e = errno;
    if (e == ENOMEM) {
      QB_REPORT(NO_MEMORY, QB_SRC_ATTR, kLoad);
      return -1;
    }
    QB_REPORT_P(OPEN_4_RD, QB_SRC_ATTR, kLoad, 2, path, strerror(e));
    return -1;
  }
  piece_reader reader(f);
  ref_cache cache;
  int32_t line = 1, part = 1;
  char *piece;
  for (size_t n; (n = reader.next(&piece)) != 0;) {
    const bool line_ends = reader.ended();
    // A NUL byte ends the piece's text.
    parse_line(piece, piece + (reader.may_hold_nul() ? strlen(piece) : n), &cache);
    if (cb != nullptr) cb(line, part, arg);
    if (line_ends) {
      if (line < INT32_MAX) ++line;
      part = 1;
    } else if (part < INT32_MAX) {
      ++part;
    }
  }
  int32_t rc = 0;
  if (ferror(f) != 0) {
    // A directory opens on some systems but reads nothing: it cannot be opened as a
    // definitions file. A failure later on is a read error; the lines read stay.
    int e = errno;
    if (reader.total() == 0)
      QB_REPORT_P(OPEN_4_RD, QB_SRC_ATTR, kLoad, 2, path, strerror(e));
    else
      QB_REPORT_P(READ_ERROR, QB_SRC_ATTR, kLoad, 1, strerror(e));
    rc = -1;
  }
  fclose(f);
  return rc;
}

void tt_parse_attr_proto(char *line) {
  if (line == nullptr) return;
  parse_line(line, line + strlen(line), nullptr);
}

int32_t tt_parse_attr_struct(const char *name, char *rest, qb_proto *tmpl) {
  char *open = rest != nullptr ? strchr(rest, '{') : nullptr;
  if (open == nullptr) {
    QB_REPORT_P(PARENTHESES_ST, QB_SRC_ATTR, kStruct, 1, name);
    return -1;
  }
  char *after = nullptr;
  int32_t rc = parse_struct(name, open, open + strlen(open), tmpl, nullptr, &after);
  if (rc == 0) memmove(rest, after, strlen(after) + 1); // the scan goes on after the '}'
  return rc;
}

int32_t tt_parse_attr_dim(const char *name, char *token, uint32_t *flags) {
  if (token == nullptr) return 1;
  size_t ref_len;
  int32_t d = parse_dim(name, token, strlen(token), &ref_len, flags);
  if (d != -1) token[ref_len] = '\0';
  return d;
}

qb_proto *tt_try_fetch_attr_proto(const char *ref) {
  if (ref == nullptr) return nullptr;
  if (ref[0] != '\0' && ref[1] == '\0') {
    for (const letter_row &r : kLetters)
      if (r.letter == ref[0]) return tt_find_attr_proto(r.name);
    QB_REPORT_P(WRONG_OLD_NAME, QB_SRC_ATTR, "tt_try_fetch_attr_proto", 1, ref);
    return nullptr;
  }
  return tt_find_attr_proto(ref);
}

char *tt_skip_token(char *rest, const char *token) {
  if (rest == nullptr || token == nullptr || token[0] == '\0') return nullptr;
  char *p = strstr(rest, token);
  if (p == nullptr) return nullptr;
  p += strlen(token);
  if (*p == '[') {
    char *close = strchr(p + 1, ']');
    p = close != nullptr ? close + 1 : p + strlen(p);
  }
  return p;
}
