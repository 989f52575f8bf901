// Printing: a list attribute of 1,000 and of 100,000 elements. The time per element
// (items_per_second) should be about the same for both: printing is linear in the text.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "registry.h"
#include "qh_err.h"
#include "attlist.h"
#include "mem.h"
#include "registry.h"
#include "shape.h"
#include "values.h"
#include "print.h"
#include "walker.h"

namespace {

void print_list(benchmark::State &state, const char *base) {
  qh_err_set_quiet(1);
  reg_create();
  qb_proto *p = reg_proto_at(t_create_attribute_array_def("tBenchList", base, 0, 0, nullptr));
  const int32_t n = int32_t(state.range(0));
  std::vector<double> doubles(static_cast<size_t>(n));
  std::vector<int32_t> ints(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    doubles[size_t(i)] = i * 1.25;
    ints[size_t(i)] = i * 7;
  }
  int32_t counts[1] = {n};
  qb_entry entry{proto_kind(p) == QB_K_DOUBLE ? static_cast<void *>(doubles.data()) : ints.data(),
                 counts};
  qb_attr rec{nullptr, p->id, 1, &entry};
  size_t bytes = 0;
  for (auto _ : state) {
    char *text = static_cast<char *>(calloc(2, 1));
    tt_print_attr_value(&rec, &text, p, nullptr, proto_kind(p));
    bytes = strlen(text);
    benchmark::DoNotOptimize(text);
    free(text);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["text_bytes"] = double(bytes);
  reg_destroy();
}

void BM_PrintIntList(benchmark::State &state) { print_list(state, "int"); }
void BM_PrintDoubleList(benchmark::State &state) { print_list(state, "double"); }

} // namespace

BENCHMARK(BM_PrintIntList)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PrintDoubleList)->Arg(1000)->Arg(100000);
