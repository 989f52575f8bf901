// Text access: one attribute read and set as text, all attributes of an object listed as
// name and text pairs, and that list written to a stream.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "access.h"
#include "args.h"
#include "attlist.h"
#include "list.h"
#include "mem.h"
#include "parse.h"
#include "print.h"
#include "registry.h"
#include "report.h"
#include "shape.h"
#include "undo_rec.h"
#include "values.h"

namespace {

// Attributes whose type name begins with this are not printed in a text list.
constexpr char kPalette[] = "_PALETTE_";

int32_t no_memory(const char *func) {
  QB_REPORT(NO_MEMORY, QB_SRC_PUB, func);
  return -1;
}

// The text of record rec of prototype p, as t_get_attr gives it (its reports name
// t_get_attr); 1, or 0 after a report.
int32_t record_text(qb_attr *rec, qb_proto *p, char **text) {
  *text = static_cast<char *>(calloc(2, 1));
  if (*text == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, "t_get_attr");
    return 0;
  }
  if (tt_print_attr_value(rec, text, p, nullptr, proto_kind(p)) != 0) {
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, "t_get_attr");
    return 0;
  }
  return 1;
}

struct attlist_ctx {
  qb_text_node **head;
  qb_text_node *tail; // last node so far, null while the list is empty
};

int32_t attlist_cb(void *node, void *arg) {
  auto *rec = static_cast<qb_attr *>(node);
  auto *ctx = static_cast<attlist_ctx *>(arg);
  qb_proto *p = reg_proto_at(id_abs(rec->id));
  if (p == nullptr || p->name == nullptr) {
    if (reg_retired(id_abs(rec->id)))
      QB_REPORT_P(RETIRED_TYPE, QB_SRC_PUB, "t_get_attlist", 1, id_abs(rec->id));
    return -1;
  }
  char *text = nullptr;
  if (strncmp(p->name, kPalette, sizeof kPalette - 1) == 0) {
    text = mem_strdup("\n");
    if (text == nullptr) return no_memory("t_get_attlist");
  } else if (record_text(rec, p, &text) == 0) { // the record itself: no lookup by id
    free(text);
    return -1;
  }
  // Appending after the last node keeps the whole list linear in its length.
  void *after =
      ctx->tail != nullptr ? static_cast<void *>(ctx->tail) : static_cast<void *>(ctx->head);
  auto *n = static_cast<qb_text_node *>(tt_list_append(after, sizeof(qb_text_node)));
  if (n == nullptr) {
    free(text);
    return no_memory("t_get_attlist");
  }
  ctx->tail = n;
  n->text = text;
  n->name = mem_strdup(p->name);
  return n->name != nullptr ? 0 : no_memory("t_get_attlist");
}

int32_t free_text_node(void *node, void *) {
  auto *n = static_cast<qb_text_node *>(node);
  free(n->name);
  free(n->text);
  return 0;
}

// The lenient reading of text (t_set_attr's) as p's value, which then replaces the
// attribute's: for a multi-entry p, counts is the entry's vector with its keys (taken over)
// and slot 0 comes from the text's tokens. func names the reports. 1 or 0.
int32_t set_lenient(qb_attr **cell, qb_proto *p, int32_t *counts, const char *text,
                    const char *func) {
  const bool multi = proto_is_multi(p);
  char *copy = mem_strdup(text);
  if (copy == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, func);
    free(counts);
    return 0;
  }
  if (multi) {
    int32_t tokens = tt_count_attr_tokens(p, copy);
    // The count cut the copy; the parser reads it whole again, up to its own end.
    memcpy(copy, text, strlen(text) + 1);
    // Slot 0 is the number of items the tokens fill: one per token for a list of single
    // elements, one per fixed array's worth of tokens for a list of fixed arrays.
    counts[0] = 1;
    int64_t item = shape_elems(p, counts); // the elements of one item
    counts[0] = item > 1 ? int32_t((int64_t(tokens) + item - 1) / item) : tokens;
    if (counts[0] == 0) {
      QB_REPORT_P(NO_TOKENS, QB_SRC_PUB, func, 1, p->name);
      free(copy);
      free(counts);
      return 0;
    }
    // More tokens than a bounded list may hold: refused as an over-bound vector is.
    if (tt_check_attr_counts(p, counts) == 0) {
      free(copy);
      free(counts);
      return 0;
    }
  }
  int64_t bytes = shape_bytes(p, counts);
  void *buf = mem_alloc_value(bytes);
  if (buf == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, func);
    free(copy);
    free(counts);
    return 0;
  }
  int32_t rc = tt_parse_attr_value(buf, copy, p, counts, proto_kind(p));
  free(copy);
  if (rc != 0) {
    tt_free_attr_value(buf, p, counts);
    free(counts);
    return 0;
  }
  return tt_replace_attr_value(cell, p, buf, counts) == 0 ? 1 : 0;
}

