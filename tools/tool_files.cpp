// Helpers the subcommands share.
#include <errno.h>
#include <sys/types.h>

#include "tool_files.h"
#include "types.h"

const char *kind_name(uint32_t kind) {
  switch (kind) {
  case QB_K_RECORD: return "record";
  case QB_K_CHAR: return "char";
  case QB_K_INT: return "int";
  case QB_K_FLOAT: return "float";
  case QB_K_BOOL: return "tBool";
  case QB_K_STRING: return "string";
  case QB_K_OPAQUE: return "opaque";
  case QB_K_DOUBLE: return "double";
  default: return "?";
  }
}

long long tell(FILE *f) {
#if defined(_WIN32)
  // long has 32 bits on Windows, so plain ftell could not give positions from 2 GB on.
  return _ftelli64(f);
#else
  return ftello(f);
#endif
}

int seek(FILE *f, long long at) {
#if defined(_WIN32)
  return _fseeki64(f, at, SEEK_SET);
#else
  return fseeko(f, off_t(at), SEEK_SET);
#endif
}

const char *layout_name(layout l) {
  switch (l) {
  case layout::end: return "end of file";
  case layout::truncated: return "truncated header";
  case layout::headerless: return "headerless";
  case layout::counted: return "counted";
  case layout::extended: return "extended";
  case layout::current: return "current";
  }
  return "?";
}

int32_t le32(const unsigned char *b) {
  // Bytes are widened to unsigned before shifting, since a high top byte would overflow an int. EE
  // FE FF FF gives 0xFFFFFEEE, which is -274.
  return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                 uint32_t(b[3]) << 24);
}

// Reads the section header at the stream's position and puts the stream back where it
// was; false when the stream cannot be read or put back (errno tells why).
bool peek_header(FILE *f, header_peek *h) {
  const long long at = tell(f);
  if (at < 0) return false;
  // The extended layout needs the most: its count occupies bytes 7 to 10.
  unsigned char b[11];
  errno = 0;
  size_t got = fread(b, 1, sizeof b, f);
  if (ferror(f) != 0) return false;
  // Fewer than 11 bytes left is no failure: the end-of-file mark is cleared and got decides below
  // what can be decoded.
  clearerr(f);
  if (seek(f, at) != 0) return false;
  *h = header_peek{};
  if (got == 0) return true;
  // Any first byte but FF is itself the record count, 0 to 254.
  if (b[0] != 0xFF) {
    h->kind = layout::headerless;
    h->records = b[0];
    return true;
  }
  if (got < 5) {
    h->kind = layout::truncated;
    return true;
  }
  // Two negative values mark a layout whose count comes later; any other value is the count
  // itself.
  const int32_t marker = le32(b + 1);
  if (marker == -274) {
    h->kind = layout::current;
    // If the header ends before its count, the kind is still set and records keeps its initial
    // value.
    if (got >= 9) h->records = le32(b + 5);
  } else if (marker == -256070349) {
    h->kind = layout::extended;
    if (got >= 11) h->records = le32(b + 7);
  } else {
    h->kind = layout::counted;
    h->records = marker;
  }
  return true;
}

std::string unescape(const char *s) {
  std::string out;
  for (; *s != '\0'; ++s) {
    // An unknown escape such as \q, or a lone backslash at the end, is copied unchanged. Skipping
    // the second character keeps an escaped backslash followed by n from becoming a newline.
    if (s[0] == '\\' && (s[1] == 'n' || s[1] == 't' || s[1] == '\\')) {
      out += s[1] == 'n' ? '\n' : s[1] == 't' ? '\t' : '\\';
      ++s;
    } else {
      out += *s;
    }
  }
  return out;
}
