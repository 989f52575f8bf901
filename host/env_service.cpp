// Default environment service: settings from the process environment, the data and
// the user directory from QUARB_DATA_DIR and QUARB_USER_DIR, with defaults that find
// the definitions shipped with quarb in a build tree and in an install.
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "env_service.h"
#include "qh_env.h"

// The shipped definitions: the source tree's data/ directory and the installed one.
#ifndef QUARB_SOURCE_DATA_DIR
#define QUARB_SOURCE_DATA_DIR ""
#endif
#ifndef QUARB_INSTALL_DATA_DIR
#define QUARB_INSTALL_DATA_DIR ""
#endif

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

struct State {
  // std::less<>: a name is looked up without being copied.
  std::map<std::string, std::optional<std::string>, std::less<>> overrides;
  bool full_paths = false;
};

// Made on first use (constructing it allocates nothing either).
State &state() {
  static State s;
  return s;
}

// A name's value: its override, else the process environment; nullopt when not set.
// Only the copy of a value that is set allocates.
std::optional<std::string> lookup(const char *name) {
  State &s = state();
  auto it = s.overrides.find(std::string_view(name));
  if (it != s.overrides.end()) return it->second;
  const char *v = getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An error code that means out of memory is thrown as such: the caller then gives no
// result, where another error would give a wrong one.
void throw_if_no_memory(const std::error_code &ec) {
  if (ec == std::errc::not_enough_memory) throw std::bad_alloc();
}

bool is_dir(const std::string &dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  bool yes = std::filesystem::is_directory(std::filesystem::path(dir), ec);
  throw_if_no_memory(ec);
  return yes;
}

std::string data_dir() {
  std::optional<std::string> v = lookup("QUARB_DATA_DIR");
  if (v && !v->empty()) return *v;
  if (is_dir(QUARB_SOURCE_DATA_DIR)) return QUARB_SOURCE_DATA_DIR;
  if (QUARB_INSTALL_DATA_DIR[0] != '\0') return QUARB_INSTALL_DATA_DIR;
  return "data";
}

std::string user_dir() {
  for (const char *name : {"QUARB_USER_DIR",
#ifdef _WIN32
                           "USERPROFILE",
#endif
                           "HOME"}) {
    std::optional<std::string> v = lookup(name);
    if (v && !v->empty()) return *v;
  }
  return ".";
}

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// An absolute file name is not joined to a directory: it is the path itself.
bool is_absolute(const char *file) {
  if (is_separator(file[0])) return true;
#ifdef _WIN32
  char c = file[0];
  if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && file[1] == ':') return true;
#endif
  return false;
}

std::string join(std::string dir, const char *file) {
  if (is_absolute(file)) return file;
  if (state().full_paths) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(dir), ec);
    throw_if_no_memory(ec);
    if (!ec) dir = full.string();
  }
  if (dir.empty()) return file;
  if (!is_separator(dir.back())) dir += kSep;
  return dir + file;
}

char *heap_copy(const std::string &s) {
  auto *c = static_cast<char *>(malloc(s.size() + 1));
  if (c != nullptr) memcpy(c, s.c_str(), s.size() + 1);
  return c;
}

void make_path(const std::string &dir, const char *file, char **path) {
  if (path == nullptr) return;
  *path = nullptr;
  if (file == nullptr) return;
  try {
    *path = heap_copy(join(dir, file));
  } catch (...) {
    *path = nullptr; // out of memory: no path
  }
}

} // namespace

extern "C" int env_init(void *a1, void *a2, void *a3, void *a4) {
  (void)a1, (void)a2, (void)a3, (void)a4; // the default service needs no host arguments
  return 1;
}

extern "C" void env_set_full_paths(void) { state().full_paths = true; }

// Out of memory is not "not set": the setting is reported as existing, without a value.
extern "C" int env_get(char **value, const char *name) {
  if (value == nullptr || name == nullptr) return 0;
  *value = nullptr;
  try {
    std::optional<std::string> v = lookup(name);
    if (!v) return 0;
    *value = heap_copy(*v);
    return 1;
  } catch (...) {
    *value = nullptr;
    return 1;
  }
}

extern "C" void env_data_path(const char *file, char **path) {
  try {
    make_path(data_dir(), file, path);
  } catch (...) {
    if (path != nullptr) *path = nullptr;
  }
}

extern "C" void env_user_path(const char *file, char **path) {
  try {
    make_path(user_dir(), file, path);
  } catch (...) {
    if (path != nullptr) *path = nullptr;
  }
}

extern "C" void qh_env_override(const char *name, const char *value) {
  if (name == nullptr) return;
  try {
    state().overrides[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  } catch (...) {
    // out of memory: the override is not recorded
  }
}

extern "C" void qh_env_clear_overrides(void) { state().overrides.clear(); }
