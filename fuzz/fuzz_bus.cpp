// Fuzz target: any bytes as a few calls of the attribute package (package 10), each
// delivered as an encoded message through the default bus to the library, on a registry
// of the built-in types and a few more (a keyed list, a bounded list, an opaque list, a
// record type) and two sample objects.
//
// Input: a sequence of calls, each: byte 0 the function code (taken modulo 20, so that
// 0 and 17 to 19 occur too), byte 1 the message's item count, bytes 2 and 3 the length L
// of its items (little-endian), then L bytes of items in the bus's wire form (docs/bus.md).
// The header (format, kind, package, code, item count) is made here.
//
// A list cell travels as the raw address of an object's list head, which the receiving
// library trusts. So that a raw-address field only ever holds a real cell, every raw
// item of 8 bytes is overwritten with the cell of one of the two sample objects (the
// item's first byte picks which) before the message is delivered; a message whose items
// cannot be walked here is not delivered at all. After every call: no pending count
// vector is left, and both objects' lists are well formed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qh_bus.h"
#include "qh_err.h"
#include "attlist.h"
#include "registry.h"
#include "remote.h"
#include "shape.h"
#include "state.h"
#include "values.h"

namespace {

constexpr size_t kHeader = 14; // format, kind, package, code, item count
constexpr int kMaxCalls = 8;

uint32_t get_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

size_t fixed_size(uint8_t t) {
  switch (t) {
  case QB_BUS_INT:
  case QB_BUS_FLOAT: return 4;
  case QB_BUS_DOUBLE: return 8;
  case QB_BUS_BYTE: return 1;
  default: return 0;
  }
}

bool skip_string(const uint8_t *m, size_t size, size_t &pos) {
  if (size - pos < 4) return false;
  uint32_t len = get_u32(m + pos);
  pos += 4;
  if (len == 0xFFFFFFFFu) return true;
  if (len > size - pos) return false;
  pos += len;
  return true;
}

// Walks n items of m[pos, size) as the bus reads them, patching every 8-byte raw item
// with a sample cell; false when the items cannot be walked to exactly the end.
bool patch_cells(uint8_t *m, size_t size, size_t pos, uint32_t n, qb_attr **const cells[2]) {
  for (uint32_t i = 0; i < n; ++i) {
    if (pos >= size) return false;
    const uint8_t t = m[pos++];
    switch (t) {
    case QB_BUS_INT:
    case QB_BUS_FLOAT:
    case QB_BUS_DOUBLE:
    case QB_BUS_BYTE:
      if (size - pos < fixed_size(t)) return false;
      pos += fixed_size(t);
      break;
    case QB_BUS_STRING:
      if (!skip_string(m, size, pos)) return false;
      break;
    case QB_BUS_RAW: {
      if (size - pos < 4) return false;
      uint32_t count = get_u32(m + pos);
      pos += 4;
      if (count > size - pos) return false;
      if (count == sizeof(qb_attr **)) {
        qb_attr **cell = cells[m[pos] & 1];
        memcpy(m + pos, &cell, sizeof cell);
      }
      pos += count;
      break;
    }
    case QB_BUS_ARRAY: {
      if (size - pos < 5) return false;
      const uint8_t elem = m[pos];
      uint32_t count = get_u32(m + pos + 1);
      pos += 5;
      if (elem == QB_BUS_STRING) {
        for (uint32_t k = 0; k < count; ++k)
          if (!skip_string(m, size, pos)) return false;
      } else {
        size_t es = fixed_size(elem);
        if (es == 0 || uint64_t(count) * es > size - pos) return false;
        pos += size_t(count) * es;
      }
      break;
    }
    default: return false;
    }
  }
  return pos == size;
}

// Every record of the list: a prototype, at most one record per id, a sound entry table.
void check_list(qb_attr **cell) {
  std::vector<int32_t> seen;
  int32_t n = 0;
  for (qb_attr *r = *cell; r != nullptr; r = r->next) {
    if (++n > 1000000) abort(); // a cycle
    const qb_proto *p = reg_proto_at(r->id);
    if (p == nullptr) abort();
    for (int32_t id : seen)
      if (id == r->id) abort();
    seen.push_back(r->id);
    if (!proto_is_multi(p)) continue;
    if (r->n_entries < 0 || (r->n_entries > 0 && r->data == nullptr)) abort();
    for (const qb_entry &e : shape_entries(r))
      if (e.counts == nullptr || e.counts[0] < 0) abort();
  }
}

struct bus_setup {
  int32_t lib = 0;
  int32_t peer = 0;
};

bus_setup start() {
  qh_err_set_quiet(1);
  t_set_attributes_undo(0);
  reg_destroy();
  reg_create();
  g_qb.init_done = 1; // the registry above is the library's: no definitions files
  t_create_attribute_array_def("tIntLL", "tStringList", 0, 0, nullptr);   // a key
  t_create_attribute_array_def("tBounded", "tStringList", 3, 0, nullptr); // at most 3 items
  t_create_attribute_array_def("tOpq", "opaque", 0, 0, nullptr);
  t_create_attribute_array_def("tVecs", "tVec3", 0, 0, nullptr);
  t_create_attribute_def("tRec", nullptr, 0, nullptr);
  qh_bus_reset();
  bus_setup b;
  b.lib = qh_bus_add_module();
  qh_bus_enter(b.lib);
  start_pack_attr();
  b.peer = qh_bus_add_module();
  qh_bus_enter(b.peer);
  return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bus_setup b = start();
  qb_attr *heads[2] = {nullptr, nullptr};
  qb_attr **const cells[2] = {&heads[0], &heads[1]};
  std::vector<uint8_t> msg;
  for (int call = 0; call < kMaxCalls && size >= 4; ++call) {
    const int32_t code = data[0] % 20;
    const uint32_t n_items = data[1];
    size_t len = size_t(data[2]) | size_t(data[3]) << 8;
    data += 4;
    size -= 4;
    if (len > size) len = size;
    msg.assign(kHeader + len, 0);
    msg[0] = 0xB1; // a call message of the bus's wire form
    msg[1] = 1;
    put_u32(&msg[2], uint32_t(QB_BUS_PACKAGE));
    put_u32(&msg[6], uint32_t(code));
    put_u32(&msg[10], n_items);
    if (len > 0) memcpy(&msg[kHeader], data, len);
    data += len;
    size -= len;
    if (!patch_cells(msg.data(), msg.size(), kHeader, n_items, cells)) continue;
    qh_bus_deliver(b.lib, QB_BUS_PACKAGE, code, msg.data(), msg.size());
    if (val_pending_counts() != nullptr) abort();
    check_list(cells[0]);
    check_list(cells[1]);
    qh_err_clear();
  }
  t_clr_rem_attrs(cells[0]);
  t_clr_rem_attrs(cells[1]);
  qh_bus_reset();
  reg_destroy();
  g_qb.init_done = 0;
  qh_err_clear();
  return 0;
}
