/* Environment service: settings and the data and user directories. */
#ifndef QB_ENV_SERVICE_H
#define QB_ENV_SERVICE_H

#include "qb_service_api.h"

QB_SERVICE_BEGIN
QB_SERVICE_API int env_init(void *a1, void *a2, void *a3, void *a4);
QB_SERVICE_API void env_set_full_paths(void);
/* Non-zero when the setting exists: *value = heap copy of its value. */
QB_SERVICE_API int env_get(char **value, const char *name);
/* *path = heap string: file joined to the data directory. */
QB_SERVICE_API void env_data_path(const char *file, char **path);
/* *path = heap string: file joined to the user directory. */
QB_SERVICE_API void env_user_path(const char *file, char **path);
QB_SERVICE_END

#endif
