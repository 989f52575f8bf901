/* The public header compiled as C, calling the shared library through it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qh_err.h"
#include "qh_undo.h"
#include "quarb.h"

/* The typed accessors from C: values of the shipped types set and read, mismatches refused
   with a report and the object kept, a set undone. 0, or the number of the failed check. */
static int typed_values(void) {
  qb_attr *o = NULL;
  const int32_t weight = t_tratt_name_to_id("tWeight"); /* float */
  const int32_t colour = t_tratt_name_to_id("tColour"); /* int[3] */
  const int32_t words = t_tratt_name_to_id("tStringList");
  const int32_t name = t_tratt_name_to_id("tName"); /* char[256] */
  const int32_t rgb[3] = {200, 120, 40};
  const char *const list[2] = {"alpha", "beta gamma"};
  int32_t back[3] = {0, 0, 0}, n = 0;
  char *strs[2] = {NULL, NULL}, *s = NULL;
  double d = 0;
  qb_type_layout layout;
  int32_t dims[4] = {0, 0, 0, 0};
  if (weight == 0 || colour == 0 || words == 0 || name == 0) return 10;
  /* An int for a float type: t_set_val(&o, weight, 2) would store 0.0. */
  if (t_set_int(&o, weight, 2) != 0 || qh_err_count() != 1 || o != NULL) return 11;
  qh_err_clear();
  if (t_set_real(&o, weight, 2) != 1 || t_get_real(&o, weight, &d) != 1 || d != 2.0) return 12;
  if (t_set_real(&o, weight, 3.5) != 1 || qh_undo_undo() != 0) return 13;
  if (t_get_real(&o, weight, &d) != 1 || d != 2.0) return 14; /* the second set undone */
  if (t_set_ints(&o, colour, NULL, 0, rgb, 3) != 1) return 15;
  if (t_set_ints(&o, colour, NULL, 0, rgb, 2) != 0 || qh_err_count() != 1) return 16;
  qh_err_clear();
  if (t_get_ints(&o, colour, NULL, 0, back, 3, &n) != 1 || n != 3 || back[2] != 40) return 17;
  if (t_set_strings(&o, words, NULL, 0, list, 2) != 1) return 18;
  if (t_get_strings(&o, words, NULL, 0, strs, 2, &n) != 1 || n != 2) return 19;
  if (strcmp(strs[0], "alpha") != 0 || strcmp(strs[1], "beta gamma") != 0) return 20;
  free(strs[0]);
  free(strs[1]);
  if (t_set_string(&o, name, "steel") != 1 || t_get_string(&o, name, &s) != 1) return 21;
  if (strcmp(s, "steel") != 0) return 22;
  free(s);
  if (t_get_type_layout(colour, &layout, dims, 4) != 1) return 23;
  if (layout.kind != 2 || layout.fixed != 1 || layout.multi != 0 || layout.n_dims != 2 ||
      dims[0] != 3 || dims[1] != 1)
    return 24;
  qh_undo_clear(); /* the history holds the list cell: released before it goes */
  t_clr_rem_attrs(&o);
  return 0;
}

int main(void) {
  qb_attr_def *def = NULL;
  int rc = 0;
  /* Before start-up nothing is registered: queries answer as for unknown ids. */
  if (t_tratt_name_to_id("int") != 0 || t_tratt_id_to_name(10018) != NULL) return 1;
  if (t_vesk_att_type(10018) != 41 || t_att_type(10018) != 0) return 2;
  if (t_get_attr_def("int", &def) != -120 || def != NULL) return 3;
  /* The library loaded is the header's version. */
  if (t_version() != QUARB_VERSION || strcmp(t_version_string(), QUARB_VERSION_STRING) != 0)
    return 4;
  qh_err_set_quiet(1);
  qh_undo_bind_quarb();
  if (t_init_attr(NULL, NULL, NULL, NULL) != 0) return 5;
  qh_err_clear();
  if ((rc = typed_values()) != 0) return rc;
  /* A load summary, zeroed as the header says; a read without a stream fails and leaves
     it as it was. */
  {
    qb_load_summary sum = {0};
    qb_load_ctx ctx = {NULL, NULL, 0};
    if (t_read_attrs_summary(NULL, &ctx, NULL, 0, &sum) != -1 || sum.n_types != 0) return 30;
    if (t_load_counts_lossy(&sum.total) != 0 || t_load_counts_lossy(NULL) != 0) return 31;
    t_free_load_summary(&sum);
    if (sum.types != NULL || sum.internal != NULL) return 32;
  }
  puts("c header: ok");
  return 0;
}
