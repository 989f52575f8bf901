// Files opened by name: every path the library and the command take is UTF-8. On Windows
// the name is opened in its wide form (the narrow C runtime would read it in the ANSI
// code page, which cannot name every file); elsewhere it is the name fopen takes.
#ifndef QUARB_CORE_UTF8_FILE_H
#define QUARB_CORE_UTF8_FILE_H

#include <stdio.h>

#include <filesystem>
#include <string_view>

// fopen of a UTF-8 path. Null with errno telling why: EINVAL for a null path or mode,
// EILSEQ for a path that is not UTF-8 (Windows), ENOMEM, or what the open gave.
FILE *u8_fopen(const char *path, const char *mode);

// The std::filesystem::path that a UTF-8 path names. path(const char *) would read the
// bytes in the C library's locale, which on Windows is not UTF-8. Throws as path does.
inline std::filesystem::path u8_path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size()));
}

#endif
