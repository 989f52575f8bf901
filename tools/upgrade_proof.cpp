// The proof of an upgraded file: read back as a host loads it, compared with the lists it
// was written from.
#include "upgrade_proof.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <type_traits>

#include "qh_err.h"
#include "registry.h"
#include "shape.h"
#include "tool_files.h"
#include "types.h"

namespace {

// Difference lines printed; the rest are counted.
constexpr int64_t kShownDifferences = 20;

// Whether two buffers of a value or entry of p with count vector counts hold the same
// elements: strings by their text (null only equals null), every other kind bit for bit.
bool same_elements(const qb_proto *p, const int32_t *counts, const void *a, const void *b) {
  const qb_shape s = shape_of(p, counts);
  if (s.bytes <= 0) return true; // no elements (or a kind without layout): nothing to hold
  if (a == nullptr || b == nullptr) return a == b;
  return shape_visit_kind(s.kind, [&](auto tag) -> bool {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, char *>) {
      const auto *x = static_cast<char *const *>(a);
      const auto *y = static_cast<char *const *>(b);
      for (int64_t i = 0; i < s.n_elems; ++i) {
        if ((x[i] == nullptr) != (y[i] == nullptr)) return false;
        if (x[i] != nullptr && strcmp(x[i], y[i]) != 0) return false;
      }
      return true;
    } else {
      return memcmp(a, b, size_t(s.bytes)) == 0;
    }
  });
}

// How the record read back differs from the one meant, or null when it does not.
const char *record_difference(const qb_attr *meant, const qb_attr *read, int32_t *entry) {
  *entry = -1;
  const qb_proto *p = reg_proto_at(meant->id);
  if (p == nullptr) return "its type is gone";
  if (!proto_is_multi(p)) {
    if (!same_elements(p, nullptr, meant->data, read->data)) return "its value differs";
    return nullptr;
  }
  const qb_entry_range a = shape_entries(meant), b = shape_entries(read);
  if (a.size() != b.size()) return "its number of entries differs";
  const int32_t slots = proto_count_slots(p);
  for (int32_t i = 0; i < a.size(); ++i) {
    const qb_entry &x = a.first[i], &y = b.first[i];
    *entry = i;
    if ((x.counts == nullptr) != (y.counts == nullptr) ||
        (x.counts != nullptr && memcmp(x.counts, y.counts, sizeof(int32_t) * size_t(slots)) != 0))
      return "the count vector of an entry differs";
    if (!same_elements(p, x.counts, x.data, y.data)) return "the value of an entry differs";
  }
  return nullptr;
}

const char *type_name(int32_t id) {
  const qb_proto *p = reg_proto_at(id);
  return p != nullptr && p->name != nullptr ? p->name : "?";
}

struct prover {
  FILE *err;
  const char *cmd;
  upgrade_saved_fn saved;
  int64_t differences = 0;

  // One difference line, the first ones only.
  [[gnu::format(printf, 2, 3)]] void differ(const char *fmt, ...) {
    if (++differences > kShownDifferences) return;
    fprintf(err, "%s: proof: ", cmd);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(err, fmt, ap);
    va_end(ap);
    fputs("\n", err);
  }

  void reports() {
    for (int32_t i = 0; i < qh_err_count(); ++i) {
      qh_err_report r{};
      if (qh_err_get(i, &r) != 0) fprintf(err, "%s: proof:   %s: %s\n", cmd, r.code, r.message);
    }
    qh_err_clear();
  }

  // Compares the section read back with the list it was written from.
  void section(int32_t no, const qb_attr *meant, const qb_attr *read) {
    const int64_t before = differences;
    int32_t index = 0;
    for (;; ++index) {
      while (meant != nullptr && !saved(meant))
        meant = meant->next;
      if (meant == nullptr || read == nullptr) break;
      if (meant->id != read->id) {
        differ("section %d: record %d: '%s' was written, '%s' read back", int(no), int(index + 1),
               type_name(meant->id), type_name(read->id));
        break; // the rest no longer pair up
      }
      int32_t entry = -1;
      if (const char *why = record_difference(meant, read, &entry)) {
        if (entry >= 0)
          differ("section %d: %s: %s (entry %d)", int(no), type_name(meant->id), why,
                 int(entry + 1));
        else
          differ("section %d: %s: %s", int(no), type_name(meant->id), why);
      }
      meant = meant->next;
      read = read->next;
    }
    for (; meant != nullptr; meant = meant->next)
      if (saved(meant))
        differ("section %d: %s: written but not read back", int(no), type_name(meant->id));
    for (; read != nullptr; read = read->next)
      differ("section %d: %s: read back but not written", int(no), type_name(read->id));
    if (differences > before) reports();
    qh_err_clear();
  }
};

} // namespace

bool upgrade_prove(FILE *err, const char *cmd, FILE *f, qb_attr *const *lists, int32_t n,
                   upgrade_saved_fn saved) {
  prover pv{err, cmd, saved};
  qh_err_clear();
  errno = 0;
  if (seek(f, 0) != 0) {
    fprintf(err, "%s: proof: the new file cannot be read back: %s\n", cmd, strerror(errno));
    return false;
  }
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  if (t_load_attrs_definition(f, &defs, &n_defs) != 0) {
    pv.differ("the definitions section cannot be read back");
    pv.reports();
    return false;
  }
  for (int32_t i = 0; i < n; ++i) {
    qb_load_ctx ctx{};
    if (t_read_attrs(f, &ctx, defs, n_defs) < 0) {
      pv.differ("section %d cannot be read back (stopped at byte %lld)", int(i + 1), tell(f));
      pv.reports();
      t_free_attrs_definition(&defs, n_defs);
      return false;
    }
    pv.section(i + 1, lists[i], ctx.head);
    t_clr_rem_attrs(&ctx.head);
  }
  header_peek h;
  if (!peek_header(f, &h))
    pv.differ("the end of the new file cannot be read: %s", strerror(errno));
  else if (h.kind != layout::end)
    pv.differ("the new file holds more than %d section%s", int(n), n == 1 ? "" : "s");
  t_free_attrs_definition(&defs, n_defs);
  qh_err_clear();
  if (pv.differences > kShownDifferences)
    fprintf(err, "%s: proof: ... and %lld more differences\n", cmd,
            (long long)(pv.differences - kShownDifferences));
  return pv.differences == 0;
}
