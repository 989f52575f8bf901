/* Overrides of quarb's default environment service (host/env_service.cpp).

   The default service reads settings from the process environment (on Windows as
   Unicode, GetEnvironmentVariableW); its values and paths are UTF-8. The data
   directory comes from QUARB_DATA_DIR, else the definitions shipped with quarb: in a
   build tree the source tree's data/ (named by the build's marker file), else
   share/quarb of the install the service lies in, found from the module that holds it.
   When neither exists, or the module's place cannot be found, env_data_path reports
   E_QUARB_DATA_DIR_UNKNOWN (what it tried, and QUARB_DATA_DIR) and gives a null path
   with errno ENOENT. The user directory comes from QUARB_USER_DIR, else the home
   directory (HOME, on Windows USERPROFILE), else the current directory.

   An override replaces one name of the process environment for the service only,
   QUARB_DATA_DIR and QUARB_USER_DIR included, without touching the environment
   itself. A host that links its own environment service does not have these.

   Out of memory: env_get returns non-zero with *value null when the setting exists
   but its copy cannot be made, so a caller does not take it as not set (and, say, load
   a default in its place); a name that is not set gives 0 and a null *value.
   env_data_path and env_user_path give a null *path (errno ENOMEM). The service
   allocates nothing before its first call, and no exception leaves its functions.

   Threads: none; like the library, the service runs in the host's single thread. */
#ifndef QH_ENV_H
#define QH_ENV_H

#include "qb_service_api.h"

QB_SERVICE_BEGIN
/* From now on name reads as value; a null value makes it read as not set. */
QB_SERVICE_API void qh_env_override(const char *name, const char *value);
/* Drops every override: all names come from the process environment again. */
QB_SERVICE_API void qh_env_clear_overrides(void);
QB_SERVICE_END

#endif
