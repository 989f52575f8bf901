/* What the services double records of the record I/O calls it was asked for, and the save
   and load check the double's programs run. */
#ifndef QB_TEST_DOUBLE_H
#define QB_TEST_DOUBLE_H

#include "qb_service_api.h"

enum {
  DOUBLE_READ_INT,
  DOUBLE_READ_SHORT,
  DOUBLE_READ_REAL,
  DOUBLE_READ_DOUBLE,
  DOUBLE_READ_STR,
  DOUBLE_WRITE_INT,
  DOUBLE_WRITE_REAL,
  DOUBLE_WRITE_DOUBLE,
  DOUBLE_WRITE_STR,
  DOUBLE_READ_STR_INTO, /* the extension's name reads */
  DOUBLE_REC_N
};

QB_SERVICE_BEGIN
/* Calls of op since the last reset. */
QB_SERVICE_API long double_rec_calls(int op);
QB_SERVICE_API void double_rec_reset(void);
QB_SERVICE_END

#ifdef __cplusplus
extern "C" {
#endif
/* Saves an object of int, double and float arrays, a single int and a string list to
   path, reads it back and checks the values and the record I/O calls: with_ext 0, every
   element an item call and every name rec_read_str; 1, arrays moved as blocks and names
   read by the extension. 0 when all holds, else 1 with a message on stderr. */
int double_save_load(const char *path, int with_ext);
#ifdef __cplusplus
}
#endif

#endif
