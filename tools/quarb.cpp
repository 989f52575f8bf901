// quarb: command-line tool for the people who write attribute definitions.
#include <stdio.h>

#include <exception>
#include <new>

#include "quarb_cmd.h"

// Nothing the command throws ends the process: a failed allocation is a failure.
int main(int argc, char **argv) {
  try {
    return quarb_main(argc, argv);
  } catch (const std::bad_alloc &) {
    fputs("quarb: out of memory\n", stderr);
  } catch (const std::exception &e) {
    fprintf(stderr, "quarb: %s\n", e.what());
  } catch (...) {
    fputs("quarb: unexpected failure\n", stderr);
  }
  return 1;
}
