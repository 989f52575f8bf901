// Fuzz target: any bytes as the text of an attribute of one of several types, set from
// text, printed, and listed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qh_err.h"
#include "attlist.h"
#include "mem.h"
#include "registry.h"
#include "shape.h"
#include "values.h"
#include "walker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *types[] = {"char",        "int",       "tBool",   "float",  "double",
                                "string",      "opaque",    "tVec3",   "tFrame", "tName",
                                "tStringList", "tNameList", "tIDList", "tPose",  "tFile"};
  if (size < 2) return 0;
  qh_err_set_quiet(1);
  t_set_attributes_undo(0);
  reg_destroy();
  reg_create();
  t_create_attribute_array_def("tIntLL", "tStringList", 0, 0, nullptr);
  t_create_attribute_array_def("tBounded", "tStringList", 3, 0, nullptr);
  t_create_attribute_array_def("tOpq", "opaque", 0, 0, nullptr);
  const char *name = types[data[0] % (sizeof types / sizeof types[0])];
  if (data[1] % 4 == 1) name = "tIntLL";
  if (data[1] % 4 == 2) name = "tBounded";
  if (data[1] % 4 == 3 && data[0] % 2 == 0) name = "tOpq";
  std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  qb_attr *head = nullptr;
  int32_t id = t_tratt_name_to_id(name);
  const qb_proto *p = reg_proto_at(id);
  int keys = 0; // key ints the type takes before its text
  for (int32_t s = 1; proto_is_multi(p) && s < p->n_counts && s < p->n_dims; ++s)
    keys += p->dims[s] == 0 ? 1 : 0;
  for (int32_t k : {int32_t(data[1]), 7}) {
    if (keys == 0) t_set_attr(&head, id, text.c_str());
    if (keys == 1) t_set_attr(&head, id, k, text.c_str());
    if (keys == 2) t_set_attr(&head, id, k, 1, text.c_str());
  }
  char *out = nullptr;
  t_get_attr(&head, id, &out);
  free(out);
  qb_text_node *list = nullptr;
  t_get_attlist(&head, &list);
  t_free_attlist(list);
  t_clr_rem_attrs(&head);
  reg_destroy();
  qh_err_clear();
  return 0;
}
