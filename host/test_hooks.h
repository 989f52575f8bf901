/* Test seams of the default services, for quarb's own tests: the functions are built into
   the test library quarb_host_hooks only, never into the shipped libraries, and this
   header is not installed. */
#ifndef QH_TEST_HOOKS_H
#define QH_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
// The module bus's side of its seam (host/bus_service.cpp).
namespace qh_bus_hook {
extern int32_t heap_countdown; // > 0: the allocation that brings it to 0 fails
extern bool heap_fired;        // the armed failure happened
} // namespace qh_bus_hook

// The environment service's (host/env_service.cpp).
namespace qh_env_hook {
// When set, the service cannot name the module that holds it, as when the system does
// not tell; the reason it then reports.
extern const char *module_unknown;
} // namespace qh_env_hook

extern "C" {
#endif

/* The heap blocks the bus hands out (the strings and arrays that bus_get_params and
   qh_bus_reply_get allocate): from now on the n-th such allocation fails, once (n >= 1);
   n <= 0 disarms. Returns 1 when the failure armed before happened, else 0. */
int qh_bus_fail_heap_at(int32_t n);

#ifdef __cplusplus
}
#endif

#endif
