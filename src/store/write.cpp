// The writer: the definitions section (every prototype in use, each written once, with
// the field entries of record types and the base chain) and one object's attribute list
// section, in the current layout.
#include <errno.h>
#include <stdlib.h>

#include "attlist.h"
#include "registry.h"
#include "rec_ext.h"
#include "rec_io.h"
#include "report.h"
#include "shape.h"
#include "store.h"
#include "stream.h"
#include "values.h"

namespace {

void report_write(const char *func, FILE *f) {
  QB_REPORT_P(WRITE_ERROR, QB_SRC_STORE, func, 1, stream_error_text(f));
}

void clear_written_marks() {
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (qb_proto *p = reg_proto_at(id)) p->flags &= ~QB_F_WRITTEN;
}

// Writes fields 1 to 7 of p's record and marks it written; false on a failed write.
bool write_record_items(FILE *f, qb_proto *p, int32_t *counter) {
  errno = 0;
  bool ok = rec_write_str(f, p->name) == 1 && rec_write_int(f, p->id) == 1 &&
            rec_write_int(f, int32_t(p->flags & ~(QB_F_LOCAL | QB_F_WRITTEN))) == 1 &&
            rec_write_int(f, p->base_id) == 1 && rec_write_int(f, p->size) == 1 &&
            rec_write_int(f, p->n_dims) == 1;
  for (int32_t i = 0; ok && i < p->n_dims; ++i)
    ok = rec_write_int(f, p->dims[i]) == 1;
  if (!ok) return false;
  p->flags |= QB_F_WRITTEN;
  ++*counter;
  return true;
}

// A record type whose field entries are being written.
struct field_frame {
  qb_proto *owner; // the record type
  qb_field *next;  // its field entry to write next
};

// Whether an attribute record is saved: its prototype exists, does not carry the t mark
// alone (with only_p: carries the p mark alone), and a multi-entry value has entries
// (a record without entries has no form in the file). Every prototype this passes is in
// use and not never-saved, so the definitions section holds it.
bool is_saved(const qb_attr *rec, int32_t only_p) {
  const qb_proto *p = reg_proto_at(rec->id);
  if (p == nullptr || store_never_saved(p)) return false;
  if (only_p != 0 && (p->flags & (QB_F_PMARK | QB_F_TMARK)) != QB_F_PMARK) return false;
  return !proto_is_multi(p) || shape_entries(rec).size() > 0;
}

} // namespace

int32_t tt_store_attr_header(FILE *f) {
  errno = 0;
  if (!store_put_byte(0xFF, f)) return -1;
  return rec_write_int(f, QB_MARK_CURRENT) == 1 ? 0 : -1;
}

int32_t tt_store_attr_proto(FILE *f, qb_proto *p, int32_t *counter) {
  // The records come out in the order of a depth-first walk: a prototype, its field
  // entries each followed by the field's prototype, then its base chain. The walk keeps
  // its own stack, so a long chain of types cannot exhaust the call stack.
  field_frame *stack = nullptr;
  int32_t depth = 0, room = 0;
  int32_t rc = 0;
  qb_proto *cur = p;
  for (;;) {
    while (cur != nullptr && (cur->flags & QB_F_WRITTEN) == 0) {
      if (!write_record_items(f, cur, counter)) {
        report_write("tt_store_attr_proto", f);
        rc = -1;
        break;
      }
      if (cur->n_fields > 0) {
        if (rec_write_int(f, cur->n_fields) != 1) {
          report_write("tt_store_attr_proto", f);
          rc = -1;
          break;
        }
        if (depth == room) {
          int32_t grown = room < 8 ? 8 : room * 2;
          auto *s = static_cast<field_frame *>(realloc(stack, sizeof(field_frame) * size_t(grown)));
          if (s == nullptr) {
            QB_REPORT(NO_MEMORY, QB_SRC_STORE, "tt_store_attr_proto");
            rc = -1;
            break;
          }
          stack = s;
          room = grown;
        }
        stack[depth++] = field_frame{cur, cur->fields};
        cur = nullptr; // its fields come first, then (below) its base
        break;
      }
      cur = cur->base_id > 0 ? reg_proto_at(cur->base_id) : nullptr;
    }
    if (rc != 0 || depth == 0) break;
    field_frame &top = stack[depth - 1];
    if (top.next != nullptr) {
      qb_field *fl = top.next;
      top.next = fl->next;
      errno = 0;
      if (rec_write_str(f, fl->name) != 1 || rec_write_int(f, fl->type_id) != 1 ||
          rec_write_int(f, fl->dim) != 1) {
        report_write("tt_store_attr_proto_field", f);
        rc = -1;
        break;
      }
      cur = reg_proto_at(fl->type_id);
      continue;
    }
    // Every field written: the record type's base chain follows.
    qb_proto *owner = top.owner;
    --depth;
    cur = owner->base_id > 0 ? reg_proto_at(owner->base_id) : nullptr;
  }
  free(stack);
  return rc;
}

