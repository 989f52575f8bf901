// Values: set and get of single values (variadic and typed), and keyed list entries set
// one by one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string.h>
#include <vector>

#include "qh_err.h"
#include "qh_undo.h"
#include "attlist.h"
#include "mem.h"
#include "registry.h"
#include "shape.h"
#include "values.h"
#include "walker.h"

namespace {

struct scope {
  explicit scope(bool undo) {
    qh_err_set_quiet(1);
    reg_create();
    if (undo) qh_undo_bind_quarb();
    t_set_attributes_undo(undo ? 1 : 0);
  }
  ~scope() {
    qh_undo_bind(nullptr);
    t_set_attributes_undo(1);
    reg_destroy();
  }
};

} // namespace

// Setting an int attribute that the object has (its record is replaced); arg 1: with
// recording on and the default undo service keeping the frames.
static void BM_SetInt(benchmark::State &state) {
  scope s(state.range(0) != 0);
  int32_t id = t_tratt_name_to_id("tInt");
  qb_attr *head = nullptr;
  int32_t v = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(t_set_val(&head, id, ++v));
  qh_undo_clear();
  t_clr_rem_attrs(&head);
}
BENCHMARK(BM_SetInt)->Arg(0)->Arg(1);

// An object's change recorded and its list forgotten (as a quarb::object's destructor
// does), its gone step then undone, beside a history of n steps of n other objects: the
// undo service finds the object's frames by its cell, so the cost does not grow with n.
static void BM_ForgetAListInALongHistory(benchmark::State &state) {
  scope s(true);
  const int32_t n = int32_t(state.range(0));
  const int32_t id = t_tratt_name_to_id("tInt");
  qh_undo_set_depth(n + 1);
  std::vector<qb_attr *> others(size_t(n), nullptr);
  for (qb_attr *&h : others)
    t_set_val(&h, id, 1);
  qb_attr *head = nullptr;
  int32_t v = 0;
  for (auto _ : state) {
    t_set_val(&head, id, ++v);
    qh_undo_forget(&head);
    benchmark::DoNotOptimize(qh_undo_undo()); // the gone step: reported, not replayed
    qh_err_clear();
  }
  qh_undo_set_depth(QH_UNDO_DEFAULT_DEPTH);
  qh_undo_clear();
  t_clr_rem_attrs(&head);
  for (qb_attr *&h : others)
    t_clr_rem_attrs(&h);
}
BENCHMARK(BM_ForgetAListInALongHistory)->Arg(100)->Arg(100000);

static void BM_GetInt(benchmark::State &state) {
  scope s(false);
  int32_t id = t_tratt_name_to_id("tInt");
  qb_attr *head = nullptr;
  t_set_val(&head, t_tratt_name_to_id("tReal"), 1.0);
  t_set_val(&head, id, 5);
  int32_t v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t_get_val(&head, id, &v));
    benchmark::DoNotOptimize(v);
  }
  t_clr_rem_attrs(&head);
}
BENCHMARK(BM_GetInt);

// The typed accessors beside them: the same int set and read through t_set_int and
// t_get_int (kind and layout checked), and a tVec3 through t_set_floats and t_get_floats.
static void BM_TypedSetGetInt(benchmark::State &state) {
  scope s(false);
  int32_t id = t_tratt_name_to_id("tInt");
  qb_attr *head = nullptr;
  t_set_val(&head, t_tratt_name_to_id("tReal"), 1.0);
  int32_t v = 0, back = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t_set_int(&head, id, ++v));
    benchmark::DoNotOptimize(t_get_int(&head, id, &back));
  }
  t_clr_rem_attrs(&head);
}
BENCHMARK(BM_TypedSetGetInt);

static void BM_TypedSetGetVec3(benchmark::State &state) {
  scope s(false);
  int32_t id = t_tratt_name_to_id("tVec3");
  qb_attr *head = nullptr;
  float v[4] = {1, 2, 3, 4}, back[4];
  int32_t n = 0;
  for (auto _ : state) {
    v[0] += 1;
    benchmark::DoNotOptimize(t_set_floats(&head, id, nullptr, 0, v, 4));
    benchmark::DoNotOptimize(t_get_floats(&head, id, nullptr, 0, back, 4, &n));
  }
  t_clr_rem_attrs(&head);
}
BENCHMARK(BM_TypedSetGetVec3);

static void BM_SetString(benchmark::State &state) {
  scope s(false);
  int32_t id = t_tratt_name_to_id("tString");
  qb_attr *head = nullptr;
  for (auto _ : state)
    benchmark::DoNotOptimize(t_set_val(&head, id, "a short name"));
  t_clr_rem_attrs(&head);
}
BENCHMARK(BM_SetString);

