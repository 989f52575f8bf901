/* Control API of quarb's default module bus (host/bus_service.cpp).

   The default bus is an in-process bus: several modules register on it, each with
   its own packages, and call one another's packages by module id, package number and
   function code. A call is really encoded: bus_call packs the caller's descriptors
   into a byte message (docs/bus.md gives the wire form), the callee's dispatcher runs
   and unpacks its parameters from that message with bus_get_params, and its reply is
   packed into a reply message that the caller reads back with qh_bus_reply_get.
   Strings and arrays that the bus hands out come from the standard heap (malloc); an
   empty array is a heap block of its own, never null.

   The current module: bus_add_package registers for it, bus_self_id returns it and
   bus_call calls from it. It is the module set with qh_bus_enter, and while a
   dispatcher runs, the module called.

   Trust: the bus serves the modules of one process. A list cell travels as the raw
   8-byte address it is; the bus does not and cannot check it.

   One thread at a time, as the library itself. */
#ifndef QH_BUS_H
#define QH_BUS_H

#include <stddef.h>
#include <stdint.h>
#include "module_bus.h"

QB_SERVICE_BEGIN
/* Registers a new module; its id (1, 2, ... in order, again from 1 after qh_bus_reset), or
   0 when out of memory. */
QB_SERVICE_API int32_t qh_bus_add_module(void);
/* Makes a registered module the current one; 1, or 0 for an unknown id. */
QB_SERVICE_API int qh_bus_enter(int32_t module);
/* Removes every module, package and message (the current module becomes none). Calls
   still running when it is called return their results but restore nothing. */
QB_SERVICE_API void qh_bus_reset(void);

/* The reply to the last bus_call that the current module made:
   qh_bus_replied: 1 when the callee replied, else 0;
   qh_bus_reply_value: its function value (0 without a reply);
   qh_bus_reply_get: unpacks its results in order, with unpacking descriptors ended by 0
   (as bus_get_params; a by-reference result (6, t) is read with its element type t);
   1 on success, 0 when the results do not match the descriptors (with a report). Several
   qh_bus_reply_get calls go on where the previous one stopped; a failed one reads nothing.
   A call that is refused or not delivered leaves the caller without a reply. */
QB_SERVICE_API int qh_bus_replied(void);
QB_SERVICE_API int32_t qh_bus_reply_value(void);
QB_SERVICE_API int qh_bus_reply_get(int32_t type, ...);

/* Delivers an already encoded call message to function code of package in module, as
   bus_call would after packing: the message is checked whole before the dispatcher
   runs, and a message that cannot be decoded is refused with a report. The dispatcher's
   result, or -1 when the call is refused or cannot be delivered. */
QB_SERVICE_API int qh_bus_deliver(int32_t module, int32_t package, int32_t code,
                                  const void *message, size_t size);
QB_SERVICE_END

#endif
