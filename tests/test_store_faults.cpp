// Save and load under faults: every truncation of a valid file and single flipped bytes
// fail cleanly (a failure result with a report, the object's list empty, the load
// context and usage counts as they were); writes to a full device and to a stream that
// fails after K bytes give failure results and leave no prototype marked written.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "attr_fixture.h"
#include "defs_text.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;

void parse(std::string line) { tt_parse_attr_proto(line.data()); }

bool has_report(const std::vector<test_report> &reports, const char *code) {
  for (const test_report &r : reports)
    if (r.code == code) return true;
  return false;
}

// A read error at the end of the file among the reports.
bool is_eof_report(const std::vector<test_report> &reports) {
  for (const test_report &r : reports)
    if (r.code == "E_QUARB_READ_ERROR" && r.params.size() == 1 &&
        r.params[0] == "unexpected end of file")
      return true;
  return false;
}

// Ids of the registered prototypes.
std::vector<int32_t> proto_ids() {
  std::vector<int32_t> v;
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (reg_proto_at(id) != nullptr) v.push_back(id);
  return v;
}

// Names of the prototypes that carry the written mark.
std::string written_marks() {
  std::string s;
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id))
      if ((p->flags & QB_F_WRITTEN) != 0) s += std::string(" ") + p->name;
  return s;
}

// Each record of a list in full: its id, each entry's count vector and every byte of
// its value (strings by content, null apart).
std::string list_dump(const qb_attr *head) {
  std::string s;
  for (const qb_attr *a = head; a != nullptr; a = a->next) {
    const qb_proto *p = reg_proto_at(a->id);
    s += "#" + std::to_string(a->id);
    auto value = [&](const int32_t *counts, const void *data) {
      int64_t bytes = shape_bytes(p, counts);
      if (bytes <= 0) return;
      if (data == nullptr) {
        s += " (no buffer)";
      } else if (proto_kind(p) == QB_K_STRING) {
        for (int64_t i = 0, n = shape_elems(p, counts); i < n; ++i) {
          const char *x = static_cast<char *const *>(data)[i];
          s += x != nullptr ? " \"" + std::string(x) + "\"" : std::string(" null");
        }
      } else {
        s += " " + std::string(static_cast<const char *>(data), size_t(bytes));
      }
    };
    if (p == nullptr) {
      s += " (no prototype)";
    } else if (!proto_is_multi(p)) {
      value(nullptr, a->data);
    } else {
      for (const qb_entry &e : shape_entries(a)) {
        s += " [";
        for (int32_t k = 0; e.counts != nullptr && k < proto_count_slots(p); ++k)
          s += std::to_string(e.counts[k]) + ",";
        s += "]";
        value(e.counts, e.data);
      }
    }
    s += "\n";
  }
  return s;
}

// What reading a file back gave.
struct read_result {
  int32_t failed_at = -1;           // failing section: 0 the definitions, 1.. the objects
  std::vector<std::string> loaded;  // the lists of the sections read, dumped
  std::vector<test_report> reports; // those of the failing call, or of the successful ones
  std::string fault;                // the first broken rule of a clean failure, or ""
};

// Reads the definitions, then up to n_lists list sections, stopping at the first failure.
// Every failure must come with a report, an empty list, a null table; the context and
// the usage counts of the prototypes ids end as they were.
read_result read_back(FILE *in, int32_t n_lists, const std::vector<int32_t> &ids) {
  read_result out;
  qh_err_clear();
  const std::vector<uint32_t> users = usage_counts(&ids);
  qb_proto dummy{};
  qb_proto *defs = &dummy;
  int32_t n_defs = 99;
  if (t_load_attrs_definition(in, &defs, &n_defs) != 0) {
    out.failed_at = 0;
    if (defs != nullptr || n_defs != 0) out.fault = "a failed definitions read left a table";
    out.reports = take_reports();
    if (out.reports.empty()) out.fault += " definitions failed without a report";
  } else {
    out.reports = take_reports();
    for (int32_t o = 0; o < n_lists; ++o) {
      qb_load_ctx ctx{nullptr, &dummy, 77};
      int32_t n = t_read_attrs(in, &ctx, defs, n_defs);
      if (ctx.defs != &dummy || ctx.n_defs != 77)
        out.fault += " section " + std::to_string(o + 1) + " did not put the context back";
      if (n < 0) {
        out.failed_at = o + 1;
        if (n != -1) out.fault += " result " + std::to_string(n);
        if (ctx.head != nullptr) out.fault += " list not empty after a failure";
        out.reports = take_reports();
        if (out.reports.empty()) out.fault += " section failed without a report";
        t_clr_rem_attrs(&ctx.head);
        break;
      }
      std::vector<test_report> rr = take_reports();
      out.reports.insert(out.reports.end(), rr.begin(), rr.end());
      out.loaded.push_back(list_dump(ctx.head));
      t_clr_rem_attrs(&ctx.head);
    }
    t_free_attrs_definition(&defs, n_defs);
  }
  if (usage_counts(&ids) != users) out.fault += " usage counts changed";
  qh_err_clear();
  return out;
}

