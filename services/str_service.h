/* String service: name hashing and heap copies of strings. */
#ifndef QB_STR_SERVICE_H
#define QB_STR_SERVICE_H

#include <stdint.h>
#include "qb_service_api.h"

QB_SERVICE_BEGIN
/* Bucket of s: 0 <= result < n_buckets, the same every time. */
QB_SERVICE_API int32_t str_hash(const char *s, int32_t n_buckets);
/* *slot = heap copy of s (null for null); the old content of *slot is not freed. */
QB_SERVICE_API void str_assign(char **slot, const char *s);
QB_SERVICE_END

#endif
