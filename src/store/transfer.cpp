// File modes of the value walker: the element data of one value or entry moved between
// its buffer and a data file. Items go through the record I/O service; char and opaque
// data move as one block of bytes (the same bytes as one per call).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <type_traits>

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
    return (load ? fread(buf, 1, size_t(n), f) : fwrite(buf, 1, size_t(n), f)) == size_t(n);
  if (n > kShortName) return false; // only the short-name form moves more than the buffer
  char tmp[kShortName] = {};
  if (!load && room > 0) memcpy(tmp, buf, size_t(room));
  if ((load ? fread(tmp, 1, size_t(n), f) : fwrite(tmp, 1, size_t(n), f)) != size_t(n))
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
  const int64_t n = shape_elems(p, counts);
  const int64_t bytes = shape_bytes_of(kind_elem_size(kind), n);
  errno = 0;
  bool ok = bytes >= 0 || kind_elem_size(kind) < 0; // a record kind moves nothing
  // In short-name form a tID value holds 50 bytes in the file whatever its element count,
  // so they are moved even for an empty buffer.
  const bool short_bytes =
      short_names && elem_is_byte(kind) && (p->id == tid_id() || p->base_id == tid_id());
  if (ok && (bytes > 0 || short_bytes)) {
    ok = shape_visit_kind(kind, [&](auto tag) -> bool {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_void_v<T>) {
        return true;
      } else if constexpr (sizeof(T) == 1) { // char, opaque: one block
        return move_bytes(static_cast<char *>(buf), short_bytes ? kShortName : n, bytes, f, load);
      } else if constexpr (std::is_same_v<T, char *>) {
        auto **s = static_cast<char **>(buf);
        for (int64_t i = 0; i < n; ++i) {
          if (short_names && load && fseek(f, 4, SEEK_CUR) != 0) return false;
          if ((load ? rec_read_str(f, &s[i]) : rec_write_str(f, s[i])) != 1) return false;
        }
        return true;
      } else if constexpr (std::is_same_v<T, qb_bool_elem>) {
        auto *v = static_cast<int32_t *>(buf);
        for (int64_t i = 0; i < n; ++i)
          if (!move_one(f, &v[i], load)) return false;
        return true;
      } else {
        auto *v = static_cast<T *>(buf);
        for (int64_t i = 0; i < n; ++i)
          if (!move_one(f, &v[i], load)) return false;
        return true;
      }
    });
  }
  if (ok) return 0;
  if (load)
    QB_REPORT_P(READ_ERROR, QB_SRC_ATTR, "tt_load_store_attr_ptr", 1, stream_error_text(f));
  else
    QB_REPORT_P(WRITE_ERROR, QB_SRC_ATTR, "tt_load_store_attr_ptr", 1, stream_error_text(f));
  return -1;
}