// t_set_attr over an argument cursor: the keys of a multi-entry prototype, then the text.
int32_t set_attr(qb_attr **cell, int32_t id, tt_args &args) {
  int32_t a = 0;
  qb_proto *p = val_accessor_proto(cell, id, "t_set_attr", &a);
  if (p == nullptr) return 0;
  if (kind_elem_size(proto_kind(p)) < 1) {
    QB_REPORT_P(NO_TEXT_FORM, QB_SRC_PUB, "t_set_attr", 1, p->name);
    return 0;
  }
  int32_t *counts = nullptr;
  if (proto_is_multi(p)) {
    counts = tt_get_attr_counts(p, &args, 0); // the keys; slot 0 comes from the text
    if (counts == nullptr) return 0;
  }
  const char *text = static_cast<const char *>(args.next_ptr());
  if (text == nullptr) {
    free(counts);
    return 0;
  }
  return set_lenient(cell, p, counts, text, "t_set_attr");
}

// Key arguments a call gives for p: the count slots from the highest down to 1 whose level
// is a list (a bounded level's slot is not taken from a call), as t_set_attr reads them.
int32_t key_args(const qb_proto *p) {
  int32_t n = 0;
  for (int32_t s = proto_count_slots(p) - 1; s >= 1; --s)
    if (s < p->n_dims && p->dims[s] == 0) ++n;
  return n;
}

// A count vector for p with the call's keys in the slots key_args counts, highest first;
// null when out of memory (reported) or a key is over a bound (refused without a report,
// as t_set_attr refuses it).
int32_t *counts_of_keys(const qb_proto *p, const int32_t *keys, const char *func) {
  const int32_t slots = proto_count_slots(p);
  auto *v = static_cast<int32_t *>(calloc(size_t(slots), sizeof(int32_t)));
  if (v == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, func);
    return nullptr;
  }
  int32_t k = 0;
  for (int32_t s = slots - 1; s >= 1; --s)
    if (s < p->n_dims && p->dims[s] == 0) v[s] = keys[k++];
  if (tt_check_attr_counts(p, v) == 0) {
    free(v);
    return nullptr;
  }
  return v;
}

// A whole value of entries (a table in key order, taken over) replaces the attribute's
// value: the new record is made whole first, then the old one leaves the list as
// t_del_attr takes it (to the undo service while recording), and the new one takes its
// place at the end. 0, or -1 with the list as it was.
int32_t replace_entries(qb_attr **cell, qb_proto *p, qb_entry *table, int32_t n, const char *func) {
  auto *rec = static_cast<qb_attr *>(calloc(1, sizeof(qb_attr)));
  if (rec == nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      tt_free_attr_value(table[i].data, p, table[i].counts);
      free(table[i].counts);
    }
    att_free_table(table);
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, func);
    return -1;
  }
  rec->id = p->id;
  rec->data = table;
  rec->n_entries = n;
  qb_attr *old = tt_find_attr(cell, p->id);
  if (old != nullptr && t_del_attr(cell, p->id) != 0) {
    t_clear_attr_data(rec);
    free(rec);
    return -1;
  }
  *static_cast<qb_attr **>(tt_list_last(cell)) = rec;
  att_count_record(p);
  if (old == nullptr) urec_added(cell, p->id);
  return 0;
}

} // namespace

