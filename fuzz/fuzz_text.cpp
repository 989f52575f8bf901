// Fuzz target: any bytes as the text of an attribute of one of several types, set from
// text (leniently and strictly), printed, and listed. A text the strict reading takes
// prints as a text that it takes again and that prints the same (print, then read, is a
// round trip); a text it refuses leaves the object as it was.
//
// Input: byte 0 picks the type, byte 1 a defined type in its place; then, for a keyed
// list type, the keys of two entries as 4-byte little-endian ints (any int32, missing
// bytes read as 0); the rest is the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "qh_err.h"
#include "attlist.h"
#include "mem.h"
#include "registry.h"
#include "shape.h"
#include "values.h"
#include "walker.h"

namespace {

// The next key from the front of the input.
int32_t take_key(const uint8_t *&data, size_t &size) {
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b, ++data, --size) {
    if (size == 0) break;
    v |= uint32_t(*data) << (8 * b);
  }
  int32_t k;
  memcpy(&k, &v, sizeof k);
  return k;
}

// The attribute's text, or "<none>" when it has none.
std::string fuzz_text_of(qb_attr **cell, int32_t id) {
  char *t = nullptr;
  std::string s = t_get_attr(cell, id, &t) == 1 && t != nullptr ? t : "<none>";
  free(t);
  qh_err_clear();
  return s;
}

} // namespace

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
  t_create_attribute_array_def("tIntLLL", "tIntLL", 0, 0, nullptr); // two keys
  const char *name = types[data[0] % (sizeof types / sizeof types[0])];
  switch (data[1] % 8) {
  case 1: name = "tIntLL"; break;
  case 2: name = "tBounded"; break;
  case 3:
    if (data[0] % 2 == 0) name = "tOpq";
    break;
  case 4: name = "tIntLLL"; break;
  default: break;
  }
  data += 2;
  size -= 2;
  qb_attr *head = nullptr;
  int32_t id = t_tratt_name_to_id(name);
  const qb_proto *p = reg_proto_at(id);
  const int32_t keys = p != nullptr ? fuzz_key_count(p) : 0;
  int32_t k[2][2] = {};
  for (auto &entry : k)
    for (int32_t i = 0; i < keys && i < 2; ++i)
      entry[i] = take_key(data, size);
  std::string text(reinterpret_cast<const char *>(data), size);
  for (const auto &entry : k) {
    if (keys == 0) t_set_attr(&head, id, text.c_str());
    if (keys == 1) t_set_attr(&head, id, entry[0], text.c_str());
    if (keys == 2) t_set_attr(&head, id, entry[0], entry[1], text.c_str());
  }
  char *out = nullptr;
  t_get_attr(&head, id, &out);
  free(out);
  qb_text_node *list = nullptr;
  t_get_attlist(&head, &list);
  t_free_attlist(list);
  t_clr_rem_attrs(&head);

  // The strict reading: with the keys of each entry from the input, and with none (a
  // keyed type's text then gives them).
  for (int pass = 0; pass < 3; ++pass) {
    const int32_t n = pass < 2 ? keys : 0;
    if (pass == 1 && n == 0) continue;
    const std::string before = fuzz_text_of(&head, id);
    if (t_set_attr_text(&head, id, k[pass % 2], n, text.c_str(), 0) != 1) {
      FUZZ_CHECK(fuzz_text_of(&head, id) == before, "a refused text changed the attribute");
      continue;
    }
    const std::string printed = fuzz_text_of(&head, id);
    qb_attr *again = nullptr;
    FUZZ_CHECK(t_set_attr_text(&again, id, nullptr, 0, printed.c_str(), 0) == 1,
               "the strict reading refuses the text it printed:\n%s", printed.c_str());
    FUZZ_CHECK(fuzz_text_of(&again, id) == printed, "printed text reads back otherwise:\n%s",
               printed.c_str());
    t_clr_rem_attrs(&again);
  }
  t_clr_rem_attrs(&head);
  reg_destroy();
  qh_err_clear();
  return 0;
}
