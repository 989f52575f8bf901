/* Environment service: settings and the data and user directories. Every string it takes
   and gives is UTF-8 (the library opens the paths as UTF-8 names). */
#ifndef QB_ENV_SERVICE_H
#define QB_ENV_SERVICE_H

#include "qb_service_api.h"

QB_SERVICE_BEGIN
QB_SERVICE_API int env_init(void *a1, void *a2, void *a3, void *a4);
QB_SERVICE_API void env_set_full_paths(void);
/* Non-zero when the setting exists: *value = heap copy of its value. */
QB_SERVICE_API int env_get(char **value, const char *name);
/* *path = heap string: file joined to the data directory. Null when out of memory (errno
   ENOMEM, or left 0), or, with another errno, when there is no data directory: the
   service has reported why, and the library reads nothing in its place. */
QB_SERVICE_API void env_data_path(const char *file, char **path);
/* *path = heap string: file joined to the user directory. */
QB_SERVICE_API void env_user_path(const char *file, char **path);
QB_SERVICE_END

#endif
