// Default undo service: a bounded history of undo steps (one frame each, or the frames of
// a group), the steps undone that can be redone, and an index of the frames by list cell;
// frames are replayed through the library's reversing operations and released when their
// step falls off, is cleared or their list is forgotten (qh_undo.h).
#include <stdlib.h>

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "err_stack.h"
#include "qb_codes.h"
#include "qh_undo.h"
#include "undo_service.h"

namespace {

// The frame codes the library opens, as fc::ATTR_DELETED etc.
namespace fc {
#define QH_UNDO_FRAME_CODE(NAME, CODE) constexpr int32_t NAME = CODE;
QB_UNDO_FRAMES(QH_UNDO_FRAME_CODE)
#undef QH_UNDO_FRAME_CODE
} // namespace fc

struct item {
  int32_t kind;
  int32_t value;
  int32_t arg;
  void *ptr;
  int32_t pos; // BLOCK of ATTR_DELETED: the record's place in its list when it was saved
};

// Items held in the frame itself: the most a frame of the library has (ATTR_DELETED).
constexpr int32_t kInlineItems = 6;

// A frame lives in its history's deque, which never moves an element that stays, so the
// index by cell can point at it.
struct frame {
  int32_t code = 0;
  int32_t n = 0;           // items held: inline first, then in more
  bool step_start = false; // the oldest frame of its step
  bool gone = false;       // its list was forgotten: no items, never replayed
  bool indexed = false;
  item inline_items[kInlineItems] = {};
  std::vector<item> more; // items beyond the inline ones (no frame of the library has any)
  void *cell = nullptr;   // indexed: the list cell of the first item
  frame *cell_prev = nullptr, *cell_next = nullptr; // the other frames of that cell

