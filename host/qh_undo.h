/* Control and inspection API of quarb's default undo service (host/undo_service.cpp).

   The service keeps a bounded history of undo steps and, beside it, the steps that were
   undone and can be redone. The library opens a frame with undo_push_frame and saves its
   items into it; each frame is a step of its own, or the frames recorded between
   qh_undo_begin_group and qh_undo_end_group make one step. qh_undo_undo replays the
   newest step, its frames newest first, through the operations that reverse them;
   qh_undo_redo replays the newest undone step. A step that falls off the history or is
   cleared releases the records its frames own. A host that links its own undo service
   does not have these functions.

   Binding: the service reverses and releases through the library's own operations,
   which it reaches through the table given to qh_undo_bind (this keeps the service
   library free of references into the library, as a Windows DLL must be). Until it is
   bound the service opens no frame, so the library frees what it deletes, as with
   recording off. A host calls qh_undo_bind_quarb() once after loading the library.

   Frames (codes as the library pushes them, named in qb_codes.h) and their replay:
     138 attribute added     items: list cell, id            replay: t_del_attr
     130 attribute deleted   items: list cell, id, usage count, record, 0, 1
                             replay: t_set_attr_value with a usage count of 0, which
                             the library raises to the records that exist (the saved
                             count is stale once changes that were not recorded came
                             between); the record comes back at the place it had
     135 all removed         items: list cell, chain          replay: the list's current
                             records are taken out (kept for the redo), then
                             t_insert_all_attptr
   Ownership: a record saved under 130 (already uncounted by the library) is released
   with t_clear_attr_data and free; a chain saved under 135 (still counted) with
   t_clr_rem_attrs, which also lowers its prototypes' usage counts. A replayed frame
   hands its records back to the list; only the husk of a 130 record is freed.

   Redo: while a step is replayed the service keeps the frames that reverse it, as one
   step of the other history: those the library records during the replay (the 130 of a
   record that a replayed 138 deletes, or that a replayed 130 displaces), a 138 for a
   record a replayed 130 puts back where it displaced none, and a 135 holding the records
   a replayed 135 took out. So an undone step is redone by the same replay, and a redone
   step can be undone again. Any change the library records outside a replay releases
   every undone step. When the reverse of a replay cannot be kept whole (recording was
   switched off, so the library recorded no 130 for a record it deleted; or out of
   memory), an undo releases every undone step, and a redo keeps no undo step for what it
   did.

   Lists that go away: the frames keep the list cells they were saved with. Before a list
   cell goes away, the host calls qh_undo_forget(cell): every frame of either history
   that holds the cell releases its records and stays as a frame of code
   QH_UNDO_FRAME_GONE without items. Such a frame is never replayed: an undo or redo of
   its step reports E_QUARB_UNDO_LIST_GONE (parameter: the number of such frames),
   replays the other frames of the step and returns -1. The service finds the frames of
   a cell through an index by cell, so qh_undo_forget costs time in proportion to the
   frames of that cell, not to the history. A load is not the user's edit: load with
   recording off (t_get_attributes_undo, t_set_attributes_undo(0), then the switch put
   back), so that no frame holds the new lists and no earlier step is pushed out.

   While a frame is released the service opens no frame. Items saved while no frame is
   open are dropped (a record block is released at once as a 130 record would be).

   Out of memory: the history holds whole steps or none. A frame that cannot be opened
   is refused (undo_push_frame returns 0 and the library frees what it deletes, as with
   recording off); the frames held stay as they were. When an item cannot be stored,
   the frame being filled is dropped whole: the records it holds are released as if it
   had fallen off, and every further item saved for it is dropped too (a record block
   is released at once, by that frame's code) until the next undo_push_frame. Either
   way the change itself is done, unrecorded, and the service reports
   E_QUARB_UNDO_FRAME_LOST (parameter: the frame code) and counts the frame in
   qh_undo_lost. A frame lost inside a group drops the group's whole step, and the
   service refuses the rest of the group's frames (the changes are done unrecorded).
   The service allocates nothing before the first frame is opened, and no exception
   leaves its functions.

   Threads: none; like the library, the service runs in the host's single thread. */
#ifndef QH_UNDO_H
#define QH_UNDO_H

#include <stdint.h>

#include "qb_service_api.h"
#include "quarb.h"

#define QH_UNDO_DEFAULT_DEPTH 256
/* Code of a frame whose list was forgotten (qh_undo_forget): no items, never replayed. */
#define QH_UNDO_FRAME_GONE 0

/* The library operations the service replays and releases through. */
typedef struct qh_undo_ops {
  int32_t (*del_attr)(qb_attr **cell, int32_t id);
  int32_t (*set_attr_value)(qb_attr **cell, int32_t id, int32_t n_users, qb_attr *rec);
  void (*insert_all_attptr)(qb_attr **cell, qb_attr *chain);
  int32_t (*clear_attr_data)(qb_attr *rec);
  int32_t (*clr_rem_attrs)(qb_attr **cell);
} qh_undo_ops;

