// The library's one state structure and its reset.
#include <stdlib.h>

#include "registry.h"
#include "state.h"

qb_state g_qb;

void state_forget_table(const qb_proto *defs) {
  qb_read_cache &c = g_qb.read_cache;
  if (defs == nullptr || c.defs != defs) return;
  free(c.next);
  free(c.cur);
  c = qb_read_cache{};
}

void state_free_old_defs() {
  state_forget_table(g_qb.old_defs);
  for (int32_t i = 0; i < g_qb.n_old_defs; ++i)
    tt_free_attr_proto(&g_qb.old_defs[i], 0);
  free(g_qb.old_defs);
  g_qb.old_defs = nullptr;
  g_qb.n_old_defs = 0;
}

void state_reset() {
  reg_destroy();
  state_free_old_defs();
  free(g_qb.pending_counts);
  free(g_qb.read_cache.next);
  free(g_qb.read_cache.cur);
  uint32_t gen = g_qb.reg_gen + 1; // pointers kept across the reset stay invalid
  g_qb = qb_state{};
  g_qb.reg_gen = gen;
}
