// Definitions text files: one prototype per line, read in pieces of at most 198 bytes.
//   NAME TYPE[N] ID [CLASS]                      a prototype over a base
//   NAME { FIELD TYPE[N] ... } ID [CLASS]        a record type
// A faulty line is reported and skipped; it never stops the file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "defs_text.h"
#include "list.h"
#include "registry.h"
#include "report.h"

namespace {

constexpr const char *kParse = "tt_parse_attr_proto";
constexpr const char *kStruct = "tt_parse_attr_struct";
constexpr const char *kDim = "tt_parse_attr_dim";

inline bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next token of [s, end) (stopping at a NUL too): *start and its length, 0 for none.
size_t next_token(const char *s, const char *end, const char **start) {
  while (s < end && *s != '\0' && is_ws(*s))
    ++s;
  const char *t = s;
  while (s < end && *s != '\0' && !is_ws(*s))
    ++s;
  *start = t;
  return size_t(s - t);
}

size_t next_token(const char *s, const char **start) { return next_token(s, s + strlen(s), start); }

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

char *copy_text(const char *s, size_t n) {
  auto *c = static_cast<char *>(malloc(n + 1));
  if (c == nullptr) return nullptr;
  memcpy(c, s, n);
  c[n] = '\0';
  return c;
}

// A writable NUL-terminated copy of a token: on the stack for a piece's tokens, on the
// heap for the longer ones a caller may hand over.
class token_buf {
public:
  token_buf() = default;
  token_buf(const token_buf &) = delete;
  token_buf &operator=(const token_buf &) = delete;
  ~token_buf() { free(heap_); }
  bool set(const char *s, size_t n) {
    if (n >= sizeof small_) {
      heap_ = copy_text(s, n);
      if (heap_ == nullptr) return false;
      p_ = heap_;
      return true;
    }
    memcpy(small_, s, n);
    small_[n] = '\0';
    p_ = small_;
    return true;
  }
  char *get() { return p_; }

private:
  char small_[QB_PIECE_MAX + 1] = {};
  char *heap_ = nullptr;
  char *p_ = small_;
};

void report_no_memory(const char *func) { QB_REPORT(NO_MEMORY, QB_SRC_ATTR, func); }

struct letter_row {
  char letter;
  const char *name;
};
constexpr letter_row kLetters[] = {{'b', "tBool"},  {'c', "char"},  {'i', "int"},
                                   {'o', "opaque"}, {'r', "float"}, {'s', "string"}};

// Cuts the stream into pieces exactly as reading lines of at most QB_PIECE_MAX bytes
// does, but knows each piece's length, so NUL bytes and line ends are counted right.
class piece_reader {
public:
  explicit piece_reader(FILE *f) : f_(f) {}
  // The next piece, NUL-terminated in out (QB_PIECE_MAX + 1 bytes); its length, 0 at
  // the end of the stream or on a read error.
  size_t next(char *out) {
    size_t n = 0;
    while (n < size_t(QB_PIECE_MAX)) {
      if (pos_ == len_) {
        len_ = fread(block_, 1, sizeof block_, f_);
        pos_ = 0;
        if (len_ == 0) break;
        // A UTF-8 byte-order mark at the very start of the file (editors on Windows
        // write one) is no part of the first line.
        if (total_ == 0 && len_ >= 3 && memcmp(block_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
        total_ += len_;
        if (pos_ == len_) continue;
      }
      size_t avail = len_ - pos_;
      if (avail > size_t(QB_PIECE_MAX) - n) avail = size_t(QB_PIECE_MAX) - n;
      const char *from = block_ + pos_;
      const auto *nl = static_cast<const char *>(memchr(from, '\n', avail));
      size_t take = nl != nullptr ? size_t(nl - from) + 1 : avail;
      memcpy(out + n, from, take);
      n += take;
      pos_ += take;
      if (nl != nullptr) break;
    }
    out[n] = '\0';
    return n;
  }
  size_t total() const { return total_; }

private:
  FILE *f_;
  char block_[16384];
  size_t pos_ = 0, len_ = 0, total_ = 0;
};

} // namespace

int32_t tt_load_file(const char *path) { return defs_load_file_cb(path, nullptr, nullptr); }

int32_t defs_load_file_cb(const char *path, defs_piece_cb cb, void *arg) {
  if (path == nullptr) return -1;
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    int e = errno;
    if (e == ENOMEM) {
      QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "tt_load_file");
      return -1;
    }
    QB_REPORT_P(OPEN_4_RD, QB_SRC_ATTR, "tt_load_file", 2, path, strerror(e));
    return -1;
  }
  piece_reader reader(f);
  char piece[QB_PIECE_MAX + 1];
  int32_t line = 1, part = 1;
  for (size_t n; (n = reader.next(piece)) != 0;) {
    bool line_ends = piece[n - 1] == '\n';
    tt_parse_attr_proto(piece);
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
      QB_REPORT_P(OPEN_4_RD, QB_SRC_ATTR, "tt_load_file", 2, path, strerror(e));
    else
      QB_REPORT_P(READ_ERROR, QB_SRC_ATTR, "tt_load_file", 1, strerror(e));
    rc = -1;
  }
  fclose(f);
  return rc;
}