static void BM_GetString(benchmark::State &state) {
  scope s(false);
  int32_t id = t_tratt_name_to_id("tString");
  qb_attr *head = nullptr;
  t_set_val(&head, id, "a short name");
  char *out = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t_get_val(&head, id, &out));
    free(out);
  }
  t_clr_rem_attrs(&head);
}
BENCHMARK(BM_GetString);

// Setting n entries of a keyed list (a list of int lists: key, count, elements) one by
// one into an object, recording off. Key order, arg 1: 0 ascending numbers (which the
// byte-wise key order scatters over the table), 1 shuffled, 2 ascending in key order
// (each entry lands at the end).
static void BM_SetKeyedEntries(benchmark::State &state) {
  scope s(false);
  int32_t ints = t_create_attribute_array_def("tBenchInts", "int", 0, 0, nullptr);
  (void)ints;
  int32_t id = t_create_attribute_array_def("tBenchKeyed", "tBenchInts", 0, 0, nullptr);
  const int32_t n = int32_t(state.range(0));
  std::vector<int32_t> keys(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k)
    keys[size_t(k)] = k;
  if (state.range(1) == 1) std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  if (state.range(1) == 2)
    std::sort(keys.begin(), keys.end(), [](int32_t a, int32_t b) { return memcmp(&a, &b, 4) < 0; });
  const int32_t elems[2] = {1, 2};
  for (auto _ : state) {
    qb_attr *head = nullptr;
    for (int32_t k : keys)
      t_set_val(&head, id, k, 2, elems);
    state.PauseTiming();
    t_clr_rem_attrs(&head);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SetKeyedEntries)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The floor of the shuffled sets above: the same keys put one by one into a sorted table
// of 16-byte entries (the library's entry size) by a binary search in the library's key
// order (bytes) and one memmove of the later entries, with nothing else. The sets must
// stay within 1.5 times this at the sizes where the moves dominate.
static void BM_KeyedEntriesMemmoveFloor(benchmark::State &state) {
  const int32_t n = int32_t(state.range(0));
  std::vector<int32_t> keys(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k)
    keys[size_t(k)] = k;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  // The key sits in the entry itself (its first 4 bytes), so one move of 16-byte
  // entries is all that is moved, as in the library's table.
  std::vector<qb_entry> table(static_cast<size_t>(n));
  for (auto _ : state) {
    size_t used = 0;
    for (int32_t k : keys) {
      size_t lo = 0, hi = used;
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (memcmp(&table[mid], &k, 4) < 0)
          lo = mid + 1;
        else
          hi = mid;
      }
      memmove(&table[lo + 1], &table[lo], (used - lo) * sizeof(qb_entry));
      table[lo] = qb_entry{nullptr, nullptr};
      memcpy(&table[lo], &k, 4);
      ++used;
    }
    benchmark::DoNotOptimize(table.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KeyedEntriesMemmoveFloor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Duplicating an object with a keyed list of n entries: linear in n.
static void BM_DuplicateKeyedList(benchmark::State &state) {
  scope s(false);
  t_create_attribute_array_def("tBenchInts", "int", 0, 0, nullptr);
  int32_t id = t_create_attribute_array_def("tBenchKeyed", "tBenchInts", 0, 0, nullptr);
  const int32_t n = int32_t(state.range(0));
  const int32_t elems[2] = {1, 2};
  qb_attr *src = nullptr;
  for (int32_t k = 0; k < n; ++k)
    t_set_val(&src, id, k, 2, elems);
  for (auto _ : state) {
    qb_attr *dst = nullptr;
    if (t_dupl_attlist(&src, &dst) != 0) state.SkipWithError("duplicate failed");
    state.PauseTiming();
    t_clr_rem_attrs(&dst);
    state.ResumeTiming();
  }
  t_clr_rem_attrs(&src);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DuplicateKeyedList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same with recording on and the default undo service keeping the frames: every set
// hands the old record to the service, so the new one gets a copy of all earlier entries.
static void BM_SetKeyedEntriesRecorded(benchmark::State &state) {
  scope s(true);
  t_create_attribute_array_def("tBenchInts", "int", 0, 0, nullptr);
  int32_t id = t_create_attribute_array_def("tBenchKeyed", "tBenchInts", 0, 0, nullptr);
  const int32_t n = int32_t(state.range(0));
  const int32_t elems[2] = {1, 2};
  for (auto _ : state) {
    qb_attr *head = nullptr;
    for (int32_t k = 0; k < n; ++k)
      t_set_val(&head, id, k, 2, elems);
    state.PauseTiming();
    qh_undo_clear();
    t_clr_rem_attrs(&head);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SetKeyedEntriesRecorded)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
