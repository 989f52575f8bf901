// Fuzz target: any bytes as a data file, read as its definitions section and then its
// attribute list sections, each checked and released.
//
// Input: byte 0 selects the set-up, the rest is the file.
//   bit 0: today's types differ from the ones the seeds were written with (other kinds
//          and extents, one type missing), so values are cast and stored types are
//          registered locally;
//   bit 1: old definitions are installed, for files of the older layouts;
//   bit 2: the old definitions give some names other ids and kinds;
//   bit 3: the file is read from a memory stream, whose size the reader cannot know (no
//          check of counts against the bytes left: long values are read in growing
//          chunks);
//   bit 4: the sections are read with t_read_attrs_summary.
// After each section loaded: every entry table is sorted by its key slots, and every
// prototype's usage count equals the records of it in the list; after the list is
// released every count is back to 0. A summary's types add up to its total, a section
// counts at least one value for each record it loaded, and a failed section leaves the
// summary as it was.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qh_err.h"
#include "registry.h"
#include "defs_text.h"
#include "state.h"

namespace {

constexpr int kMaxSections = 64;

void define_types(bool other) {
  if (!other) {
    t_create_attribute_array_def("tIL", "int", 0, 0, nullptr);
    t_create_attribute_array_def("tKL", "tIL", 0, 0, nullptr);
    t_create_attribute_array_def("tF4", "float", 4, 0, nullptr);
    t_create_attribute_def("tStr", "string", 0, nullptr);
    std::string rec = "tRec { a int b float[3] s string c char[2] } 7001";
    tt_parse_attr_proto(rec.data());
  } else {
    // Other kinds and extents under the same names; tStr is missing.
    t_create_attribute_array_def("tIL", "double", 0, 0, nullptr);
    t_create_attribute_array_def("tF4", "int", 2, 0, nullptr);
    t_create_attribute_array_def("tKL", "tF4", 0, 0, nullptr);
    std::string rec = "tRec { b double s string a char } 7001";
    tt_parse_attr_proto(rec.data());
  }
}

// Stored definitions for the older layouts: copies of today's prototypes (names and
// dimensions borrowed), sorted by id; with `renumber`, some under other ids and kinds.
std::vector<qb_proto> old_table(bool renumber) {
  static const char *names[] = {"int", "tInt",    "tReal",       "tString", "tVec3", "tName",
                                "tID", "tIDList", "tStringList", "tIL",     "tKL",   "tF4"};
  std::vector<qb_proto> t;
  for (const char *n : names) {
    const qb_proto *p = tt_find_attr_proto(n);
    if (p == nullptr) continue;
    qb_proto d = *p;
    d.next = nullptr;
    d.fields = nullptr;
    d.n_fields = 0;
    d.n_users = 0;
    d.flags &= ~QB_F_LOCAL;
    // Leaf types only, so that no base id in the table dangles.
    if (renumber && (strcmp(n, "tInt") == 0 || strcmp(n, "tF4") == 0 || strcmp(n, "tKL") == 0)) {
      d.id += 40000;
      if (proto_kind(&d) == QB_K_INT) d.flags = (d.flags & ~QB_KIND_MASK) | QB_K_FLOAT;
    }
    t.push_back(d);
  }
  std::stable_sort(t.begin(), t.end(),
                   [](const qb_proto &a, const qb_proto &b) { return a.id < b.id; });
  // Ids must be unique in a stored table.
  t.erase(std::unique(t.begin(), t.end(),
                      [](const qb_proto &a, const qb_proto &b) { return a.id == b.id; }),
          t.end());
  return t;
}

// The stream holding the file: one temporary file, rewritten for every input. A regular
// file and not a memory stream, so that the reader's checks of counts against the bytes
// left apply as they do to data files (a stream of unknown size skips them).
FILE *hold_bytes(const uint8_t *data, size_t size) {
  static FILE *f = tmpfile();
  if (f == nullptr) return nullptr;
  clearerr(f);
  if (ftruncate(fileno(f), 0) != 0) return nullptr;
  rewind(f);
  if (size > 0 && fwrite(data, 1, size, f) != size) return nullptr;
  if (fflush(f) != 0) return nullptr;
  rewind(f);
  return f;
}

void check_list(qb_attr *head) {
  std::vector<uint32_t> seen(size_t(reg_slot_count()), 0);
  for (qb_attr *r = head; r != nullptr; r = r->next) {
    const qb_proto *p = reg_proto_at(r->id);
    if (p == nullptr) {
      fprintf(stderr, "record of id %d without prototype\n", r->id);
      abort();
    }
    ++seen[size_t(r->id)];
    if (!proto_is_multi(p) || r->n_entries < 2) continue;
    const size_t key_len = size_t(proto_count_slots(p) - 1) * sizeof(int32_t);
    if (key_len == 0) continue;
    const auto *e = static_cast<const qb_entry *>(r->data);
    for (int32_t i = 1; i < r->n_entries; ++i)
      if (memcmp(e[i - 1].counts + 1, e[i].counts + 1, key_len) >= 0) {
        fprintf(stderr, "entry table of %s not strictly sorted at %d\n", p->name, i);
        abort();
      }
  }
  for (int32_t id = 1; id < reg_slot_count(); ++id) {
    const qb_proto *p = reg_proto_at(id);
    if (p != nullptr && p->n_users != seen[size_t(id)]) {
      fprintf(stderr, "usage count of %s is %u, %u records\n", p->name, p->n_users,
              seen[size_t(id)]);
      abort();
    }
  }
}

constexpr int64_t qb_load_counts::*kCounts[] = {
    &qb_load_counts::kept,    &qb_load_counts::local,   &qb_load_counts::exact,
    &qb_load_counts::lossy,   &qb_load_counts::cut,     &qb_load_counts::dropped,
    &qb_load_counts::skipped, &qb_load_counts::replaced};

// The types' counts add up to the total (whose replaced also counts records lost without
// a report).
void check_summary(const qb_load_summary &s) {
  for (auto field : kCounts) {
    int64_t sum = 0;
    for (int32_t i = 0; i < s.n_types; ++i)
      sum += s.types[i].counts.*field;
    if (field == &qb_load_counts::replaced ? sum > s.total.*field : sum != s.total.*field) {
      fprintf(stderr, "summary types do not add up to the total\n");
      abort();
    }
  }
}

bool same_counts(const qb_load_counts &a, const qb_load_counts &b) {
  for (auto field : kCounts)
    if (a.*field != b.*field) return false;
  return true;
}

int64_t values_loaded(const qb_load_counts &c) { return c.kept + c.exact + c.lossy + c.cut; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  ++data;
  --size;
  state_reset();
  qh_err_set_quiet(1);
  t_set_attributes_undo(0);
  if (reg_create() != 0) {
    state_reset();
    qh_err_clear();
    return 0;
  }
  define_types((sel & 1) != 0);
  std::vector<qb_proto> old;
  if ((sel & 2) != 0) {
    old = old_table((sel & 4) != 0);
    g_qb.old_defs = old.data();
    g_qb.n_old_defs = int32_t(old.size());
  }
  FILE *mem = nullptr;
  std::string copy;
  if ((sel & 8) != 0 && size > 0) {
    copy.assign(reinterpret_cast<const char *>(data), size);
    mem = fmemopen(copy.data(), copy.size(), "rb");
  }
  if (FILE *f = mem != nullptr ? mem : hold_bytes(data, size)) {
    qb_proto *defs = nullptr;
    int32_t n_defs = 0;
    if (t_load_attrs_definition(f, &defs, &n_defs) == 0) {
      if (getenv("QUARB_FUZZ_TRACE") != nullptr)
        for (int32_t i = 0; i < n_defs; ++i)
          fprintf(stderr, "stored %d '%s' flags %x base %d dims %d\n", defs[i].id,
                  defs[i].name != nullptr ? defs[i].name : "", defs[i].flags, defs[i].base_id,
                  defs[i].n_dims);
      const int sections = kMaxSections;
      const bool summed = (sel & 16) != 0;
      qb_load_summary sum{};
      for (int s = 0; s < sections; ++s) {
        qb_load_ctx ctx{};
        const qb_load_counts before = sum.total;
        const int32_t types_before = sum.n_types;
        const int32_t n = summed ? t_read_attrs_summary(f, &ctx, defs, n_defs, &sum)
                                 : t_read_attrs(f, &ctx, defs, n_defs);
        if (summed && n < 0 && (!same_counts(before, sum.total) || sum.n_types != types_before)) {
          fprintf(stderr, "failed section changed the summary\n");
          abort();
        }
        if (summed && n >= 0 && values_loaded(sum.total) - values_loaded(before) < n) {
          fprintf(stderr, "summary counts fewer values than records loaded\n");
          abort();
        }
        if (summed) check_summary(sum);
        if (n < 0) {
          if (ctx.head != nullptr) {
            fprintf(stderr, "failed section left records\n");
            abort();
          }
          break;
        }
        if (ctx.defs != nullptr || ctx.n_defs != 0) {
          fprintf(stderr, "load context not put back\n");
          abort();
        }
        check_list(ctx.head);
        t_clr_rem_attrs(&ctx.head);
        check_list(nullptr);
        if (feof(f)) break;
      }
      t_free_load_summary(&sum);
      t_free_attrs_definition(&defs, n_defs);
    }
  }
  if (mem != nullptr) fclose(mem);
  // The table is the target's: forget it before the reset frees the old definitions.
  g_qb.old_defs = nullptr;
  g_qb.n_old_defs = 0;
  state_reset();
  qh_err_clear();
  return 0;
}