void tt_parse_attr_proto(char *line) {
  if (line == nullptr) return;
  const char *tok;
  size_t n = next_token(line, &tok);
  if (n == 0 || tok[0] == '#') return;
  qb_proto tmpl{};
  tmpl.name = copy_text(tok, n);
  if (tmpl.name == nullptr) {
    report_no_memory(kParse);
    return;
  }
  const char *name = tmpl.name;
  char *rest = line + (tok - line) + n;
  n = next_token(rest, &tok);
  if (n == 0) {
    QB_REPORT_P(BASE_NOT_SPEC, QB_SRC_ATTR, kParse, 1, name);
    free(tmpl.name);
    return;
  }
  int32_t d = 1;
  if (tok[0] == '{') {
    if (tt_parse_attr_struct(name, rest, &tmpl) != 0) {
      free(tmpl.name);
      return;
    }
  } else {
    token_buf type;
    if (!type.set(tok, n)) {
      report_no_memory(kParse);
      free(tmpl.name);
      return;
    }
    d = tt_parse_attr_dim(name, type.get(), &tmpl.flags);
    if (d == -1) {
      free(tmpl.name);
      return;
    }
    qb_proto *base = tt_try_fetch_attr_proto(type.get());
    if (base == nullptr) {
      QB_REPORT_P(BASE_NOT_FOUND, QB_SRC_ATTR, kParse, 2, type.get(), name);
      free(tmpl.name);
      return;
    }
    tmpl.base_id = base->id;
    rest = tt_skip_token(rest, type.get());
    if (rest == nullptr) { // an empty type reference was refused above; kept for safety
      free(tmpl.name);
      return;
    }
  }
  n = next_token(rest, &tok);
  int32_t id = 0;
  if (n == 0 || !parse_int32(tok, n, &id) || id == 0) {
    QB_REPORT_P(ID_NOT_SPEC, QB_SRC_ATTR, kParse, 1, name);
    reg_free_fields(&tmpl.fields);
    free(tmpl.name);
    return;
  }
  tmpl.id = id;
  if (id > 0) tmpl.flags |= QB_F_FIXED_ID;
  n = next_token(tok + n, &tok);
  if (n > 0) {
    if (tok[0] == 'p' || tok[0] == 'P')
      tmpl.flags |= QB_F_PMARK;
    else if (tok[0] == 't' || tok[0] == 'T')
      tmpl.flags |= QB_F_TMARK;
  }
  tt_create_attr_proto(&tmpl, d); // takes over the name and the fields; reports its faults
}

