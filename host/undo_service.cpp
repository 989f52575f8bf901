// Default undo service: a bounded history of frames, replayed through the library's
// reversing operations and released when they fall off or are cleared (qh_undo.h).
#include <stdlib.h>

#include <deque>
#include <optional>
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

struct frame {
  int32_t code;
  std::vector<item> items;
};

// What the items being saved go to.
enum class filling {
  none, // no frame: items are dropped, a record block is released at once
  open, // the newest frame of the history
  lost, // a frame that could not be kept whole: items are dropped, blocks released
};

struct state {
  // Made on the first frame: a deque allocates when it is constructed, and nothing may
  // allocate during static initialisation.
  std::optional<std::deque<frame>> frames;
  int32_t depth = QH_UNDO_DEFAULT_DEPTH;
  int32_t dropped = 0;
  int32_t lost = 0;
  filling fill = filling::none;
  int32_t fill_code = 0; // code of the frame the items go to (open or lost)
  bool accept = true;
  bool busy = false; // replaying or releasing: no frame is opened
  bool bound = false;
  qh_undo_ops ops{};
};
constinit state g;

size_t n_frames() { return g.frames ? g.frames->size() : 0; }

// Releases a record block owned by a frame of the given code.
void release_block(int32_t code, void *block) {
  if (block == nullptr || !g.bound) return;
  bool was = g.busy;
  g.busy = true;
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
  g.busy = was;
}

void release_frame(frame &f) {
  for (item &it : f.items)
    if (it.kind == QH_UNDO_BLOCK) {
      release_block(f.code, it.ptr);
      it.ptr = nullptr;
    }
}

void drop_oldest() {
  frame f = std::move(g.frames->front());
  g.frames->pop_front();
  ++g.dropped;
  release_frame(f);
}

// Counts and reports a frame that could not be kept whole.
void report_lost(int32_t code, int32_t line, const char *func) {
  if (g.lost < INT32_MAX) ++g.lost;
  if (err_push(QB_CODE_PREFIX "UNDO_FRAME_LOST", line, "host\\undo", func) != 0)
    err_push_parm(1, code);
}

int32_t place_in_list(void *cell, const void *block) {
  if (cell == nullptr) return -1;
  int32_t i = 0;
  for (qb_attr *r = *static_cast<qb_attr **>(cell); r != nullptr; r = r->next, ++i)
    if (r == block) return i;
  return -1;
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

bool is(const std::vector<item> &v, size_t i, int32_t kind) {
  return i < v.size() && v[i].kind == kind;
}

// Replays frame f through its reversing operation; false when its items do not fit.
bool replay(frame &f) {
  const std::vector<item> &v = f.items;
  switch (f.code) {
  case fc::ATTR_ADDED:
    if (!is(v, 0, QH_UNDO_PTR) || !is(v, 1, QH_UNDO_INT) || v[0].ptr == nullptr) return false;
    return g.ops.del_attr(static_cast<qb_attr **>(v[0].ptr), v[1].value) == 0;
  case fc::ATTR_DELETED: {
    if (!is(v, 0, QH_UNDO_PTR) || !is(v, 1, QH_UNDO_INT) || !is(v, 2, QH_UNDO_INT) ||
        !is(v, 3, QH_UNDO_BLOCK) || v[0].ptr == nullptr || v[3].ptr == nullptr)
      return false;
    auto **cell = static_cast<qb_attr **>(v[0].ptr);
    auto *rec = static_cast<qb_attr *>(v[3].ptr);
    // The count saved at the deletion no longer holds when changes that were not recorded
    // (or frames that fell off the history) came between: the replay asks for no count
    // of its own, and the library keeps the count at the records that exist.
    if (g.ops.set_attr_value(cell, v[1].value, 0, rec) != 1) return false;
    move_last_to(cell, v[3].pos);
    free(rec); // the list's new record took over its data
    f.items[3].ptr = nullptr;
    return true;
  }
  case fc::ALL_REMOVED: {
    if (!is(v, 0, QH_UNDO_PTR) || !is(v, 1, QH_UNDO_BLOCK) || v[0].ptr == nullptr) return false;
    auto **cell = static_cast<qb_attr **>(v[0].ptr);
    if (*cell != nullptr) g.ops.clr_rem_attrs(cell);
    if (*cell != nullptr) return false; // records that cannot be released stay
    g.ops.insert_all_attptr(cell, static_cast<qb_attr *>(v[1].ptr));
    f.items[1].ptr = nullptr;
    return true;
  }
  default: return false;
  }
}

// Stores an item in the open frame. An item that cannot be stored loses the frame
// whole: what it holds is released, and so is every further item until the next frame.
void save(item it, int32_t line, const char *func) {
  if (g.fill != filling::open || n_frames() == 0) {
    if (it.kind == QH_UNDO_BLOCK)
      release_block(g.fill == filling::lost ? g.fill_code : fc::ATTR_DELETED, it.ptr);
    return;
  }
  frame &f = g.frames->back();
  if (it.kind == QH_UNDO_BLOCK && f.code == fc::ATTR_DELETED && is(f.items, 0, QH_UNDO_PTR))
    it.pos = place_in_list(f.items[0].ptr, it.ptr);
  try {
    f.items.push_back(it);
    return;
  } catch (...) {
    // out of memory: the frame goes below
  }
  frame gone = std::move(f);
  g.frames->pop_back();
  g.fill = filling::lost;
  g.fill_code = gone.code;
  release_frame(gone);
  if (it.kind == QH_UNDO_BLOCK) release_block(gone.code, it.ptr);
  report_lost(gone.code, line, func);
}

// Ends the open frame (a frame lost while filling stays lost until the next one).
void close_open() {
  if (g.fill == filling::open) g.fill = filling::none;
}

void clear_all() {
  while (n_frames() > 0) {
    frame f = std::move(g.frames->back());
    g.frames->pop_back();
    release_frame(f);
  }
  close_open();
  g.dropped = 0;
  g.lost = 0;
}

const frame *frame_at(int32_t i) {
  if (i < 0 || size_t(i) >= n_frames()) return nullptr;
  return &(*g.frames)[size_t(i)];
}

} // namespace

