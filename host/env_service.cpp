// Default environment service: settings from the process environment, the data and
// the user directory from QUARB_DATA_DIR and QUARB_USER_DIR, with defaults that find
// the definitions shipped with quarb in a build tree and in an install.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <link.h>
#endif
#endif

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

// Where the shipped definitions lie relative to the module that holds this service:
// from the library directory for a shared library, from the program directory for a
// program linked with the static library (on Windows both are the program directory).
#ifndef QUARB_LIB_TO_DATA
#define QUARB_LIB_TO_DATA "../share/quarb"
#endif
#ifndef QUARB_BIN_TO_DATA
#define QUARB_BIN_TO_DATA "../share/quarb"
#endif
// A build tree writes this file beside its libraries and programs: it names the source
// tree's data directory. An install has no such file.
#define QUARB_BUILD_MARKER "quarb-source-data"

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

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
  try {
    std::error_code ec;
    bool yes = std::filesystem::is_directory(std::filesystem::path(dir), ec);
    throw_if_no_memory(ec);
    return yes;
  } catch (const std::bad_alloc &) {
    throw;
  } catch (...) {
    return false; // a name the file system library cannot convert: no directory it knows
  }
}

// Any address inside this module: the module that holds it is the one looked up.
const char module_anchor = 0;

// The file of the module (shared library or program) that holds this service, as an
// absolute path, and whether it is the program; an empty file when the system does not
// tell or the name has no narrow form. Plain strings throughout: only std::bad_alloc
// leaves, and a failed allocation is never absorbed.
struct Module {
  std::string file;
  bool is_program = false;
};

#ifdef _WIN32
Module this_module() {
  HMODULE h = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&module_anchor), &h))
    return {};
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(h, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    if (name.size() >= 32768) return {}; // longer than any Windows path
    name.resize(name.size() * 2);
  }
  // The narrow form the C runtime's fopen reads, in the ANSI code page; a name that has
  // none is not used.
  BOOL lossy = FALSE;
  int len = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, nullptr, 0, nullptr,
                                &lossy);
  if (len <= 1 || lossy) return {};
  std::string file(static_cast<size_t>(len), '\0');
  if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, file.data(), len, nullptr,
                          &lossy) != len ||
      lossy)
    return {};
  file.resize(static_cast<size_t>(len - 1));
  return {std::move(file), h == GetModuleHandleW(nullptr)};
}
#else
// The running program's file, from /proc (Linux); empty elsewhere.
std::string program_file() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

Module this_module() {
  Dl_info info{};
#if defined(__GLIBC__)
  // The program's own link map has an empty name; dladdr then names it by argv[0].
  struct link_map *map = nullptr;
  if (dladdr1(&module_anchor, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0)
    return {};
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0')
    return {program_file(), true};
#else
  if (dladdr(&module_anchor, &info) == 0) return {};
#endif
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
  if (info.dli_fname[0] == '/') return {info.dli_fname, false};
  // Loaded by a relative path (a relative LD_LIBRARY_PATH): relative to the current
  // directory, as the loader read it.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return {};
  return {std::string(cwd) + '/' + info.dli_fname, false};
}
#endif

// The directory part of an absolute file name, without its last separator.
std::string dir_of(const std::string &file) {
  size_t i = file.size();
  while (i > 0 && !is_separator(file[i - 1]))
    --i;
  return file.substr(0, i > 1 ? i - 1 : i);
}

// dir joined to a relative path, each leading "../" taking one component off dir.
std::string join_relative(std::string dir, const char *rel) {
  while (rel[0] == '.' && rel[1] == '.' && (is_separator(rel[2]) || rel[2] == '\0')) {
    std::string up = dir_of(dir);
    if (up.empty() || up.size() >= dir.size()) break; // at the root: keep the rest as it is
    dir = std::move(up);
    rel += rel[2] == '\0' ? 2 : 3;
  }
  if (rel[0] == '\0') return dir;
  if (!dir.empty() && !is_separator(dir.back())) dir += kSep;
  for (; *rel != '\0'; ++rel)
    dir += is_separator(*rel) ? kSep : *rel;
  return dir;
}

// The directory the build-tree marker in dir names, or "" without one.
std::string marker_dir(const std::string &dir) {
  std::string marker = dir;
  marker += kSep;
  marker += QUARB_BUILD_MARKER;
  errno = 0;
  FILE *f = fopen(marker.c_str(), "rb");
  if (f == nullptr) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return "";
  }
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  if (n == sizeof buf) return ""; // longer than any path it could name: not a marker
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' '))
    --n;
  return std::string(buf, n);
}

// The shipped definitions: the build tree's source data directory when a marker names
// one that exists, else the share/quarb directory of the install the module lies in.
// When neither exists, the marker's directory if there is one, else the install's, so
// that a failing open names where it looked.
std::string shipped_data_dir() {
  const Module m = this_module();
  if (m.file.empty()) return "data";
  const std::string dir = dir_of(m.file);
#ifdef _WIN32
  const char *to_data = QUARB_BIN_TO_DATA;
#else
  const char *to_data = m.is_program ? QUARB_BIN_TO_DATA : QUARB_LIB_TO_DATA;
#endif
  const std::string from_marker = marker_dir(dir);
  if (!from_marker.empty() && is_dir(from_marker)) return from_marker;
  std::string installed = join_relative(dir, to_data);
  if (from_marker.empty() || is_dir(installed)) return installed;
  return from_marker;
}

std::string data_dir() {
  std::optional<std::string> v = lookup("QUARB_DATA_DIR");
  if (v && !v->empty()) return *v;
  return shipped_data_dir();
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