// Values of every kind over a definitions section with record types, shared bases and a
// base with the t mark; the objects' sections, their ends in the file, and their dumps.
class StoreFaultsTest : public AttrTest {
protected:
  void SetUp() override {
    AttrTest::SetUp();
    parse("tRec { a int b tVec3 c tName } -1");
    parse("tOuter { r tRec[2] s tString v tVec3 } -1 p");
    const int32_t rec = id_of("tRec"), outer = id_of("tOuter");
    const int32_t rec_alias = define("tRecA", "tRec", 1);
    const int32_t tmp = t_create_attribute_def("tTmp", "int", 2, nullptr); // t mark
    const int32_t from_t = define("tFromT", "tTmp", 1);
    const int32_t pm = t_create_attribute_def("tPm", "tReal", 1, nullptr); // p mark
    const int32_t pts = define("tPts", "tVec3", 0);
    const int32_t ll = define("tLL", "tStringList", 0); // two count slots
    const int32_t lll = define("tLLL", "tLL", 0);       // three
    const int32_t b3 = define("tB3", "tStringList", 3); // bounded
    const int32_t blob = define("tBlob", "opaque", 1);
    const int32_t blobs = define("tBlobs", "tBlob", 0);
    const int32_t ints = define("tInts", "int", 0);
    const int32_t dbl = define("tDbl", "double", 2);
    const int32_t bools = define("tFlags", "tBool", 3);
    const int32_t chars = define("tChars", "char", 5);
    ASSERT_TRUE(rec > 0 && outer > 0 && tmp > 0 && pm > 0);
    ASSERT_TRUE(take_reports().empty());

    qb_attr **o = &objs[0];
    ASSERT_EQ(t_set_val(o, id_of("tInt"), -5), 1);
    ASSERT_EQ(t_set_val(o, id_of("tChar"), 'q'), 1);
    ASSERT_EQ(t_set_val(o, id_of("tBool"), 5), 1);
    ASSERT_EQ(t_set_val(o, id_of("tReal"), 2.5), 1);
    ASSERT_EQ(t_set_val(o, id_of("double"), -0.125), 1);
    ASSERT_EQ(t_set_val(o, id_of("tString"), "hello"), 1);
    ASSERT_EQ(t_set_val(o, id_of("string"), static_cast<const char *>(nullptr)), 1);
    float v3[4] = {1, -2, 3.5f, 0};
    ASSERT_EQ(t_set_val(o, id_of("tVec3"), v3), 1);
    ASSERT_EQ(t_set_val(o, pm, 1.5), 1);
    ASSERT_EQ(t_set_val(o, from_t, 7), 1);
    for (int32_t r : {rec, outer, rec_alias}) // record kinds: present, no bytes
      ASSERT_EQ(tt_add_attr_value(o, reg_proto_at(r), nullptr, nullptr, 0), 0);

    o = &objs[1];
    char **s3 = strings({"a", nullptr, ""});
    for (int32_t key : {INT32_MAX, -1, INT32_MIN, 0})
      ASSERT_EQ(t_set_val(o, ll, key, 3, s3), 1);
    ASSERT_EQ(t_set_val(o, lll, 4, -9, 2, s3), 1);
    ASSERT_EQ(t_set_val(o, lll, INT32_MIN, INT32_MAX, 0, s3), 1);
    // A bounded outer level takes its count from a count vector (as a peer sends it).
    val_set_pending_counts(vec({3, 12}), 2);
    ASSERT_EQ(t_set_val(o, b3, s3), 1);
    free_strings(s3, 3);
    int32_t some[3] = {0, INT32_MIN, INT32_MAX};
    ASSERT_EQ(t_set_val(o, ints, 0, some), 1) << "an entry of no elements";
    const char bytes[6] = {0, 1, '\xff', '\x80', 0x7f, 0};
    ASSERT_EQ(t_set_val(o, blob, 6, bytes), 1);
    ASSERT_EQ(t_set_val(o, blobs, -3, 2, bytes), 1);
    ASSERT_EQ(t_set_val(o, blobs, 3, 0, bytes), 1);
    ASSERT_EQ(t_set_val(o, id_of("opaque"), 4, bytes + 1), 1);
    double d2[2] = {1e300, -1.0 / 1024};
    ASSERT_EQ(t_set_val(o, dbl, d2), 1);
    int32_t flags[3] = {1, 0, -7};
    ASSERT_EQ(t_set_val(o, bools, flags), 1);
    ASSERT_EQ(t_set_val(o, chars, "abcd"), 1);
    float p2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(t_set_val(o, pts, 2, p2), 1);

    o = &objs[2];
    char **s2 = strings({"x y", "z"});
    ASSERT_EQ(t_set_val(o, id_of("tStringList"), 2, s2), 1);
    free_strings(s2, 2);
    char name[256] = "a name";
    ASSERT_EQ(t_set_val(o, id_of("tNameList"), 1, name), 1);
    ASSERT_EQ(t_set_val(o, id_of("tInt"), 3), 1);
    ASSERT_TRUE(take_reports().empty());

    temp_stream out("quarb_faults_");
    ASSERT_NE(out.get(), nullptr);
    ASSERT_EQ(t_store_attrs_definition(out.get()), 0) << reports_text(take_reports());
    ends.push_back(ftell(out.get()));
    for (qb_attr *&h : objs) {
      ASSERT_EQ(t_write_attrs(out.get(), &h, 0), 1) << reports_text(take_reports());
      ends.push_back(ftell(out.get()));
      dumps.push_back(list_dump(h));
    }
    file = out.bytes();
    ids = proto_ids();
    ASSERT_EQ(int64_t(file.size()), ends.back());
  }
  void TearDown() override {
    for (qb_attr *&h : objs)
      t_clr_rem_attrs(&h);
    AttrTest::TearDown();
  }

