// Stream helpers of the file subsystem: the text of a failed read or write, the bytes
// left in a stream, and the check that a count from a file can fit in them.
#ifndef QUARB_STORE_STREAM_H
#define QUARB_STORE_STREAM_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// The text of the current errno, or a reason of its own where errno has none (the end of
// the file, a refused count).
inline const char *stream_error_text(FILE *f) {
  if (errno != 0) return strerror(errno);
  if (f != nullptr && feof(f)) return "unexpected end of file";
  return "malformed data";
}

// Positions of streams past 2 GiB (long is 32 bits on Windows).
inline int64_t stream_tell(FILE *f) {
#if defined(_WIN32)
  return _ftelli64(f);
#else
  return int64_t(ftello(f));
#endif
}
inline int stream_seek(FILE *f, int64_t off, int whence) {
#if defined(_WIN32)
  return _fseeki64(f, off, whence);
#else
  return fseeko(f, off_t(off), whence);
#endif
}

// Bytes from the stream's position to its end, or -1 when that cannot be known (a pipe).
int64_t stream_left(FILE *f);

// Most bytes a count may claim in a stream whose size cannot be known (a pipe): enough
// for any real value, and no input can make the reader allocate more ahead of its data.
constexpr int64_t QB_UNKNOWN_STREAM_MAX = int64_t(64) << 20;

// False when `count` items of at least `item_bytes` bytes each cannot be in the rest of
// the stream (in a stream of unknown size: more than QB_UNKNOWN_STREAM_MAX bytes). Checked
// before anything is allocated for a count that comes from a file.
inline bool stream_can_hold(FILE *f, int64_t count, int64_t item_bytes) {
  if (count < 0) return false;
  int64_t need = count * item_bytes; // both below 2^31: no overflow
  if (need <= 65536) return true;    // small: not worth a position query
  int64_t left = stream_left(f);
  return left < 0 ? need <= QB_UNKNOWN_STREAM_MAX : need <= left;
}

#endif
