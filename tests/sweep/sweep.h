// The allocation sweep: each case's call under test is run once without failure (the
// reference), then again with its n-th allocation failed for n = 1, 2, ... until a run
// makes no allocation fail. Every run is checked: no crash, no leak, a reported success
// gives what the reference gave, a reported failure has a report and changed nothing.
#ifndef QUARB_SWEEP_H
#define QUARB_SWEEP_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "quarb.h"

namespace sweep {

// ---- the library's internal operations the sweep needs (their names may change) ----
// Frees the registry and the old definitions so that t_init_attr runs again.
void reset_library();
// Number of prototypes in the old definitions.
int32_t old_def_count();
// Registers the prototype of one definitions line (as a definitions file holds it).
void define_line(const char *line);
// Adds an attribute of the named record type (a record type's value holds no bytes);
// false when it cannot.
bool add_record(qb_attr **cell, const char *type);
// Slots of the prototype table; ids below it can be looked up.
int32_t proto_slots();
// The number of attribute records using prototype id, or -1 when there is none.
int64_t proto_users(int32_t id);
// The id of the first prototype carrying the written mark of a save, or 0.
int32_t first_written_mark();
// The id the registry gives the next prototype without a fixed id (0 when it would have
// to grow the table), and the highest empty slot of the table (0: none); neither
// allocates.
int32_t next_automatic_id();
int32_t highest_empty_slot();
// Takes the named prototype out of the registry again, its slot emptied.
void drop_type(const char *name);

// The objects a run works on and what its call hands out.
struct world {
  qb_attr *obj = nullptr; // the object under test (merge and duplicate: the destination)
  qb_attr *src = nullptr; // merge and duplicate: the source
  int32_t i = 0;
  double d = 0;
  char *s = nullptr;
  float v[4] = {};
  int32_t n = 0;
  void *buf = nullptr;
  char *text = nullptr;
  qb_text_node *list = nullptr;
  FILE *file = nullptr; // save and load: the stream the call works on
};

struct sweep_case {
  std::string name;
  bool undo = false;                  // undo recording on during the call
  bool history_kept = true;           // a failed call must leave the undo history as it was
  bool partial = false;               // a failed call may have done part of its work
  std::function<void(world &)> setup; // builds the objects; nothing fails here
  std::function<bool(world &)> call;  // the call under test: true when it reports success
  // What a successful call produced besides the objects (outputs, values read back).
  // Lines starting "report " list the call's reports: they are left out of the comparison
  // when the error stack dropped a report it could not record for lack of memory.
  std::function<void(world &, std::string &)> result;
  // Frees what the call handed out; ok: it reported success.
  std::function<void(world &, bool ok)> release;
  // Further checks of a run, each problem appended to problems as one line: right after
  // the call (cleaned false) and after the objects are freed, before the release.
  std::function<void(world &, bool ok, bool cleaned, std::string &problems)> check;
};

// One failing run.
struct finding {
  std::string scenario;
  int64_t n = 0; // the failed allocation; 0: the run without failure
  std::string symptom;
  std::string detail; // expected and found, on the first run of a scenario with the symptom
  std::string site;   // where the failed allocation was called
};

struct sweep_stats {
  int64_t runs = 0;
  int64_t allocations = 0; // of the reference runs
};

// Sweeps one case; failing runs are appended to out.
void sweep_case_runs(const sweep_case &c, std::vector<finding> &out, sweep_stats &stats);

// The attribute list of an object as text, one "name = text" line per attribute.
void print_object(qb_attr **cell, std::string &out);
// The undo and redo histories as their step counts and frame codes with their item counts.
void print_history(std::string &out);
// Prints every finding and returns a summary of the distinct symptoms (empty when none).
std::string report(const char *group, const std::vector<finding> &found, const sweep_stats &s);

} // namespace sweep

#endif
