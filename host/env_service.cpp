// Default environment service: settings from the process environment, the data and
// the user directory from QUARB_DATA_DIR and QUARB_USER_DIR, with defaults that find
// the definitions shipped with quarb in a build tree and in an install. Its strings are
// UTF-8 on every system (wide forms of the system's calls on Windows).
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
#include "err_stack.h"
#include "qb_codes.h"
#include "qh_env.h"
#include "test_hooks.h"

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

namespace qh_env_hook {
const char *module_unknown = nullptr;
} // namespace qh_env_hook

namespace {

constexpr const char *kFile = "host\\env";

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

// Every string the service takes and gives is UTF-8. On Windows it reads the settings
// and names files through the system's wide (UTF-16) forms; an unpaired surrogate or a
// malformed byte becomes U+FFFD, so such a name names no file rather than another one.
#ifdef _WIN32
std::string to_utf8(const wchar_t *w, size_t n) {
  if (n == 0) return {};
  const int len = WideCharToMultiByte(CP_UTF8, 0, w, int(n), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string s(size_t(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, int(n), s.data(), len, nullptr, nullptr);
  return s;
}

std::wstring to_wide(const std::string &s) {
  if (s.empty()) return {};
  const int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  if (len <= 0) return {};
  std::wstring w(size_t(len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), len);
  return w;
}

// The system's text for a Win32 error code.
std::string system_message(DWORD code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, DWORD(sizeof buf / sizeof buf[0]), nullptr);
  while (n > 0 &&
         (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ' || buf[n - 1] == L'.'))
    --n;
  if (n == 0) return "error " + std::to_string(code);
  return to_utf8(buf, n);
}
#endif

std::filesystem::path fs_path(const std::string &utf8) {
#ifdef _WIN32
  return std::filesystem::path(to_wide(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

std::string fs_string(const std::filesystem::path &p) {
#ifdef _WIN32
  return to_utf8(p.native().data(), p.native().size());
#else
  return p.string();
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
std::optional<std::string> lookup(const char *name) {
  State &s = state();
  auto it = s.overrides.find(std::string_view(name));
  if (it != s.overrides.end()) return it->second;
#ifdef _WIN32
  // The environment block itself, which also holds what the host set with
  // SetEnvironmentVariableW since the C runtime copied it. A name that is not set is
  // found so without allocating; so is a short value before its copy.
  wchar_t wname_buf[128];
  std::wstring wname_long;
  const wchar_t *wname = wname_buf;
  int n_name = MultiByteToWideChar(CP_UTF8, 0, name, -1, wname_buf, 128);
  if (n_name <= 0) {
    wname_long = to_wide(name);
    if (wname_long.empty()) return std::nullopt;
    wname = wname_long.c_str();
  }
  // 0: not set, or set to the empty text.
  auto read = [wname](wchar_t *buf, DWORD size) {
    SetLastError(ERROR_SUCCESS);
    return GetEnvironmentVariableW(wname, buf, size);
  };
  auto empty_or_unset = [] {
    return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                    : std::optional<std::string>(std::string());
  };
  wchar_t small[256];
  DWORD n = read(small, DWORD(sizeof small / sizeof small[0]));
  if (n == 0) return empty_or_unset();
  if (n < sizeof small / sizeof small[0]) return to_utf8(small, n);
  std::wstring value;
  do { // n: the size it needs, its NUL included (it may grow in between)
    value.resize(n);
    n = read(value.data(), DWORD(value.size()));
    if (n == 0) return empty_or_unset();
  } while (n >= value.size());
  return to_utf8(value.data(), n);
#else
  const char *v = getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

// An error code that means out of memory is thrown as such: the caller then gives no
// result, where another error would give a wrong one.
void throw_if_no_memory(const std::error_code &ec) {
  if (ec == std::errc::not_enough_memory) throw std::bad_alloc();
}

bool is_dir(const std::string &dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  bool yes = std::filesystem::is_directory(fs_path(dir), ec);
  throw_if_no_memory(ec);
  return yes;
}

// Any address inside this module: the module that holds it is the one looked up.
const char module_anchor = 0;

// The file of the module (shared library or program) that holds this service, as an
// absolute path, and whether it is the program; when the system does not tell, an empty
// file and why. Plain strings throughout: only std::bad_alloc leaves, and a failed
// allocation is never absorbed.
struct Module {
  std::string file;
  bool is_program = false;
  std::string why;
};

#ifdef _WIN32
Module this_module() {
  HMODULE h = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&module_anchor), &h))
    return {{}, false, "GetModuleHandleExW: " + system_message(GetLastError())};
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(h, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {{}, false, "GetModuleFileNameW: " + system_message(GetLastError())};
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    if (name.size() >= 32768) return {{}, false, "GetModuleFileNameW: the name is too long"};
    name.resize(name.size() * 2);
  }
  return {to_utf8(name.data(), name.size()), h == GetModuleHandleW(nullptr), {}};
}
#else
// The running program's file, from /proc (Linux).
Module program_file() {
  char buf[4096];
  errno = 0;
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
    return {{},
            true,
            std::string("readlink /proc/self/exe: ") +
                (n < 0 ? strerror(errno) : "no name that fits")};
  return {std::string(buf, static_cast<size_t>(n)), true, {}};
}

Module this_module() {
  Dl_info info{};
#if defined(__GLIBC__)
  // The program's own link map has an empty name; dladdr then names it by argv[0].
  struct link_map *map = nullptr;
  if (dladdr1(&module_anchor, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0)
    return {{}, false, "dladdr: no module holds the service"};
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') return program_file();
#else
  if (dladdr(&module_anchor, &info) == 0) return {{}, false, "dladdr: no module holds the service"};
#endif
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    return {{}, false, "dladdr: the module has no file name"};
  if (info.dli_fname[0] == '/') return {info.dli_fname, false, {}};
  // Loaded by a relative path (a relative LD_LIBRARY_PATH): relative to the current
  // directory, as the loader read it.
  char cwd[4096];
  errno = 0;
  if (getcwd(cwd, sizeof cwd) == nullptr)
    return {{}, false, std::string("getcwd: ") + strerror(errno)};
  return {std::string(cwd) + '/' + info.dli_fname, false, {}};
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
#ifdef _WIN32
  FILE *f = _wfopen(fs_path(marker).c_str(), L"rb");
#else
  FILE *f = fopen(marker.c_str(), "rb");
#endif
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

// Says that there is no data directory to read, what was tried and how to name one; the
// caller then gives no path (errno ENOENT), so that nothing else is read in its place.
void report_no_data_dir(const std::string &tried, const char *func) {
  if (err_push(QB_CODE_PREFIX "DATA_DIR_UNKNOWN", __LINE__, kFile, func) != 0)
    err_push_parm(1, tried.c_str());
  errno = ENOENT;
}

// The shipped definitions: the build tree's source data directory when a marker names
// one that exists, else the share/quarb directory of the install the module lies in;
// nullopt after a report when the module cannot be named or neither exists.
std::optional<std::string> shipped_data_dir(const char *func) {
  const Module m = qh_env_hook::module_unknown != nullptr
                       ? Module{{}, false, qh_env_hook::module_unknown}
                       : this_module();
  if (m.file.empty()) {
    report_no_data_dir(
        "the place of the module that holds the default services is unknown (" + m.why + ")", func);
    return std::nullopt;
  }
  const std::string dir = dir_of(m.file);
#ifdef _WIN32
  const char *to_data = QUARB_BIN_TO_DATA;
#else
  const char *to_data = m.is_program ? QUARB_BIN_TO_DATA : QUARB_LIB_TO_DATA;
#endif
  const std::string from_marker = marker_dir(dir);
  if (!from_marker.empty() && is_dir(from_marker)) return from_marker;
  std::string installed = join_relative(dir, to_data);
  if (is_dir(installed)) return installed;
  std::string tried = "'" + installed + "' (found from '" + m.file + "')";
  if (from_marker.empty())
    tried += " does not exist";
  else
    tried = "neither '" + from_marker + "' (named by '" + dir + kSep + QUARB_BUILD_MARKER +
            "') nor " + tried + " exists";
  report_no_data_dir(tried, func);
  return std::nullopt;
}

std::optional<std::string> data_dir(const char *func) {
  std::optional<std::string> v = lookup("QUARB_DATA_DIR");
  if (v && !v->empty()) return v;
  return shipped_data_dir(func);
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
  if (state().full_paths) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(fs_path(dir), ec);
    throw_if_no_memory(ec);
    if (!ec) dir = fs_string(full);
  }
  if (dir.empty()) return file;
  if (!is_separator(dir.back())) dir += kSep;
  return dir + file;
}

char *heap_copy(const std::string &s) {
  auto *c = static_cast<char *>(malloc(s.size() + 1));
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(c, s.c_str(), s.size() + 1);
  return c;
}

// *path: file joined to the directory dir_fn gives (not asked for an absolute file), or
// null: out of memory (errno ENOMEM), or no directory (reported, errno ENOENT).
template <class DirFn> void make_path(const char *file, char **path, DirFn dir_fn) {
  if (path == nullptr) return;
  *path = nullptr;
  if (file == nullptr) return;
  try {
    if (is_absolute(file)) {
      *path = heap_copy(file);
      return;
    }
    std::optional<std::string> dir = dir_fn();
    if (dir) *path = heap_copy(join(std::move(*dir), file));
  } catch (...) {
    *path = nullptr; // out of memory: no path
    errno = ENOMEM;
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
  make_path(file, path, [] { return data_dir("env_data_path"); });
}

extern "C" void env_user_path(const char *file, char **path) {
  make_path(file, path, [] { return std::optional<std::string>(user_dir()); });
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
