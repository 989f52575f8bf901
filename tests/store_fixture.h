// Helpers of the save and load tests: temporary streams and file names, the prototypes'
// usage counts, and reports as one line of text for failure messages.
#ifndef QUARB_TEST_STORE_FIXTURE_H
#define QUARB_TEST_STORE_FIXTURE_H

#include <stdint.h>
#include <stdio.h>

#include <string.h>

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "registry.h"
#include "types.h"
#include "test_util.h"

using bytes_t = std::vector<uint8_t>;

// File bytes, built item by item in the record I/O service's encoding: ints and
// reals 4 bytes and doubles 8 bytes little-endian; a string a 16-bit length and its bytes
// (FF FF null; FE FF and an int length above 32767 bytes).
class bb {
public:
  bb &u8(int v) {
    b_.push_back(uint8_t(v));
    return *this;
  }
  bb &raw(std::initializer_list<int> v) {
    for (int x : v)
      u8(x);
    return *this;
  }
  bb &zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  bb &i32(int32_t v) {
    for (int i = 0; i < 4; ++i)
      u8(int((uint32_t(v) >> (8 * i)) & 0xFF));
    return *this;
  }
  bb &f32(float v) {
    uint32_t u = 0;
    memcpy(&u, &v, 4);
    return i32(int32_t(u));
  }
  bb &f64(double v) {
    uint64_t u = 0;
    memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i)
      u8(int((u >> (8 * i)) & 0xFF));
    return *this;
  }
  bb &str(std::string_view s) {
    if (s.size() > 32767)
      raw({0xFE, 0xFF}).i32(int32_t(s.size()));
    else
      u8(int(s.size() & 0xFF)).u8(int(s.size() >> 8));
    for (char c : s)
      u8(static_cast<unsigned char>(c));
    return *this;
  }
  bb &null_str() { return raw({0xFF, 0xFF}); }
  bb &header() { return u8(0xFF).i32(-274); }
  bb &then(const bb &o) {
    b_.insert(b_.end(), o.b_.begin(), o.b_.end());
    return *this;
  }
  // A prototype record with its fields 1 to 7.
  bb &rec(std::string_view name, int32_t id, uint32_t flags, int32_t base, int32_t size,
          std::initializer_list<int32_t> dims) {
    str(name).i32(id).i32(int32_t(flags)).i32(base).i32(size).i32(int32_t(dims.size()));
    for (int32_t d : dims)
      i32(d);
    return *this;
  }
  // The record of a registered prototype as the writer must put it: flags without the
  // local bit.
  bb &rec_of(const qb_proto *p) {
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return *this;
    str(p->name).i32(p->id).i32(int32_t(p->flags & ~QB_F_LOCAL)).i32(p->base_id).i32(p->size);
    i32(p->n_dims);
    for (int32_t i = 0; i < p->n_dims; ++i)
      i32(p->dims[i]);
    return *this;
  }
  // A field entry (without the record of the field's prototype).
  bb &field(std::string_view name, int32_t type_id, int32_t dim) {
    return str(name).i32(type_id).i32(dim);
  }
  const bytes_t &bytes() const { return b_; }
  size_t size() const { return b_.size(); }

private:
  bytes_t b_;
};

// A path in the temporary directory that no other test run picks: prefix, then two
// random numbers.
inline std::filesystem::path temp_file_path(const std::string &prefix) {
  std::random_device rd;
  return std::filesystem::temp_directory_path() /
         (prefix + std::to_string(rd()) + "_" + std::to_string(rd()));
}

// A read-write stream on an anonymous temporary file, or on a named one (its name
// starting with prefix) where tmpfile() is refused and on Windows, whose tmpfile() makes
// its file in the drive root, where test processes running side by side collide. Gone
// when the object goes.
class temp_stream {
public:
  explicit temp_stream(const std::string &prefix = "quarb_test_") : prefix_(prefix) { open(); }
  ~temp_stream() {
    if (f_ != nullptr) fclose(f_);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  temp_stream(const temp_stream &) = delete;
  temp_stream &operator=(const temp_stream &) = delete;
  FILE *get() const { return f_; }
  // Replaces the file's content by these bytes, the position at the start.
  void hold(const std::string &bytes) {
    if (f_ != nullptr) fclose(f_);
    open();
    if (f_ == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), f_);
    fflush(f_);
    rewind(f_);
  }
  // Writes one byte at pos, the position back at the start.
  void patch(size_t pos, char byte) {
    if (f_ == nullptr) return;
    fseek(f_, long(pos), SEEK_SET);
    fputc(static_cast<unsigned char>(byte), f_);
    fflush(f_);
    rewind(f_);
  }
  // Every byte of the file; the position is left at the end.
  std::string bytes() {
    std::string out;
    if (f_ == nullptr || fflush(f_) != 0 || fseek(f_, 0, SEEK_SET) != 0) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f_)) > 0;)
      out.append(buf, n);
    return out;
  }

private:
  void open() {
    f_ = nullptr;
#if !defined(_WIN32)
    if (path_.empty()) f_ = tmpfile();
#endif
    if (f_ == nullptr) {
      if (path_.empty()) path_ = temp_file_path(prefix_);
      f_ = fopen(path_.string().c_str(), "w+b");
    }
  }
  std::string prefix_;
  FILE *f_ = nullptr;
  std::filesystem::path path_;
};

// Usage counts of every prototype, indexed by id (ids null), or of these ids in their
// order (~0 for an id without a prototype).
inline std::vector<uint32_t> usage_counts(const std::vector<int32_t> *ids = nullptr) {
  std::vector<uint32_t> v;
  if (ids != nullptr) {
    for (int32_t id : *ids)
      v.push_back(reg_proto_at(id) != nullptr ? reg_proto_at(id)->n_users : ~0u);
    return v;
  }
  v.assign(size_t(reg_slot_count()), 0);
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id)) v[size_t(id)] = p->n_users;
  return v;
}

// The reports on one line: " CODE(function) [param]..." for each.
inline std::string reports_text(const std::vector<test_report> &reports) {
  std::string s;
  for (const test_report &r : reports) {
    s += " " + r.code + "(" + r.func + ")";
    for (const std::string &p : r.params)
      s += " [" + p + "]";
  }
  return s;
}

#endif