int32_t tt_store_attr(FILE *f, qb_attr *rec) {
  qb_proto *p = reg_proto_at(rec->id);
  errno = 0;
  if (p == nullptr || rec_write_str(f, p->name) != 1) {
    report_write("tt_store_attr", f);
    return -1;
  }
  const uint32_t kind = proto_kind(p);
  if (!proto_is_multi(p)) {
    if (rec->data == nullptr && shape_bytes(p, nullptr) > 0) {
      report_write("tt_store_attr", f); // no value to write
      return -1;
    }
    if (rec->data != nullptr &&
        tt_load_store_attr_ptr(rec->data, f, p, nullptr, kind, QB_MODE_STORE) != 0) {
      report_write("tt_store_attr", f);
      return -1;
    }
    return 0;
  }
  const int32_t slots = proto_count_slots(p);
  qb_entry_range entries = shape_entries(rec);
  if (slots > 1 && rec_write_int(f, entries.size() - 1) != 1) {
    report_write("tt_store_attr", f);
    return -1;
  }
  for (qb_entry &e : entries) {
    bool ok = e.counts != nullptr && (e.data != nullptr || shape_bytes(p, e.counts) <= 0);
    for (int32_t s = 0; ok && s < slots; ++s)
      ok = rec_write_int(f, e.counts[s]) == 1;
    if (ok && e.data != nullptr)
      ok = tt_load_store_attr_ptr(e.data, f, p, e.counts, kind, QB_MODE_STORE) == 0;
    if (!ok) {
      report_write("tt_store_attr", f);
      return -1;
    }
    if (slots <= 1) break; // one entry only
  }
  return 0;
}

extern "C" {

QUARB_API int32_t t_store_attrs_definition(FILE *f) {
  if (f == nullptr) {
    QB_REPORT_P(WRITE_ERROR, QB_SRC_STORE, "t_store_attrs_definition", 1, "no stream");
    return -1;
  }
  int32_t counter = 0;
  bool ok = tt_store_attr_header(f) == 0;
  // The place of N: written as 0 now, and again with the count at the end.
  int64_t at_n = ok ? stream_tell(f) : -1;
  ok = ok && at_n >= 0 && rec_write_int(f, 0) == 1;
  for (int32_t id = 1; ok && id < reg_slot_count(); ++id) {
    qb_proto *p = reg_proto_at(id);
    if (p == nullptr || p->n_users == 0 || store_never_saved(p)) continue;
    ok = tt_store_attr_proto(f, p, &counter) == 0;
  }
  if (ok) {
    int64_t end = stream_tell(f);
    ok = end >= 0 && stream_seek(f, at_n, SEEK_SET) == 0 && rec_write_int(f, counter) == 1 &&
         stream_seek(f, end, SEEK_SET) == 0 && ferror(f) == 0;
  }
  clear_written_marks();
  if (ok) return 0;
  report_write("t_store_attrs_definition", f);
  return -1;
}

QUARB_API int32_t t_write_attrs(FILE *f, qb_attr **cell, int32_t only_p) {
  if (f == nullptr) {
    QB_REPORT_P(WRITE_ERROR, QB_SRC_STORE, "t_write_attrs", 1, "no stream");
    return 0;
  }
  // The first 64 records' verdicts are kept from the count for the writing pass.
  int32_t r = 0;
  int64_t i = 0;
  uint64_t saved = 0;
  for (qb_attr *rec = cell != nullptr ? *cell : nullptr; rec != nullptr; rec = rec->next, ++i)
    if (is_saved(rec, only_p)) {
      ++r;
      if (i < 64) saved |= uint64_t(1) << i;
      // The value buffer (or entry table) is read by the writing pass: asked for now, it
      // arrives while the other records are counted.
      __builtin_prefetch(rec->data);
    } else if (reg_retired(rec->id)) { // its type is gone: the section would lose the value
      QB_REPORT_P(RETIRED_TYPE, QB_SRC_STORE, "t_write_attrs", 1, rec->id);
      return 0;
    }
  if (tt_store_attr_header(f) != 0 || rec_write_int(f, r) != 1) {
    report_write("t_write_attrs", f);
    return 0;
  }
  i = 0;
  for (qb_attr *rec = cell != nullptr ? *cell : nullptr; rec != nullptr; rec = rec->next, ++i)
    if ((i < 64 ? (saved >> i & 1) != 0 : is_saved(rec, only_p)) && tt_store_attr(f, rec) != 0)
      return 0;
  // Errors of buffered writes show in the stream's state; a full disk that shows only
  // when the buffer goes out is the host's to see at fflush or fclose.
  if (ferror(f) != 0) {
    report_write("t_write_attrs", f);
    return 0;
  }
  return 1;
}

} // extern "C"
