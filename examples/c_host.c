/* A host program in C: brings quarb up, defines a type, sets and reads values, saves
   them to a file and loads them back, and shows the reasons of a deliberate failure.
   Usage: c_host [DATA_FILE]; by default a file in the temporary directory. */
#include <stdio.h>
#include <stdlib.h>

#include <quarb/qh_err.h>
#include <quarb/qh_undo.h>
#include <quarb/quarb.h>

/* Prints the reports of the default error stack (the reasons of failures), then forgets them. */
static void print_reasons(void) {
  char line[512];
  for (int32_t i = 0; i < qh_err_count(); ++i)
    if (qh_err_format(i, line, (int32_t)sizeof line) >= 0) printf("  %s\n", line);
  qh_err_clear();
}

int main(int argc, char **argv) {
  char path[1024];
  const char *tmp = getenv("TMPDIR") ? getenv("TMPDIR") : getenv("TEMP") ? getenv("TEMP") : ".";
  if (argc > 1)
    snprintf(path, sizeof path, "%s", argv[1]);
  else
    snprintf(path, sizeof path, "%s/quarb_c_host.dat", tmp);

  qh_undo_bind_quarb(); /* the default undo service reverses through the library */
  if (t_init_attr(NULL, NULL, NULL, NULL) != 0) { /* reads the shipped definitions */
    puts("start-up failed:");
    print_reasons();
    return 1;
  }
  int32_t mass = t_create_attribute_def("tMass", "float", 0, NULL); /* a type of our own */
  int32_t colour = t_tratt_name_to_id("tColour");                   /* a shipped one: int[3] */
  qb_attr *obj = NULL, *back = NULL;                                /* two objects' lists */
  int32_t rgb[3] = {200, 120, 40};
  if (mass == 0 || colour == 0 || t_set_val(&obj, mass, 12.5) != 1 ||
      t_set_val(&obj, colour, rgb) != 1)
    return print_reasons(), 1;
  float m = 0;
  char *text = NULL;
  if (t_get_val(&obj, mass, &m) != 1 || t_get_attr(&obj, colour, &text) != 1)
    return print_reasons(), 1;
  printf("mass %g, colour as text:\n%s\n", m, text);
  free(text);

  /* Save: the definitions section, then one list section per object. */
  FILE *f = fopen(path, "wb");
  int saved = f != NULL && t_store_attrs_definition(f) == 0 && t_write_attrs(f, &obj, 0) == 1;
  if (f == NULL || fclose(f) != 0 || !saved) return print_reasons(), 1;
  /* Load into the second object. A load is not the user's edit: nothing of it is
     recorded for undo, so the history stays as it was. */
  qb_proto *defs = NULL;
  int32_t n_defs = 0, n = -1, recording = t_get_attributes_undo();
  qb_load_ctx ctx = {NULL, NULL, 0};
  t_set_attributes_undo(0);
  if ((f = fopen(path, "rb")) != NULL && t_load_attrs_definition(f, &defs, &n_defs) == 0) {
    n = t_read_attrs(f, &ctx, defs, n_defs);
    t_free_attrs_definition(&defs, n_defs);
  }
  t_set_attributes_undo(recording);
  if (f != NULL) fclose(f);
  remove(path);
  back = ctx.head;
  m = 0;
  if (n != 2 || t_get_val(&back, mass, &m) != 1) return print_reasons(), 1;
  printf("loaded %d attributes: mass %g\n", (int)n, m);

  /* A failure returns its failure result; the reasons are on the error stack. */
  if (t_create_attribute_def("tLength", "tNoSuchType", 0, NULL) != 0 || qh_err_count() == 0)
    return 1;
  puts("t_create_attribute_def(\"tLength\", \"tNoSuchType\") failed:");
  print_reasons();

  qh_undo_forget(&obj); /* the lists go: the undo frames that hold their cells go first */
  qh_undo_forget(&back);
  t_clr_rem_attrs(&obj);
  t_clr_rem_attrs(&back);
  return 0;
}
