/* The public header compiled as C, calling the shared library through it. */
#include <stdio.h>
#include <string.h>

#include "quarb.h"

int main(void) {
  qb_attr_def *def = NULL;
  /* Before start-up nothing is registered: queries answer as for unknown ids. */
  if (t_tratt_name_to_id("int") != 0 || t_tratt_id_to_name(10018) != NULL) return 1;
  if (t_vesk_att_type(10018) != 41 || t_att_type(10018) != 0) return 2;
  if (t_get_attr_def("int", &def) != -120 || def != NULL) return 3;
  puts("c header: ok");
  return 0;
}
