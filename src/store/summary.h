// What a load does to each stored value: the counts per stored type that
// t_read_attrs_summary adds to a qb_load_summary (the counts quarb upgrade prints and the
// C++ load returns), and the listener through which quarb upgrade tells each value as the
// cast decides it.
//
// A load is watched through a store_watch handed down the reader's calls: the cast tells
// it every value it keeps, converts or drops (a conversion is compared element by
// element while both buffers are still whole, so nothing is copied for it), the reader
// every value it passes over and every record or entry that replaced another. The counts
// of a section are held apart until it is read: a section that fails leaves the summary
// as it was.
#ifndef QUARB_STORE_SUMMARY_H
#define QUARB_STORE_SUMMARY_H

#include <stdint.h>
#include <stdio.h>

#include "types.h"

struct qb_cast_plan;

// What became of one stored value.
enum class store_fate : int32_t { kept, exact, lossy, cut, dropped };

// How a conversion's elements were compared.
enum class store_compared : int32_t {
  elements, // element by element, along the cast's working lists
  bytes,    // opaque bytes, copied as they are
  none,     // no elements: a record kind on either side, or a value without bytes
};

// One stored value as the cast left it.
struct store_value_seen {
  const qb_proto *stored = nullptr;  // its stored definition
  const qb_proto *current = nullptr; // today's prototype it became; null when dropped
  store_fate fate = store_fate::kept;
  bool converted = false; // its layout was converted
  bool local = false;     // kept under a local type
  // A conversion: how it was compared and what was found.
  store_compared compared = store_compared::none;
  int64_t changed = 0;  // elements that hold another value today
  int64_t cut = 0;      // elements (bytes: stored bytes) that have no place today
  int64_t stored_n = 0; // bytes: the stored bytes; none: the stored elements (0: none)
};

// An element of a converted value that today's value does not hold as it was stored.
struct store_elem_seen {
  const char *from = nullptr; // the stored element (a string's pointer for strings)
  uint32_t from_kind = 0;
  const char *to = nullptr; // today's element; null when it was cut
  uint32_t to_kind = 0;
  const int32_t *index = nullptr; // its index at each level of the working lists
  const bool *shown = nullptr;    // the levels where either list has more than one element
  int32_t levels = 0;
  int64_t nth = 0; // 0 for the value's first element told, then 1, 2...
};

// Told each value of a watched load, in order: value() when the cast has decided it
// (before a conversion's elements), element() for each element a conversion changed or
// cut, done() with the final counts. Called inside the cast: a listener calls nothing of
// the library.
class store_listener {
public:
  virtual void value(const store_value_seen &v) = 0;
  virtual void element(const store_value_seen &v, const store_elem_seen &e) = 0;
  virtual void done(const store_value_seen &v) = 0;

protected:
  ~store_listener() = default;
};

// The watch of one section's read: where the counts go and who is told.
struct store_watch {
  qb_load_summary *summary = nullptr; // null: nothing is counted
  store_listener *listener = nullptr; // null: nobody is told
  // The section being read.
  const qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  bool failed = false; // the summary could not grow (reported): the section fails
  int64_t losses = 0;  // values of the section dropped, skipped or replaced
  // Records the last section read lost without a report (its header counts more than
  // it loaded, and nothing was dropped, skipped or replaced): counted as replaced.
  int64_t unexplained = 0;
};

// ---- what the cast tells (w may be null) ----
// A value kept as stored under today's prototype d.
void store_watch_kept(store_watch *w, const qb_proto *s, const qb_proto *d);
// A value dropped.
void store_watch_dropped(store_watch *w, const qb_proto *s);
// A value of stored definition s converted to today's d along plan: src is the stored
// buffer as the cast left it (strings it moved over are null there), dst today's
// buffer. Called before the stored buffer is freed.
void store_watch_converted(store_watch *w, const qb_proto *s, const qb_proto *d,
                           const qb_cast_plan &plan, const void *src, const void *dst);

// ---- what the reader tells ----
// A legacy value of a lost type passed over: its stored name, or null and its id.
void store_watch_skipped(store_watch *w, const char *name, int32_t id);
// A record of stored definition s that replaced a record or an entry.
void store_watch_replaced(store_watch *w, const qb_proto *s);
// A section begins to be read with the stored definitions table defs.
void store_watch_begin(store_watch *w, const qb_proto *defs, int32_t n_defs);
// The section ends: read whole (ok: its counts go into the summary; stored and loaded,
// its header's record count and the records loaded) or failed (its counts are let go).
void store_watch_end(store_watch *w, bool ok, int32_t stored, int32_t loaded);

// ---- the reader ----
// t_read_attrs under a watch (null: none). read.cpp.
int32_t store_read_attrs(FILE *f, qb_load_ctx *ctx, qb_proto *defs, int32_t n_defs, store_watch *w);

#endif
