/* A host whose record I/O service lives in a library of its own, which the library finds
   at run time: a save and a load through it. Arguments: the data directory, then "ext"
   when that service has the record I/O extension. */
#include <stdio.h>
#include <string.h>

#include "double.h"
#include "quarb.h"

int main(int argc, char **argv) {
  const int ext = argc == 3 && strcmp(argv[2], "ext") == 0;
  if (argc < 2 || t_init_attr(argv[1], NULL, NULL, NULL) != 0) {
    fprintf(stderr, "services library: start-up failed\n");
    return 1;
  }
  if (double_save_load(ext ? "services_library_ext.bin" : "services_library.bin", ext) != 0)
    return 1;
  puts("services library: ok");
  return 0;
}
