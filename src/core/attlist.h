// Attribute lists: the records of an object's list found, added, deleted and released;
// entry tables of multi-entry records kept sorted by key (memcmp order of the key slots,
// slot 1 up), with spare room taken from the heap block's usable size; the exported list
// operations and the recording of deletions (frame ATTR_DELETED) and removals
// (ALL_REMOVED).
//
// The entry and value stores take over buf and counts on every path: 0 on success; -1
// (out of memory, null cell, a multi-entry value without count vector) after freeing them
// with their strings.
#ifndef QUARB_CORE_ATTLIST_H
#define QUARB_CORE_ATTLIST_H

#include <stdint.h>

#include "types.h"

// The record of exactly id in the list, or null.
qb_attr *tt_find_attr(qb_attr **cell, int32_t id);
// The entry whose key (slots 1 to n_counts - 1) equals counts', or null; with one slot
// the first entry.
qb_entry *tt_find_attr_entry(qb_attr *rec, const int32_t *counts, int32_t n_counts);
// Puts an entry into rec's table, replacing the entry of an equal key.
int32_t tt_put_attr_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts);
int32_t tt_insert_attr_entry(qb_proto *p, qb_attr *rec, void *buf, int32_t *counts);
// The records of a list that a load builds, found without a walk: the list's tail, where
// a new record goes, and from 16 records on a map of each record by id with its place in
// the list (open addressing, at most three quarters full). It belongs to the load of one
// section; nothing but the adds of that load may change the list meanwhile. When the map
// cannot be had (out of memory), finds walk the list as they would without an index: the
// load is slower, never different.
struct att_list_index {
  struct slot {
    int32_t id; // 0: empty
    int32_t pos;
    qb_attr *rec;
  };
  qb_attr **tail = nullptr; // the last record's link, or the cell of an empty list
  int32_t n = 0;            // records in the list
  slot *slots = nullptr;
  uint32_t mask = 0;
  bool walk = false; // the map could not be had
  att_list_index() = default;
  att_list_index(const att_list_index &) = delete;
  att_list_index &operator=(const att_list_index &) = delete;
  ~att_list_index();
};
// Starts the index of the list in cell (its records counted once).
void att_index_begin(att_list_index *ix, qb_attr **cell);
// The record of id in the indexed list of cell and its place (*pos, when given), or null.
qb_attr *att_index_find(const att_list_index *ix, qb_attr **cell, int32_t id, int32_t *pos);
// What an add did: made the record, put an entry of a new key into the record there, or
// replaced the record's value (its entry of an equal key, its one entry, its value).
enum class att_added { created, joined, replaced };
// Stores a value (or entry) into the list, creating the record when absent (recorded as
// added); expected is a stored entry count that sizes the new table's room. *how, when
// given, tells what the add did. With ix (a load's index of the list), the record is
// found and appended through it.
int32_t tt_add_attr_value(qb_attr **cell, qb_proto *p, void *buf, int32_t *counts, int32_t expected,
                          att_added *how = nullptr, att_list_index *ix = nullptr);
// Frees a value or entry buffer with its strings.
void tt_free_attr_value(void *buf, qb_proto *p, const int32_t *counts);
// Releases a record before it leaves its list: lowers the usage count and, with cell
// given and recording on, hands the record to the undo service (*kept set); otherwise
// frees its data. 0, or -1 when its prototype is gone.
int32_t tt_release_attr(qb_attr *rec, qb_attr **cell, int32_t *kept);
// Makes room in rec's entry table for `more` entries beyond its n_entries; 0 or -1.
int32_t tt_grow_attr_entries(qb_attr *rec, int64_t more);
// Entry order: memcmp of key_len bytes of the key slots (from slot 1).
int32_t tt_cmp_attr_entry(const qb_entry *a, const qb_entry *b, size_t key_len);
// Frees an entry table block (not its entries). Every entry table is released through
// this (or t_clear_attr_data), never with a bare free().
void att_free_table(void *table);

// A record of p comes into being or is counted back (usage count and record count).
inline void att_count_record(qb_proto *p) {
  if (p->n_users != UINT32_MAX) ++p->n_users;
  if (p->n_records != UINT32_MAX) ++p->n_records;
}
// A record of p is released or handed to the undo service uncounted.
inline void att_uncount_record(qb_proto *p) {
  if (p->n_users != 0) --p->n_users;
  if (p->n_records != 0) --p->n_records;
}

#endif
