/* Record I/O service: single items of data files. Each call returns 1 on success, 0 on failure. */
#ifndef QB_REC_IO_H
#define QB_REC_IO_H

#include <stddef.h>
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

/* Optional extension. A service that has it also exports rec_io_ext, which returns its
   table (static storage, the same every call). The library looks rec_io_ext up in the
   module that holds the service's rec_read_int, once (on Windows through that module's
   export table, so the service may live in a DLL of its own; elsewhere as a weak symbol),
   and uses the nine calls above alone when there is none. A service that leaves it out
   exports nothing more. */

/* flags: the service's int, real and double items are their 4 or 8 bytes in little-endian
   order, moved by the stream's own fread and fwrite with nothing before, between or after
   them; so the library may move an array of such items as one block (on a little-endian
   host only: elsewhere it keeps to the item calls). */
#define REC_IO_PLAIN_ITEMS 0x1u

typedef struct rec_io_ext_table {
  /* sizeof(rec_io_ext_table) as the service was built: a member lying beyond it is
     missing, so a later library uses an older service's table as far as it goes. */
  uint32_t size;
  uint32_t flags; /* REC_IO_PLAIN_ITEMS, or 0 */
  /* Reads a string item as rec_read_str does, into buf (cap bytes, cap at least 1) when
     the string and its terminating zero fit, else into a new heap string. 1 with *s set
     to buf, to the heap string (the caller frees it) or to null for the null string; 0
     on failure with *s null (buf may have been written). Null: the library reads names
     with rec_read_str. */
  int (*read_str_into)(FILE *f, char *buf, size_t cap, char **s);
} rec_io_ext_table;

QB_SERVICE_API const rec_io_ext_table *rec_io_ext(void);
QB_SERVICE_END

#endif