  item &at(int32_t k) {
    return k < kInlineItems ? inline_items[k] : more[size_t(k - kInlineItems)];
  }
  const item &at(int32_t k) const {
    return k < kInlineItems ? inline_items[k] : more[size_t(k - kInlineItems)];
  }
  bool is(int32_t k, int32_t kind) const { return k < n && at(k).kind == kind; }
};

struct history {
  std::deque<frame> frames;
  int32_t steps = 0;
};

struct store {
  history undo, redo;
  std::unordered_map<void *, frame *> by_cell; // the newest frame of each cell
};

// What the items being saved go to.
enum class filling {
  none, // no frame: items are dropped, a record block is released at once
  open, // the frame the library opened last
  lost, // a frame that could not be kept whole: items are dropped, blocks released
};

struct state {
  // Made on the first frame: a deque allocates when it is constructed, and nothing may
  // allocate during static initialisation.
  std::optional<store> s;
  int32_t depth = QH_UNDO_DEFAULT_DEPTH;
  int32_t dropped = 0;
  int32_t lost = 0;
  filling fill = filling::none;
  int32_t fill_code = 0;      // code of the frame the items go to (open or lost)
  frame *open = nullptr;      // open: the frame
  history *open_in = nullptr; // and its history
  bool accept = true;
  bool releasing = false; // a frame's records are released: no frame is opened
  bool bound = false;
  qh_undo_ops ops{};
  // A step of several frames being made: the frames of a group, or of a replay's reverse.
  int32_t group_depth = 0;
  bool replaying = false;      // frames opened now make the reverse of the step replayed
  history *build_to = nullptr; // where the step goes
  bool build_started = false;  // its first frame is in
  bool build_refused = false;  // the step was lost: further frames are refused
  bool incomplete = false;     // replaying: the reverse lacks part of what the replay did
  int32_t captured = 0;        // replaying: frames opened for the reverse so far
};
constinit state g;

bool building() { return g.replaying || g.group_depth > 0; }

// ---- the index by cell ----

void index_add(frame &f, void *cell) {
  auto [it, fresh] = g.s->by_cell.try_emplace(cell, &f); // may throw: then nothing changed
  if (!fresh) {
    f.cell_next = it->second;
    it->second->cell_prev = &f;
    it->second = &f;
  }
  f.cell = cell;
  f.indexed = true;
}

void index_remove(frame &f) {
  if (!f.indexed) return;
  if (f.cell_prev != nullptr) {
    f.cell_prev->cell_next = f.cell_next;
  } else {
    auto it = g.s->by_cell.find(f.cell);
    if (f.cell_next != nullptr)
      it->second = f.cell_next;
    else
      g.s->by_cell.erase(it);
  }
  if (f.cell_next != nullptr) f.cell_next->cell_prev = f.cell_prev;
  f.cell_prev = f.cell_next = nullptr;
  f.cell = nullptr;
  f.indexed = false;
}

// ---- releasing ----

// Releases a record block owned by a frame of the given code.
void release_block(int32_t code, void *block) {
  if (block == nullptr || !g.bound) return;
  bool was = g.releasing;
  g.releasing = true;
  if (code == fc::ALL_REMOVED) { // a chain, still counted in its prototypes' usage counts
    auto *head = static_cast<qb_attr *>(block);
    while (head != nullptr) {
      if (g.ops.clr_rem_attrs(&head) == 0) break;
      qb_attr *gone = head; // its prototype is gone: its data has no known layout
      head = gone->next;
      free(gone);
    }
  } else {
    auto *rec = static_cast<qb_attr *>(block);
    g.ops.clear_attr_data(rec);
    free(rec);
  }
  g.releasing = was;
}

void release_frame(frame &f) {
  for (int32_t k = 0; k < f.n; ++k) {
    item &it = f.at(k);
    if (it.kind == QH_UNDO_BLOCK) {
      release_block(f.code, it.ptr);
      it.ptr = nullptr;
    }
  }
}

// Ends the open frame (a frame lost while filling stays lost until the next one).
void close_open() {
  if (g.fill == filling::open) g.fill = filling::none;
  g.open = nullptr;
  g.open_in = nullptr;
}

// Takes the newest (back) or oldest (front) frame out of its history, unindexed.
frame take(history &h, bool back) {
  frame &f = back ? h.frames.back() : h.frames.front();
  index_remove(f);
  if (g.open == &f) close_open();
  if (f.step_start) --h.steps;
  frame out = std::move(f);
  if (back)
    h.frames.pop_back();
  else
    h.frames.pop_front();
  return out;
}

void drop_oldest_step(history &h) {
  do {
    frame f = take(h, false);
    if (g.dropped < INT32_MAX) ++g.dropped;
    release_frame(f);
  } while (!h.frames.empty() && !h.frames.front().step_start);
}

void trim(history &h) {
  while (h.steps > g.depth && !h.frames.empty())
    drop_oldest_step(h);
}

void clear_history(history &h) {
  while (!h.frames.empty()) {
    frame f = take(h, true);
    release_frame(f);
  }
}

// Counts and reports a frame that could not be kept whole.
void report_lost(int32_t code, int32_t line, const char *func) {
  if (g.lost < INT32_MAX) ++g.lost;
  if (err_push(QB_CODE_PREFIX "UNDO_FRAME_LOST", line, "host\\undo", func) != 0)
    err_push_parm(1, code);
}

// The step being made cannot be kept whole: its frames are released and the rest of its
// frames refused. step_gone: its frames are already out.
void abandon_build(bool step_gone) {
  if (g.build_started && !step_gone && g.build_to != nullptr) {
    history &h = *g.build_to;
    while (!h.frames.empty()) {
      frame f = take(h, true);
      bool start = f.step_start;
      release_frame(f);
      if (start) break;
    }
  }
  g.build_started = false;
  g.build_refused = true;
  if (g.replaying) g.incomplete = true;
}

// The open frame cannot be kept whole: it goes, with the rest of a step being made.
void lose_open(int32_t line, const char *func) {
  const int32_t code = g.fill_code;
  history &h = *g.open_in;
  frame gone = take(h, true); // the open frame is its history's newest
  release_frame(gone);
  if (building()) abandon_build(gone.step_start);
  g.fill = filling::lost;
  g.fill_code = code;
  report_lost(code, line, func);
}

// ---- saving items ----

int32_t place_in_list(void *cell, const void *block) {
  if (cell == nullptr) return -1;
  int32_t i = 0;
  for (qb_attr *r = *static_cast<qb_attr **>(cell); r != nullptr; r = r->next, ++i)
    if (r == block) return i;
  return -1;
}

// Stores an item in the open frame. An item that cannot be stored loses the frame
// whole: what it holds is released, and so is every further item until the next frame.
void save(item it, int32_t line, const char *func) {
  if (g.fill != filling::open || g.open == nullptr) {
    if (it.kind == QH_UNDO_BLOCK)
      release_block(g.fill == filling::lost ? g.fill_code : fc::ATTR_DELETED, it.ptr);
    return;
  }
  frame &f = *g.open;
  if (it.kind == QH_UNDO_BLOCK && f.code == fc::ATTR_DELETED && f.is(0, QH_UNDO_PTR))
    it.pos = place_in_list(f.at(0).ptr, it.ptr);
  try {
    if (f.n >= kInlineItems) f.more.push_back(it);
    if (f.n == 0 && it.kind == QH_UNDO_PTR && it.ptr != nullptr) index_add(f, it.ptr);
    if (f.n < kInlineItems) f.inline_items[f.n] = it;
    ++f.n;
    return;
  } catch (...) {
    // out of memory: the frame goes below
  }
  lose_open(line, func);
  if (it.kind == QH_UNDO_BLOCK) release_block(g.fill_code, it.ptr);
}

// ---- replaying ----

bool holds(void *cell, int32_t id) {
  for (const qb_attr *r = *static_cast<qb_attr **>(cell); r != nullptr; r = r->next)
    if (r->id == id) return true;
  return false;
}

// Moves the last record of the list to position pos (a record put back by
// t_set_attr_value is appended; this returns it to where it was deleted from).
void move_last_to(qb_attr **cell, int32_t pos) {
  if (pos < 0 || *cell == nullptr) return;
  qb_attr **link = cell;
  while ((*link)->next != nullptr)
    link = &(*link)->next;
  qb_attr *last = *link;
  qb_attr **at = cell;
  for (int32_t i = 0; i < pos && *at != last; ++i)
    at = &(*at)->next;
  if (*at == last) return;
  *link = nullptr;
  last->next = *at;
  *at = last;
}

// Replays frame f through its reversing operation; false when its items do not fit or
// the operation fails. The frames that reverse the replay go to the step being made.
bool replay(frame &f) {
  switch (f.code) {
  case fc::ATTR_ADDED: {
    if (!f.is(0, QH_UNDO_PTR) || !f.is(1, QH_UNDO_INT) || f.at(0).ptr == nullptr) return false;
    auto **cell = static_cast<qb_attr **>(f.at(0).ptr);
    const int32_t id = f.at(1).value;
    const bool had = id > 0 && holds(cell, id);
    const int32_t before = g.captured;
    if (g.ops.del_attr(cell, id) != 0) return false;
    // The library hands the deleted record over in a frame of its own, unless recording
    // is off: then the record is freed and what the replay did cannot be reversed.
    if (had && g.captured == before) abandon_build(false);
    return true;
  }
  case fc::ATTR_DELETED: {
    if (!f.is(0, QH_UNDO_PTR) || !f.is(1, QH_UNDO_INT) || !f.is(2, QH_UNDO_INT) ||
        !f.is(3, QH_UNDO_BLOCK) || f.at(0).ptr == nullptr || f.at(3).ptr == nullptr)
      return false;
    auto **cell = static_cast<qb_attr **>(f.at(0).ptr);
    auto *rec = static_cast<qb_attr *>(f.at(3).ptr);
    const int32_t rec_id = rec->id;
    const bool displaces = holds(cell, rec_id);
    const int32_t before = g.captured;
    // The count saved at the deletion no longer holds when changes that were not recorded
    // (or frames that fell off the history) came between: the replay asks for no count
    // of its own, and the library keeps the count at the records that exist.
    if (g.ops.set_attr_value(cell, f.at(1).value, 0, rec) != 1) return false;
    move_last_to(cell, f.at(3).pos);
    free(rec); // the list's new record took over its data
    f.at(3).ptr = nullptr;
    // The reverse: putting the displaced record back, which the library's frame of its
    // deletion does in one operation; or, when none was displaced, deleting the record.
    if (displaces) {
      if (g.captured == before) abandon_build(false); // recording is off: it was freed
    } else if (undo_push_frame(fc::ATTR_ADDED) != 0) {
      undo_save_ptr(cell);
      undo_save_int(rec_id, 0);
    }
    return true;
  }
  case fc::ALL_REMOVED: {
    if (!f.is(0, QH_UNDO_PTR) || !f.is(1, QH_UNDO_BLOCK) || f.at(0).ptr == nullptr) return false;
    auto **cell = static_cast<qb_attr **>(f.at(0).ptr);
    auto *chain = static_cast<qb_attr *>(f.at(1).ptr);
    // The reverse takes the list's current records, still counted, as the library's
    // removal does.
    if (undo_push_frame(fc::ALL_REMOVED) != 0) undo_save_ptr(cell);
    if (g.fill == filling::open) {
      qb_attr *now = *cell;
      *cell = nullptr;
      g.ops.insert_all_attptr(cell, chain);
      f.at(1).ptr = nullptr;
      undo_save_ptr_block(now); // held in the frame itself: cannot fail
      return true;
    }
    if (*cell != nullptr) g.ops.clr_rem_attrs(cell);
    if (*cell != nullptr) return false; // records that cannot be released stay
    g.ops.insert_all_attptr(cell, chain);
    f.at(1).ptr = nullptr;
    return true;
  }
  default: return false;
  }
}

// Replays the newest step of from, its frames newest first; their reverse becomes the
// newest step of to. undoing: from is the undo history.
int32_t replay_step(history &from, history &to, bool undoing) {
  close_open();
  g.replaying = true;
  g.build_to = &to;
  g.build_started = false;
  g.build_refused = false;
  g.incomplete = false;
  g.captured = 0;
  int32_t gone = 0;
  bool ok = true;
  while (!from.frames.empty()) {
    frame f = take(from, true);
    const bool start = f.step_start;
    if (f.gone) {
      if (gone < INT32_MAX) ++gone;
    } else {
      bool done = false;
      try {
        done = replay(f);
      } catch (...) {
        done = false;
      }
      ok = ok && done;
    }
    close_open();
    release_frame(f); // what the replay did not hand back
    if (start) break;
  }
  g.replaying = false;
  // An undo whose reverse is not whole leaves a state the undone steps no longer fit.
  if (g.incomplete && undoing) clear_history(to);
  trim(to);
  g.build_to = nullptr;
  g.build_started = false;
  g.build_refused = false;
  g.incomplete = false;
  if (gone > 0 && err_push(QB_CODE_PREFIX "UNDO_LIST_GONE", __LINE__, "host\\undo",
                           undoing ? "qh_undo_undo" : "qh_undo_redo") != 0)
    err_push_parm(1, gone);
  return ok && gone == 0 ? 0 : -1;
}

int32_t replay_newest(bool undoing) {
  if (!g.bound) return -1;
  if (g.group_depth > 0) {
    (void)err_push(QB_CODE_PREFIX "UNDO_GROUP_OPEN", __LINE__, "host\\undo",
                   undoing ? "qh_undo_undo" : "qh_undo_redo");
    return -1;
  }
  if (!g.s) return -1;
  history &from = undoing ? g.s->undo : g.s->redo;
  if (from.steps == 0) return -1;
  return replay_step(from, undoing ? g.s->redo : g.s->undo, undoing);
}

void clear_all() {
  if (g.s) {
    clear_history(g.s->redo);
    clear_history(g.s->undo);
  }
  close_open();
  g.build_started = false;
  g.build_refused = false;
  g.dropped = 0;
  g.lost = 0;
}

const frame *frame_at(const history *h, int32_t i) {
  if (h == nullptr || i < 0 || size_t(i) >= h->frames.size()) return nullptr;
  return &h->frames[size_t(i)];
}
const history *undo_h() { return g.s ? &g.s->undo : nullptr; }
const history *redo_h() { return g.s ? &g.s->redo : nullptr; }

int32_t count_of(const history *h) { return h != nullptr ? int32_t(h->frames.size()) : 0; }
int32_t code_of(const history *h, int32_t i) {
  const frame *f = frame_at(h, i);
  return f == nullptr ? -1 : f->gone ? QH_UNDO_FRAME_GONE : f->code;
}
int32_t items_of(const history *h, int32_t i) {
  const frame *f = frame_at(h, i);
  return f != nullptr ? f->n : -1;
}
int item_of(const history *h, int32_t i, int32_t k, qh_undo_item *out) {
  const frame *f = frame_at(h, i);
  if (f == nullptr || out == nullptr || k < 0 || k >= f->n) return 0;
  const item &it = f->at(k);
  *out = qh_undo_item{it.kind, it.value, it.arg, it.ptr};
  return 1;
}

} // namespace

