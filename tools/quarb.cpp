// quarb: command-line tool for the people who write attribute definitions.
//
// The subcommands take their arguments as UTF-8, so that a value text or a file name
// reaches the library as the same bytes everywhere. On Windows the command starts at
// wmain and converts the wide arguments (the narrow ones would be in the ANSI code page,
// with '?' for every character outside it).
#include <stdio.h>

#include <exception>
#include <new>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>
#endif

#include "quarb_cmd.h"

namespace {

// Nothing the command throws ends the process: a failed allocation is a failure. What
// the command wrote to the standard output is checked at the end, whatever it was.
int run(int argc, char **argv) {
  int status = 1;
  try {
    status = quarb_main(argc, argv);
  } catch (const std::bad_alloc &) {
    fputs("quarb: out of memory\n", stderr);
  } catch (const std::exception &e) {
    fprintf(stderr, "quarb: %s\n", e.what());
  } catch (...) {
    fputs("quarb: unexpected failure\n", stderr);
  }
  return quarb_finish_output(stdout, stderr, status);
}

} // namespace

#ifdef _WIN32
namespace {

// The UTF-8 form of a wide argument; false for one that is not valid UTF-16 (a lone
// surrogate), which has none.
bool to_utf8(const wchar_t *w, std::string *out) {
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out->assign(size_t(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, out->data(), n, nullptr, nullptr) !=
      n)
    return false;
  out->pop_back(); // the terminating NUL
  return true;
}

// While the command runs, a console shows its UTF-8 output as UTF-8; the console's own
// code page is put back afterwards. Output to a file or a pipe is bytes either way.
struct console_utf8 {
  UINT saved = GetConsoleOutputCP();
  bool changed = saved != 0 && saved != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0;
  ~console_utf8() {
    if (changed) SetConsoleOutputCP(saved);
  }
};

} // namespace

int wmain(int argc, wchar_t **wargv) {
  console_utf8 console;
  try {
    std::vector<std::string> args(size_t(argc > 0 ? argc : 0));
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (int i = 0; i < argc; ++i) {
      if (!to_utf8(wargv[i], &args[size_t(i)])) {
        fprintf(stderr, "quarb: argument %d is not valid Unicode text\n", i);
        return 2;
      }
      argv.push_back(args[size_t(i)].data());
    }
    argv.push_back(nullptr);
    return run(argc, argv.data());
  } catch (const std::bad_alloc &) {
    fputs("quarb: out of memory\n", stderr);
  }
  return 1;
}
#else
int main(int argc, char **argv) { return run(argc, argv); }
#endif
