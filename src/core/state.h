// The library's process-wide state, in one structure: the registry (prototype table and
// name hash), the init flag, the old definitions, the pending count vector and the undo
// switch. One caller at a time uses it (the host's thread). Per-call state (the printer's
// depth, an entry table's key length, the watch of a load) travels with the call instead.
#ifndef QUARB_CORE_STATE_H
#define QUARB_CORE_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "types.h"

struct rec_io_ext_table;

// The blocks of prototypes and record fields that definitions files register, carved
// one after another out of chunks the registry owns (see registry.cpp).
struct qb_pool_chunk {
  char *start;
  size_t size;
};
struct qb_pool {
  qb_pool_chunk *chunks = nullptr; // sorted by start
  size_t n_chunks = 0, cap = 0;
  char *cur = nullptr; // the free rest of the chunk being carved
  size_t left = 0;
};

// A slot of the registry's name index: the id of a prototype of the name hash and the
// 32-bit hash of its name; an empty slot has id 0.
struct qb_name_slot {
  uint32_t hash;
  int32_t id;
};

struct qb_registry {
  qb_proto **table = nullptr; // indexed by id; slot 0 unused
  int32_t n_slots = 0;        // the slot count, stepped by QB_SLOT_STEP
  int32_t cap = 0;            // slots allocated (all null from n_slots up)
  qb_proto **hash = nullptr;  // QB_HASH_BUCKETS chains
  qb_proto **tails = nullptr; // the last prototype of each chain, null for an empty one
  // The empty slots below cap: a bit each and two summary levels (see registry.cpp).
  uint64_t *free_map = nullptr;
  int32_t free_hint = 0; // every slot above it is taken
  // Every prototype of the chains by its name (open addressing; see registry.cpp).
  qb_name_slot *names = nullptr;
  size_t names_mask = 0; // slots - 1, a power of two less one
  size_t n_names = 0;
  qb_pool pool;
};

// What the reader learned of the stored definitions table it reads with, to spare a
// search per attribute: for each entry, the entry found after it last time (a guess for
// the next name, checked before use), and today's prototype of its name (checked
// against the registry's generation before use, and against the name too unless the
// table is one the library read). A table the library read also gets a map of its
// entries by name, at the first name its guesses miss.
struct qb_read_cache {
  const qb_proto *defs = nullptr;
  int32_t n = 0;
  int32_t last = -1;        // the entry found last in this section
  int32_t first = -1;       // the entry found first in the previous section
  int32_t *next = nullptr;  // n guesses, -1 for none
  qb_proto **cur = nullptr; // n prototypes, null for none
  uint32_t gen = 0;         // the registry generation cur was filled under
  bool own = false;         // defs is a table the library read (see qb_state::own_tables)
  // The first entry of each name: slots of a name's hash and its entry + 1 (0: empty),
  // open addressing, at most three quarters full; null until needed, or when it could not
  // be had.
  qb_name_slot *by_name = nullptr;
  size_t by_name_mask = 0;
  bool by_name_tried = false; // made, or out of memory when it was to be made
  bool unique_names = false;  // by_name found no name twice
};

struct qb_state {
  qb_registry reg;
  // Raised whenever a prototype leaves the registry, so that a pointer kept to one can be
  // checked before use.
  uint32_t reg_gen = 0;
  // Non-zero once t_init_attr has begun.
  int32_t init_done = 0;
  // The prototypes of the old definitions file (built-in types and the user file's too),
  // sorted by ascending id; owned by the library.
  qb_proto *old_defs = nullptr;
  int32_t n_old_defs = 0;
  // Pending count vector: set by the remote package, consumed by the next count-vector
  // build. pending_slots is the number of slots it holds (-1: trusted to hold the
  // prototype's count-slot number).
  int32_t *pending_counts = nullptr;
  int32_t pending_slots = -1;
  // Undo switch: non-zero while recording is on.
  int32_t undo_on = 1;
  // File transfer: the id of the prototype named tID (-1: not looked up yet, 0: none),
  // and the short-name mode of the value being loaded (0 off; set for one value of an
  // older layout).
  int32_t tid_id = -1;
  int32_t short_names = 0;
  // The record I/O service's extension (store/rec_ext.h): its table or null, whether it
  // was looked up, and whether items move as blocks of their bytes.
  const rec_io_ext_table *rec_ext = nullptr;
  bool rec_ext_known = false;
  bool rec_plain_items = false;
  qb_read_cache read_cache;
  // The stored definitions tables t_load_attrs_definition made that have not been
  // released (t_free_attrs_definition): their entries are the library's, as it read them.
  // A table it cannot note (out of memory) is read as a caller's own.
  const qb_proto **own_tables = nullptr;
  int32_t n_own_tables = 0, own_tables_room = 0;
  // Out-of-memory reports pushed so far: an operation that must not succeed after a
  // failed allocation anywhere below it (start-up) compares it before and after.
  uint32_t n_no_memory = 0;
};

extern qb_state g_qb;

// Frees the registry, the old definitions and the pending vector, and puts every field
// back to its initial value, so that t_init_attr runs again (tests and tools).
void state_reset();
// Forgets the reader's cache when it belongs to the stored definitions table defs, which
// is about to be freed (a table allocated later at the same address is another table),
// and the table among the library's own.
void state_forget_table(const qb_proto *defs);
// Notes defs as a table the library read (see qb_state::own_tables).
void state_own_table(const qb_proto *defs);
// Whether defs is a table the library read and has not seen released, or the old
// definitions.
bool state_owns_table(const qb_proto *defs);
// Frees the reader's cache and puts it back to its initial value.
void state_drop_read_cache();
// Frees the old definitions (the library's own array and its prototypes' contents).
void state_free_old_defs();

#endif