extern "C" {

int undo_push_frame(int32_t code) {
  close_open();
  g.fill = filling::none;
  if (!g.bound || !g.accept || g.releasing || g.depth <= 0) {
    if (g.replaying && !g.releasing) abandon_build(false); // the reverse cannot be kept
    return 0;
  }
  const bool in_step = building();
  if (in_step && g.build_refused) return 0;
  try {
    if (!g.s) g.s.emplace();
    history &h = g.replaying ? *g.build_to : g.s->undo;
    if (!g.replaying) clear_history(g.s->redo); // a recorded change: nothing to redo
    const bool start = !in_step || !g.build_started;
    h.frames.emplace_back();
    frame &f = h.frames.back();
    f.code = code;
    f.step_start = start;
    if (start) ++h.steps;
    if (in_step) {
      g.build_started = true;
      g.build_to = &h;
    }
    if (g.replaying) ++g.captured;
    g.open = &f;
    g.open_in = &h;
    g.fill = filling::open;
    g.fill_code = code;
    if (!g.replaying && start) trim(h); // only now: a frame that is not opened drops none
    return 1;
  } catch (...) {
    report_lost(code, __LINE__, "undo_push_frame"); // the history is as it was
    if (in_step) abandon_build(false);
    return 0;
  }
}

void undo_save_ptr(void *list_cell) {
  try {
    save(item{QH_UNDO_PTR, 0, 0, list_cell, -1}, __LINE__, "undo_save_ptr");
  } catch (...) {
  }
}

void undo_save_int(int32_t value, int32_t arg) {
  try {
    save(item{QH_UNDO_INT, value, arg, nullptr, -1}, __LINE__, "undo_save_int");
  } catch (...) {
  }
}

void undo_save_long(int32_t value, int32_t arg) {
  try {
    save(item{QH_UNDO_LONG, value, arg, nullptr, -1}, __LINE__, "undo_save_long");
  } catch (...) {
  }
}

void undo_save_ptr_block(void *record_or_chain) {
  try {
    save(item{QH_UNDO_BLOCK, 0, 0, record_or_chain, -1}, __LINE__, "undo_save_ptr_block");
  } catch (...) {
  }
}

void qh_undo_bind(const qh_undo_ops *ops) {
  try {
    clear_all();
  } catch (...) {
  }
  g.group_depth = 0;
  g.bound = ops != nullptr && ops->del_attr != nullptr && ops->set_attr_value != nullptr &&
            ops->insert_all_attptr != nullptr && ops->clear_attr_data != nullptr &&
            ops->clr_rem_attrs != nullptr;
  g.ops = g.bound ? *ops : qh_undo_ops{};
}

int32_t qh_undo_count(void) { return count_of(undo_h()); }
int32_t qh_undo_frame_code(int32_t i) { return code_of(undo_h(), i); }
int32_t qh_undo_item_count(int32_t i) { return items_of(undo_h(), i); }
int qh_undo_get_item(int32_t i, int32_t k, qh_undo_item *out) {
  return item_of(undo_h(), i, k, out);
}

int32_t qh_undo_redo_count(void) { return count_of(redo_h()); }
int32_t qh_undo_redo_frame_code(int32_t i) { return code_of(redo_h(), i); }
int32_t qh_undo_redo_item_count(int32_t i) { return items_of(redo_h(), i); }
int qh_undo_redo_get_item(int32_t i, int32_t k, qh_undo_item *out) {
  return item_of(redo_h(), i, k, out);
}

int32_t qh_undo_steps(void) { return g.s ? g.s->undo.steps : 0; }
int32_t qh_undo_redo_steps(void) { return g.s ? g.s->redo.steps : 0; }

int32_t qh_undo_undo(void) {
  try {
    return replay_newest(true);
  } catch (...) {
    return -1;
  }
}

int32_t qh_undo_redo(void) {
  try {
    return replay_newest(false);
  } catch (...) {
    return -1;
  }
}

int32_t qh_undo_begin_group(void) {
  if (g.group_depth == INT32_MAX) return g.group_depth;
  if (++g.group_depth == 1) {
    close_open();
    g.build_to = nullptr;
    g.build_started = false;
    g.build_refused = false;
  }
  return g.group_depth;
}

int32_t qh_undo_end_group(void) {
  if (g.group_depth <= 0) return -1;
  if (--g.group_depth == 0) {
    g.build_to = nullptr;
    g.build_started = false;
    g.build_refused = false;
  }
  return g.group_depth;
}

void qh_undo_forget(qb_attr **cell) {
  if (!g.s || cell == nullptr || g.replaying) return;
  auto it = g.s->by_cell.find(cell);
  if (it == g.s->by_cell.end()) return;
  frame *f = it->second;
  g.s->by_cell.erase(it);
  while (f != nullptr) {
    frame *next = f->cell_next;
    f->cell_prev = f->cell_next = nullptr;
    f->cell = nullptr;
    f->indexed = false;
    if (g.open == f) close_open();
    release_frame(*f);
    f->n = 0;
    std::vector<item>().swap(f->more);
    f->gone = true;
    f = next;
  }
}

void qh_undo_clear(void) {
  try {
    clear_all();
  } catch (...) {
  }
}

void qh_undo_set_depth(int32_t depth) {
  try {
    g.depth = depth > 0 ? depth : 0;
    if (g.s) {
      trim(g.s->undo);
      trim(g.s->redo);
    }
    if (g.depth == 0) { // the step of an open group is gone too
      close_open();
      g.build_started = false;
    }
  } catch (...) {
  }
}

int32_t qh_undo_depth(void) { return g.depth; }

void qh_undo_set_accept(int accept) { g.accept = accept != 0; }

int32_t qh_undo_dropped(void) { return g.dropped; }

int32_t qh_undo_lost(void) { return g.lost; }

} // extern "C"
