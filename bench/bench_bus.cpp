// The attribute package over the default module bus: a round trip of code 5 (get an int
// attribute), from the call's packing to the caller's reading of the reply, against the
// direct t_get_val it wraps. The round trip's vs_direct counter is its time per call over
// the direct call's (goal: at most 20).
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdlib.h>

#include "qh_bus.h"
#include "qh_err.h"
#include "registry.h"
#include "remote.h"
#include "state.h"
#include "values.h"

namespace {

// The library up on a fresh registry as module 1 of the bus, the caller as module 2, and
// an object with an int attribute.
struct bus_scope {
  int32_t lib = 0;
  int32_t id = 0;
  qb_attr *head = nullptr;
  qb_attr **cell = &head;
  bus_scope() {
    qh_err_set_quiet(1);
    reg_create();
    g_qb.init_done = 1; // the registry above stands for a library brought up
    t_set_attributes_undo(0);
    qh_bus_reset();
    lib = qh_bus_add_module();
    qh_bus_enter(lib);
    start_pack_attr();
    qh_bus_enter(qh_bus_add_module());
    id = t_tratt_name_to_id("tInt");
    t_set_val(cell, id, 42);
  }
  ~bus_scope() {
    t_clr_rem_attrs(cell);
    qh_bus_reset();
    t_set_attributes_undo(1);
    reg_destroy();
    g_qb.init_done = 0;
  }
  bus_scope(const bus_scope &) = delete;
  bus_scope &operator=(const bus_scope &) = delete;

  // One round trip: the call, then the caller reads the one-element array and frees it.
  int32_t get_over_bus() {
    bus_call(lib, QB_BUS_PACKAGE, 5, QB_BUS_RAW, 8, &cell, QB_BUS_INT, id, 0);
    int32_t n = 0;
    void *elems = nullptr;
    int32_t v = 0;
    if (qh_bus_reply_value() == 1 &&
        qh_bus_reply_get(QB_BUS_ARRAY, QB_BUS_INT, &n, &elems, 0) == 1 && n == 1)
      v = *static_cast<int32_t *>(elems);
    free(elems);
    return v;
  }
  int32_t get_direct() {
    int32_t v = 0;
    t_get_val(cell, id, &v);
    return v;
  }
};

using clock_type = std::chrono::steady_clock;

// Nanoseconds per direct get, over a batch long enough to be timed.
double direct_ns(bus_scope &s) {
  constexpr int kCalls = 200000;
  auto t0 = clock_type::now();
  for (int i = 0; i < kCalls; ++i)
    benchmark::DoNotOptimize(s.get_direct());
  return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / kCalls;
}

} // namespace

static void BM_GetIntDirect(benchmark::State &state) {
  bus_scope s;
  for (auto _ : state)
    benchmark::DoNotOptimize(s.get_direct());
}
BENCHMARK(BM_GetIntDirect);

static void BM_GetIntOverBus(benchmark::State &state) {
  bus_scope s;
  const double direct = direct_ns(s);
  auto t0 = clock_type::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(s.get_over_bus());
  const double bus = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
                     double(state.iterations() > 0 ? state.iterations() : 1);
  if (s.get_over_bus() != 42) state.SkipWithError("the round trip did not give the value");
  state.counters["vs_direct"] = direct > 0 ? bus / direct : 0;
}
BENCHMARK(BM_GetIntOverBus);
