// Default module bus: an in-process bus that really encodes every call.
#include "qh_bus.h"
