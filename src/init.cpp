// Start-up: the old definitions (first pass) and the current registry (second pass),
// and the release of stored definitions tables.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "defs.h"
#include "env_service.h"
#include "str_service.h"

int32_t g_init_done = 0;
qb_proto *g_old_defs = nullptr;
int32_t g_n_old_defs = 0;

namespace {

constexpr const char *kInit = "t_init_attr";

// The value of a setting as a heap string, or a heap copy of fallback (null for none).
char *setting_or(const char *name, const char *fallback) {
  char *v = nullptr;
  if (env_get(&v, name) != 0 && v != nullptr) return v;
  free(v);
  v = nullptr;
  if (fallback != nullptr) str_assign(&v, fallback);
  return v;
}

bool readable(const char *path) {
  if (path == nullptr) return false;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

void free_old_defs() {
  for (int32_t i = 0; i < g_n_old_defs; ++i)
    tt_free_attr_proto(&g_old_defs[i], 0);
  free(g_old_defs);
  g_old_defs = nullptr;
  g_n_old_defs = 0;
}

// The old definitions: built-in types, the old file and the user file, in a registry of
// their own that is dropped afterwards. 0, or -1 when the old file cannot be read.
int32_t first_pass(const char *old_path, const char *user_path) {
  if (!readable(old_path)) return -1;
  tt_registry_destroy();
  if (!tt_registry_create()) return -1;
  int32_t rc = tt_load_file(old_path);
  if (rc == 0) {
    if (user_path != nullptr) (void)tt_load_file(user_path);
    tt_build_old_defs(g_reg.table, g_reg.n_slots);
    tt_registry_forget(); // the prototypes now live in the old definitions
  } else {
    tt_registry_destroy();
  }
  return rc;
}

} // namespace

void tt_build_old_defs(qb_proto **table, int32_t n_slots) {
  free_old_defs();
  if (table == nullptr) return;
  int32_t n = 0;
  for (int32_t i = 0; i < n_slots; ++i)
    if (table[i] != nullptr) ++n;
  auto *defs = static_cast<qb_proto *>(calloc(size_t(n > 0 ? n : 1), sizeof(qb_proto)));
  if (defs == nullptr) {
    QB_REPORT("E_QUARB_NO_MEMORY", QB_SRC_ATTR, kInit);
    for (int32_t i = 0; i < n_slots; ++i)
      if (table[i] != nullptr) {
        tt_free_attr_proto(table[i], 0);
        free(table[i]);
        table[i] = nullptr;
      }
    return;
  }
  // Walking the slots upwards leaves the entries sorted by ascending id.
  int32_t k = 0;
  for (int32_t i = 0; i < n_slots; ++i)
    if (qb_proto *p = table[i]) {
      defs[k] = *p;
      defs[k].next = nullptr;
      ++k;
      free(p);
      table[i] = nullptr;
    }
  g_old_defs = defs;
  g_n_old_defs = n;
}

void tt_reset_library() {
  tt_registry_destroy();
  free_old_defs();
  g_init_done = 0;
}

extern "C" {

QUARB_API int32_t t_init_attr(void *a1, void *a2, void *a3, void *a4) {
  if (g_init_done != 0) return 0;
  g_init_done = 1;
  (void)env_init(a1, a2, a3, a4);
  env_set_full_paths();

  char *old_name = setting_or("OLD_ATTRIBUTES", "old_attributes");
  char *old_path = nullptr;
  if (old_name != nullptr && old_name[0] == '/')
    old_path = old_name;
  else if (old_name != nullptr)
    env_data_path(old_name, &old_path);
  char *user_name = setting_or("USER_ATTRIBUTES", nullptr);
  char *user_path = nullptr;
  if (user_name != nullptr) env_user_path(user_name, &user_path);

  int32_t rc = -1;
  if (old_path == nullptr || (user_name != nullptr && user_path == nullptr))
    QB_REPORT("E_QUARB_NO_MEMORY", QB_SRC_ATTR, kInit);
  else
    rc = first_pass(old_path, user_path);
  if (rc != 0) QB_REPORT_P("E_QUARB_OLD_ATTR_FAILED", QB_SRC_ATTR, kInit, 1, old_path);
  if (old_path != old_name) free(old_path);
  free(old_name);

  if (rc == 0) {
    if (!tt_registry_create()) {
      rc = -1;
    } else {
      char *site_name = setting_or("ATTRIBUTES", "attributes");
      char *site_path = nullptr;
      if (site_name != nullptr) env_data_path(site_name, &site_path);
      if (site_path == nullptr) {
        QB_REPORT("E_QUARB_NO_MEMORY", QB_SRC_ATTR, kInit);
        rc = -1;
      } else {
        rc = tt_load_file(site_path);
      }
      free(site_path);
      free(site_name);
      if (rc == 0 && user_path != nullptr) rc = tt_load_file(user_path);
    }
  }
  free(user_path);
  free(user_name);
  return rc;
}

QUARB_API int32_t t_free_attrs_definition(qb_proto **defs, int32_t n_defs) {
  if (defs == nullptr || *defs == nullptr) return 1;
  if (*defs == g_old_defs) { // the library's own: only the caller's reference goes
    *defs = nullptr;
    return 1;
  }
  for (int32_t i = 0; i < n_defs; ++i)
    tt_free_attr_proto(&(*defs)[i], 0);
  free(*defs);
  return 1;
}

} // extern "C"
