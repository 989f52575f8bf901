// The attribute package on the module bus: the dispatcher of package 10 and its handlers.
#ifndef QUARB_REMOTE_REMOTE_H
#define QUARB_REMOTE_REMOTE_H

#include <stdint.h>

// The dispatcher the bus calls for every call of package 10.
extern "C" int tt_attr_package_call(int32_t code, void *a2, void *a3, void *a4);

#endif
