// The attribute package on the module bus.
#include "remote.h"

#include "quarb.h"
