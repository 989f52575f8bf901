// Save and load: objects of eight attributes (the workload of the side-by-side harness)
// written and read through a file in the page cache, and a keyed list of n entries
// loaded, whose cost must grow linearly with n.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qh_err.h"
#include "registry.h"
#include "state.h"
#include "store.h"
#include "summary.h"

namespace {

struct scope {
  scope() {
    qh_err_set_quiet(1);
    reg_create();
    t_set_attributes_undo(0);
  }
  ~scope() {
    t_set_attributes_undo(1);
    state_reset();
    qh_err_clear();
  }
};

std::string temp_path(const char *name) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/quarb_bench_" + name;
}

// N objects of eight attributes: int, float, double, tVec3, tFrame, tName, string, list.
std::vector<qb_attr *> make_objects(int32_t n) {
  int32_t count = t_create_attribute_def("tCount", "int", 0, nullptr);
  int32_t weight = t_create_attribute_def("tWeight", "float", 0, nullptr);
  int32_t length = t_create_attribute_def("tLength", "double", 0, nullptr);
  int32_t label = t_create_attribute_def("tLabel", "string", 0, nullptr);
  int32_t vec3 = t_tratt_name_to_id("tVec3"), frame = t_tratt_name_to_id("tFrame");
  int32_t name = t_tratt_name_to_id("tName"), list = t_tratt_name_to_id("tStringList");
  std::vector<qb_attr *> objs(size_t(n), nullptr);
  for (int32_t i = 0; i < n; ++i) {
    qb_attr **c = &objs[size_t(i)];
    float v[4] = {float(i), float(i + 1), float(i + 2), 1};
    float fr[16];
    for (int k = 0; k < 16; ++k)
      fr[k] = float(i + k);
    char nm[256] = {};
    snprintf(nm, sizeof nm, "obj_%d", int(i));
    std::string lb = "label-" + std::to_string(i);
    std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i),
                cc = "c" + std::to_string(i);
    const char *items[3] = {a.c_str(), b.c_str(), cc.c_str()};
    t_set_val(c, count, i);
    t_set_val(c, weight, double(i) * 0.5);
    t_set_val(c, length, double(i) * 0.25);
    t_set_val(c, vec3, v);
    t_set_val(c, frame, fr);
    t_set_val(c, name, nm);
    t_set_val(c, label, lb.c_str());
    t_set_val(c, list, 3, items);
  }
  return objs;
}

void free_objects(std::vector<qb_attr *> &objs) {
  for (qb_attr *&h : objs)
    t_clr_rem_attrs(&h);
}

} // namespace

static void BM_SaveObjects(benchmark::State &state) {
  scope s;
  std::vector<qb_attr *> objs = make_objects(int32_t(state.range(0)));
  std::string path = temp_path("save.bin");
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = t_store_attrs_definition(f) == 0;
    for (qb_attr *&h : objs)
      ok = ok && t_write_attrs(f, &h, 0) == 1;
    ok = fclose(f) == 0 && ok;
    if (!ok) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  free_objects(objs);
  remove(path.c_str());
}
BENCHMARK(BM_SaveObjects)->Arg(10000)->Unit(benchmark::kMillisecond);

