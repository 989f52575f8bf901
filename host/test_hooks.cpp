// Test seams of the default services (test_hooks.h).
#include "test_hooks.h"

extern "C" int qh_bus_fail_heap_at(int32_t n) {
  int fired = qh_bus_hook::heap_fired ? 1 : 0;
  qh_bus_hook::heap_fired = false;
  qh_bus_hook::heap_countdown = n > 0 ? n : 0;
  return fired;
}