  // The section a file cut to len bytes fails in: the first that does not end within it.
  int32_t failing_section(size_t len) const {
    for (size_t s = 0; s < ends.size(); ++s)
      if (int64_t(len) < ends[s]) return int32_t(s);
    return -1;
  }
  // Checks a read of the file cut to len bytes; the first broken rule, or "".
  std::string check_cut(FILE *in, size_t len) const {
    read_result r = read_back(in, int32_t(objs.size()), ids);
    std::string at = "cut to " + std::to_string(len) + " bytes: ";
    if (!r.fault.empty()) return at + r.fault;
    if (r.failed_at != failing_section(len))
      return at + "section " + std::to_string(r.failed_at) + " failed, section " +
             std::to_string(failing_section(len)) + " expected to";
    for (size_t k = 0; k < r.loaded.size(); ++k)
      if (r.loaded[k] != dumps[k]) return at + "section " + std::to_string(k + 1) + " differs";
    return is_eof_report(r.reports) ? "" : at + "no end-of-file report:" + reports_text(r.reports);
  }

  std::array<qb_attr *, 3> objs{};
  std::vector<int64_t> ends; // end of the definitions, then of each object's section
  std::vector<std::string> dumps;
  std::string file;
  std::vector<int32_t> ids; // the registered prototypes
};

} // namespace

TEST_F(StoreFaultsTest, TheWholeFileLoadsBack) {
  temp_stream in("quarb_faults_");
  in.hold(file);
  read_result r = read_back(in.get(), int32_t(objs.size()), ids);
  EXPECT_EQ(r.fault, "");
  EXPECT_EQ(r.failed_at, -1);
  EXPECT_EQ(r.loaded, dumps);
  EXPECT_EQ(reports_text(r.reports), "");
  EXPECT_EQ(fgetc(in.get()), EOF);
}

