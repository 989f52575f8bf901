// Fuzz target: any bytes as a definitions file, parsed in pieces as start-up reads them.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "defs_text.h"
#include "init.h"
#include "registry.h"
#include "qh_err.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qh_err_set_quiet(1);
  reg_destroy();
  reg_create();
  char piece[199];
  size_t i = 0;
  while (i < size) {
    size_t n = 0;
    while (i < size && n < 198) {
      piece[n++] = char(data[i]);
      if (data[i++] == '\n') break;
    }
    piece[n] = '\0';
    tt_parse_attr_proto(piece);
  }
  reg_destroy();
  qh_err_clear();
  return 0;
}
