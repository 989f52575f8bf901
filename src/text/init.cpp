// Start-up: the old definitions (first pass) and the current registry (second pass),
// and the release of stored definitions tables.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "defs_text.h"
#include "env_service.h"
#include "init.h"
#include "registry.h"
#include "report.h"
#include "state.h"
#include "str_service.h"
#include "utf8_file.h"

namespace {

constexpr const char *kInit = "t_init_attr";

// A setting's value as a heap string (*value), a heap copy of fallback when it is not
// set, or null when there is neither. -1 after a report when a copy could not be made.
int32_t setting_or(const char *name, const char *fallback, char **value) {
  char *v = nullptr;
  if (env_get(&v, name) != 0) {
    *value = v;
    if (v != nullptr) return 0;
  } else {
    free(v);
    *value = nullptr;
    if (fallback == nullptr) return 0;
    str_assign(value, fallback);
    if (*value != nullptr) return 0;
  }
  // The setting exists but its copy failed, or the fallback's copy failed: reading it as
  // "not set" would load another file than the one asked for.
  QB_REPORT(NO_MEMORY, QB_SRC_ATTR, kInit);
  return -1;
}

// The environment service gave no path: out of memory (errno ENOMEM, or 0 from a service
// that does not set it), or it found no data directory and has reported why.
void report_no_path() {
  if (errno == 0 || errno == ENOMEM) QB_REPORT(NO_MEMORY, QB_SRC_ATTR, kInit);
}

bool readable(const char *path) {
  if (path == nullptr) return false;
  FILE *f = u8_fopen(path, "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// The old definitions: built-in types, the old file and the user file, in a registry of
// their own that is dropped afterwards. 0, or -1 when the old file cannot be read or
// memory ran out. A user file that cannot be read does not count here; *user_failed
// tells the second pass, which then fails without reading (and reporting) it again.
int32_t first_pass(const char *old_path, const char *user_path, bool *user_failed) {
  if (!readable(old_path)) return -1;
  reg_destroy();
  if (reg_create() != 0) return -1;
  uint32_t oom = g_qb.n_no_memory;
  int32_t rc = tt_load_file(old_path) == 0 ? 0 : -1;
  if (rc == 0 && user_path != nullptr) *user_failed = tt_load_file(user_path) != 0;
  if (rc == 0 && g_qb.n_no_memory != oom) rc = -1; // a type could not be registered
  if (rc == 0) rc = tt_build_old_defs(g_qb.reg.table, g_qb.reg.n_slots);
  if (rc == 0)
    reg_forget(); // the prototypes now live in the old definitions
  else
    reg_destroy();
  return rc;
}

// The current registry: built-in types, site file, user file. 0, or -1 when a file
// could not be read or memory ran out (the registry then holds what was registered).
int32_t second_pass(const char *user_path, bool user_failed) {
  if (reg_create() != 0) return -1;
  uint32_t oom = g_qb.n_no_memory;
  char *site_name = nullptr;
  char *site_path = nullptr;
  int32_t rc = setting_or("ATTRIBUTES", "attributes", &site_name);
  if (rc == 0) {
    errno = 0;
    env_data_path(site_name, &site_path);
    if (site_path == nullptr) {
      report_no_path();
      rc = -1;
    }
  }
  if (rc == 0) rc = tt_load_file(site_path) == 0 ? 0 : -1;
  free(site_path);
  free(site_name);
  if (rc == 0 && user_path != nullptr)
    rc = !user_failed && tt_load_file(user_path) == 0 ? 0 : -1; // a failure is reported once
  if (rc == 0 && g_qb.n_no_memory != oom) rc = -1;
  return rc;
}

} // namespace

int32_t tt_build_old_defs(qb_proto **table, int32_t n_slots) {
  state_free_old_defs();
  if (table == nullptr) return 0;
  const auto n = int32_t(n_slots - std::count(table, table + n_slots, nullptr));
  auto *defs = static_cast<qb_proto *>(calloc(size_t(n > 0 ? n : 1), sizeof(qb_proto)));
  if (defs == nullptr) {
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, kInit);
    return -1; // the table keeps its prototypes; the caller frees them
  }
  // The slots are walked downwards and the entries filled from the last, which leaves
  // them sorted by ascending id; each walk ends at the lowest prototype, so a table whose
  // prototypes sit near its top (the built-in types) costs little. A prototype's name and
  // dimensions in its own block, and fields in the registry's pool, are copied first, so
  // that nothing has moved when a copy fails.
  auto pooled_fields = [](const qb_field *f) {
    for (; f != nullptr; f = f->next)
      if (reg_pooled(f)) return true;
    return false;
  };
  int32_t k = n; // defs[k] to defs[n - 1] are filled
  bool ok = true;
  for (int32_t i = n_slots - 1; ok && k > 0; --i)
    if (const qb_proto *p = table[i]) {
      qb_proto &e = defs[--k];
      e = *p;
      e.next = nullptr;
      if (pooled_fields(p->fields)) {
        e.fields = reg_copy_fields(p->fields);
        ok = e.fields != nullptr;
      }
      if (!reg_parts_inline(p)) continue;
      e.name = static_cast<char *>(malloc(strlen(p->name) + 1));
      e.dims = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(p->n_dims)));
      ok = ok && e.name != nullptr && e.dims != nullptr;
      if (e.name != nullptr) memcpy(e.name, p->name, strlen(p->name) + 1);
      if (e.dims != nullptr) memcpy(e.dims, p->dims, sizeof(int32_t) * size_t(p->n_dims));
    }
  if (!ok) {
    QB_REPORT(NO_MEMORY, QB_SRC_ATTR, kInit);
    for (int32_t i = n_slots - 1, j = n; j > k; --i)
      if (const qb_proto *p = table[i]) {
        qb_proto &e = defs[--j];
        if (e.fields != p->fields) reg_free_fields(&e.fields);
        if (reg_parts_inline(p)) {
          free(e.name);
          free(e.dims);
        }
      }
    free(defs);
    return -1; // the table keeps its prototypes; the caller frees them
  }
  for (int32_t i = n_slots - 1, j = n; j > 0; --i)
    if (qb_proto *p = table[i]) {
      if (defs[--j].fields != p->fields) reg_free_fields(&p->fields); // copied
      reg_free_block(p); // its other fields are the entry's now
      table[i] = nullptr;
    }
  g_qb.old_defs = defs;
  g_qb.n_old_defs = n;
  return 0;
}

