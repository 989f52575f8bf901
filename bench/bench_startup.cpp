// Start-up with a site file of 10,000 definitions, against just reading that file.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <filesystem>
#include <string>

#include "defs_text.h"
#include "init.h"
#include "registry.h"
#include "qh_env.h"
#include "qh_err.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDefinitions = 10000;

// The data directory of the benchmark: an empty old file and a site file with a mix of
// fixed ids (below the automatic ones) and automatic ids, arrays, lists and records.
struct bench_files {
  fs::path dir = fs::temp_directory_path() / "quarb_bench_startup";
  fs::path site = dir / "attributes";
  size_t bytes = 0;

  bench_files() {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (FILE *f = fopen((dir / "old_attributes").string().c_str(), "w")) {
      fputs("# no old definitions\n", f);
      fclose(f);
    }
    std::string text = "# generated site definitions\n";
    for (int i = 0; i < kDefinitions; ++i) {
      std::string n = std::to_string(i);
      switch (i % 4) {
      case 0: text += "tFixed" + n + "   r[3]   " + std::to_string(1 + i / 4) + "  p\n"; break;
      case 1: text += "tAlias" + n + "   tName  -1  p   # an alias of tName\n"; break;
      case 2: text += "tList" + n + "    tVec3[0]  -1\n"; break;
      default: text += "tRec" + n + "  { a r  b tName  c tVec3[2] }  -1  t\n"; break;
      }
    }
    if (FILE *f = fopen(site.string().c_str(), "w")) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    }
    bytes = text.size();
  }
  ~bench_files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bench_files &files() {
  static bench_files f;
  return f;
}

// Times start-up from the benchmark's data directory, the site file named site (null:
// the default name). The registry of the last start-up stays up for the caller.
void time_startup(benchmark::State &state, const char *site) {
  qh_err_set_quiet(1);
  qh_env_override("QUARB_DATA_DIR", files().dir.string().c_str());
  qh_env_override("ATTRIBUTES", site);
  for (const char *s : {"OLD_ATTRIBUTES", "USER_ATTRIBUTES"})
    qh_env_override(s, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    state_reset();
    qh_err_clear();
    state.ResumeTiming();
    if (t_init_attr(nullptr, nullptr, nullptr, nullptr) != 0 || qh_err_count() != 0)
      state.SkipWithError("start-up failed");
  }
}

} // namespace

static void BM_StartupSiteFile10k(benchmark::State &state) {
  bench_files &f = files();
  time_startup(state, nullptr);
  if (reg_ready() && tt_find_attr_proto("tRec9999") == nullptr)
    state.SkipWithError("definitions missing");
  state_reset();
  qh_env_clear_overrides();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kDefinitions);
}
BENCHMARK(BM_StartupSiteFile10k)->Unit(benchmark::kMillisecond);

// Reading the same file in the same pieces, without parsing: the floor for start-up.
static void BM_ReadSiteFile10k(benchmark::State &state) {
  bench_files &f = files();
  char piece[QB_PIECE_MAX + 1];
  for (auto _ : state) {
    FILE *in = fopen(f.site.string().c_str(), "r");
    if (in == nullptr) {
      state.SkipWithError("cannot open the site file");
      break;
    }
    size_t n = 0;
    while (fgets(piece, sizeof piece, in) != nullptr)
      ++n;
    fclose(in);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}
BENCHMARK(BM_ReadSiteFile10k)->Unit(benchmark::kMillisecond);

// Start-up with an empty site file: what start-up costs besides the lines it reads.
static void BM_StartupEmptySiteFile(benchmark::State &state) {
  std::string empty = (files().dir / "empty_site").string();
  if (FILE *e = fopen(empty.c_str(), "w")) fclose(e);
  time_startup(state, "empty_site");
  state_reset();
  qh_env_clear_overrides();
}
BENCHMARK(BM_StartupEmptySiteFile)->Unit(benchmark::kMicrosecond);
