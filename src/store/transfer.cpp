// File modes of the value walker: the element data of one value or entry moved between
// its buffer and a data file. Items go through the record I/O service; char and opaque
// data move as one block of bytes (the same bytes as one per call), and so do arrays of
// int, real, double and tBool items when the service declares them plain little-endian
// bytes on a little-endian host (store/rec_ext.h).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <type_traits>

#include "rec_ext.h"
#include "rec_io.h"
#include "report.h"
#include "shape.h"
#include "state.h"
#include "store.h"
#include "stream.h"
#include "values.h"

namespace {

// Bytes of a tID value in the short-name form of older layouts.
constexpr int64_t kShortName = 50;

int tid_id() {
  if (g_qb.tid_id == -1) g_qb.tid_id = t_tratt_name_to_id("tID");
  return g_qb.tid_id;
}

// Moves n bytes; in short-name form a tID value holds 50 bytes in the file, of which the
// buffer keeps what fits (the rest of the buffer stays zero).
bool move_bytes(char *buf, int64_t n, int64_t room, FILE *f, bool load) {
  if (n == 0) return true;
  if (n <= room)
    return load ? store_read_bytes(buf, size_t(n), f) : store_write_bytes(buf, size_t(n), f);
  if (n > kShortName) return false; // only the short-name form moves more than the buffer
  char tmp[kShortName] = {};
  if (!load && room > 0) memcpy(tmp, buf, size_t(room));
  if (!(load ? store_read_bytes(tmp, size_t(n), f) : store_write_bytes(tmp, size_t(n), f)))
    return false;
  if (load && room > 0) memcpy(buf, tmp, size_t(room));
  return true;
}

bool elem_is_byte(uint32_t kind) { return kind == QB_K_CHAR || kind == QB_K_OPAQUE; }

bool move_one(FILE *f, int32_t *v, bool load) {
  return (load ? rec_read_int(f, v) : rec_write_int(f, *v)) == 1;
}
bool move_one(FILE *f, float *v, bool load) {
  return (load ? rec_read_real(f, v) : rec_write_real(f, *v)) == 1;
}
bool move_one(FILE *f, double *v, bool load) {
  return (load ? rec_read_double(f, v) : rec_write_double(f, *v)) == 1;
}

// Elements of n items of type T (int32_t, float, double): as one block of their bytes when
// the service's items are those bytes and there is more than one, else one item per call.
template <class T> bool move_items(T *v, int64_t n, FILE *f, bool load) {
  if (n > 1 && store_plain_items()) {
    const size_t bytes = size_t(n) * sizeof(T);
    return load ? store_read_bytes(v, bytes, f) : store_write_bytes(v, bytes, f);
  }
  for (int64_t i = 0; i < n; ++i)
    if (!move_one(f, &v[i], load)) return false;
  return true;
}

// The elements of one value or entry, n of them in `bytes` bytes (more than 0).
bool move_value(void *buf, int64_t n, int64_t bytes, uint32_t kind, FILE *f, bool load) {
  return shape_visit_kind(kind, [&](auto tag) -> bool {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>) {
      return true;
    } else if constexpr (sizeof(T) == 1) { // char, opaque: one block
      return load ? store_read_bytes(buf, size_t(bytes), f)
                  : store_write_bytes(buf, size_t(bytes), f);
    } else if constexpr (std::is_same_v<T, char *>) {
      auto **s = static_cast<char **>(buf);
      for (int64_t i = 0; i < n; ++i)
        if ((load ? rec_read_str(f, &s[i]) : rec_write_str(f, s[i])) != 1) return false;
      return true;
    } else if constexpr (std::is_same_v<T, qb_bool_elem>) { // int items
      return move_items(static_cast<int32_t *>(buf), n, f, load);
    } else {
      return move_items(static_cast<T *>(buf), n, f, load);
    }
  });
}

// The same in the short-name form of older layouts (set for one value by the reader): a
// tID value holds 50 bytes in the file whatever its element count, so they are moved even
// for an empty buffer, and every string item follows 4 bytes that are passed over.
[[gnu::noinline]] bool move_short_form(void *buf, FILE *f, const qb_proto *p, int64_t n,
                                       int64_t bytes, uint32_t kind, bool load) {
  if (elem_is_byte(kind) && (p->id == tid_id() || p->base_id == tid_id()))
    return move_bytes(static_cast<char *>(buf), kShortName, bytes, f, load);
  if (bytes <= 0) return true;
  if (kind == QB_K_STRING && load) {
    auto **s = static_cast<char **>(buf);
    for (int64_t i = 0; i < n; ++i)
      if (fseek(f, 4, SEEK_CUR) != 0 || rec_read_str(f, &s[i]) != 1) return false;
    return true;
  }
  return move_value(buf, n, bytes, kind, f, load);
}

} // namespace

void store_set_short_names(int32_t mode) { g_qb.short_names = mode; }

int64_t stream_left(FILE *f) {
#if defined(_WIN32)
  struct _stat64 st;
  if (_fstat64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFREG) == 0) return -1;
#else
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
#endif
  int64_t pos = stream_tell(f);
  if (pos < 0) return -1;
  return int64_t(st.st_size) > pos ? int64_t(st.st_size) - pos : 0;
}

int32_t tt_load_store_attr_ptr(void *buf, FILE *f, qb_proto *p, const int32_t *counts,
                               uint32_t kind, int32_t mode) {
  const bool load = mode == QB_MODE_LOAD;
  const bool short_names = g_qb.short_names != 0;
  g_qb.short_names = 0;
  const int32_t elem = kind_elem_size(kind);
  const int64_t n = shape_elems(p, counts);
  // shape_bytes_of without its division: n is at most QB_MAX_VALUE_BYTES + 1 and elem at
  // most 8, so the product cannot overflow.
  const int64_t bytes = elem > 0 && n >= 0 && n * elem <= QB_MAX_VALUE_BYTES ? n * elem : -1;
  errno = 0;
  bool ok = bytes >= 0 || elem < 0; // a record kind moves nothing
  if (ok && short_names)
    ok = move_short_form(buf, f, p, n, bytes, kind, load);
  else if (ok && bytes > 0)
    ok = move_value(buf, n, bytes, kind, f, load);
  if (ok) return 0;
  if (load)
    QB_REPORT_P(READ_ERROR, QB_SRC_ATTR, "tt_load_store_attr_ptr", 1, stream_error_text(f));
  else
    QB_REPORT_P(WRITE_ERROR, QB_SRC_ATTR, "tt_load_store_attr_ptr", 1, stream_error_text(f));
  return -1;
}
