/* A test double of every host service, in plain C: the library links against it in
   place of quarb's default services. It records what the library asked of it. The record
   I/O service is in rec_double.c. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "env_service.h"
#include "err_stack.h"
#include "module_bus.h"
#include "str_service.h"
#include "undo_service.h"

/* Answers the library's service calls with the least that lets it run, and keeps what the test
   programs check afterwards in plain globals: how many reports and undo frames were asked for, and
   the last report code. Strings and paths are handed out as malloc'd copies, while undo frames are
   refused and most module bus calls just return 0. */
int double_reports = 0;
char double_last_code[64];
int double_frames = 0;
char double_data_dir[512];

int err_push(const char *code, int32_t line, const char *file, const char *func) {
  (void)line, (void)file, (void)func;
  ++double_reports;
  /* At most 63 bytes are copied, so the zero-initialised last byte still ends a longer code;
     strncpy pads a shorter one with zeros, leaving nothing of the previous code. */
  strncpy(double_last_code, code != NULL ? code : "", sizeof double_last_code - 1);
  return 0; /* attach nothing: the library must not depend on it */
}
void err_push_parm(int32_t count, ...) { (void)count; }
void err_prompt(int32_t mode) { (void)mode; }

/* Multiplies by 31 and adds each byte, wrapping as unsigned: "ab" gives 97 * 31 + 98 = 3105, which
   is bucket 5 of 100. NULL hashes like an empty string, and a bucket count of 0 or less gives 0
   instead of a division by zero. */
int32_t str_hash(const char *s, int32_t n_buckets) {
  uint32_t h = 0;
  while (s != NULL && *s != '\0')
    h = h * 31u + (unsigned char)*s++;
  return n_buckets > 0 ? (int32_t)(h % (uint32_t)n_buckets) : 0;
}
void str_assign(char **slot, const char *s) {
  if (s == NULL) {
    *slot = NULL;
    return;
  }
  *slot = (char *)malloc(strlen(s) + 1);
  /* When malloc fails the slot is left NULL. */
  if (*slot != NULL) strcpy(*slot, s);
}

int env_init(void *a1, void *a2, void *a3, void *a4) {
  (void)a2, (void)a3, (void)a4;
  /* A NULL a1 keeps the directory as it was, empty at first. */
  if (a1 != NULL) strncpy(double_data_dir, (const char *)a1, sizeof double_data_dir - 1);
  return 1;
}
void env_set_full_paths(void) {}
int env_get(char **value, const char *name) {
  (void)value, (void)name;
  return 0;
}
static void join(const char *dir, const char *file, char **path) {
  /* The 2 extra bytes are the slash and the terminator: "data" and "f" need 4 + 1 + 2 = 7. */
  size_t n = strlen(dir) + strlen(file) + 2;
  *path = (char *)malloc(n);
  if (*path != NULL) {
    strcpy(*path, dir);
    strcat(*path, "/");
    strcat(*path, file);
  }
}
void env_data_path(const char *file, char **path) { join(double_data_dir, file, path); }
void env_user_path(const char *file, char **path) { join(double_data_dir, file, path); }

int undo_push_frame(int32_t code) {
  (void)code;
  /* Counted before the refusal, so the total is of requests, not of frames opened. */
  ++double_frames;
  return 0; /* refuse: the library falls back to its unrecorded behaviour */
}
void undo_save_ptr(void *list_cell) { (void)list_cell; }
void undo_save_int(int32_t value, int32_t arg) { (void)value, (void)arg; }
void undo_save_long(int32_t value, int32_t arg) { (void)value, (void)arg; }
void undo_save_ptr_block(void *record_or_chain) { (void)record_or_chain; }

int bus_add_package(int32_t package, bus_dispatcher dispatcher) {
  /* The comma expression discards the arguments and yields its last operand, 0. */
  return (void)package, (void)dispatcher, 0;
}
int bus_get_params(int32_t type, ...) { return (void)type, 0; }
int bus_reply(int32_t one, int32_t value, ...) { return (void)one, (void)value, 0; }
int bus_reply_begin(int32_t one, int32_t value, ...) { return (void)one, (void)value, 0; }
int bus_put_params(int32_t type, ...) { return (void)type, 0; }
int bus_flush(void) { return 0; }
void bus_free(int32_t type, ...) { (void)type; }
int32_t bus_self_id(void) { return 1; }
int32_t bus_next_module(void) { return 0; }
int bus_call(int32_t module, int32_t package, int32_t code, ...) {
  return (void)module, (void)package, (void)code, 0;
}
