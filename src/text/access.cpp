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
#include "values.h"

namespace {

// Attributes whose type name begins with this are not printed in a text list.
constexpr char kPalette[] = "_PALETTE_";

int32_t no_memory(const char *func) {
  QB_REPORT(NO_MEMORY, QB_SRC_PUB, func);
  return -1;
}

struct attlist_ctx {
  qb_attr **cell;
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
  } else if (t_get_attr(ctx->cell, rec->id, &text) == 0) {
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

// t_set_attr over an argument cursor: the keys of a multi-entry prototype, then the text.
int32_t set_attr(qb_attr **cell, int32_t id, tt_args &args) {
  int32_t a = 0;
  qb_proto *p = val_accessor_proto(cell, id, "t_set_attr", &a);
  if (p == nullptr) return 0;
  if (kind_elem_size(proto_kind(p)) < 1) {
    QB_REPORT_P(NO_TEXT_FORM, QB_SRC_PUB, "t_set_attr", 1, p->name);
    return 0;
  }
  bool multi = proto_is_multi(p);
  int32_t *counts = nullptr;
  if (multi) {
    counts = tt_get_attr_counts(p, &args, 0); // the keys; slot 0 comes from the text
    if (counts == nullptr) return 0;
  }
  const char *text = static_cast<const char *>(args.next_ptr());
  char *copy = text != nullptr ? mem_strdup(text) : nullptr;
  if (copy == nullptr) {
    if (text != nullptr) QB_REPORT(NO_MEMORY, QB_SRC_PUB, "t_set_attr");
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
      QB_REPORT_P(NO_TOKENS, QB_SRC_PUB, "t_set_attr", 1, p->name);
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
    QB_REPORT(NO_MEMORY, QB_SRC_PUB, "t_set_attr");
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

QUARB_API int32_t t_get_attlist(qb_attr **cell, qb_text_node **head) {
  if (head == nullptr) return -1;
  *head = nullptr;
  attlist_ctx ctx{cell, head, nullptr};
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
