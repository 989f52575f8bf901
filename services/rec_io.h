/* Record I/O service: single items of data files. Each call returns 1 on success, 0 on failure. */
#ifndef QB_REC_IO_H
#define QB_REC_IO_H

#include <stdint.h>
#include <stdio.h>
#include "qb_service_api.h"

QB_SERVICE_BEGIN
QB_SERVICE_API int rec_read_int(FILE *f, int32_t *v);
QB_SERVICE_API int rec_read_short(FILE *f, int16_t *v); /* reads the same 4 bytes as an int item */
QB_SERVICE_API int rec_read_real(FILE *f, float *v);
QB_SERVICE_API int rec_read_double(FILE *f, double *v);
QB_SERVICE_API int rec_read_str(FILE *f, char **s); /* *s: new heap string, or null */
QB_SERVICE_API int rec_write_int(FILE *f, int32_t v);
QB_SERVICE_API int rec_write_real(FILE *f, float v);
QB_SERVICE_API int rec_write_double(FILE *f, double v);
QB_SERVICE_API int rec_write_str(FILE *f, const char *s); /* s may be null */
QB_SERVICE_END

#endif
