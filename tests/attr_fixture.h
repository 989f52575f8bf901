// Fixture for attribute lists and values: a fresh registry, the default undo service
// bound and empty, recording off unless a test switches it on, no pending count vector.
#ifndef QUARB_ATTR_FIXTURE_H
#define QUARB_ATTR_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qh_undo.h"
#include "test_util.h"
#include "attlist.h"
#include "mem.h"
#include "shape.h"
#include "values.h"
#include "walker.h"

// An object's list head; frees its records when the test body ends (before TearDown,
// while the prototypes still exist).
struct test_obj {
  qb_attr *head = nullptr;
  qb_attr **cell() { return &head; }
  test_obj() = default;
  test_obj(const test_obj &) = delete;
  test_obj &operator=(const test_obj &) = delete;
  ~test_obj() { t_clr_rem_attrs(&head); }
};

class AttrTest : public RegistryTest {
protected:
  void SetUp() override {
    RegistryTest::SetUp();
    qh_undo_bind_quarb();
    qh_undo_set_accept(1);
    qh_undo_set_depth(QH_UNDO_DEFAULT_DEPTH);
    t_set_attributes_undo(0);
    val_set_pending_counts(nullptr, -1);
  }
  void TearDown() override {
    val_set_pending_counts(nullptr, -1);
    qh_undo_bind(nullptr); // releases the frames while their prototypes exist
    t_set_attributes_undo(1);
    RegistryTest::TearDown();
  }

  static qb_proto *proto(const char *name) { return tt_find_attr_proto(name); }
  static int32_t id_of(const char *name) { return t_tratt_name_to_id(name); }
  // A list (dim 0) or fixed array of base; asserts the definition succeeded.
  static int32_t define(const char *name, const char *base, int32_t dim) {
    int32_t id = dim == 1 ? t_create_attribute_def(name, base, 0, nullptr)
                          : t_create_attribute_array_def(name, base, dim, 0, nullptr);
    EXPECT_NE(id, 0) << name;
    return id;
  }
  static std::vector<int32_t> ids_in(const qb_attr *head) {
    std::vector<int32_t> v;
    for (; head != nullptr; head = head->next)
      v.push_back(head->id);
    return v;
  }
  // Keys (slot 1) of a record's entries in table order.
  static std::vector<int32_t> keys_of(const qb_attr *rec) {
    std::vector<int32_t> v;
    const auto *t = static_cast<const qb_entry *>(rec->data);
    for (int32_t i = 0; i < rec->n_entries; ++i)
      v.push_back(t[i].counts[1]);
    return v;
  }
  static int32_t get_int(qb_attr **cell, int32_t id) {
    int32_t v = -12345;
    EXPECT_EQ(t_get_val(cell, id, &v), 1);
    return v;
  }
  // Heap count vector {slot0, slot1, ...}.
  static int32_t *vec(std::initializer_list<int32_t> slots) {
    auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t) * slots.size()));
    int32_t i = 0;
    for (int32_t s : slots)
      v[i++] = s;
    return v;
  }
  // Heap string buffer of copies.
  static char **strings(std::initializer_list<const char *> items) {
    auto **b = static_cast<char **>(calloc(items.size() > 0 ? items.size() : 1, sizeof(char *)));
    size_t i = 0;
    for (const char *s : items) {
      char *c = nullptr;
      if (s != nullptr) {
        c = static_cast<char *>(malloc(strlen(s) + 1));
        memcpy(c, s, strlen(s) + 1);
      }
      b[i++] = c;
    }
    return b;
  }
  static void free_strings(char **b, int32_t n) {
    for (int32_t i = 0; b != nullptr && i < n; ++i)
      free(b[i]);
    free(b);
  }
};

#endif