int32_t tt_count_attr_tokens(qb_proto *p, char *text) {
  if (text == nullptr) return 0;
  uint32_t kind = p != nullptr ? proto_kind(p) : QB_K_RECORD;
  int32_t n = 0;
  char *pos = text;
  bool cut;
  while (n < INT32_MAX && parse_next_token(&pos, kind, &cut) != nullptr) {
    ++n;
    if (!cut) break; // the token ended at the text's end
  }
  return n;
}

extern "C" {

QUARB_API int32_t t_get_attr(qb_attr **cell, int32_t id, char **text) {
  int32_t a = 0;
  if (text == nullptr) return 0;
  qb_proto *p = val_accessor_proto(cell, id, "t_get_attr", &a);
  if (p == nullptr) return 0;
  qb_attr *rec = tt_find_attr(cell, a);
  if (rec == nullptr) {
    QB_REPORT_P(NOT_FOUND_IN, QB_SRC_PUB, "t_get_attr", 1, p->name);
    return 0;
  }
  return record_text(rec, p, text);
}

QUARB_API int32_t t_set_attr(qb_attr **cell, int32_t id, ...) {
  va_list ap;
  va_start(ap, id);
  int32_t rc;
  {
    tt_va_args args(ap);
    rc = set_attr(cell, id, args);
  }
  va_end(ap);
  return rc;
}

QUARB_API int32_t t_set_attr_text(qb_attr **cell, int32_t id, const int32_t *keys, int32_t n_keys,
                                  const char *text, int32_t lenient) {
  constexpr const char *kFunc = "t_set_attr_text";
  int32_t a = 0;
  qb_proto *p = val_accessor_proto(cell, id, kFunc, &a);
  if (p == nullptr) return 0;
  if (kind_elem_size(proto_kind(p)) < 1) {
    QB_REPORT_P(NO_TEXT_FORM, QB_SRC_PUB, kFunc, 1, p->name);
    return 0;
  }
  const bool multi = proto_is_multi(p);
  const int32_t takes = multi ? key_args(p) : 0;
  // Without keys from the call, the strict text of a keyed type gives every entry's keys.
  const bool keyed_text = lenient == 0 && multi && n_keys == 0 && proto_count_slots(p) > 1;
  if (!keyed_text && (n_keys != takes || (n_keys > 0 && keys == nullptr))) {
    QB_REPORT_P(KEY_COUNT, QB_SRC_PUB, kFunc, 3, p->name, takes, n_keys);
    return 0;
  }
  if (text == nullptr) return 0;
  int32_t *counts = nullptr;
  if (multi && !keyed_text) {
    counts = counts_of_keys(p, keys, kFunc);
    if (counts == nullptr) return 0;
  }
  if (lenient != 0) return set_lenient(cell, p, counts, text, kFunc);
  parse_result r;
  if (parse_strict_value(p, text, counts, kFunc, &r) != 0) return 0;
  if (r.table != nullptr) return replace_entries(cell, p, r.table, r.n_entries, kFunc) == 0 ? 1 : 0;
  return tt_replace_attr_value(cell, p, r.buf, r.counts) == 0 ? 1 : 0;
}

QUARB_API int32_t t_get_attlist(qb_attr **cell, qb_text_node **head) {
  if (head == nullptr) return -1;
  *head = nullptr;
  attlist_ctx ctx{head, nullptr};
  return tt_list_scan(cell, nullptr, attlist_cb, &ctx);
}

QUARB_API int32_t t_free_attlist(qb_text_node *first) {
  tt_list_free(&first, free_text_node, nullptr);
  return 0;
}

QUARB_API int32_t t_pr_attlist(FILE *out, qb_attr **cell) {
  if (out == nullptr) return -1;
  qb_text_node *head = nullptr;
  if (t_get_attlist(cell, &head) != 0) {
    t_free_attlist(head);
    return -1;
  }
  for (const qb_text_node *n = head; n != nullptr; n = n->next)
    fprintf(out, "%s :\n%s\n", n->name, n->text);
  return t_free_attlist(head);
}

} // extern "C"
