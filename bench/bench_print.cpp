// Printing and parsing: list attributes of ints and doubles, short and long. The time per
// element (items_per_second) should be about the same for both lengths: printing and
// parsing are linear in the text.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qh_err.h"
#include "parse.h"
#include "print.h"
#include "registry.h"
#include "shape.h"

namespace {

// Element i of a benchmark list: ints of up to seven digits, every other one negative;
// doubles of up to six integer digits with a fraction.
int32_t int_at(int32_t i) { return (i % 2 == 0 ? 1 : -1) * int32_t((int64_t(i) * 7919) % 9999991); }
double double_at(int32_t i) { return int_at(i) * 0.0625 + (i % 3) * 1e-3; }

qb_proto *bench_list(const char *base) {
  qh_err_set_quiet(1);
  reg_create();
  return reg_proto_at(t_create_attribute_array_def("tBenchList", base, 0, 0, nullptr));
}

void print_list(benchmark::State &state, const char *base) {
  qb_proto *p = bench_list(base);
  const int32_t n = int32_t(state.range(0));
  std::vector<double> doubles(static_cast<size_t>(n));
  std::vector<int32_t> ints(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    doubles[size_t(i)] = double_at(i);
    ints[size_t(i)] = int_at(i);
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

// The text of a list of n elements, as a host would write it: one number per line.
std::string list_text(const char *base, int32_t n) {
  std::string text;
  char num[64];
  for (int32_t i = 0; i < n; ++i) {
    if (strcmp(base, "double") == 0)
      snprintf(num, sizeof num, "%.17g\n", double_at(i));
    else
      snprintf(num, sizeof num, "%d\n", int(int_at(i)));
    text += num;
  }
  return text;
}

// The parser alone: a fresh copy of the text (the parser cuts it) into a zeroed buffer.
void parse_list(benchmark::State &state, const char *base) {
  qb_proto *p = bench_list(base);
  const int32_t n = int32_t(state.range(0));
  const std::string text = list_text(base, n);
  const size_t esize = size_t(kind_elem_size(proto_kind(p)));
  std::vector<char> buf(esize * size_t(n));
  std::vector<char> copy(text.size() + 1);
  int32_t counts[1] = {n};
  for (auto _ : state) {
    memcpy(copy.data(), text.c_str(), text.size() + 1);
    memset(buf.data(), 0, buf.size());
    benchmark::DoNotOptimize(
        tt_parse_attr_value(buf.data(), copy.data(), p, counts, proto_kind(p)));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["text_bytes"] = double(text.size());
  reg_destroy();
}

// The whole set from text: copy, token count, parse and the new entry replacing the old
// (undo recording off).
void set_attr_list(benchmark::State &state, const char *base) {
  qb_proto *p = bench_list(base);
  t_set_attributes_undo(0);
  const int32_t n = int32_t(state.range(0));
  const std::string text = list_text(base, n);
  qb_attr *head = nullptr;
  for (auto _ : state)
    benchmark::DoNotOptimize(t_set_attr(&head, p->id, text.c_str()));
  state.SetItemsProcessed(state.iterations() * n);
  t_clr_rem_attrs(&head);
  t_set_attributes_undo(1);
  reg_destroy();
}

// The same set in the strict reading (t_set_attr_text), which takes the list's items
// into a buffer that grows as it reads instead of counting the tokens first.
void set_attr_text_list(benchmark::State &state, const char *base) {
  qb_proto *p = bench_list(base);
  t_set_attributes_undo(0);
  const int32_t n = int32_t(state.range(0));
  const std::string text = list_text(base, n);
  qb_attr *head = nullptr;
  for (auto _ : state)
    benchmark::DoNotOptimize(t_set_attr_text(&head, p->id, nullptr, 0, text.c_str(), 0));
  state.SetItemsProcessed(state.iterations() * n);
  t_clr_rem_attrs(&head);
  t_set_attributes_undo(1);
  reg_destroy();
}

void BM_PrintIntList(benchmark::State &state) { print_list(state, "int"); }
void BM_PrintDoubleList(benchmark::State &state) { print_list(state, "double"); }
void BM_ParseIntList(benchmark::State &state) { parse_list(state, "int"); }
void BM_ParseDoubleList(benchmark::State &state) { parse_list(state, "double"); }
void BM_SetAttrIntList(benchmark::State &state) { set_attr_list(state, "int"); }
void BM_SetAttrDoubleList(benchmark::State &state) { set_attr_list(state, "double"); }
void BM_SetAttrTextIntList(benchmark::State &state) { set_attr_text_list(state, "int"); }
void BM_SetAttrTextDoubleList(benchmark::State &state) { set_attr_text_list(state, "double"); }

} // namespace

BENCHMARK(BM_PrintIntList)->Arg(100)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PrintDoubleList)->Arg(100)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ParseIntList)->Arg(100)->Arg(100000);
BENCHMARK(BM_ParseDoubleList)->Arg(100)->Arg(100000);
BENCHMARK(BM_SetAttrIntList)->Arg(100)->Arg(100000);
BENCHMARK(BM_SetAttrDoubleList)->Arg(100)->Arg(100000);
BENCHMARK(BM_SetAttrTextIntList)->Arg(100)->Arg(100000);
BENCHMARK(BM_SetAttrTextDoubleList)->Arg(100)->Arg(100000);
