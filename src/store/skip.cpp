// Legacy value skipping: passing over the value of a record of an older layout whose
// stored prototype is unknown. Not built in this release: a record that would need it
// fails its section (the reader has reported the unknown id or name).
#include <stdio.h>

#include "store.h"

int32_t tt_skip_bad_attr(FILE *, int32_t) { return -1; }