extern "C" {

int undo_push_frame(int32_t code) {
  g.fill = filling::none;
  if (!g.bound || !g.accept || g.busy || g.depth <= 0) return 0;
  try {
    if (!g.frames) g.frames.emplace();
    g.frames->push_back(frame{code, {}});
  } catch (...) {
    report_lost(code, __LINE__, "undo_push_frame"); // the history is as it was
    return 0;
  }
  g.fill = filling::open;
  g.fill_code = code;
  while (n_frames() > size_t(g.depth)) // only now: a frame that is not opened drops none
    drop_oldest();
  return 1;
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
  g.bound = ops != nullptr && ops->del_attr != nullptr && ops->set_attr_value != nullptr &&
            ops->insert_all_attptr != nullptr && ops->clear_attr_data != nullptr &&
            ops->clr_rem_attrs != nullptr;
  g.ops = g.bound ? *ops : qh_undo_ops{};
}

int32_t qh_undo_count(void) { return int32_t(n_frames()); }

int32_t qh_undo_frame_code(int32_t i) {
  const frame *f = frame_at(i);
  return f != nullptr ? f->code : -1;
}

int32_t qh_undo_item_count(int32_t i) {
  const frame *f = frame_at(i);
  return f != nullptr ? int32_t(f->items.size()) : -1;
}

int qh_undo_get_item(int32_t i, int32_t k, qh_undo_item *out) {
  const frame *f = frame_at(i);
  if (f == nullptr || out == nullptr || k < 0 || size_t(k) >= f->items.size()) return 0;
  const item &it = f->items[size_t(k)];
  *out = qh_undo_item{it.kind, it.value, it.arg, it.ptr};
  return 1;
}

int32_t qh_undo_undo(void) {
  if (n_frames() == 0 || !g.bound) return -1;
  frame f = std::move(g.frames->back());
  g.frames->pop_back();
  close_open();
  g.busy = true;
  bool ok = false;
  try {
    ok = replay(f);
  } catch (...) {
    ok = false;
  }
  release_frame(f); // what the replay did not hand back
  g.busy = false;
  return ok ? 0 : -1;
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
    while (n_frames() > size_t(g.depth))
      drop_oldest();
    if (n_frames() == 0) close_open();
  } catch (...) {
  }
}

int32_t qh_undo_depth(void) { return g.depth; }

void qh_undo_set_accept(int accept) { g.accept = accept != 0; }

int32_t qh_undo_dropped(void) { return g.dropped; }

int32_t qh_undo_lost(void) { return g.lost; }

} // extern "C"
