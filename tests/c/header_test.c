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
  /* A load summary, zeroed as the header says; a read without a stream fails and leaves
     it as it was. */
  {
    qb_load_summary sum = {0};
    qb_load_ctx ctx = {NULL, NULL, 0};
    if (t_read_attrs_summary(NULL, &ctx, NULL, 0, &sum) != -1 || sum.n_types != 0) return 4;
    if (t_load_counts_lossy(&sum.total) != 0 || t_load_counts_lossy(NULL) != 0) return 5;
    t_free_load_summary(&sum);
    if (sum.types != NULL || sum.internal != NULL) return 6;
  }
  puts("c header: ok");
  return 0;
}