// Every truncation, in a file (size known: counts are checked against the bytes left)
// and in a memory stream (size unknown).
TEST_F(StoreFaultsTest, EveryTruncationFailsWithAReportAndLeavesNothing) {
  const std::vector<uint32_t> users = usage_counts();
  std::vector<std::string> faults;
  temp_stream in("quarb_faults_");
  for (size_t len = 0; len < file.size(); ++len) {
    in.hold(file.substr(0, len));
    std::string f = check_cut(in.get(), len);
    if (!f.empty()) faults.push_back("file " + f);
#if !defined(_WIN32)
    if (len == 0) continue; // a memory stream of no bytes cannot be had everywhere
    std::string cut = file.substr(0, len);
    FILE *mem = fmemopen(cut.data(), len, "rb");
    ASSERT_NE(mem, nullptr);
    f = check_cut(mem, len);
    fclose(mem);
    if (!f.empty()) faults.push_back("memory " + f);
#endif
  }
  std::string first;
  for (size_t k = 0; k < faults.size() && k < 10; ++k)
    first += "\n  " + faults[k];
  EXPECT_EQ(proto_ids(), ids) << "no prototype comes or goes";
  EXPECT_EQ(usage_counts(), users);
  EXPECT_TRUE(faults.empty()) << faults.size() << " truncations of " << file.size()
                              << " went wrong; the first:" << first;
}

// A long string (the long form, read in chunks) cut near its length items, at its end
// and at every 251st byte of its body.
TEST_F(StoreFaultsTest, TruncatedLongStringsFailWithoutLeaks) {
  std::string big(40000, 'L');
  test_obj o;
  ASSERT_EQ(t_set_val(o.cell(), id_of("tString"), big.c_str()), 1);
  temp_stream out("quarb_faults_");
  ASSERT_EQ(t_store_attrs_definition(out.get()), 0);
  int64_t defs_end = ftell(out.get());
  ASSERT_EQ(t_write_attrs(out.get(), o.cell(), 0), 1);
  std::string whole = out.bytes();
  std::vector<size_t> cuts;
  for (size_t len = size_t(defs_end); len < whole.size(); ++len)
    if (len < size_t(defs_end) + 64 || len + 64 > whole.size() || len % 251 == 0)
      cuts.push_back(len);
  temp_stream in("quarb_faults_");
  for (size_t len : cuts) {
    std::string cut = whole.substr(0, len);
    in.hold(cut);
    read_result r = read_back(in.get(), 1, ids);
    EXPECT_EQ(r.fault, "") << len;
    EXPECT_EQ(r.failed_at, 1) << len;
    EXPECT_TRUE(is_eof_report(r.reports)) << len << reports_text(r.reports);
#if !defined(_WIN32)
    FILE *mem = fmemopen(cut.data(), len, "rb");
    ASSERT_NE(mem, nullptr);
    r = read_back(mem, 1, ids);
    fclose(mem);
    EXPECT_EQ(r.fault, "") << "memory " << len;
    EXPECT_EQ(r.failed_at, 1) << "memory " << len;
    EXPECT_TRUE(is_eof_report(r.reports)) << "memory " << len << reports_text(r.reports);
#endif
    if (HasFailure()) break;
  }
}

// Each byte flipped three ways (low bit, high bit, all bits): a success, or a failure
// with a report, an empty list and nothing leaked; never a crash.
TEST_F(StoreFaultsTest, FlippedBytesFailCleanlyOrLoad) {
  const std::vector<uint32_t> users = usage_counts();
  std::vector<std::string> faults;
  temp_stream in("quarb_faults_");
  in.hold(file);
  for (size_t pos = 0; pos < file.size(); ++pos) {
    for (unsigned mask : {0x01u, 0x80u, 0xFFu}) {
      in.patch(pos, char(static_cast<unsigned char>(file[pos]) ^ mask));
      read_result r = read_back(in.get(), int32_t(objs.size()), ids);
      if (!r.fault.empty())
        faults.push_back("byte " + std::to_string(pos) + " ^ " + std::to_string(mask) + ":" +
                         r.fault);
    }
    in.patch(pos, file[pos]);
  }
  std::string first;
  for (size_t k = 0; k < faults.size() && k < 10; ++k)
    first += "\n  " + faults[k];
  EXPECT_EQ(proto_ids(), ids) << "no prototype comes or goes";
  EXPECT_EQ(usage_counts(), users);
  EXPECT_TRUE(faults.empty()) << faults.size() << " flipped files went wrong; the first:" << first;
}

