// fopen of a UTF-8 path: through the wide name on Windows.
#include "utf8_file.h"

#include <errno.h>
#include <stdlib.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

FILE *u8_fopen(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
#ifdef _WIN32
  wchar_t wmode[8]; // "rb", "wb+", "ab"...: ASCII letters
  size_t m = 0;
  for (; mode[m] != '\0'; ++m) {
    if (m + 1 == sizeof wmode / sizeof wmode[0] || static_cast<unsigned char>(mode[m]) > 0x7f) {
      errno = EINVAL;
      return nullptr;
    }
    wmode[m] = static_cast<wchar_t>(mode[m]);
  }
  wmode[m] = L'\0';
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) {
    errno = EILSEQ;
    return nullptr;
  }
  // Most names fit on the stack; a longer one (up to the 32,767 of a Windows path) is
  // given a heap block.
  wchar_t local[MAX_PATH + 1];
  wchar_t *wide = local;
  if (n > MAX_PATH + 1) {
    wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * size_t(n)));
    if (wide == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  FILE *f = nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, n) == n) {
    errno = 0;
    f = _wfopen(wide, wmode);
  } else {
    errno = EILSEQ;
  }
  const int e = errno;
  if (wide != local) free(wide);
  errno = e;
  return f;
#else
  return fopen(path, mode);
#endif
}
