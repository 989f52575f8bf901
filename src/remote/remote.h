// The attribute package on the module bus: the dispatcher of package 10 and its handlers.
#ifndef QUARB_REMOTE_REMOTE_H
#define QUARB_REMOTE_REMOTE_H

#include <stdint.h>

// Package number of the attribute operations, and the package (with its one function)
// that asks a module to clear its local prototypes.
constexpr int32_t QB_BUS_PACKAGE = 10;
constexpr int32_t QB_BUS_CLEAR_PACKAGE = 73;
constexpr int32_t QB_BUS_CLEAR_FUNC = 1;
// Function codes of the package: 1 to this.
constexpr int32_t QB_BUS_LAST_CODE = 16;

// Bus type codes of parameter descriptors.
enum : int32_t {
  QB_BUS_INT = 1,
  QB_BUS_STRING = 4,
  QB_BUS_ARRAY = 5,
  QB_BUS_BYREF = 6,
  QB_BUS_FLOAT = 8,
  QB_BUS_DOUBLE = 9,
  QB_BUS_RAW = 10,
  QB_BUS_BYTE = 17,
};

// The bus type of the elements of a kind's values; -1 for the record kind and any bits
// that name no kind (such values do not travel on the bus).
int32_t tt_bus_value_type(uint32_t kind);

// The dispatcher the bus calls for every call of package 10.
extern "C" int tt_attr_package_call(int32_t code, void *a2, void *a3, void *a4);

#endif