// A stream that takes no writes (opened for reading): every section fails at once.
TEST_F(StoreFaultsTest, AStreamThatTakesNoWritesFailsEverySection) {
  const fs::path path = temp_file_path("quarb_faults_ro_");
  FILE *f = fopen(path.string().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  f = fopen(path.string().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(t_store_attrs_definition(f), -1);
  EXPECT_TRUE(has_report(take_reports(), "E_QUARB_WRITE_ERROR"));
  EXPECT_EQ(written_marks(), "");
  for (qb_attr *&h : objs) {
    clearerr(f);
    EXPECT_EQ(t_write_attrs(f, &h, 0), 0);
    EXPECT_TRUE(has_report(take_reports(), "E_QUARB_WRITE_ERROR"));
  }
  fclose(f);
  std::error_code ec;
  fs::remove(path, ec);
}

#ifdef __linux__
// A full device: every section whose bytes pass the stream's buffer fails within it; a
// section the buffer still holds shows the error at the host's fflush.
TEST_F(StoreFaultsTest, AFullDeviceFailsTheSectionsThatReachIt) {
  struct mode {
    int how;
    size_t room; // bytes the buffer keeps back
  };
  for (mode m : {mode{_IONBF, 0}, mode{_IOFBF, 64}}) {
    SCOPED_TRACE(m.how == _IONBF ? "unbuffered" : "64-byte buffer");
    char buf[64]; // glibc takes a size only with a buffer of the caller's
    FILE *f = fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    setvbuf(f, m.how == _IONBF ? nullptr : buf, m.how, m.room);
    EXPECT_EQ(t_store_attrs_definition(f), -1);
    EXPECT_TRUE(has_report(take_reports(), "E_QUARB_WRITE_ERROR"));
    EXPECT_EQ(written_marks(), "");
    fclose(f);
    for (size_t k = 0; k < objs.size(); ++k) {
      if (ends[k + 1] - ends[k] <= int64_t(m.room)) continue;
      SCOPED_TRACE(k);
      f = fopen("/dev/full", "wb");
      ASSERT_NE(f, nullptr);
      setvbuf(f, m.how == _IONBF ? nullptr : buf, m.how, m.room);
      EXPECT_EQ(t_write_attrs(f, &objs[k], 0), 0);
      EXPECT_TRUE(has_report(take_reports(), "E_QUARB_WRITE_ERROR"));
      fclose(f);
      EXPECT_EQ(list_dump(objs[k]), dumps[k]) << "the list is as it was";
    }
  }

  // Default buffering: the definitions section seeks back to its count, which writes the
  // buffer out; a section larger than the buffer fails; a small one is the host's to see.
  FILE *f = fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(t_store_attrs_definition(f), -1);
  EXPECT_TRUE(has_report(take_reports(), "E_QUARB_WRITE_ERROR"));
  fclose(f);
  test_obj big;
  std::string text(100000, 'B');
  ASSERT_EQ(t_set_val(big.cell(), id_of("tString"), text.c_str()), 1);
  f = fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(t_write_attrs(f, big.cell(), 0), 0);
  EXPECT_TRUE(has_report(take_reports(), "E_QUARB_WRITE_ERROR"));
  fclose(f);
  f = fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  (void)t_write_attrs(f, &objs[2], 0);
  EXPECT_EQ(fflush(f), EOF);
  fclose(f);
  qh_err_clear();
}
#endif

#if defined(__GLIBC__)
namespace {

// A memory file behind fopencookie whose writes fail once more than `limit` bytes would
// have been passed to it.
struct cookie_file {
  std::string data;
  int64_t pos = 0;
  int64_t limit = INT64_MAX;
  int64_t passed = 0; // bytes accepted so far
  char buf[64];       // the stream's buffer when buffered (glibc takes a size only with one)
};

ssize_t cookie_write(void *c, const char *buf, size_t n) {
  auto *k = static_cast<cookie_file *>(c);
  if (k->passed + int64_t(n) > k->limit) {
    errno = ENOSPC;
    return -1;
  }
  k->passed += int64_t(n);
  if (size_t(k->pos) + n > k->data.size()) k->data.resize(size_t(k->pos) + n);
  memcpy(&k->data[size_t(k->pos)], buf, n);
  k->pos += int64_t(n);
  return ssize_t(n);
}

int cookie_seek(void *c, off64_t *off, int whence) {
  auto *k = static_cast<cookie_file *>(c);
  int64_t to = whence == SEEK_SET   ? *off
               : whence == SEEK_CUR ? k->pos + *off
                                    : int64_t(k->data.size()) + *off;
  if (to < 0) return -1;
  k->pos = to;
  *off = to;
  return 0;
}

FILE *open_cookie(cookie_file *k, int how) {
  cookie_io_functions_t io{nullptr, cookie_write, cookie_seek, nullptr};
  FILE *f = fopencookie(k, "w", io);
  if (f != nullptr) setvbuf(f, how == _IONBF ? nullptr : k->buf, how, how == _IONBF ? 0 : 64);
  return f;
}

} // namespace

// Each section written to a stream whose writes fail after K bytes, for every K below
// what the section passes: unbuffered, every K fails; with a 64-byte buffer, every K that
// leaves more than the buffer unwritten fails, and the rest fail at the host's fflush.
TEST_F(StoreFaultsTest, AStreamFailingAfterKBytesFailsTheSection) {
  // Section 0 the definitions, 1.. the objects; the call and the bytes it must write.
  auto write_section = [&](size_t s, FILE *f) -> bool {
    if (s == 0) return t_store_attrs_definition(f) == 0;
    return t_write_attrs(f, &objs[s - 1], 0) == 1;
  };
  for (size_t s = 0; s <= objs.size(); ++s) {
    SCOPED_TRACE("section " + std::to_string(s));
    const int64_t start = s == 0 ? 0 : ends[s - 1];
    const std::string want = file.substr(size_t(start), size_t(ends[s] - start));
    cookie_file good;
    FILE *f = open_cookie(&good, _IONBF);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(write_section(s, f)) << reports_text(take_reports());
    fclose(f);
    ASSERT_EQ(good.data, want) << "the same bytes as to a file";
    const int64_t passed = good.passed; // the definitions also rewrite their count

    for (int how : {_IONBF, _IOFBF}) {
      std::vector<std::string> faults;
      for (int64_t k = 0; k < passed; ++k) {
        cookie_file bad;
        bad.limit = k;
        f = open_cookie(&bad, how);
        ASSERT_NE(f, nullptr);
        bool ok = write_section(s, f);
        std::vector<test_report> reports = take_reports();
        bool flush_failed = fflush(f) == EOF;
        fclose(f);
        std::string at = "K " + std::to_string(k) + ": ";
        if (ok) {
          // Only bytes a buffer still held at the section's end may fail later.
          if (how == _IONBF || s == 0 || k < passed - 64)
            faults.push_back(at + "success");
          else if (!flush_failed)
            faults.push_back(at + "success, and fflush did not fail");
        } else if (!has_report(reports, "E_QUARB_WRITE_ERROR")) {
          faults.push_back(at + "no WRITE_ERROR:" + reports_text(reports));
        }
        std::string marks = written_marks();
        if (!marks.empty()) faults.push_back(at + "written marks left on" + marks);
        if (s > 0 && list_dump(objs[s - 1]) != dumps[s - 1])
          faults.push_back(at + "the list changed");
      }
      std::string first;
      for (size_t i = 0; i < faults.size() && i < 10; ++i)
        first += "\n  " + faults[i];
      EXPECT_TRUE(faults.empty()) << (how == _IONBF ? "unbuffered: " : "64-byte buffer: ")
                                  << faults.size() << " of " << passed
                                  << " limits went wrong; the first:" << first;
    }

    // After all those failures the section writes as before.
    cookie_file again;
    f = open_cookie(&again, _IONBF);
    ASSERT_TRUE(write_section(s, f)) << reports_text(take_reports());
    fclose(f);
    EXPECT_EQ(again.data, want);
  }
}
#endif
