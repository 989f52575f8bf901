// quarb: command-line tool for the people who write attribute definitions.
#include <stdio.h>

#include <exception>
#include <new>

#include "quarb_cmd.h"

// Nothing the command throws ends the process: a failed allocation is a failure. What
// the command wrote to the standard output is checked at the end, whatever it was.
int main(int argc, char **argv) {
  int status = 1;
  try {
    status = quarb_main(argc, argv);
  } catch (const std::bad_alloc &) {
    fputs("quarb: out of memory\n", stderr);
  } catch (const std::exception &e) {
    fprintf(stderr, "quarb: %s\n", e.what());
  } catch (...) {
    fputs("quarb: unexpected failure\n", stderr);
  }
  return quarb_finish_output(stdout, stderr, status);
}