extern "C" {

QUARB_API int32_t t_init_attr(void *a1, void *a2, void *a3, void *a4) {
  if (g_qb.init_done != 0) return 0;
  g_qb.init_done = 1;
  (void)env_init(a1, a2, a3, a4);
  env_set_full_paths();

  char *old_name = nullptr;
  char *old_path = nullptr;
  char *user_name = nullptr;
  char *user_path = nullptr;
  int32_t rc = setting_or("OLD_ATTRIBUTES", "old_attributes", &old_name);
  if (rc == 0 && old_name[0] == '/') {
    old_path = old_name;
  } else if (rc == 0) {
    errno = 0;
    env_data_path(old_name, &old_path);
    if (old_path == nullptr) {
      report_no_path();
      rc = -1;
    }
  }
  if (rc == 0) rc = setting_or("USER_ATTRIBUTES", nullptr, &user_name);
  if (rc == 0 && user_name != nullptr) {
    env_user_path(user_name, &user_path);
    if (user_path == nullptr) {
      QB_REPORT(NO_MEMORY, QB_SRC_ATTR, kInit);
      rc = -1;
    }
  }
  bool user_failed = false;
  if (rc == 0) rc = first_pass(old_path, user_path, &user_failed);
  if (rc != 0)
    QB_REPORT_P(OLD_ATTR_FAILED, QB_SRC_ATTR, kInit, 1,
                static_cast<const char *>(old_path != nullptr ? old_path : old_name));
  if (old_path != old_name) free(old_path);
  free(old_name);

  if (rc == 0) rc = second_pass(user_path, user_failed);
  free(user_path);
  free(user_name);
  return rc;
}

QUARB_API int32_t t_free_attrs_definition(qb_proto **defs, int32_t n_defs) {
  if (defs == nullptr || *defs == nullptr) return 1;
  if (*defs == g_qb.old_defs) { // the library's own: only the caller's reference goes
    *defs = nullptr;
    return 1;
  }
  state_forget_table(*defs);
  for (int32_t i = 0; i < n_defs; ++i)
    tt_free_attr_proto(&(*defs)[i], 0);
  free(*defs);
  return 1;
}

} // extern "C"
