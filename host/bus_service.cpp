// Default module bus: an in-process bus that really encodes every call. Modules register
// packages; a call packs its parameters into a byte message, the message is checked whole,
// and the callee's dispatcher unpacks it; the reply travels back as a message of its own
// (qh_bus.h; docs/bus.md gives the wire form).
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>
#include <vector>

#include "err_stack.h"
#include "module_bus.h"
#include "qb_codes.h"
#include "test_hooks.h"
#include "qh_bus.h"

namespace qh_bus_hook {
int32_t heap_countdown = 0;
bool heap_fired = false;
} // namespace qh_bus_hook

namespace {

constexpr const char *kFile = "host\\bus";

// ---- wire form ----
constexpr uint8_t kFormat = 0xB1; // bus message, version 1
constexpr uint8_t kKindCall = 1;
constexpr uint8_t kKindReply = 2;
constexpr size_t kCallHeader = 14;  // format, kind, package, code, item count
constexpr size_t kReplyHeader = 18; // format, kind, package, code, value, item count
constexpr size_t kMinItem = 2;      // the smallest item: a byte (type code and the byte)
constexpr uint32_t kNullString = 0xFFFFFFFFu;
constexpr uint32_t kMaxCount = INT32_MAX; // counts arrive in int32 destinations

enum : int32_t {
  kInt = 1,
  kStr = 4,
  kArr = 5,
  kRef = 6,
  kFloat = 8,
  kDouble = 9,
  kRaw = 10,
  kByte = 17,
};

bool is_elem_type(int32_t t) {
  return t == kInt || t == kStr || t == kFloat || t == kDouble || t == kByte;
}

// Bytes of one element or scalar of type t on the wire; 0 for a string or another type.
size_t fixed_size(int32_t t) {
  switch (t) {
  case kInt:
  case kFloat: return 4;
  case kDouble: return 8;
  case kByte: return 1;
  default: return 0;
  }
}

const char *type_name(int32_t t) {
  switch (t) {
  case kInt: return "int32";
  case kStr: return "string";
  case kArr: return "array";
  case kRef: return "by-reference item";
  case kFloat: return "float";
  case kDouble: return "double";
  case kRaw: return "raw bytes";
  case kByte: return "byte";
  default: return "unknown type";
  }
}

// "int32 (1)", "array of string (5, 4)", "raw bytes (10, 8)".
void describe(char *buf, size_t n, int32_t type, int32_t elem, uint32_t count) {
  if (type == kArr)
    snprintf(buf, n, "array of %s (5, %d)", type_name(elem), int(elem));
  else if (type == kRaw)
    snprintf(buf, n, "raw bytes (10, %lu)", static_cast<unsigned long>(count));
  else
    snprintf(buf, n, "%s (%d)", type_name(type), int(type));
}

// Room that a message buffer starts with, and the most that one keeps between calls (a
// larger one is released when its call ends, so a huge message is not held on to).
constexpr size_t kFirstRoom = 128;
constexpr size_t kKeepRoom = size_t(64) * 1024;

void set_u32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
void set_u64(uint8_t *p, uint64_t v) {
  set_u32(p, uint32_t(v));
  set_u32(p + 4, uint32_t(v >> 32));
}

// A message buffer: the first size() bytes of its room are the message. The room grows
// (through operator new) and is kept when the message is emptied, so a buffer used again
// allocates nothing once it is large enough.
class buffer {
public:
  const uint8_t *data() const { return room_.data(); }
  uint8_t *data() { return room_.data(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  void truncate(size_t n) { size_ = n < size_ ? n : size_; }
  void swap(buffer &o) noexcept {
    room_.swap(o.room_);
    const size_t n = size_;
    size_ = o.size_;
    o.size_ = n;
  }
  // Empties it, and releases a room larger than the bus keeps between calls.
  void trim() {
    size_ = 0;
    if (room_.size() > kKeepRoom) std::vector<uint8_t>().swap(room_);
  }
  void release() {
    size_ = 0;
    std::vector<uint8_t>().swap(room_);
  }
  // n more bytes at the end, to be written; throws std::bad_alloc (or std::length_error),
  // the buffer then as it was.
  uint8_t *grow(size_t n) {
    if (n > room_.size() - size_) make_room(n);
    uint8_t *p = room_.data() + size_;
    size_ += n;
    return p;
  }
  void put(uint8_t v) { *grow(1) = v; }

private:
  void make_room(size_t n) {
    if (n > room_.max_size() - size_) throw std::bad_alloc();
    size_t want = size_ + n;
    const size_t twice = room_.size() <= room_.max_size() / 2 ? room_.size() * 2 : want;
    if (want < twice) want = twice;
    if (want < kFirstRoom) want = kFirstRoom;
    room_.resize(want);
  }

  std::vector<uint8_t> room_; // its whole size is room
  size_t size_ = 0;
};

void put_u32(buffer &b, uint32_t v) { set_u32(b.grow(4), v); }
void put_i32(buffer &b, int32_t v) { put_u32(b, static_cast<uint32_t>(v)); }
void put_f32(buffer &b, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  put_u32(b, u);
}
void put_f64(buffer &b, double v) {
  uint64_t u;
  memcpy(&u, &v, 8);
  set_u64(b.grow(8), u);
}
// A type code and its 4-byte value in one step.
void put_tagged_u32(buffer &b, uint8_t type, uint32_t v) {
  uint8_t *p = b.grow(5);
  p[0] = type;
  set_u32(p + 1, v);
}

uint32_t get_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_u64(const uint8_t *p) { return get_u32(p) | uint64_t(get_u32(p + 4)) << 32; }
int32_t get_i32(const uint8_t *p) { return static_cast<int32_t>(get_u32(p)); }
float get_f32(const uint8_t *p) {
  uint32_t u = get_u32(p);
  float v;
  memcpy(&v, &u, 4);
  return v;
}
double get_f64(const uint8_t *p) {
  uint64_t u = get_u64(p);
  double v;
  memcpy(&v, &u, 8);
  return v;
}

// ---- the heap blocks handed out, with the test seam (test_hooks.h) ----
void *heap_alloc(size_t n) {
  if (qh_bus_hook::heap_countdown > 0 && --qh_bus_hook::heap_countdown == 0) {
    qh_bus_hook::heap_fired = true;
    return nullptr;
  }
  return malloc(n != 0 ? n : 1);
}

// ---- reports ----
void report_no_memory(int32_t line, const char *func) {
  (void)err_push(QB_CODE_PREFIX "NO_MEMORY", line, kFile, func);
}

void report_bad_message(int32_t package, size_t at, const char *what, int32_t line,
                        const char *func) {
  char text[200];
  snprintf(text, sizeof text, "at byte %llu: %s", static_cast<unsigned long long>(at), what);
  if (err_push(QB_CODE_PREFIX "BUS_BAD_MESSAGE", line, kFile, func) != 0)
    err_push_parm(2, package, static_cast<const char *>(text));
}

void report_params(int32_t package, int32_t code, const char *what, int32_t line,
                   const char *func) {
  if (err_push(QB_CODE_PREFIX "BUS_PARAMS", line, kFile, func) != 0)
    err_push_parm(3, package, code, what);
}

void report_no_package(int32_t module, int32_t package, int32_t line, const char *func) {
  if (err_push(QB_CODE_PREFIX "BUS_NO_PACKAGE", line, kFile, func) != 0)
    err_push_parm(2, module, package);
}

// ---- decoding ----

// One item of a message, as read from it; nothing is allocated.
struct item {
  size_t at = 0; // offset of its type code
  int32_t type = 0;
  int32_t elem = 0;              // arrays: the element type
  uint32_t count = 0;            // array elements, raw bytes, string length
  bool null = false;             // a null string
  const uint8_t *data = nullptr; // scalar bytes, string bytes, the array's elements, raw bytes
};

struct fault {
  size_t at = 0;
  char what[120];
  fault() { what[0] = '\0'; } // the rest is written by fail()
};

bool fail(fault &f, size_t at, const char *fmt, unsigned long long a = 0,
          unsigned long long b = 0) {
  f.at = at;
  snprintf(f.what, sizeof f.what, fmt, a, b);
  return false;
}

// A string at pos (length, or the null marker, then its bytes); advances pos.
bool read_string(const uint8_t *msg, size_t size, size_t &pos, bool &null, uint32_t &len,
                 const uint8_t *&data, fault &f) {
  if (size - pos < 4) return fail(f, pos, "the message ends inside a string's length");
  len = get_u32(msg + pos);
  pos += 4;
  null = len == kNullString;
  data = msg + pos;
  if (null) {
    len = 0;
    return true;
  }
  if (len > size - pos)
    return fail(f, pos - 4, "string length %llu exceeds the %llu bytes left", len, size - pos);
  if (memchr(data, 0, len) != nullptr)
    return fail(f, pos - 4, "a string of length %llu holds a NUL byte", len);
  pos += len;
  return true;
}

// The item at pos of msg[0, size), checked against what is left; advances pos past it.
bool read_item(const uint8_t *msg, size_t size, size_t &pos, item &it, fault &f) {
  it = item{};
  it.at = pos;
  if (pos >= size) return fail(f, pos, "the message ends before an item");
  it.type = msg[pos++];
  size_t left = size - pos;
  switch (it.type) {
  case kInt:
  case kFloat:
  case kDouble:
  case kByte:
    if (left < fixed_size(it.type))
      return fail(f, pos, "the message ends inside an item of type %llu", unsigned(it.type));
    it.data = msg + pos;
    pos += fixed_size(it.type);
    return true;
  case kStr: return read_string(msg, size, pos, it.null, it.count, it.data, f);
  case kRaw:
    if (left < 4) return fail(f, pos, "the message ends inside a byte count");
    it.count = get_u32(msg + pos);
    pos += 4;
    if (it.count > kMaxCount || it.count > size - pos)
      return fail(f, pos - 4, "byte count %llu exceeds the %llu bytes left", it.count, size - pos);
    it.data = msg + pos;
    pos += it.count;
    return true;
  case kArr: {
    if (left < 5) return fail(f, pos, "the message ends inside an array's element type or count");
    it.elem = msg[pos];
    if (!is_elem_type(it.elem)) return fail(f, pos, "unknown array element type %llu", it.elem);
    it.count = get_u32(msg + pos + 1);
    pos += 5;
    left = size - pos;
    // A string element takes at least its 4-byte length.
    uint64_t least = uint64_t(it.count) * (it.elem == kStr ? 4 : fixed_size(it.elem));
    if (it.count > kMaxCount || least > left)
      return fail(f, pos - 4, "element count %llu exceeds the %llu bytes left", it.count, left);
    it.data = msg + pos;
    if (it.elem != kStr) {
      pos += size_t(least);
      return true;
    }
    for (uint32_t i = 0; i < it.count; ++i) {
      bool null;
      uint32_t len;
      const uint8_t *data;
      if (!read_string(msg, size, pos, null, len, data, f)) return false;
    }
    return true;
  }
  default: return fail(f, pos - 1, "unknown type code %llu", unsigned(it.type));
  }
}

struct header {
  int32_t package = 0;
  int32_t code = 0;
  int32_t value = 0;
  uint32_t count = 0;
  size_t size = 0; // of the header
};

// Checks a whole message of the given kind: its header, exactly its item count of items
// and nothing after them. Nothing is allocated.
bool check_message(const uint8_t *msg, size_t size, uint8_t kind, header &h, fault &f) {
  h = header{};
  h.size = kind == kKindCall ? kCallHeader : kReplyHeader;
  if (msg == nullptr && size > 0) return fail(f, 0, "no message bytes");
  if (size < h.size) return fail(f, size, "the message ends inside its %llu-byte header", h.size);
  if (msg[0] != kFormat) return fail(f, 0, "format byte 0x%02llx is not a bus message's", msg[0]);
  if (msg[1] != kind) return fail(f, 1, "message kind %llu, expected %llu", msg[1], kind);
  h.package = get_i32(msg + 2);
  h.code = get_i32(msg + 6);
  if (kind == kKindReply) h.value = get_i32(msg + 10);
  h.count = get_u32(msg + h.size - 4);
  size_t room = (size - h.size) / kMinItem;
  if (h.count > kMaxCount || h.count > room)
    return fail(f, h.size - 4, "item count %llu exceeds what the %llu bytes left can hold", h.count,
                size - h.size);
  size_t pos = h.size;
  item it;
  for (uint32_t i = 0; i < h.count; ++i)
    if (!read_item(msg, size, pos, it, f)) return false;
  if (pos != size) return fail(f, pos, "%llu bytes follow the last item", size - pos);
  return true;
}

// Where the next read of a message goes on.
struct cursor {
  size_t pos = 0;
  uint32_t total = 0; // items of the message
  uint32_t left = 0;  // items not read yet
};

// ---- unpacking ----

// One unpacking descriptor and what was decoded for it, not yet stored.
struct target {
  int32_t type = 0;
  int32_t elem = 0;
  int32_t nbytes = 0; // raw bytes: the count asked for
  void *dst = nullptr;
  int32_t *count_dst = nullptr;
  // decoded
  int32_t i = 0;
  float f = 0;
  double d = 0;
  uint8_t b = 0;
  void *block = nullptr;        // a string, an array (strings: with its strings)
  int32_t n = 0;                // an array's element count
  const uint8_t *raw = nullptr; // raw bytes: the item's
};
static_assert(std::is_trivially_destructible_v<target>);

// The descriptors of one read: the first few in place (made as they are added, not before),
// those of a longer list on the heap.
class target_list {
public:
  static constexpr size_t kFixed = 8; // the package reads at most 6 at once

  target_list() {} // fixed_ is left as it is
  target_list(const target_list &) = delete;
  target_list &operator=(const target_list &) = delete;

  size_t size() const { return size_; }
  target &operator[](size_t k) {
    return k < kFixed ? *std::launder(reinterpret_cast<target *>(fixed_ + k * sizeof(target)))
                      : more_[k - kFixed];
  }
  // Where the next descriptor is read into: its place, or spare beyond the fixed places.
  target &next(target &spare) {
    if (size_ < kFixed) return *::new (static_cast<void *>(fixed_ + size_ * sizeof(target))) target;
    spare = target{};
    return spare;
  }
  // Adds the descriptor that next() gave; throws std::bad_alloc.
  void add(const target &t) {
    if (size_ >= kFixed) more_.push_back(t);
    ++size_;
  }

private:
  alignas(target) unsigned char fixed_[kFixed * sizeof(target)];
  std::vector<target> more_;
  size_t size_ = 0;
};

void release_target(target &t) {
  if (t.block == nullptr) return;
  if (t.type == kArr && t.elem == kStr) {
    auto **s = static_cast<char **>(t.block);
    for (int32_t k = 0; k < t.n; ++k)
      free(s[k]);
  }
  free(t.block);
  t.block = nullptr;
}

// Reads the unpacking descriptors into out; false with why for one that cannot be read.
bool parse_unpacking(int32_t first, va_list *ap, target_list &out, char *why, size_t n_why) {
  int32_t k = 0;
  target spare;
  for (int32_t type = first; type != 0; type = va_arg(*ap, int32_t)) {
    ++k;
    target &t = out.next(spare);
    t.type = type;
    switch (type) {
    case kInt:
    case kStr:
    case kFloat:
    case kDouble:
    case kByte: t.dst = va_arg(*ap, void *); break;
    case kArr:
      t.elem = va_arg(*ap, int32_t);
      t.count_dst = va_arg(*ap, int32_t *);
      t.dst = va_arg(*ap, void *);
      if (!is_elem_type(t.elem)) {
        snprintf(why, n_why, "descriptor %d: unknown array element type %d", int(k), int(t.elem));
        return false;
      }
      if (t.count_dst == nullptr) {
        snprintf(why, n_why, "descriptor %d: no address for the element count", int(k));
        return false;
      }
      break;
    case kRaw:
      t.nbytes = va_arg(*ap, int32_t);
      t.dst = va_arg(*ap, void *);
      if (t.nbytes < 0) {
        snprintf(why, n_why, "descriptor %d: byte count %d", int(k), int(t.nbytes));
        return false;
      }
      if (t.nbytes == 0) t.dst = nullptr; // nothing to store
      break;
    default:
      snprintf(why, n_why, "descriptor %d: type code %d cannot be unpacked", int(k), int(type));
      return false;
    }
    if (t.dst == nullptr && !(t.type == kRaw && t.nbytes == 0)) {
      snprintf(why, n_why, "descriptor %d: no destination", int(k));
      return false;
    }
    out.add(t);
  }
  return true;
}

// A heap copy of a checked string item.
char *copy_string(const uint8_t *data, uint32_t len) {
  auto *s = static_cast<char *>(heap_alloc(size_t(len) + 1));
  if (s == nullptr) return nullptr;
  memcpy(s, data, len);
  s[len] = '\0';
  return s;
}

enum class took { ok, mismatch, no_memory };

// Decodes item it (already checked) for target t, allocating what t receives.
took take(target &t, const item &it) {
  bool same = t.type == it.type && (t.type != kArr || t.elem == it.elem) &&
              (t.type != kRaw || uint32_t(t.nbytes) == it.count);
  if (!same) return took::mismatch;
  switch (t.type) {
  case kInt: t.i = get_i32(it.data); return took::ok;
  case kFloat: t.f = get_f32(it.data); return took::ok;
  case kDouble: t.d = get_f64(it.data); return took::ok;
  case kByte: t.b = it.data[0]; return took::ok;
  case kRaw: t.raw = it.data; return took::ok; // copied when stored
  case kStr:
    if (it.null) return took::ok;
    t.block = copy_string(it.data, it.count);
    return t.block != nullptr ? took::ok : took::no_memory;
  case kArr: break;
  default: return took::mismatch;
  }
  size_t n = it.count;
  if (t.elem == kStr) {
    t.block = heap_alloc(n * sizeof(char *));
    if (t.block == nullptr) return took::no_memory;
    auto **s = static_cast<char **>(t.block);
    const uint8_t *p = it.data;
    for (size_t k = 0; k < n; ++k) {
      uint32_t len = get_u32(p);
      p += 4;
      s[k] = nullptr;
      if (len == kNullString) continue;
      s[k] = copy_string(p, len);
      p += len;
      if (s[k] == nullptr) {
        t.n = int32_t(k);
        return took::no_memory; // the strings so far are released with the array
      }
    }
    t.n = int32_t(n);
    return took::ok;
  }
  size_t es = fixed_size(t.elem);
  t.block = heap_alloc(n * es);
  if (t.block == nullptr) return took::no_memory;
  const uint8_t *p = it.data;
  for (size_t k = 0; k < n; ++k, p += es)
    switch (t.elem) {
    case kInt: static_cast<int32_t *>(t.block)[k] = get_i32(p); break;
    case kFloat: static_cast<float *>(t.block)[k] = get_f32(p); break;
    case kDouble: static_cast<double *>(t.block)[k] = get_f64(p); break;
    default: static_cast<uint8_t *>(t.block)[k] = *p; break;
    }
  t.n = int32_t(n);
  return took::ok;
}

void store(const target &t) {
  switch (t.type) {
  case kInt: *static_cast<int32_t *>(t.dst) = t.i; break;
  case kFloat: *static_cast<float *>(t.dst) = t.f; break;
  case kDouble: *static_cast<double *>(t.dst) = t.d; break;
  case kByte: *static_cast<uint8_t *>(t.dst) = t.b; break;
  case kStr: *static_cast<char **>(t.dst) = static_cast<char *>(t.block); break;
  case kRaw:
    if (t.nbytes > 0) memcpy(t.dst, t.raw, size_t(t.nbytes));
    break;
  case kArr:
    *t.count_dst = t.n;
    *static_cast<void **>(t.dst) = t.block;
    break;
  default: break;
  }
}

// Unpacks the next items of a checked message into the described destinations: all of
// them, or none (the cursor and every destination stay as they were). what: "call" or
// "reply", for the reports.
int unpack(const uint8_t *msg, size_t size, cursor &c, int32_t package, int32_t code,
           const char *what, int32_t first, va_list *ap, const char *func) {
  target_list ts;
  try {
    char why[200];
    if (!parse_unpacking(first, ap, ts, why, sizeof why)) {
      report_params(package, code, why, __LINE__, func);
      return 0;
    }
  } catch (...) {
    report_no_memory(__LINE__, func);
    return 0;
  }
  size_t pos = c.pos;
  uint32_t left = c.left;
  for (size_t k = 0; k < ts.size(); ++k) {
    char why[200];
    target &t = ts[k];
    took r = took::mismatch;
    item it;
    fault f;
    if (left == 0) {
      char want[64];
      describe(want, sizeof want, t.type, t.elem, uint32_t(t.nbytes));
      snprintf(why, sizeof why, "descriptor %d asks for %s, the %s holds only %lu items",
               int(k + 1), want, what, static_cast<unsigned long>(c.total));
    } else if (!read_item(msg, size, pos, it, f)) {
      // a checked message always reads; this guards a message changed since
      snprintf(why, sizeof why, "item %lu cannot be read: %s",
               static_cast<unsigned long>(c.total - left + 1), f.what);
    } else {
      --left;
      r = take(t, it);
      if (r == took::mismatch) {
        char want[64], got[64];
        describe(want, sizeof want, t.type, t.elem, uint32_t(t.nbytes));
        describe(got, sizeof got, it.type, it.elem, it.count);
        snprintf(why, sizeof why, "descriptor %d asks for %s, item %lu is %s", int(k + 1), want,
                 static_cast<unsigned long>(c.total - left), got);
      }
    }
    if (r == took::ok) continue;
    for (size_t j = 0; j <= k; ++j)
      release_target(ts[j]);
    if (r == took::no_memory)
      report_no_memory(__LINE__, func);
    else
      report_params(package, code, why, __LINE__, func);
    return 0;
  }
  for (size_t k = 0; k < ts.size(); ++k)
    store(ts[k]);
  c.pos = pos;
  c.left = left;
  return 1;
}

// ---- packing ----

bool put_string(buffer &b, const char *s, int32_t k, char *why, size_t n_why) {
  if (s == nullptr) {
    put_u32(b, kNullString);
    return true;
  }
  size_t len = strlen(s);
  if (len >= kNullString) {
    snprintf(why, n_why, "descriptor %d: a string of 4 GiB or more", int(k));
    return false;
  }
  set_u32(b.grow(4), uint32_t(len));
  if (len > 0) memcpy(b.grow(len), s, len);
  return true;
}

// Appends the item that a by-reference descriptor (6, t, address) points at.
bool put_by_reference(buffer &b, int32_t t, const void *at, int32_t k, char *why, size_t n_why) {
  if (at == nullptr) {
    snprintf(why, n_why, "descriptor %d: by-reference item without an address", int(k));
    return false;
  }
  b.put(uint8_t(t));
  switch (t) {
  case kInt: put_i32(b, *static_cast<const int32_t *>(at)); return true;
  case kStr: return put_string(b, *static_cast<const char *const *>(at), k, why, n_why);
  case kFloat: put_f32(b, *static_cast<const float *>(at)); return true;
  case kDouble: put_f64(b, *static_cast<const double *>(at)); return true;
  case kByte: b.put(*static_cast<const uint8_t *>(at)); return true;
  default: break;
  }
  b.truncate(b.size() - 1);
  snprintf(why, n_why, "descriptor %d: type code %d cannot be passed by reference", int(k), int(t));
  return false;
}

bool put_array(buffer &b, int32_t elem, const int32_t *count, const void *elems, int32_t k,
               char *why, size_t n_why) {
  if (!is_elem_type(elem)) {
    snprintf(why, n_why, "descriptor %d: unknown array element type %d", int(k), int(elem));
    return false;
  }
  if (count == nullptr || *count < 0 || (*count > 0 && elems == nullptr)) {
    snprintf(why, n_why, "descriptor %d: array without a count of 0 or more, or its elements",
             int(k));
    return false;
  }
  size_t n = size_t(*count);
  uint8_t *p = b.grow(6);
  p[0] = uint8_t(kArr);
  p[1] = uint8_t(elem);
  set_u32(p + 2, uint32_t(n));
  if (elem == kStr) {
    for (size_t i = 0; i < n; ++i)
      if (!put_string(b, static_cast<const char *const *>(elems)[i], k, why, n_why)) return false;
    return true;
  }
  const size_t es = fixed_size(elem);
  if (n > SIZE_MAX / es) throw std::bad_alloc();
  p = b.grow(n * es);
  for (size_t i = 0; i < n; ++i, p += es)
    switch (elem) {
    case kInt: set_u32(p, static_cast<uint32_t>(static_cast<const int32_t *>(elems)[i])); break;
    case kFloat: {
      uint32_t u;
      memcpy(&u, static_cast<const float *>(elems) + i, 4);
      set_u32(p, u);
      break;
    }
    case kDouble: {
      uint64_t u;
      memcpy(&u, static_cast<const double *>(elems) + i, 8);
      set_u64(p, u);
      break;
    }
    default: *p = static_cast<const uint8_t *>(elems)[i]; break;
    }
  return true;
}

// Appends the items of a packing descriptor list to b and counts them into n_items; false
// with why for a descriptor that cannot be packed (b then holds a part of the list).
// Throws std::bad_alloc when memory runs out.
bool pack_list(buffer &b, uint32_t &n_items, int32_t first, va_list *ap, char *why, size_t n_why) {
  int32_t k = 0;
  for (int32_t type = first; type != 0; type = va_arg(*ap, int32_t)) {
    ++k;
    if (n_items >= kMaxCount) {
      snprintf(why, n_why, "descriptor %d: too many items", int(k));
      return false;
    }
    switch (type) {
    case kInt: put_tagged_u32(b, uint8_t(kInt), static_cast<uint32_t>(va_arg(*ap, int32_t))); break;
    case kStr:
      b.put(uint8_t(kStr));
      if (!put_string(b, va_arg(*ap, const char *), k, why, n_why)) return false;
      break;
    case kArr: {
      int32_t elem = va_arg(*ap, int32_t);
      const int32_t *count = va_arg(*ap, const int32_t *);
      const void *elems = va_arg(*ap, const void *);
      if (!put_array(b, elem, count, elems, k, why, n_why)) return false;
      break;
    }
    case kRef: {
      int32_t elem = va_arg(*ap, int32_t);
      const void *at = va_arg(*ap, const void *);
      if (!put_by_reference(b, elem, at, k, why, n_why)) return false;
      break;
    }
    case kFloat:
      b.put(uint8_t(kFloat));
      put_f32(b, static_cast<float>(va_arg(*ap, double)));
      break;
    case kDouble:
      b.put(uint8_t(kDouble));
      put_f64(b, va_arg(*ap, double));
      break;
    case kByte:
      b.put(uint8_t(kByte));
      b.put(static_cast<uint8_t>(va_arg(*ap, int)));
      break;
    case kRaw: {
      int32_t n = va_arg(*ap, int32_t);
      const void *p = va_arg(*ap, const void *);
      if (n < 0 || (n > 0 && p == nullptr)) {
        snprintf(why, n_why, "descriptor %d: raw bytes without a count of 0 or more, or the bytes",
                 int(k));
        return false;
      }
      put_tagged_u32(b, uint8_t(kRaw), uint32_t(n));
      if (n > 0) memcpy(b.grow(size_t(n)), p, size_t(n));
      break;
    }
    default:
      snprintf(why, n_why, "descriptor %d: unknown type code %d", int(k), int(type));
      return false;
    }
    ++n_items;
  }
  return true;
}

// Starts message b (emptied) with its header; the item count is set when the message is
// complete. Throws std::bad_alloc.
void put_header(buffer &b, uint8_t kind, int32_t package, int32_t code, int32_t value) {
  b.clear();
  uint8_t *p = b.grow(kind == kKindReply ? kReplyHeader : kCallHeader);
  p[0] = kFormat;
  p[1] = kind;
  set_u32(p + 2, static_cast<uint32_t>(package));
  set_u32(p + 6, static_cast<uint32_t>(code));
  if (kind == kKindReply) set_u32(p + 10, static_cast<uint32_t>(value));
  set_u32(p + (kind == kKindReply ? 14 : 10), 0);
}

// ---- modules, calls and replies ----

struct package {
  int32_t number;
  bus_dispatcher dispatcher;
};

// The reply to a module's last call.
struct reply_slot {
  bool replied = false;
  int32_t value = 0;
  int32_t package = 0; // of the call it answers
  int32_t code = 0;
  buffer msg;
  cursor rd;

  void forget(int32_t to_package, int32_t to_code) {
    replied = false;
    value = 0;
    package = to_package;
    code = to_code;
    msg.clear();
    rd = cursor{};
  }
};

struct module {
  std::vector<package> packages;
  reply_slot last;
};

// A call being served; the innermost is the top.
struct frame {
  frame *up = nullptr;
  size_t depth = 0; // frames below it; its message buffers are buffers[depth]
  int32_t package = 0;
  int32_t code = 0;
  uint64_t generation = 0; // of the bus when the call began
  const uint8_t *msg = nullptr;
  size_t size = 0;
  cursor in;
  // the reply under construction (in its begun buffer)
  bool building = false;
  int32_t out_value = 0;
  uint32_t out_items = 0;
  // the reply sent (in its sent buffer)
  bool sent = false;
  int32_t value = 0;
};

// The message buffers of one nesting depth, kept from call to call so that a round trip
// allocates nothing once they have grown: the message that bus_call packed for the frame
// at that depth, and that frame's reply (sent, begun, and the one being built by
// bus_reply or bus_reply_begin, which replaces one of the others only when it is
// complete). A sent reply passes to the caller's reply slot by a swap, which hands the
// slot's previous buffer back here.
struct depth_buffers {
  buffer call;
  buffer sent;
  buffer begun;
  buffer building;
};

struct state {
  std::vector<module> modules; // id i is modules[i - 1]
  reply_slot host;             // the reply to a call made with no current module
  int32_t current = 0;
  size_t walk = 0; // modules that bus_next_module has given out in its current walk
  frame *top = nullptr;
  uint64_t generation = 0; // counts resets
  // By depth; made on first use. Only an element's vector object moves when this
  // grows, never the bytes a frame is reading.
  std::vector<depth_buffers> buffers;
};
constinit state g;

// The buffers of depth k, made when missing; throws std::bad_alloc.
depth_buffers &buffers_at(size_t k) {
  if (g.buffers.size() <= k) g.buffers.resize(k + 1);
  return g.buffers[k];
}

// The depth a call made now runs at.
size_t call_depth() { return g.top != nullptr ? g.top->depth + 1 : 0; }

module *module_of(int32_t id) {
  if (id < 1 || size_t(id) > g.modules.size()) return nullptr;
  return &g.modules[size_t(id) - 1];
}

reply_slot *slot_of(int32_t id) {
  if (id == 0) return &g.host;
  module *m = module_of(id);
  return m != nullptr ? &m->last : nullptr;
}

bus_dispatcher find_dispatcher(int32_t id, int32_t number) {
  module *m = module_of(id);
  if (m == nullptr) return nullptr;
  for (const package &p : m->packages)
    if (p.number == number) return p.dispatcher;
  return nullptr;
}

// Forgets the caller's previous reply: whatever becomes of this call, it answers the
// caller's last call.
void forget_reply(int32_t caller, int32_t package, int32_t code) {
  if (reply_slot *s = slot_of(caller)) s->forget(package, code);
}

// Checks a call message whole and runs the dispatcher on it; the dispatcher's result, or
// -1 when the message is refused or there is no such package.
int deliver(int32_t module, int32_t package, int32_t code, const uint8_t *msg, size_t size,
            const char *func) {
  int32_t caller = g.current;
  header h;
  fault f;
  if (!check_message(msg, size, kKindCall, h, f)) {
    report_bad_message(package, f.at, f.what, __LINE__, func);
    return -1;
  }
  if (h.package != package || h.code != code) {
    char what[100];
    snprintf(what, sizeof what, "the header names package %d, code %d; the call is for code %d",
             int(h.package), int(h.code), int(code));
    report_bad_message(package, 2, what, __LINE__, func);
    return -1;
  }
  bus_dispatcher d = find_dispatcher(module, package);
  if (d == nullptr) {
    report_no_package(module, package, __LINE__, func);
    return -1;
  }
  frame fr;
  fr.up = g.top;
  fr.depth = call_depth();
  fr.package = package;
  fr.code = code;
  fr.generation = g.generation;
  fr.msg = msg;
  fr.size = size;
  fr.in = cursor{h.size, h.count, h.count};
  g.top = &fr;
  g.current = module;
  int result = -1;
  try {
    result = d(code, nullptr, nullptr, nullptr);
  } catch (...) {
    result = -1; // a dispatcher that throws is treated as one that was not reached
  }
  g.top = fr.up;
  // A reset while a call runs keeps the buffers (it releases them only with no call
  // running), so the frame's are still there when it sent or began a reply.
  depth_buffers *bufs = fr.depth < g.buffers.size() ? &g.buffers[fr.depth] : nullptr;
  if (fr.generation == g.generation) {
    g.current = caller;
    reply_slot *s = fr.sent ? slot_of(caller) : nullptr;
    if (s != nullptr && bufs != nullptr) {
      s->msg.swap(bufs->sent); // nothing to allocate
      s->replied = true;
      s->value = fr.value;
      uint32_t n = get_u32(s->msg.data() + kReplyHeader - 4);
      s->rd = cursor{kReplyHeader, n, n};
    }
  }
  if (bufs != nullptr) {
    bufs->sent.trim();
    bufs->begun.trim();
    bufs->building.trim();
  }
  return result;
}

int call_packed(int32_t module, int32_t package, int32_t code, va_list *ap) {
  forget_reply(g.current, package, code);
  const size_t k = call_depth();
  const uint8_t *data = nullptr;
  size_t size = 0;
  bool packed = false;
  try {
    buffer &msg = buffers_at(k).call;
    char why[200];
    uint32_t n = 0;
    put_header(msg, kKindCall, package, code, 0);
    int32_t first = va_arg(*ap, int32_t);
    if (pack_list(msg, n, first, ap, why, sizeof why)) {
      set_u32(msg.data() + kCallHeader - 4, n);
      data = msg.data();
      size = msg.size();
      packed = true;
    } else {
      report_params(package, code, why, __LINE__, "bus_call");
    }
  } catch (...) {
    report_no_memory(__LINE__, "bus_call");
  }
  // Nested calls may move the buffers' vector objects, never their bytes.
  int r = packed ? deliver(module, package, code, data, size, "bus_call") : -1;
  if (k < g.buffers.size()) g.buffers[k].call.trim();
  return r;
}

// Builds the reply of frame fr from value and a packing list into its building buffer;
// false with a report.
bool build_reply(frame &fr, int32_t one, int32_t value, bool with_list, va_list *ap,
                 const char *func) {
  if (one != 1) {
    char why[80];
    snprintf(why, sizeof why, "a reply begins with 1 and the value, not with %d", int(one));
    report_params(fr.package, fr.code, why, __LINE__, func);
    return false;
  }
  try {
    buffer &m = buffers_at(fr.depth).building;
    put_header(m, kKindReply, fr.package, fr.code, value);
    if (with_list) {
      char why[200];
      uint32_t n = 0;
      int32_t first = va_arg(*ap, int32_t);
      if (!pack_list(m, n, first, ap, why, sizeof why)) {
        report_params(fr.package, fr.code, why, __LINE__, func);
        return false;
      }
      set_u32(m.data() + kReplyHeader - 4, n);
    }
  } catch (...) {
    report_no_memory(__LINE__, func);
    return false;
  }
  return true;
}

// Sends the complete reply in buffer m of frame fr (its building or begun buffer); a
// reply begun and not flushed is discarded.
void send(frame &fr, buffer &m, int32_t value) {
  depth_buffers &bufs = g.buffers[fr.depth];
  bufs.sent.swap(m);
  bufs.begun.clear();
  fr.value = value;
  fr.sent = true;
  fr.building = false;
  fr.out_items = 0;
}

void free_list(int32_t first, va_list *ap) {
  for (int32_t type = first; type != 0; type = va_arg(*ap, int32_t)) {
    switch (type) {
    case kInt:
    case kByte: (void)va_arg(*ap, int); break;
    case kFloat:
    case kDouble: (void)va_arg(*ap, double); break;
    case kStr: free(va_arg(*ap, char *)); break;
    case kRef:
    case kRaw:
      (void)va_arg(*ap, int32_t);
      (void)va_arg(*ap, void *);
      break;
    case kArr: {
      int32_t elem = va_arg(*ap, int32_t);
      const int32_t *count = va_arg(*ap, const int32_t *);
      void *p = va_arg(*ap, void *);
      if (p == nullptr) break;
      if (elem == kStr && count != nullptr)
        for (int32_t k = 0; k < *count; ++k)
          free(static_cast<char **>(p)[k]);
      free(p);
      break;
    }
    default: {
      char why[80];
      snprintf(why, sizeof why, "unknown type code %d: the rest of the list is not released",
               int(type));
      report_params(g.top != nullptr ? g.top->package : 0, g.top != nullptr ? g.top->code : 0, why,
                    __LINE__, "bus_free");
      return;
    }
    }
  }
}

} // namespace

extern "C" {

int bus_add_package(int32_t number, bus_dispatcher dispatcher) {
  module *m = module_of(g.current);
  if (m == nullptr || dispatcher == nullptr) return 0;
  for (package &p : m->packages)
    if (p.number == number) {
      p.dispatcher = dispatcher;
      return 1;
    }
  try {
    m->packages.push_back(package{number, dispatcher});
  } catch (...) {
    report_no_memory(__LINE__, "bus_add_package");
    return 0;
  }
  return 1;
}

int bus_get_params(int32_t type, ...) {
  frame *fr = g.top;
  if (fr == nullptr) {
    report_params(0, 0, "no call is being served", __LINE__, "bus_get_params");
    return 0;
  }
  va_list ap;
  va_start(ap, type);
  int r =
      unpack(fr->msg, fr->size, fr->in, fr->package, fr->code, "call", type, &ap, "bus_get_params");
  va_end(ap);
  return r;
}

int bus_reply(int32_t one, int32_t value, ...) {
  frame *fr = g.top;
  if (fr == nullptr) return 0;
  va_list ap;
  va_start(ap, value);
  bool ok = build_reply(*fr, one, value, true, &ap, "bus_reply");
  va_end(ap);
  if (!ok) return 0;
  send(*fr, g.buffers[fr->depth].building, value);
  return 1;
}

int bus_reply_begin(int32_t one, int32_t value, ...) {
  frame *fr = g.top;
  if (fr == nullptr) return 0;
  if (!build_reply(*fr, one, value, false, nullptr, "bus_reply_begin")) return 0;
  depth_buffers &bufs = g.buffers[fr->depth];
  bufs.begun.swap(bufs.building);
  fr->out_items = 0;
  fr->out_value = value;
  fr->building = true;
  return 1;
}

int bus_put_params(int32_t type, ...) {
  frame *fr = g.top;
  if (fr == nullptr || !fr->building) return 0;
  buffer &out = g.buffers[fr->depth].begun; // made by bus_reply_begin
  size_t old = out.size();
  uint32_t n = fr->out_items;
  char why[200];
  bool ok = false;
  va_list ap;
  va_start(ap, type);
  try {
    ok = pack_list(out, n, type, &ap, why, sizeof why);
    if (!ok) report_params(fr->package, fr->code, why, __LINE__, "bus_put_params");
  } catch (...) {
    report_no_memory(__LINE__, "bus_put_params");
  }
  va_end(ap);
  if (!ok) {
    out.truncate(old); // the reply as it was begun
    return 0;
  }
  fr->out_items = n;
  return 1;
}

int bus_flush(void) {
  frame *fr = g.top;
  if (fr == nullptr || !fr->building) return 0;
  buffer &out = g.buffers[fr->depth].begun;
  set_u32(out.data() + kReplyHeader - 4, fr->out_items);
  send(*fr, out, fr->out_value);
  return 1;
}

void bus_free(int32_t type, ...) {
  va_list ap;
  va_start(ap, type);
  free_list(type, &ap);
  va_end(ap);
}

int32_t bus_self_id(void) { return g.current; }

int32_t bus_next_module(void) {
  if (g.walk >= g.modules.size()) {
    g.walk = 0;
    return 0;
  }
  return int32_t(++g.walk);
}

int bus_call(int32_t module, int32_t package, int32_t code, ...) {
  va_list ap;
  va_start(ap, code);
  int r = call_packed(module, package, code, &ap);
  va_end(ap);
  return r;
}

int32_t qh_bus_add_module(void) {
  if (g.modules.size() >= size_t(INT32_MAX)) return 0;
  try {
    g.modules.emplace_back();
  } catch (...) {
    report_no_memory(__LINE__, "qh_bus_add_module");
    return 0;
  }
  return int32_t(g.modules.size());
}

int qh_bus_enter(int32_t module) {
  if (module_of(module) == nullptr) return 0;
  g.current = module;
  return 1;
}

void qh_bus_reset(void) {
  std::vector<module>().swap(g.modules);
  g.host.forget(0, 0);
  g.host.msg.release();
  // The buffers of calls still running stay until the bus is reset with none running.
  if (g.top == nullptr) std::vector<depth_buffers>().swap(g.buffers);
  g.current = 0;
  g.walk = 0;
  ++g.generation;
}

int qh_bus_replied(void) {
  reply_slot *s = slot_of(g.current);
  return s != nullptr && s->replied ? 1 : 0;
}

int32_t qh_bus_reply_value(void) {
  reply_slot *s = slot_of(g.current);
  return s != nullptr && s->replied ? s->value : 0;
}

int qh_bus_reply_get(int32_t type, ...) {
  reply_slot *s = slot_of(g.current);
  if (s == nullptr || !s->replied) {
    report_params(s != nullptr ? s->package : 0, s != nullptr ? s->code : 0, "no reply to read",
                  __LINE__, "qh_bus_reply_get");
    return 0;
  }
  va_list ap;
  va_start(ap, type);
  int r = unpack(s->msg.data(), s->msg.size(), s->rd, s->package, s->code, "reply", type, &ap,
                 "qh_bus_reply_get");
  va_end(ap);
  return r;
}

int qh_bus_deliver(int32_t module, int32_t package, int32_t code, const void *message,
                   size_t size) {
  forget_reply(g.current, package, code);
  return deliver(module, package, code, static_cast<const uint8_t *>(message), size,
                 "qh_bus_deliver");
}

} // extern "C"
