/* A save and a load through the host's record I/O service, and what they asked of it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "double.h"
#include "quarb.h"

/* Saves five attributes through the record I/O calls, rewinds the file, loads them into a second
   list and compares the values with those set. The call counters are shared state: they are
   cleared just before the attributes are written and again just before they are read, so that
   calls made for the definitions stay out of the totals. A failed check clears ok and the run
   mostly goes on, so one run can show several failures. */
#define EXPECT(c)                                                                                  \
  do {                                                                                             \
    if (!(c)) {                                                                                    \
      fprintf(stderr, "save and load: %s failed (line %d)\n", #c, __LINE__);                       \
      ok = 0;                                                                                      \
    }                                                                                              \
  } while (0)

/* Item calls of the last save or load: ints, reals, doubles, strings, names by the
   extension. */
static int calls_are(int write, long ints, long reals, long doubles, long strs, long into) {
  const int base = write ? DOUBLE_WRITE_INT : DOUBLE_READ_INT;
  long got[5];
  got[0] = double_rec_calls(base);
  got[1] = double_rec_calls(write ? DOUBLE_WRITE_REAL : DOUBLE_READ_REAL);
  got[2] = double_rec_calls(write ? DOUBLE_WRITE_DOUBLE : DOUBLE_READ_DOUBLE);
  got[3] = double_rec_calls(write ? DOUBLE_WRITE_STR : DOUBLE_READ_STR);
  /* Compared for a save too, where the expected count is 0: writing must not read names. */
  got[4] = double_rec_calls(DOUBLE_READ_STR_INTO);
  if (got[0] == ints && got[1] == reals && got[2] == doubles && got[3] == strs && got[4] == into)
    return 1;
  fprintf(stderr,
          "%s calls: ints %ld, reals %ld, doubles %ld, strings %ld, names into a buffer %ld\n",
          write ? "write" : "read", got[0], got[1], got[2], got[3], got[4]);
  return 0;
}

int double_save_load(const char *path, int with_ext) {
  int ok = 1;
  qb_attr *head = NULL;
  qb_proto *defs = NULL;
  int32_t n_defs = 0, n, one = 0, triple[3] = {0, 0, 0}, n_items = 0;
  double pair[2] = {0, 0};
  float vec[4] = {0, 0, 0, 0};
  char **items = NULL;
  qb_load_ctx ctx = {NULL, NULL, 0};
  FILE *f;
  const int32_t t3 = t_create_attribute_array_def("tSaveTriple", "int", 3, 0, NULL);
  const int32_t t2 = t_create_attribute_array_def("tSavePair", "double", 2, 0, NULL);
  const int32_t t1 = t_create_attribute_def("tSaveOne", "int", 0, NULL);
  const int32_t v3 = t_tratt_name_to_id("tVec3"), sl = t_tratt_name_to_id("tStringList");
  EXPECT(t3 != 0 && t2 != 0 && t1 != 0 && v3 > 0 && sl > 0);
  EXPECT(t_set_attr(&head, t3, "-1 2 2147483647") == 1);
  EXPECT(t_set_attr(&head, t2, "0.5 -1e300") == 1);
  EXPECT(t_set_attr(&head, t1, "7") == 1);
  EXPECT(t_set_attr(&head, v3, "1.5 2 3") == 1);
  EXPECT(t_set_attr(&head, sl, "one\ntwo") == 1);
  f = fopen(path, "w+b");
  EXPECT(f != NULL);
  /* The call counts below hold only when all five attributes were set, so a failed set-up ends
     here. */
  if (f == NULL || !ok) return 1;

  EXPECT(t_store_attrs_definition(f) == 0);
  double_rec_reset();
  /* Item by item the ints are 2 for the section, 3 for the triple, 1 for the single int and 1 for
     the list's count, 7 in all; moving the triple as a block leaves 4. */
  EXPECT(t_write_attrs(f, &head, 0) == 1);
  /* Every element an item call, or arrays as blocks (a single int stays an item); the
     section's marker and count, and the list's count slot, are ints; every name a string. */
  if (with_ext)
    EXPECT(calls_are(1, 4, 0, 0, 7, 0));
  else
    EXPECT(calls_are(1, 2 + 3 + 1 + 1, 4, 2, 5 + 2, 0));

  /* A stream open for update needs a repositioning call between writing and reading. */
  rewind(f);
  EXPECT(t_load_attrs_definition(f, &defs, &n_defs) == 0);
  double_rec_reset();
  n = t_read_attrs(f, &ctx, defs, n_defs);
  EXPECT(n == 5);
  /* The five names move to the extension's reader; the list's two items still come through
     rec_read_str. */
  if (with_ext)
    EXPECT(calls_are(0, 4, 0, 0, 2, 5));
  else
    EXPECT(calls_are(0, 2 + 3 + 1 + 1, 4, 2, 5 + 2, 0));
  EXPECT(t_get_val(&ctx.head, t3, triple) == 1 && triple[0] == -1 && triple[2] == 2147483647);
  /* Exact comparison is right because the bits are stored unchanged; -1e300 would not survive a
     detour through float. */
  EXPECT(t_get_val(&ctx.head, t2, pair) == 1 && pair[0] == 0.5 && pair[1] == -1e300);
  EXPECT(t_get_val(&ctx.head, t1, &one) == 1 && one == 7);
  /* The text gave three numbers but the type holds four floats, hence 4 real calls above and a
     last element of 0. */
  EXPECT(t_get_val(&ctx.head, v3, vec) == 1 && vec[0] == 1.5f && vec[2] == 3.0f && vec[3] == 0);
  EXPECT(t_get_val(&ctx.head, sl, &n_items, &items) == 1 && n_items == 2 && items != NULL &&
         strcmp(items[0], "one") == 0 && strcmp(items[1], "two") == 0);
  if (items != NULL) {
    int32_t i;
    /* The caller owns each string as well as the array, so the strings go first. */
    for (i = 0; i < n_items; ++i)
      free(items[i]);
    free(items);
  }
  t_free_attrs_definition(&defs, n_defs);
  t_clr_rem_attrs(&ctx.head);
  t_clr_rem_attrs(&head);
  fclose(f);
  /* Removed only after fclose, since Windows refuses to delete a file that is open this way. */
  remove(path);
  return ok ? 0 : 1;
}
