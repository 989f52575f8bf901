/* Module bus: calls between the host's modules. */
#ifndef QB_MODULE_BUS_H
#define QB_MODULE_BUS_H

#include <stdint.h>
#include "qb_service_api.h"

QB_SERVICE_BEGIN
typedef int (*bus_dispatcher)(int32_t code, void *a2, void *a3, void *a4);

QB_SERVICE_API int bus_add_package(int32_t package, bus_dispatcher dispatcher);
QB_SERVICE_API int bus_get_params(int32_t type, ...);          /* descriptor list ended by 0 */
QB_SERVICE_API int bus_reply(int32_t one, int32_t value, ...); /* 1, value, descriptors, 0 */
QB_SERVICE_API int bus_reply_begin(int32_t one, int32_t value, ...); /* 1, value, 0 */
QB_SERVICE_API int bus_put_params(int32_t type, ...); /* descriptor list ended by 0 */
QB_SERVICE_API int bus_flush(void);
QB_SERVICE_API void bus_free(int32_t type, ...); /* descriptor list ended by 0 */
QB_SERVICE_API int32_t bus_self_id(void);
QB_SERVICE_API int32_t bus_next_module(void); /* one id per call, then < 1 */
QB_SERVICE_API int bus_call(int32_t module, int32_t package, int32_t code, ...); /* ..., 0 */
QB_SERVICE_END

#endif
