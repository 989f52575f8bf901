// Undo recording: the switch (in the library state) and the frames the library opens.
// Frame codes come from the codes table; deletions are recorded where records are
// released (attlist), removals of all attributes in t_rem_attrs.
#ifndef QUARB_CORE_UNDO_REC_H
#define QUARB_CORE_UNDO_REC_H

#include <stdint.h>

#include "qb_codes.h"
#include "quarb.h"

namespace qb_frames {
#define QB_FRAME_CONSTANT(name, code) inline constexpr int32_t name = code;
QB_UNDO_FRAMES(QB_FRAME_CONSTANT)
#undef QB_FRAME_CONSTANT
} // namespace qb_frames

// Non-zero while recording is on.
bool urec_on();
// Records "attribute added" when recording is on and the service opens a frame.
void urec_added(qb_attr **cell, int32_t id);

#endif
