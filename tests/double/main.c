/* The library linked against a test double of the host services instead of quarb's
   default ones: start-up, a definition, a value set and read as text, a report, and a
   save and load through the double's record I/O service (argument 2: "ext" when the
   double has the record I/O extension, else every item one call as always). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "double.h"
#include "quarb.h"

extern int double_reports;
extern char double_last_code[64];
extern int double_frames;

#define CHECK(c)                                                                                   \
  do {                                                                                             \
    if (!(c)) {                                                                                    \
      fprintf(stderr, "services double: %s failed (line %d)\n", #c, __LINE__);                     \
      return 1;                                                                                    \
    }                                                                                              \
  } while (0)

int main(int argc, char **argv) {
  qb_attr *head = NULL;
  qb_attr_def *def = NULL;
  char *text = NULL;
  int32_t id;
  CHECK(argc == 2 || argc == 3);
  CHECK(t_init_attr(argv[1], NULL, NULL, NULL) == 0);
  CHECK(t_tratt_name_to_id("tIDList") == 9998);
  id = t_create_attribute_array_def("tTriple", "int", 3, 0, NULL);
  CHECK(id != 0);
  CHECK(t_set_attr(&head, id, "4 5 6") == 1);
  CHECK(double_frames == 1); /* the frame was refused: nothing kept */
  CHECK(t_get_attr(&head, id, &text) == 1);
  CHECK(strcmp(text, "{\n\t4,\n\t5,\n\t6\n}\n") == 0);
  free(text);
  CHECK(t_get_attr_def("tMissing", &def) == -120);
  CHECK(double_reports == 1 && strcmp(double_last_code, "E_QUARB_NOT_FOUND") == 0);
  CHECK(t_del_attr(&head, id) == 0 && head == NULL);
  CHECK(double_save_load(argc == 3 && strcmp(argv[2], "ext") == 0 ? "services_double_ext.bin"
                                                                  : "services_double.bin",
                         argc == 3 && strcmp(argv[2], "ext") == 0) == 0);
  puts("services double: ok");
  return 0;
}
