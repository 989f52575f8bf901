/* Error-stack service: the host's record of failure reports. */
#ifndef QB_ERR_STACK_H
#define QB_ERR_STACK_H

#include <stdint.h>
#include "qb_service_api.h"

QB_SERVICE_BEGIN
/* Records a report; non-zero when parameters may be attached with err_push_parm. */
QB_SERVICE_API int err_push(const char *code, int32_t line, const char *file, const char *func);
/* Attaches 1 to 4 values (const char * or int32_t, as the code prescribes) to the last report. */
QB_SERVICE_API void err_push_parm(int32_t count, ...);
/* Presents the pending reports. */
QB_SERVICE_API void err_prompt(int32_t mode);
QB_SERVICE_END

#endif
