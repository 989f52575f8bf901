// Undo recording: the switch, and the frame for an attribute added to an object's list.
#include "undo_rec.h"
#include "state.h"
#include "undo_service.h"

bool urec_on() { return g_qb.undo_on != 0; }

void urec_added(qb_attr **cell, int32_t id) {
  if (!urec_on() || undo_push_frame(qb_frames::ATTR_ADDED) == 0) return;
  undo_save_ptr(cell);
  undo_save_int(id, 0);
}

extern "C" QUARB_API void t_set_attributes_undo(int32_t on) { g_qb.undo_on = on; }

extern "C" QUARB_API int32_t t_get_attributes_undo(void) { return g_qb.undo_on; }