static void BM_LoadObjects(benchmark::State &state) {
  scope s;
  std::vector<qb_attr *> objs = make_objects(int32_t(state.range(0)));
  std::string path = temp_path("load.bin");
  FILE *f = fopen(path.c_str(), "wb");
  t_store_attrs_definition(f);
  for (qb_attr *&h : objs)
    t_write_attrs(f, &h, 0);
  fclose(f);
  free_objects(objs);
  std::vector<qb_load_ctx> loaded(objs.size(), qb_load_ctx{nullptr, nullptr, 0});
  for (auto _ : state) {
    f = fopen(path.c_str(), "rb");
    qb_proto *defs = nullptr;
    int32_t n = 0;
    bool ok = t_load_attrs_definition(f, &defs, &n) == 0;
    for (qb_load_ctx &ctx : loaded)
      ok = ok && t_read_attrs(f, &ctx, defs, n) == 8;
    fclose(f);
    t_free_attrs_definition(&defs, n);
    state.PauseTiming();
    for (qb_load_ctx &ctx : loaded)
      t_clr_rem_attrs(&ctx.head);
    state.ResumeTiming();
    if (!ok) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  remove(path.c_str());
}
BENCHMARK(BM_LoadObjects)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same load counted in a summary (t_read_attrs_summary), as the C++ load reads: a
// hash lookup remembered per stored definition and a count per value, no allocation per
// value.
static void BM_LoadObjectsWithSummary(benchmark::State &state) {
  scope s;
  std::vector<qb_attr *> objs = make_objects(int32_t(state.range(0)));
  std::string path = temp_path("load_summary.bin");
  FILE *f = fopen(path.c_str(), "wb");
  t_store_attrs_definition(f);
  for (qb_attr *&h : objs)
    t_write_attrs(f, &h, 0);
  fclose(f);
  free_objects(objs);
  std::vector<qb_load_ctx> loaded(objs.size(), qb_load_ctx{nullptr, nullptr, 0});
  for (auto _ : state) {
    f = fopen(path.c_str(), "rb");
    qb_proto *defs = nullptr;
    int32_t n = 0;
    qb_load_summary sum{};
    bool ok = t_load_attrs_definition(f, &defs, &n) == 0;
    for (qb_load_ctx &ctx : loaded)
      ok = ok && t_read_attrs_summary(f, &ctx, defs, n, &sum) == 8;
    fclose(f);
    t_free_attrs_definition(&defs, n);
    ok = ok && sum.total.kept == 8 * int64_t(loaded.size());
    t_free_load_summary(&sum);
    state.PauseTiming();
    for (qb_load_ctx &ctx : loaded)
      t_clr_rem_attrs(&ctx.head);
    state.ResumeTiming();
    if (!ok) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  remove(path.c_str());
}
BENCHMARK(BM_LoadObjectsWithSummary)->Arg(10000)->Unit(benchmark::kMillisecond);

// The heap blocks that loading the objects above must make, and nothing else: per object
// eight names from the record service (freed once looked up), eight records, eight value
// blocks, the string list's entry table, count vector and element block, and four value
// strings. Each is a block of its own that the host frees with free(), so this is the
// floor of the load's cost in allocation alone, whatever the reader does.
static void BM_LoadHeapBlocks(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  static const char *const names[8] = {"tCount", "tWeight", "tLength", "tVec3",
                                       "tFrame", "tName",   "tLabel",  "tStringList"};
  static const size_t value_bytes[8] = {4, 4, 8, 16, 64, 256, sizeof(char *), sizeof(qb_entry)};
  std::vector<void *> kept;
  kept.reserve(n * 23);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      for (int a = 0; a < 8; ++a) {
        const size_t len = strlen(names[a]) + 1;
        char *name = static_cast<char *>(malloc(len));
        memcpy(name, names[a], len);
        benchmark::DoNotOptimize(name);
        kept.push_back(malloc(sizeof(qb_attr)));
        kept.push_back(malloc(value_bytes[a]));
        free(name);
      }
      kept.push_back(malloc(sizeof(int32_t)));    // the string list's count vector
      kept.push_back(malloc(3 * sizeof(char *))); // and its element block
      for (int k = 0; k < 4; ++k)                 // the label and the three list strings
        kept.push_back(malloc(12));
    }
    state.PauseTiming();
    for (void *b : kept)
      free(b);
    kept.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LoadHeapBlocks)->Arg(10000)->Unit(benchmark::kMillisecond);

// A keyed list of n entries (one int each) loaded: entries arrive in table order, so
// the cost per entry stays the same from 10,000 to 1,000,000 (within 1.5 times).
static void BM_LoadKeyedList(benchmark::State &state) {
  scope s;
  t_create_attribute_array_def("tBenchInts", "int", 0, 0, nullptr);
  int32_t id = t_create_attribute_array_def("tBenchKeyed", "tBenchInts", 0, 0, nullptr);
  const int32_t n = int32_t(state.range(0));
  qb_attr *head = nullptr;
  for (int32_t k = 0; k < n; ++k) { // keys in the table's byte order: each set appends
    uint32_t u = uint32_t(k);
    int32_t key = int32_t((u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24));
    int32_t v = k;
    t_set_val(&head, id, key, 1, &v);
  }
  std::string path = temp_path("keyed.bin");
  FILE *f = fopen(path.c_str(), "wb");
  t_store_attrs_definition(f);
  t_write_attrs(f, &head, 0);
  fclose(f);
  t_clr_rem_attrs(&head);
  for (auto _ : state) {
    f = fopen(path.c_str(), "rb");
    qb_proto *defs = nullptr;
    int32_t nd = 0;
    qb_load_ctx ctx{nullptr, nullptr, 0};
    bool ok = t_load_attrs_definition(f, &defs, &nd) == 0 && t_read_attrs(f, &ctx, defs, nd) == 1;
    fclose(f);
    t_free_attrs_definition(&defs, nd);
    state.PauseTiming();
    t_clr_rem_attrs(&ctx.head);
    state.ResumeTiming();
    if (!ok) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  remove(path.c_str());
}
BENCHMARK(BM_LoadKeyedList)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A stored list of n floats cast to today's list of doubles: the cost per element stays
// the same from 100 to 100,000 (one new buffer, no allocation per element).
static void BM_CastFloatsToDoubles(benchmark::State &state) {
  scope s;
  int32_t cur = t_create_attribute_array_def("tBenchCast", "double", 0, 0, nullptr);
  (void)cur;
  const int32_t n = int32_t(state.range(0));
  int32_t dims[2] = {0, 1};
  qb_proto stored{};
  stored.name = const_cast<char *>("tBenchCast");
  stored.id = 1;
  stored.flags = QB_K_FLOAT | QB_F_LIST;
  stored.base_id = -1;
  stored.dims = dims;
  stored.n_dims = 2;
  stored.n_counts = 1;
  qb_load_ctx ctx{nullptr, &stored, 1};
  std::vector<float> src(size_t(n), 1.5f);
  // Each round loads a fresh value (a copy of the floats, as the reader hands one over)
  // and frees the result: both grow with n as the cast does.
  for (auto _ : state) {
    auto *buf = static_cast<float *>(malloc(sizeof(float) * size_t(n)));
    memcpy(buf, src.data(), sizeof(float) * size_t(n));
    auto *counts = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    counts[0] = n;
    qb_proto *p = nullptr;
    void *out = tt_cast_attr_value(buf, &stored, &ctx, &counts, &p);
    benchmark::DoNotOptimize(out);
    free(out);
    free(counts);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_CastFloatsToDoubles)->Arg(100)->Arg(100000);

// The same cast watched for a summary: each element compared with the one it became, in
// place (no copy of the stored value), so the cost per element stays flat too.
static void BM_CastFloatsToDoublesCounted(benchmark::State &state) {
  scope s;
  t_create_attribute_array_def("tBenchCast", "double", 0, 0, nullptr);
  const int32_t n = int32_t(state.range(0));
  int32_t dims[2] = {0, 1};
  qb_proto stored{};
  stored.name = const_cast<char *>("tBenchCast");
  stored.id = 1;
  stored.flags = QB_K_FLOAT | QB_F_LIST;
  stored.base_id = -1;
  stored.dims = dims;
  stored.n_dims = 2;
  stored.n_counts = 1;
  qb_load_ctx ctx{nullptr, &stored, 1};
  std::vector<float> src(size_t(n), 1.5f);
  qb_load_summary sum{};
  store_watch w;
  w.summary = &sum;
  store_watch_begin(&w, &stored, 1);
  for (auto _ : state) {
    auto *buf = static_cast<float *>(malloc(sizeof(float) * size_t(n)));
    memcpy(buf, src.data(), sizeof(float) * size_t(n));
    auto *counts = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    counts[0] = n;
    qb_proto *p = nullptr;
    void *out = tt_cast_attr_value(buf, &stored, &ctx, &counts, &p, &w);
    benchmark::DoNotOptimize(out);
    free(out);
    free(counts);
  }
  store_watch_end(&w, true, 0, 0);
  if (sum.total.exact != int64_t(state.iterations())) state.SkipWithError("not counted");
  t_free_load_summary(&sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_CastFloatsToDoublesCounted)->Arg(100)->Arg(100000);
