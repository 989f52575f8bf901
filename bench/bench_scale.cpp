// Scale: a list section of n attributes loaded, and start-up with a site file of n lines,
// at 10,000, 100,000 and 1,000,000. The time per attribute and per line must stay the
// same as n grows (within 1.5 times that at 10,000); the keyed list of n entries is
// BM_LoadKeyedList in bench_store.cpp.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "attlist.h"
#include "qh_env.h"
#include "qh_err.h"
#include "registry.h"
#include "state.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;

// The prototype table holds at most 1,000,019 ids, 22 of them the built-in types: the
// largest section and the largest site file stay within what it can take.
constexpr int64_t kMostTypes = 999900;

std::string temp_path(const char *name) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/quarb_bench_" + name;
}

} // namespace

// One list section of n int attributes, each of a type of its own (n stored definitions,
// n records), read as `quarb dump` reads it: the definitions section, then the list.
// Range 1: the list in the order its types were made (0), or scrambled (1), so that no
// record's stored definition lies next to the one before.
static void BM_LoadSection(benchmark::State &state) {
  qh_err_set_quiet(1);
  reg_create();
  t_set_attributes_undo(0);
  const int64_t n = state.range(0) < kMostTypes ? state.range(0) : kMostTypes;
  std::vector<int32_t> ids;
  for (int64_t i = 0; i < n; ++i)
    ids.push_back(
        t_create_attribute_def(("tSection" + std::to_string(i)).c_str(), "int", 1, nullptr));
  if (state.range(1) != 0) { // a fixed scramble: the same file for every run
    uint64_t seed = 42;
    for (size_t i = ids.size(); i > 1; --i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      std::swap(ids[i - 1], ids[size_t(seed >> 33) % i]);
    }
  }
  // The list is made record by record at its tail, as a load makes it: a set per
  // attribute would look each one up in a list of up to n records.
  qb_attr *head = nullptr;
  qb_attr **tail = &head;
  bool ok = true;
  for (int64_t i = 0; i < n && ok; ++i) {
    const int32_t id = ids[size_t(i)];
    auto *rec = static_cast<qb_attr *>(calloc(1, sizeof(qb_attr)));
    auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    ok = id != 0 && rec != nullptr && v != nullptr;
    if (!ok) {
      free(rec);
      free(v);
      break;
    }
    *v = int32_t(i);
    rec->id = id;
    rec->data = v;
    att_count_record(reg_proto_at(id));
    *tail = rec;
    tail = &rec->next;
  }
  std::string path = temp_path("section.bin");
  FILE *f = fopen(path.c_str(), "wb");
  ok = ok && f != nullptr && t_store_attrs_definition(f) == 0 && t_write_attrs(f, &head, 0) == 1;
  if (f != nullptr) ok = fclose(f) == 0 && ok;
  t_clr_rem_attrs(&head);
  if (!ok) state.SkipWithError("the section could not be written");
  for (auto _ : state) {
    if (!ok) break;
    f = fopen(path.c_str(), "rb");
    qb_proto *defs = nullptr;
    int32_t nd = 0;
    qb_load_ctx ctx{nullptr, nullptr, 0};
    bool loaded = t_load_attrs_definition(f, &defs, &nd) == 0 &&
                  t_read_attrs(f, &ctx, defs, nd) == int32_t(n);
    fclose(f);
    t_free_attrs_definition(&defs, nd);
    state.PauseTiming();
    t_clr_rem_attrs(&ctx.head);
    state.ResumeTiming();
    if (!loaded) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.counters["attributes"] = double(n);
  remove(path.c_str());
  t_set_attributes_undo(1);
  state_reset();
  qh_err_clear();
}
BENCHMARK(BM_LoadSection)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

namespace {

// A data directory whose site file holds n lines: a header of remarks, a few hundred
// fixed ids below the automatic ones, then fixed arrays, aliases of the line before
// (a type named by no earlier line but that one), lists and records with fields.
struct site_dir {
  fs::path dir;
  int64_t lines = 0;
  explicit site_dir(int64_t n) {
    dir = fs::temp_directory_path() / ("quarb_bench_site_" + std::to_string(n));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (FILE *f = fopen((dir / "old_attributes").string().c_str(), "w")) {
      fputs("# no old definitions\n", f);
      fclose(f);
    }
    std::string text;
    text.reserve(size_t(n) * 40);
    constexpr int kHeader = 24;
    for (int k = 0; k < kHeader; ++k)
      text += "# generated site definitions: one attribute type per line\n";
    const int64_t defs = (n < kMostTypes ? n : kMostTypes) - kHeader;
    for (int64_t i = 0; i < defs; ++i) {
      const std::string s = std::to_string(i);
      switch (i % 4) {
      case 0:
        text +=
            "tFixed" + s + "   r[3]   " + (i < 2000 ? std::to_string(1 + i / 4) : "-1") + "  p\n";
        break;
      case 1: text += "tAlias" + s + "   tFixed" + std::to_string(i - 1) + "  -1  p\n"; break;
      case 2: text += "tList" + s + "    tVec3[0]  -1\n"; break;
      default: text += "tRec" + s + "  { a r  b tName  c tVec3[2] }  -1  t\n"; break;
      }
    }
    for (int64_t k = kHeader + defs; k < n; ++k)
      text += "# the prototype table is full\n";
    if (FILE *f = fopen((dir / "attributes").string().c_str(), "wb")) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    }
    lines = n;
  }
  ~site_dir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

} // namespace

// Start-up with a site file of n lines (both passes, the built-in types, an empty old
// file).
static void BM_StartupScale(benchmark::State &state) {
  site_dir site(state.range(0));
  qh_err_set_quiet(1);
  qh_env_override("QUARB_DATA_DIR", site.dir.string().c_str());
  for (const char *s : {"ATTRIBUTES", "OLD_ATTRIBUTES", "USER_ATTRIBUTES"})
    qh_env_override(s, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    state_reset();
    qh_err_clear();
    state.ResumeTiming();
    if (t_init_attr(nullptr, nullptr, nullptr, nullptr) != 0 || qh_err_count() != 0) {
      state.SkipWithError("start-up failed");
      break;
    }
  }
  state_reset();
  qh_err_clear();
  qh_env_clear_overrides();
  state.SetItemsProcessed(int64_t(state.iterations()) * site.lines);
}
BENCHMARK(BM_StartupScale)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
