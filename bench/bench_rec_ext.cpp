// The record I/O extension: save and load of the eight-attribute objects with it (arrays
// as blocks, names into the reader's buffer) and without it (the nine calls, every element
// one call), arrays of reals alone, the names a reader looks up, the stream buffer's size,
// and two floors of a save. Argument 0 of the save and load runs: 1 with the extension, 0
// without.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qh_err.h"
#include "rec_ext.h"
#include "rec_io.h"
#include "registry.h"
#include "shape.h"
#include "state.h"
#include "store.h"
#include "values.h"

namespace {

struct scope {
  explicit scope(bool ext) {
    qh_err_set_quiet(1);
    reg_create();
    t_set_attributes_undo(0);
    if (!ext) store_use_rec_ext(nullptr);
  }
  ~scope() {
    t_set_attributes_undo(1);
    state_reset();
    qh_err_clear();
  }
};

std::string temp_path(const char *name) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/quarb_bench_ext_" + name;
}

// N objects of the side-by-side harness: int, float, double, tVec3, tFrame, tName, string,
// a list of three strings.
std::vector<qb_attr *> make_objects(int32_t n) {
  const int32_t count = t_create_attribute_def("tCount", "int", 0, nullptr);
  const int32_t weight = t_create_attribute_def("tWeight", "float", 0, nullptr);
  const int32_t length = t_create_attribute_def("tLength", "double", 0, nullptr);
  const int32_t label = t_create_attribute_def("tLabel", "string", 0, nullptr);
  const int32_t vec3 = t_tratt_name_to_id("tVec3"), frame = t_tratt_name_to_id("tFrame");
  const int32_t name = t_tratt_name_to_id("tName"), list = t_tratt_name_to_id("tStringList");
  std::vector<qb_attr *> objs(size_t(n), nullptr);
  for (int32_t i = 0; i < n; ++i) {
    qb_attr **c = &objs[size_t(i)];
    float v[4] = {float(i), float(i + 1), float(i + 2), 1}, fr[16];
    for (int k = 0; k < 16; ++k)
      fr[k] = float(i + k);
    char nm[256] = {};
    snprintf(nm, sizeof nm, "obj_%d", int(i));
    const std::string s = std::to_string(i), lb = "label-" + s, a = "a" + s, b = "b" + s,
                      cc = "c" + s;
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

std::vector<char> g_iobuf(65536);

FILE *open_buffered(const std::string &path, const char *mode, size_t buffer) {
  FILE *f = fopen(path.c_str(), mode);
  if (f != nullptr && buffer > 0) setvbuf(f, g_iobuf.data(), _IOFBF, buffer);
  return f;
}

// Saves the objects; the file's size, or -1.
long save(const std::string &path, std::vector<qb_attr *> &objs, size_t buffer) {
  FILE *f = open_buffered(path, "wb", buffer);
  if (f == nullptr) return -1;
  bool ok = t_store_attrs_definition(f) == 0;
  for (qb_attr *&h : objs)
    ok = ok && t_write_attrs(f, &h, 0) == 1;
  const long size = ftell(f);
  ok = fclose(f) == 0 && ok;
  return ok ? size : -1;
}

} // namespace

static void BM_ExtSaveObjects(benchmark::State &state) {
  scope s(state.range(0) != 0);
  std::vector<qb_attr *> objs = make_objects(10000);
  const std::string path = temp_path("save.bin");
  for (auto _ : state) {
    state.PauseTiming();
    remove(path.c_str());
    state.ResumeTiming();
    if (save(path, objs, g_iobuf.size()) < 0) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
  free_objects(objs);
  remove(path.c_str());
}
BENCHMARK(BM_ExtSaveObjects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

static void BM_ExtLoadObjects(benchmark::State &state) {
  scope s(state.range(0) != 0);
  std::vector<qb_attr *> objs = make_objects(10000);
  const std::string path = temp_path("load.bin");
  if (save(path, objs, g_iobuf.size()) < 0) state.SkipWithError("save failed");
  free_objects(objs);
  std::vector<qb_load_ctx> loaded(objs.size(), qb_load_ctx{nullptr, nullptr, 0});
  for (auto _ : state) {
    FILE *f = open_buffered(path, "rb", g_iobuf.size());
    qb_proto *defs = nullptr;
    int32_t n = 0;
    bool ok = f != nullptr && t_load_attrs_definition(f, &defs, &n) == 0;
    for (qb_load_ctx &ctx : loaded)
      ok = ok && t_read_attrs(f, &ctx, defs, n) == 8;
    if (f != nullptr) fclose(f);
    t_free_attrs_definition(&defs, n);
    state.PauseTiming();
    for (qb_load_ctx &ctx : loaded)
      t_clr_rem_attrs(&ctx.head);
    state.ResumeTiming();
    if (!ok) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
  remove(path.c_str());
}
BENCHMARK(BM_ExtLoadObjects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A value of n reals stored 256 times through the file modes and loaded back, in a
// temporary file that stays in the stream's buffer and the page cache: per element, with
// and without the extension.
static void BM_ExtMoveReals(benchmark::State &state) {
  scope s(state.range(1) != 0);
  const int64_t n = state.range(0);
  const int32_t id = t_create_attribute_array_def("tBenchReals", "float", int32_t(n), 0, nullptr);
  qb_proto *p = reg_proto_at(id);
  std::vector<float> v(size_t(n), 1.25f);
  FILE *f = tmpfile();
  if (f == nullptr || p == nullptr) {
    state.SkipWithError("no stream");
    return;
  }
  setvbuf(f, g_iobuf.data(), _IOFBF, g_iobuf.size());
  for (auto _ : state) {
    bool ok = true;
    rewind(f);
    for (int k = 0; k < 256; ++k)
      ok = ok && tt_load_store_attr_ptr(v.data(), f, p, nullptr, QB_K_FLOAT, QB_MODE_STORE) == 0;
    rewind(f);
    for (int k = 0; k < 256; ++k)
      ok = ok && tt_load_store_attr_ptr(v.data(), f, p, nullptr, QB_K_FLOAT, QB_MODE_LOAD) == 0;
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n * 512);
  fclose(f);
}
BENCHMARK(BM_ExtMoveReals)->ArgsProduct({{4, 16, 1024}, {0, 1}});

// The stored names of a list section read and dropped: into the reader's buffer (1) or as
// heap strings of rec_read_str, freed after the lookup (0).
static void BM_ExtReadNames(benchmark::State &state) {
  static const char *const names[8] = {"tCount", "tWeight", "tLength", "tVec3",
                                       "tFrame", "tName",   "tLabel",  "tStringList"};
  FILE *f = tmpfile();
  if (f == nullptr) {
    state.SkipWithError("no stream");
    return;
  }
  setvbuf(f, g_iobuf.data(), _IOFBF, g_iobuf.size());
  for (int i = 0; i < 8000; ++i)
    rec_write_str(f, names[i % 8]);
  const bool into = state.range(0) != 0;
  for (auto _ : state) {
    rewind(f);
    for (int i = 0; i < 8000; ++i) {
      char local[128];
      char *s = nullptr;
      const int r = into ? store_read_name(f, local, sizeof local, &s) : rec_read_str(f, &s);
      benchmark::DoNotOptimize(s);
      if (r != 1) state.SkipWithError("read failed");
      if (s != local) free(s);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 8000);
  fclose(f);
}
BENCHMARK(BM_ExtReadNames)->Arg(0)->Arg(1);

// The objects saved through a stream of the C library's own buffer (argument 0: 4 KiB with
// glibc) and of a 64 KiB one, as quarb.hpp and the command set up: the system time of the
// many small writes.
static void BM_ExtSaveBuffer(benchmark::State &state) {
  scope s(true);
  std::vector<qb_attr *> objs = make_objects(10000);
  const std::string path = temp_path("buffer.bin");
  for (auto _ : state) {
    state.PauseTiming();
    remove(path.c_str());
    state.ResumeTiming();
    if (save(path, objs, size_t(state.range(0))) < 0) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
  free_objects(objs);
  remove(path.c_str());
}
BENCHMARK(BM_ExtSaveBuffer)->Arg(0)->Arg(65536)->Unit(benchmark::kMillisecond);

// Floors of BM_ExtSaveObjects, side by side with it: the same file's bytes written with one
// fwrite per object through the same 64 KiB buffer (the system's and the C library's part
// of a save), and every block of the objects' lists read once (the memory traffic of
// walking lists that lie in the heap as a host built them).
static void BM_ExtFloorBareWrite(benchmark::State &state) {
  scope s(true);
  std::vector<qb_attr *> objs = make_objects(10000);
  const std::string path = temp_path("bare.bin");
  FILE *m = fopen(path.c_str(), "w+b");
  std::vector<long> ends;
  bool ok = m != nullptr && t_store_attrs_definition(m) == 0;
  const long defs_end = ok ? ftell(m) : 0;
  for (qb_attr *&h : objs) {
    ok = ok && t_write_attrs(m, &h, 0) == 1;
    ends.push_back(ok ? ftell(m) : 0);
  }
  std::vector<char> bytes(size_t(ok ? ends.back() : 0));
  ok = ok && fseek(m, 0, SEEK_SET) == 0 && fread(bytes.data(), 1, bytes.size(), m) == bytes.size();
  if (m != nullptr) fclose(m);
  free_objects(objs);
  if (!ok) state.SkipWithError("no file to copy");
  for (auto _ : state) {
    state.PauseTiming();
    remove(path.c_str());
    state.ResumeTiming();
    FILE *f = open_buffered(path, "wb", g_iobuf.size());
    long at = defs_end;
    bool w = f != nullptr && fwrite(bytes.data(), 1, size_t(at), f) == size_t(at);
    for (long e : ends) {
      w = w && fwrite(bytes.data() + at, 1, size_t(e - at), f) == size_t(e - at);
      at = e;
    }
    if (f == nullptr || fclose(f) != 0 || !w) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
  remove(path.c_str());
}
BENCHMARK(BM_ExtFloorBareWrite)->Unit(benchmark::kMillisecond);

static void BM_ExtFloorWalkLists(benchmark::State &state) {
  scope s(true);
  std::vector<qb_attr *> objs = make_objects(int32_t(state.range(0)));
  // One byte of each cache line, and the last: the memory traffic, not a loop over bytes.
  auto touch = [](const void *p, int64_t n) {
    uint64_t sum = 0;
    for (int64_t k = 0; k < n; k += 64)
      sum += static_cast<const unsigned char *>(p)[k];
    return n > 0 ? sum + static_cast<const unsigned char *>(p)[n - 1] : sum;
  };
  for (auto _ : state) {
    uint64_t sum = 0;
    for (qb_attr *h : objs)
      for (const qb_attr *a = h; a != nullptr; a = a->next) {
        const qb_proto *p = reg_proto_at(a->id);
        sum += uint64_t(a->id) + p->flags;
        const bool multi = proto_is_multi(p);
        const auto *e = static_cast<const qb_entry *>(a->data);
        const void *buf = multi ? e->data : a->data;
        const int64_t n = shape_elems(p, multi ? e->counts : nullptr);
        if (proto_kind(p) == QB_K_STRING) {
          for (int64_t k = 0; k < n; ++k)
            if (const char *str = static_cast<char *const *>(buf)[k]) sum += strlen(str);
        } else {
          sum += touch(buf, shape_bytes(p, multi ? e->counts : nullptr));
        }
      }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  free_objects(objs);
}
BENCHMARK(BM_ExtFloorWalkLists)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
