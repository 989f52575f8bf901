// Registry: creation of prototypes with automatic ids and lookups by name.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "registry.h"
#include "qh_err.h"

static void BM_CreateAutomaticIds(benchmark::State &state) {
  qh_err_set_quiet(1);
  std::vector<std::string> names;
  for (int64_t i = 0; i < state.range(0); ++i)
    names.push_back("tBench" + std::to_string(i));
  for (auto _ : state) {
    // Each round starts from a new registry, so no names carry over; building it is timed too, and
    // its cost per item is spread over 1000 or 9000 names.
    reg_create();
    for (const std::string &n : names)
      reg_create_named(n.c_str(), "int", 1, 0, nullptr, 0);
    state.PauseTiming();
    reg_destroy();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateAutomaticIds)->Arg(1000)->Arg(9000);

static void BM_FindByName(benchmark::State &state) {
  reg_create();
  // Nothing is defined beforehand, so this lookup searches only what reg_create itself puts in the
  // registry.
  for (auto _ : state)
    benchmark::DoNotOptimize(tt_find_attr_proto("tIDList"));
  reg_destroy();
}
BENCHMARK(BM_FindByName);
