// Undo recording: the switch, and the frame for an attribute added to an object's list.
// Deletions (frame 130) are recorded where records are released, removals of all
// attributes (frame 135) in t_rem_attrs (attlist.cpp).
#include "undo_service.h"
#include "values.h"

int32_t g_undo_on = 1;

void tt_undo_record_added(qb_attr **cell, int32_t id) {
  if (g_undo_on == 0 || undo_push_frame(138) == 0) return;
  undo_save_ptr(cell);
  undo_save_int(id, 0);
}

extern "C" QUARB_API void t_set_attributes_undo(int32_t on) { g_undo_on = on; }
