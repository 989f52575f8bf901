// Default record I/O service: the bytes of every item, round trips, truncated and hostile
// input, and streams that refuse writes.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qh_rec_io.h"
#include "rec_io.h"

namespace fs = std::filesystem;

namespace {

using writer = std::function<int(FILE *)>;
using reader = std::function<int(FILE *)>;

// Takes int so that hex bytes and characters can share one brace list. Each value is narrowed to
// one char, so it should lie in 0..255; 0xFF and 'a' both become a single byte.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}
// n bytes of varied content (no zero byte), so that misplaced chunks show.
std::string text(size_t n) {
  // The content repeats every 251 bytes, which does not divide the usual buffer sizes: offset 0
  // holds 1, but offset 65536 holds 1 + 25 = 26. A block repeated or dropped at such a boundary
  // therefore changes the text.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(1 + i % 251);
  return s;
}
// Builds the expected bytes with shifts, independent of the host's byte order: 32768 is 0x00008000
// and gives 00 80 00 00.
std::string le32(uint32_t v) {
  return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}

// The returned writer owns its copy of s, so it can be stored in a case table and run later. The
// text goes out through c_str(), so only strings without an inner zero byte are written whole.
writer write_str(std::string s) {
  return [s = std::move(s)](FILE *f) { return rec_write_str(f, s.c_str()); };
}

// Reads a string item and checks the contract on failure (*s null); frees the result.
int read_str_checked(FILE *f) {
  // s starts at a local byte and not at null; otherwise a failing read that never touched *s would
  // look like one that set it to null.
  char sentinel = 0;
  char *s = &sentinel;
  const int r = rec_read_str(f, &s);
  if (r == 0) {
    EXPECT_EQ(s, nullptr);
  }
  // The sentinel is not heap memory and must not reach free. A null result may, since
  // free(nullptr) does nothing.
  if (s != &sentinel) free(s);
  return r;
}

// Gives each test its own directory and the two halves of a round trip: written() turns a writer
// into bytes, reading() turns bytes into an open stream.
class RecIoTest : public ::testing::Test {
protected:
  void SetUp() override {
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = int(getpid());
#endif
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("quarb_rec_io_" + std::to_string(pid) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Streams are closed before the directory goes, because Windows refuses to delete open files.
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    for (FILE *f : open_)
      fclose(f);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The bytes that `write` leaves in a new file (it must succeed).
  std::string written(const writer &write) {
    // The counter is shared with reading(), so a test may call both as often as it likes without
    // reusing a file.
    const fs::path p = dir_ / ("w" + std::to_string(n_files_++));
    FILE *f = fopen(p.string().c_str(), "wb");
    if (f == nullptr) {
      ADD_FAILURE() << "cannot create " << p;
      return {};
    }
    EXPECT_EQ(write(f), 1);
    // Buffered bytes may reach the file only here, so the result of fclose counts as part of the
    // write, and the file is read back only after it.
    EXPECT_EQ(fclose(f), 0);
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // A file holding exactly these bytes, open for reading (closed at the end of the test).
  FILE *reading(const std::string &content, const char *mode = "rb") {
    const fs::path p = dir_ / ("r" + std::to_string(n_files_++));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before fopen sees it.
    std::ofstream(p, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    FILE *f = fopen(p.string().c_str(), mode);
    // On failure the caller gets null, hence the ASSERT_NE after the calls; null never enters
    // open_, where fclose would receive it.
    if (f == nullptr)
      ADD_FAILURE() << "cannot open " << p;
    else
      open_.push_back(f);
    return f;
  }

private:
  fs::path dir_;
  int n_files_ = 0;
  // Owns the streams handed out by reading(). A test must not close them itself, or TearDown would
  // close them twice.
  std::vector<FILE *> open_;
};

TEST_F(RecIoTest, EachItemHasItsLittleEndianBytes) {
  // 32767 is the largest length that fits the signed 16-bit prefix, so big sits on the edge and
  // big + "c" is the first string in the long form.
  const std::string x254(254, 'x'), x300(300, 'x'), big(32767, 'b');
  // String items start with a 16-bit length: 300 is 0x012C, so 2C 01. Two negative values are
  // markers: -1 (FF FF) is the null string and stands alone, and -2 (FE FF) announces a 32-bit
  // length, so 32768 bytes are stored as FE FF 00 80 00 00 and the content. The empty string, 00
  // 00, stays distinct from null.
  const struct {
    const char *what;
    writer write;
    std::string expected;
  } cases[] = {
      {"int 0", [](FILE *f) { return rec_write_int(f, 0); }, bytes({0, 0, 0, 0})},
      {"int 1", [](FILE *f) { return rec_write_int(f, 1); }, bytes({1, 0, 0, 0})},
      {"int -1", [](FILE *f) { return rec_write_int(f, -1); }, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"int 0x12345678", [](FILE *f) { return rec_write_int(f, 0x12345678); },
       bytes({0x78, 0x56, 0x34, 0x12})},
      {"int min", [](FILE *f) { return rec_write_int(f, INT32_MIN); }, bytes({0, 0, 0, 0x80})},
      {"int max", [](FILE *f) { return rec_write_int(f, INT32_MAX); },
       bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {"real 1", [](FILE *f) { return rec_write_real(f, 1.0f); }, bytes({0, 0, 0x80, 0x3F})},
      {"real -0", [](FILE *f) { return rec_write_real(f, -0.0f); }, bytes({0, 0, 0, 0x80})},
      {"real -2.5", [](FILE *f) { return rec_write_real(f, -2.5f); }, bytes({0, 0, 0x20, 0xC0})},
      {"double 1", [](FILE *f) { return rec_write_double(f, 1.0); },
       bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"double -0", [](FILE *f) { return rec_write_double(f, -0.0); },
       bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {"double pi", [](FILE *f) { return rec_write_double(f, 3.141592653589793); },
       bytes({0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40})},
      {"null string", [](FILE *f) { return rec_write_str(f, nullptr); }, bytes({0xFF, 0xFF})},
      {"empty string", write_str(""), bytes({0, 0})},
      {"one byte", write_str("a"), bytes({1, 0, 'a'})},
      {"bytes above 0x7F", write_str("\xC3\xA9\xFF"), bytes({3, 0, 0xC3, 0xA9, 0xFF})},
      {"254 bytes", write_str(x254), bytes({254, 0}) + x254},
      {"300 bytes", write_str(x300), bytes({0x2C, 0x01}) + x300},
      {"32767 bytes", write_str(big), bytes({0xFF, 0x7F}) + big},
      {"32768 bytes", write_str(big + "c"), bytes({0xFE, 0xFF}) + le32(32768) + big + "c"},
      {"100000 bytes", write_str(text(100000)), bytes({0xFE, 0xFF}) + le32(100000) + text(100000)},
  };
  for (const auto &c : cases)
    EXPECT_EQ(written(c.write), c.expected) << c.what;
}

TEST_F(RecIoTest, ShortItemIsTheLowHalfOfAnIntItem) {
  // The upper half is dropped without a range check: 0x00017FFF reads as 0x7FFF = 32767, and
  // 0x7FFFFFFE as 0xFFFE = -2.
  const std::pair<uint32_t, int16_t> cases[] = {
      {0x00001234, 0x1234}, {0xFFFFFFFF, -1},     {0x00008000, INT16_MIN},
      {0x00017FFF, 32767},  {0x12345678, 0x5678}, {0x7FFFFFFE, -2},
  };
  std::string content;
  for (const auto &c : cases)
    content += le32(c.first);
  FILE *f = reading(content);
  ASSERT_NE(f, nullptr);
  // Each read must consume all four bytes of its item. A two-byte read would return the upper half
  // of the first item, 0, as the second value.
  for (const auto &c : cases) {
    int16_t v = 0;
    EXPECT_EQ(rec_read_short(f, &v), 1);
    EXPECT_EQ(v, c.second) << std::hex << c.first;
  }
  // The six items use up the file exactly, so a seventh read has nothing left.
  int16_t v = 0;
  EXPECT_EQ(rec_read_short(f, &v), 0);
}

TEST_F(RecIoTest, ValuesComeBackBitForBit) {
  const int32_t ints[] = {0, 1, -1, 0x12345678, INT32_MIN, INT32_MAX};
  // Both zeros, both infinities, quiet NaNs with payloads, the smallest and largest subnormals,
  // and 1.0. They are kept and compared as bit patterns, because NaN differs from itself and -0
  // equals 0 under ==.
  const uint32_t reals[] = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC12345,
                            0xFFC00001, 0x00000001, 0x007FFFFF, 0x3F800000};
  const uint64_t doubles[] = {0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000,
                              0xFFF0000000000000, 0x7FF8000000000123, 0xFFF8000000000001,
                              0x0000000000000001, 0x000FFFFFFFFFFFFF, 0x3FF0000000000000};
  const std::string big(32767, 'b');
  const char *strings[] = {nullptr, "", "a", "\x80\xC3\xA9\xFF", big.c_str()};
  const std::string longer[] = {big + "c", text(100000)};

  const std::string file = written([&](FILE *f) {
    // Folds all results into the single 1 that written() expects. Since &= does not short-circuit,
    // every item is still attempted after a failure.
    int ok = 1;
    for (int32_t v : ints)
      ok &= rec_write_int(f, v);
    for (uint32_t v : reals)
      ok &= rec_write_real(f, std::bit_cast<float>(v));
    for (uint64_t v : doubles)
      ok &= rec_write_double(f, std::bit_cast<double>(v));
    for (const char *s : strings)
      ok &= rec_write_str(f, s);
    for (const std::string &s : longer)
      ok &= rec_write_str(f, s.c_str());
    return ok;
  });
  FILE *f = reading(file);
  ASSERT_NE(f, nullptr);
  for (int32_t v : ints) {
    int32_t got = 0;
    EXPECT_EQ(rec_read_int(f, &got), 1);
    EXPECT_EQ(got, v);
  }
  for (uint32_t v : reals) {
    float got = 0;
    EXPECT_EQ(rec_read_real(f, &got), 1);
    EXPECT_EQ(std::bit_cast<uint32_t>(got), v);
  }
  for (uint64_t v : doubles) {
    double got = 0;
    EXPECT_EQ(rec_read_double(f, &got), 1);
    EXPECT_EQ(std::bit_cast<uint64_t>(got), v);
  }
  // A null string is a successful read whose result is null, so the return value, not the pointer,
  // tells it from a failure.
  for (const char *s : strings) {
    char *got = nullptr;
    EXPECT_EQ(rec_read_str(f, &got), 1);
    if (s == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, s);
    free(got);
  }
  for (const std::string &s : longer) {
    char *got = nullptr;
    EXPECT_EQ(rec_read_str(f, &got), 1);
    // The check for null comes first because building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(got != nullptr ? std::string(got) : std::string("(null)"), s);
    free(got);
  }
  // Reaching the end here shows that the reads above consumed exactly what was written; a leftover
  // byte would be taken as the start of another item.
  errno = 0;
  EXPECT_EQ(read_str_checked(f), 0);
  EXPECT_TRUE(feof(f));
}

// A cut anywhere in an item fails at the end of the file: errno untouched, feof set, and a
// string read leaves *s null (the sanitizer builds see any leak).
TEST_F(RecIoTest, EveryTruncationFails) {
  // These wrappers leave their locals uninitialised, which is fine because the value is dropped
  // and only the result is returned.
  const reader read_int = [](FILE *f) {
    int32_t v;
    return rec_read_int(f, &v);
  };
  const reader read_short = [](FILE *f) {
    int16_t v;
    return rec_read_short(f, &v);
  };
  const reader read_real = [](FILE *f) {
    float v;
    return rec_read_real(f, &v);
  };
  const reader read_double = [](FILE *f) {
    double v;
    return rec_read_double(f, &v);
  };
  const std::string longer = text(100000);
  // head is the long form's prefix, 2 marker bytes plus 4 length bytes. The cuts built from chunk
  // stop one byte before, at and one byte after 65536 content bytes: 65541, 65542 and 65543 bytes
  // of file.
  const size_t head = 6, chunk = 65536;
  const struct {
    const char *what;
    reader read;
    std::string item;
    std::vector<size_t> cuts; // empty: every length short of the whole item
  } cases[] = {
      {"int", read_int, le32(0x12345678), {}},
      {"short", read_short, le32(0x12345678), {}},
      {"real", read_real, le32(0x3F800000), {}},
      {"double", read_double, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), {}},
      {"null string", read_str_checked, bytes({0xFF, 0xFF}), {}},
      {"short string", read_str_checked, bytes({3, 0, 'a', 'b', 'c'}), {}},
      {"long string",
       read_str_checked,
       bytes({0xFE, 0xFF}) + le32(100000) + longer,
       {0, 1, 2, 3, 4, 5, head, head + 1, head + chunk - 1, head + chunk, head + chunk + 1,
        head + 100000 - 1}},
  };
  for (const auto &c : cases) {
    std::vector<size_t> cuts = c.cuts;
    // Short items are cut at every length: the five bytes of "abc" with its prefix give cuts 0 to
    // 4. The long string lists its own cuts, as trying all 100006 would need a file for each.
    if (cuts.empty())
      for (size_t n = 0; n < c.item.size(); ++n)
        cuts.push_back(n);
    for (size_t n : cuts) {
      FILE *f = reading(c.item.substr(0, n));
      ASSERT_NE(f, nullptr);
      // Cleared after reading() because creating and opening the file may itself set errno.
      errno = 0;
      EXPECT_EQ(c.read(f), 0) << c.what << " cut at " << n;
      EXPECT_EQ(errno, 0) << c.what << " cut at " << n;
      EXPECT_TRUE(feof(f)) << c.what << " cut at " << n;
    }
    // The uncut item must succeed, which ties the failures above to the cut and not to the item's
    // bytes.
    FILE *f = reading(c.item);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(c.read(f), 1) << c.what << " whole";
  }
}

#if defined(__linux__)
// A figure of /proc/self/status in KiB (VmPeak, VmSize), or -1.
long vm_kib(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The key carries its colon, as in "VmPeak:", so the extra 1 skips the tab behind it. stol
  // passes over the padding and stops at the unit.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(strlen(key) + 1));
  return -1;
}
#endif

// Lengths the file cannot back fail without an allocation to match them: at the end of
// the file (errno untouched), or at once for a malformed length.
TEST_F(RecIoTest, HostileLengthsFailWithoutAHugeAllocation) {
  const std::string ten = text(10);
  // A length below 32768 is refused in the long form even when all its bytes are present, as in
  // the 32767 case, so a string has one encoding. The case with 200000 bytes has plenty of real
  // content before the file runs out.
  const struct {
    const char *what;
    std::string content;
    // False means the length itself is rejected, before the read runs into the end of the file.
    bool at_eof;
  } cases[] = {
      {"L = -3", bytes({0xFD, 0xFF}) + "abc", false},
      {"L = -32768", bytes({0x00, 0x80}) + "abc", false},
      {"long form, 2^31-1 with 10 bytes", bytes({0xFE, 0xFF}) + le32(0x7FFFFFFF) + ten, true},
      {"long form, 10^9 with 200000 bytes", bytes({0xFE, 0xFF}) + le32(1000000000) + text(200000),
       true},
      {"long form, negative length", bytes({0xFE, 0xFF}) + le32(0xFFFFFFFF) + ten, false},
      {"long form, length 10", bytes({0xFE, 0xFF}) + le32(10) + ten, false},
      {"long form, length 32767",
       bytes({0xFE, 0xFF}) + le32(QH_REC_SHORT_STR_MAX) + std::string(32767, 'x'), false},
  };
  for (const auto &c : cases) {
    FILE *f = reading(c.content);
    ASSERT_NE(f, nullptr);
#if defined(__linux__)
    // Taken anew for each case, since the peak never falls. The slack of 256 * 1024 KiB is 256
    // MiB, well below the roughly 954 MiB that a buffer of 10^9 bytes would add.
    const long peak = vm_kib("VmPeak:"), size = vm_kib("VmSize:");
#endif
    errno = 0;
    EXPECT_EQ(read_str_checked(f), 0) << c.what;
    EXPECT_EQ(errno, 0) << c.what;
    EXPECT_EQ(feof(f) != 0, c.at_eof) << c.what;
#if defined(__linux__)
    // An allocation of the stated length would raise the peak by a gigabyte or more.
    EXPECT_LE(vm_kib("VmPeak:"), std::max(peak, size + 256 * 1024)) << c.what;
#endif
  }
}

TEST_F(RecIoTest, WritesToARefusingStreamFail) {
  const std::string x300(300, 'x'), x40000(40000, 'x');
  const std::pair<const char *, writer> writes[] = {
      {"int", [](FILE *f) { return rec_write_int(f, 7); }},
      {"real", [](FILE *f) { return rec_write_real(f, 7.0f); }},
      {"double", [](FILE *f) { return rec_write_double(f, 7.0); }},
      {"null string", [](FILE *f) { return rec_write_str(f, nullptr); }},
      {"short string", write_str("abc")},
      {"300 bytes", write_str(x300)},
      {"40000 bytes", write_str(x40000)},
  };
  for (const auto &[what, write] : writes) {
    // The file exists and opens normally, but the stream has no write access, so the failure comes
    // from the write and sets the stream's error flag.
    FILE *f = reading("existing", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write(f), 0) << what << " on a read-only stream";
    EXPECT_TRUE(ferror(f)) << what;
  }
#if defined(__linux__)
  for (const auto &[what, write] : writes) {
    // This device opens for writing but fails every write with ENOSPC. The stream does not come
    // from reading(), so the loop closes it itself.
    FILE *f = fopen("/dev/full", "wb");
    if (f == nullptr) GTEST_SKIP() << "no /dev/full";
    // Without this, a small item would sit in the stream's buffer, the write would report success
    // and the error would appear only at fclose. setvbuf has to come before any other operation on
    // the stream.
    setvbuf(f, nullptr, _IONBF, 0);
    errno = 0;
    EXPECT_EQ(write(f), 0) << what << " on a full device";
    EXPECT_EQ(errno, ENOSPC) << what;
    fclose(f);
  }
#endif
}

// The extension: plain items, and string items read into the caller's buffer exactly
// when the string and its terminating zero fit, with rec_read_str's results otherwise.
TEST_F(RecIoTest, TheExtensionReadsStringsIntoTheCallersBuffer) {
  const rec_io_ext_table *ext = rec_io_ext();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->size, sizeof(rec_io_ext_table));
  EXPECT_EQ(ext->flags, REC_IO_PLAIN_ITEMS);
  ASSERT_NE(ext->read_str_into, nullptr);

  const std::string big = text(40000);
  const struct {
    const char *what;
    std::string item;
    // Must count the terminating zero: "abc" fits in 4 bytes but not in 3, and 40000 bytes need
    // 40001.
    size_t cap;
    const char *expect; // null: the null string
    bool in_buf;
  } cases[] = {
      {"empty", bytes({0, 0}), 1, "", true},
      {"fits with its zero", bytes({3, 0, 'a', 'b', 'c'}), 4, "abc", true},
      {"one byte short", bytes({3, 0, 'a', 'b', 'c'}), 3, "abc", false},
      {"null string", bytes({0xFF, 0xFF}), 8, nullptr, false},
      {"long form", bytes({0xFE, 0xFF}) + le32(40000) + big, 128, big.c_str(), false},
      {"long form in a large buffer", bytes({0xFE, 0xFF}) + le32(40000) + big, 40001, big.c_str(),
       true},
  };
  for (const auto &c : cases) {
    // The trailing Z is the byte the stream must deliver next; reading too much or too little of
    // the item would return something else.
    FILE *f = reading(c.item + "Z");
    ASSERT_NE(f, nullptr);
    // Filled with 'x' and not zeros, so that a missing terminator would show in the comparison.
    std::vector<char> buf(c.cap, 'x');
    // Starts at an address that is neither null nor the buffer, so a result that was never stored
    // cannot pass for the null string or for text in buf.
    char *s = reinterpret_cast<char *>(&buf);
    EXPECT_EQ(ext->read_str_into(f, buf.data(), buf.size(), &s), 1) << c.what;
    if (c.expect == nullptr) {
      EXPECT_EQ(s, nullptr) << c.what;
    } else {
      ASSERT_NE(s, nullptr) << c.what;
      EXPECT_STREQ(s, c.expect) << c.what;
      EXPECT_EQ(s == buf.data(), c.in_buf) << c.what;
      // Ownership depends on where the result lies: only a pointer other than the caller's buffer
      // is a heap string to free.
      if (s != buf.data()) free(s);
    }
    EXPECT_EQ(fgetc(f), 'Z') << c.what << ": the stream is behind the item";
  }

  // Cut and malformed items fail as rec_read_str does, *s null and nothing to free.
  const std::string items[] = {bytes({3, 0, 'a', 'b', 'c'}),
                               bytes({0xFE, 0xFF}) + le32(40000) + big, bytes({0xFD, 0xFF}),
                               bytes({0xFE, 0xFF}) + le32(10) + text(10)};
  // The fixed cuts cover the prefix and the first content byte of the long form; the last two are
  // one byte short and whole. Items are never empty, so size() - 1 cannot wrap, and cuts past a
  // short item's end are skipped.
  for (const std::string &item : items)
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(6),
                     size_t(7), item.size() - 1, item.size()}) {
      if (n > item.size()) continue;
      FILE *f = reading(item.substr(0, n));
      ASSERT_NE(f, nullptr);
      char *want = nullptr;
      // rec_read_str supplies the expected result from the same stream. rewind then returns to the
      // start and clears the end-of-file flag, so both readers begin alike.
      const int expect = rec_read_str(f, &want);
      free(want);
      rewind(f);
      char buf[16];
      char *s = buf;
      EXPECT_EQ(ext->read_str_into(f, buf, sizeof buf, &s), expect) << n << " of " << item.size();
      if (expect == 0) {
        EXPECT_EQ(s, nullptr);
      }
      // Whole items succeed here too: "abc" lands in the 16-byte buffer, while the 40000-byte
      // string goes to the heap and has to be freed.
      if (s != buf) free(s);
    }

  char buf[4];
  char *s = buf;
  FILE *f = reading(bytes({1, 0, 'z'}));
  ASSERT_NE(f, nullptr);
  // Arguments are checked before anything is read. With a null stream, *s is still set to null, so
  // a caller may free it unconditionally.
  EXPECT_EQ(ext->read_str_into(nullptr, buf, sizeof buf, &s), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(ext->read_str_into(f, nullptr, sizeof buf, &s), 0);
  EXPECT_EQ(ext->read_str_into(f, buf, 0, &s), 0);
  EXPECT_EQ(ext->read_str_into(f, buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(ext->read_str_into(f, buf, sizeof buf, &s), 1); // nothing was consumed
  EXPECT_EQ(s, buf);
  EXPECT_STREQ(buf, "z");
}

TEST_F(RecIoTest, NullArgumentsFail) {
  // Points s at itself just to have a non-null start value, so the null found afterwards must come
  // from the call.
  char *s = reinterpret_cast<char *>(&s);
  EXPECT_EQ(rec_read_str(nullptr, &s), 0);
  EXPECT_EQ(s, nullptr);
  int32_t i;
  int16_t h;
  float r;
  double d;
  EXPECT_EQ(rec_read_int(nullptr, &i), 0);
  EXPECT_EQ(rec_read_short(nullptr, &h), 0);
  EXPECT_EQ(rec_read_real(nullptr, &r), 0);
  EXPECT_EQ(rec_read_double(nullptr, &d), 0);
  EXPECT_EQ(rec_write_int(nullptr, 1), 0);
  EXPECT_EQ(rec_write_real(nullptr, 1), 0);
  EXPECT_EQ(rec_write_double(nullptr, 1), 0);
  EXPECT_EQ(rec_write_str(nullptr, "a"), 0);
  // Null is a valid string to write, so this failure is due to the stream alone.
  EXPECT_EQ(rec_write_str(nullptr, nullptr), 0);

  // A null result pointer consumes nothing: the item is still there to read.
  FILE *f = reading(le32(5) + le32(6) + le32(7) + le32(8) + bytes({1, 0, 'z'}));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rec_read_int(f, nullptr), 0);
  EXPECT_EQ(rec_read_short(f, nullptr), 0);
  EXPECT_EQ(rec_read_real(f, nullptr), 0);
  EXPECT_EQ(rec_read_double(f, nullptr), 0);
  EXPECT_EQ(rec_read_str(f, nullptr), 0);
  // Had one of the five calls above consumed its item, this read would not return 5; after one
  // lost int, for instance, it would return 6.
  EXPECT_EQ(rec_read_int(f, &i), 1);
  EXPECT_EQ(i, 5);
}

} // namespace
