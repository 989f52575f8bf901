/* Undo service: frames of reversible changes. */
#ifndef QB_UNDO_SERVICE_H
#define QB_UNDO_SERVICE_H

#include <stdint.h>
#include "qb_service_api.h"

QB_SERVICE_BEGIN
/* Non-zero: a frame with this code was opened and items may follow. */
QB_SERVICE_API int undo_push_frame(int32_t code);
QB_SERVICE_API void undo_save_ptr(void *list_cell);
QB_SERVICE_API void undo_save_int(int32_t value, int32_t arg);
QB_SERVICE_API void undo_save_long(int32_t value, int32_t arg);
/* The service takes ownership of the record or chain of records. */
QB_SERVICE_API void undo_save_ptr_block(void *record_or_chain);
QB_SERVICE_END

#endif