/* Kinds of saved items, as the service function that saved them. */
enum { QH_UNDO_PTR = 1, QH_UNDO_INT = 2, QH_UNDO_LONG = 3, QH_UNDO_BLOCK = 4 };

typedef struct qh_undo_item {
  int32_t kind;  /* QH_UNDO_* */
  int32_t value; /* INT and LONG: the value */
  int32_t arg;   /* INT and LONG: the second argument */
  void *ptr;     /* PTR: the list cell; BLOCK: the record or chain (owned by the service) */
} qh_undo_item;

QB_SERVICE_BEGIN
/* Binds the service to the library's operations (copied); null unbinds. Frames held
   before are released first, with the operations they were saved under. */
QB_SERVICE_API void qh_undo_bind(const qh_undo_ops *ops);
/* Frames of the undo history, oldest first (every step's frames, in the order recorded). */
QB_SERVICE_API int32_t qh_undo_count(void);
/* Code of frame i (0 = oldest), -1 for a bad index. */
QB_SERVICE_API int32_t qh_undo_frame_code(int32_t i);
/* Items of frame i, -1 for a bad index. */
QB_SERVICE_API int32_t qh_undo_item_count(int32_t i);
/* Fills *out with item k of frame i; 1, or 0 for a bad index or null out. */
QB_SERVICE_API int qh_undo_get_item(int32_t i, int32_t k, qh_undo_item *out);
/* Replays and removes the newest step, its frames newest first: 0; -1 when there is
   none, the service is not bound, a group is open (reported: E_QUARB_UNDO_GROUP_OPEN),
   or a frame of the step could not be replayed (it is then released; the step's other
   frames are replayed). What the replay did can be redone. */
QB_SERVICE_API int32_t qh_undo_undo(void);
/* Releases every frame of both histories and resets the dropped and lost counts. An
   open group stays open; its step starts again with its next frame. */
QB_SERVICE_API void qh_undo_clear(void);
/* History bound (steps kept in each history; 0 or less: no frame is opened). Older steps
   beyond it are released. Default QH_UNDO_DEFAULT_DEPTH. */
QB_SERVICE_API void qh_undo_set_depth(int32_t depth);
QB_SERVICE_API int32_t qh_undo_depth(void);
/* accept 0: undo_push_frame refuses every frame (returns 0) until accept is non-zero. */
QB_SERVICE_API void qh_undo_set_accept(int accept);
/* Frames released because their step fell off a history, since the last qh_undo_clear. */
QB_SERVICE_API int32_t qh_undo_dropped(void);
/* Frames lost because they could not be kept whole (out of memory when the frame was
   opened or an item saved; each reported as E_QUARB_UNDO_FRAME_LOST), since the last
   qh_undo_clear. */
QB_SERVICE_API int32_t qh_undo_lost(void);

/* ---- lists that go away, redo, groups ---- */

/* The list whose cell this is goes away: every frame of either history that holds it
   releases its records and becomes a frame of code QH_UNDO_FRAME_GONE. Null, or a cell
   no frame holds: nothing. */
QB_SERVICE_API void qh_undo_forget(qb_attr **cell);
/* Replays and removes the newest undone step (results as qh_undo_undo); what it did can
   be undone again. Undone steps are kept until the next change the library records. */
QB_SERVICE_API int32_t qh_undo_redo(void);
/* Opens a group: the frames recorded until the matching qh_undo_end_group make one step.
   Groups nest; only the outermost makes the step (none when nothing was recorded). The
   nesting depth after the call. */
QB_SERVICE_API int32_t qh_undo_begin_group(void);
/* Closes the innermost group: the nesting depth after the call, -1 when none is open. */
QB_SERVICE_API int32_t qh_undo_end_group(void);
/* Steps of the undo history (what qh_undo_undo can undo) and of the redo history. */
QB_SERVICE_API int32_t qh_undo_steps(void);
QB_SERVICE_API int32_t qh_undo_redo_steps(void);
/* The redo history's frames, as qh_undo_count, qh_undo_frame_code, qh_undo_item_count
   and qh_undo_get_item give the undo history's (0 = the oldest; the newest step is the
   next to be redone). */
QB_SERVICE_API int32_t qh_undo_redo_count(void);
QB_SERVICE_API int32_t qh_undo_redo_frame_code(int32_t i);
QB_SERVICE_API int32_t qh_undo_redo_item_count(int32_t i);
QB_SERVICE_API int qh_undo_redo_get_item(int32_t i, int32_t k, qh_undo_item *out);
QB_SERVICE_END

/* Binds the service to the library's exported operations (compiled in the caller,
   which links the library). */
static inline void qh_undo_bind_quarb(void) {
  qh_undo_ops ops;
  ops.del_attr = t_del_attr;
  ops.set_attr_value = t_set_attr_value;
  ops.insert_all_attptr = t_insert_all_attptr;
  ops.clear_attr_data = t_clear_attr_data;
  ops.clr_rem_attrs = t_clr_rem_attrs;
  qh_undo_bind(&ops);
}

#endif
