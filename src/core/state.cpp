// The library's one state structure and its reset.
#include <stdlib.h>

#include "registry.h"
#include "state.h"

// Holds the process-wide state and manages the tables hanging off it. Definitions tables are
// recognised by address alone, so state_forget_table has to run before a table's memory is
// released. Dropping the read cache frees its arrays but not the definitions it points at.
qb_state g_qb;

void state_drop_read_cache() {
  qb_read_cache &c = g_qb.read_cache;
  free(c.next);
  free(c.cur);
  free(c.by_name);
  // Nulls the freed pointers, so a repeated drop is harmless.
  c = qb_read_cache{};
}

void state_forget_table(const qb_proto *defs) {
  if (defs == nullptr) return;
  for (int32_t i = g_qb.n_own_tables; i-- > 0;) // the latest first: it is freed first
    if (g_qb.own_tables[i] == defs) {
      // The last entry fills the gap, so order may change: removing A from {A, B, C} leaves {C,
      // B}.
      g_qb.own_tables[i] = g_qb.own_tables[--g_qb.n_own_tables];
      break;
    }
  if (g_qb.read_cache.defs == defs) state_drop_read_cache();
}

void state_own_table(const qb_proto *defs) {
  if (g_qb.n_own_tables == g_qb.own_tables_room) {
    // Room grows 0, 4, 8, 16.
    const int32_t room = g_qb.own_tables_room < 4 ? 4 : g_qb.own_tables_room * 2;
    auto *t =
        static_cast<const qb_proto **>(realloc(g_qb.own_tables, sizeof(qb_proto *) * size_t(room)));
    if (t == nullptr) return; // read as a caller's own table: slower, never different
    g_qb.own_tables = t;
    g_qb.own_tables_room = room;
  }
  g_qb.own_tables[g_qb.n_own_tables++] = defs;
}

bool state_owns_table(const qb_proto *defs) {
  if (defs == nullptr) return false;
  if (defs == g_qb.old_defs) return true;
  for (int32_t i = g_qb.n_own_tables; i-- > 0;)
    if (g_qb.own_tables[i] == defs) return true;
  return false;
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
  state_drop_read_cache();
  // Freed only after state_free_old_defs, which still searches this list.
  free(g_qb.own_tables);
  uint32_t gen = g_qb.reg_gen + 1; // pointers kept across the reset stay invalid
  g_qb = qb_state{};
  g_qb.reg_gen = gen;
}