int32_t tt_parse_attr_struct(const char *name, char *rest, qb_proto *tmpl) {
  char *open = rest != nullptr ? strchr(rest, '{') : nullptr;
  char *close = open != nullptr ? strchr(open + 1, '}') : nullptr;
  if (close == nullptr) {
    QB_REPORT_P(PARENTHESES_ST, QB_SRC_ATTR, kStruct, 1, name);
    return -1;
  }
  int32_t rc = 0;
  tmpl->n_fields = 0;
  const char *s = open + 1;
  for (;;) {
    const char *fname;
    size_t n = next_token(s, close, &fname);
    if (n == 0) break;
    for (const qb_field *f = tmpl->fields; f != nullptr; f = f->next)
      if (strlen(f->name) == n && memcmp(f->name, fname, n) == 0) {
        token_buf dup;
        if (dup.set(fname, n))
          QB_REPORT_P(DUPLICATE_FIELD, QB_SRC_ATTR, kStruct, 2, dup.get(), name);
        rc = -1;
        break;
      }
    if (rc != 0) break;
    auto *field = static_cast<qb_field *>(tt_list_append(&tmpl->fields, sizeof(qb_field)));
    if (field != nullptr) field->name = copy_text(fname, n);
    if (field == nullptr || field->name == nullptr) {
      report_no_memory(kStruct);
      rc = -1;
      break;
    }
    s = fname + n;
    const char *ftype;
    n = next_token(s, close, &ftype);
    if (n == 0) {
      QB_REPORT_P(FIELD_NOT_SPEC, QB_SRC_ATTR, kStruct, 1, name);
      rc = -1;
      break;
    }
    token_buf type;
    if (!type.set(ftype, n)) {
      report_no_memory(kStruct);
      rc = -1;
      break;
    }
    int32_t dim = tt_parse_attr_dim(name, type.get(), nullptr);
    if (dim == -1) {
      rc = -1;
      break;
    }
    qb_proto *ft = tt_try_fetch_attr_proto(type.get());
    if (ft == nullptr) {
      QB_REPORT_P(FIELD_NOT_FOUND, QB_SRC_ATTR, kStruct, 3, type.get(), field->name, name);
      rc = -1;
      break;
    }
    if (proto_is_multi(ft)) {
      QB_REPORT_P(CANOT_BE_NESTED, QB_SRC_ATTR, kStruct, 2, type.get(), name);
      rc = -110;
      break;
    }
    field->type_id = ft->id;
    field->dim = dim;
    ++tmpl->n_fields;
    s = ftype + n;
  }
  if (rc != 0) {
    reg_free_fields(&tmpl->fields);
    tmpl->n_fields = 0;
    return rc;
  }
  if (tmpl->n_fields == 0) {
    QB_REPORT_P(FIELDS_NOT_SPEC, QB_SRC_ATTR, kStruct, 1, name);
    return -1;
  }
  memmove(rest, close + 1, strlen(close + 1) + 1); // the scan goes on after the '}'
  tmpl->flags = 0;
  return 0;
}

int32_t tt_parse_attr_dim(const char *name, char *token, uint32_t *flags) {
  char *open = token != nullptr ? strchr(token, '[') : nullptr;
  if (open == nullptr) return 1;
  char *close = strchr(open + 1, ']');
  if (close == nullptr) {
    QB_REPORT_P(PARENTHESES_DIM, QB_SRC_ATTR, kDim, 1, name);
    return -1;
  }
  // The group holds a number of 0 or more and ends the token; anything else would be
  // cut off or misread.
  int32_t n = 0;
  if (!parse_int32(open + 1, size_t(close - open - 1), &n) || n < 0 || close[1] != '\0') {
    QB_REPORT_P(WRONG_DIM, QB_SRC_ATTR, kDim, 1, name);
    return -1;
  }
  if (flags != nullptr) *flags = n != 0 ? QB_F_FIXED : QB_F_LIST;
  *open = '\0';
  return n;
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
