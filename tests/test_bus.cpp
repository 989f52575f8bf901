// The default module bus: registry, calls packed into messages and unpacked by a test
// module's dispatchers, replies, nested calls, the decoder's refusals of bad messages,
// parameter mismatches and running out of memory.
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failing_new.h"
#include "module_bus.h"
#include "test_hooks.h"
#include "qh_bus.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define BUS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUS_TEST_ASAN 1
#endif
#endif

#ifdef BUS_TEST_ASAN
// Under AddressSanitizer an allocation beyond 1 GiB aborts the test program: a message whose
// counts ask for more than it holds must never make the bus allocate what they ask for.
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=1024"; }
#endif

namespace {

// ---- the test module's dispatchers ----

// What dispatcher N does for a call; null: it returns 99 and does nothing.
std::function<int(int32_t code)> g_serve[3];
int g_runs = 0;          // dispatcher runs since the fixture began
bool g_begun = false;    // the out-of-memory test's dispatcher began a reply
bool g_args_null = true; // every dispatcher run got three null pointers

template <int N> int serve(int32_t code, void *a2, void *a3, void *a4) {
  ++g_runs;
  if (a2 != nullptr || a3 != nullptr || a4 != nullptr) g_args_null = false;
  return g_serve[N] ? g_serve[N](code) : 99;
}

std::vector<std::string> codes() {
  std::vector<std::string> out;
  for (const test_report &r : take_reports())
    out.push_back(r.code);
  return out;
}

uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
uint64_t bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}
double double_of(uint64_t u) {
  double d;
  memcpy(&d, &u, 8);
  return d;
}
float float_of(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

class BusTest : public ::testing::Test {
protected:
  void SetUp() override {
    qh_err_set_quiet(1);
    qh_bus_reset();
    qh_err_clear();
    for (auto &f : g_serve)
      f = nullptr;
    g_runs = 0;
    g_args_null = true;
    caller = qh_bus_add_module();
    callee = qh_bus_add_module();
    ASSERT_EQ(caller, 1);
    ASSERT_EQ(callee, 2);
    ASSERT_EQ(qh_bus_enter(callee), 1);
    ASSERT_EQ(bus_add_package(10, serve<0>), 1);
    ASSERT_EQ(qh_bus_enter(caller), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(g_args_null) << "a dispatcher got non-null arguments";
    qh_bus_fail_heap_at(0);
    qh_bus_reset();
    qh_err_clear();
    for (auto &f : g_serve)
      f = nullptr;
  }
  int32_t caller = 0, callee = 0;
};

// ---- round trips over every type code ----

// One round trip: the caller's call, what the callee's dispatcher unpacks, checks and
// replies (its result), and the caller's reading of the reply.
struct round_trip {
  const char *name;
  std::function<int(int32_t module)> call;
  std::function<int()> serve;
  std::function<void()> check;
};

const std::string kLong(70000, 'x'); // beyond any 16-bit length

const std::vector<round_trip> &round_trips() {
  static const std::vector<round_trip> cases = {
      {"int32",
       [](int32_t m) { return bus_call(m, 10, 1, 1, INT32_MIN, 1, -1, 1, 0, 1, INT32_MAX, 0); },
       [] {
         int32_t a[4] = {5, 5, 5, 5};
         EXPECT_EQ(bus_get_params(1, &a[0], 1, &a[1], 1, &a[2], 1, &a[3], 0), 1);
         EXPECT_EQ(a[0], INT32_MIN);
         EXPECT_EQ(a[1], -1);
         EXPECT_EQ(a[2], 0);
         EXPECT_EQ(a[3], INT32_MAX);
         return bus_reply(1, -7, 1, a[0], 1, a[1], 1, a[2], 1, a[3], 0);
       },
       [] {
         EXPECT_EQ(qh_bus_reply_value(), -7);
         int32_t a[4] = {5, 5, 5, 5};
         EXPECT_EQ(qh_bus_reply_get(1, &a[0], 1, &a[1], 1, &a[2], 1, &a[3], 0), 1);
         EXPECT_EQ(a[0], INT32_MIN);
         EXPECT_EQ(a[1], -1);
         EXPECT_EQ(a[2], 0);
         EXPECT_EQ(a[3], INT32_MAX);
       }},
      {"strings: plain, empty, null, long, non-ASCII",
       [](int32_t m) {
         return bus_call(m, 10, 1, 4, "tInt", 4, "", 4, static_cast<const char *>(nullptr), 4,
                         kLong.c_str(), 4, "\xc3\xa9t\xc3\xa9", 0);
       },
       [] {
         char *s[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
         EXPECT_EQ(bus_get_params(4, &s[0], 4, &s[1], 4, &s[2], 4, &s[3], 4, &s[4], 0), 1);
         EXPECT_STREQ(s[0], "tInt");
         EXPECT_STREQ(s[1], "");
         EXPECT_EQ(s[2], nullptr);
         EXPECT_EQ(s[3], kLong);
         EXPECT_STREQ(s[4], "\xc3\xa9t\xc3\xa9");
         int r = bus_reply(1, 0, 4, s[0], 4, s[1], 4, s[2], 4, s[3], 4, s[4], 0);
         bus_free(4, s[0], 4, s[1], 4, s[2], 4, s[3], 4, s[4], 0);
         return r;
       },
       [] {
         char *s[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
         EXPECT_EQ(qh_bus_reply_get(4, &s[0], 4, &s[1], 4, &s[2], 4, &s[3], 4, &s[4], 0), 1);
         EXPECT_STREQ(s[0], "tInt");
         ASSERT_NE(s[1], nullptr); // empty is not null
         EXPECT_STREQ(s[1], "");
         EXPECT_EQ(s[2], nullptr);
         EXPECT_EQ(s[3], kLong);
         EXPECT_STREQ(s[4], "\xc3\xa9t\xc3\xa9");
         bus_free(4, s[0], 4, s[1], 4, s[2], 4, s[3], 4, s[4], 0);
       }},
      {"floats and doubles, bit for bit",
       [](int32_t m) {
         return bus_call(m, 10, 1, 8, 2.5, 8, -0.0, 8, double(float_of(1)), 8, double(FLT_MAX), 9,
                         0.1, 9, -0.0, 9, double_of(1), 9, DBL_MAX, 9, -INFINITY, 9,
                         double_of(0x7ff8000000000123ull), 0);
       },
       [] {
         float f[4] = {};
         double d[6] = {};
         EXPECT_EQ(bus_get_params(8, &f[0], 8, &f[1], 8, &f[2], 8, &f[3], 9, &d[0], 9, &d[1], 9,
                                  &d[2], 9, &d[3], 9, &d[4], 9, &d[5], 0),
                   1);
         EXPECT_EQ(bits(f[0]), bits(2.5f));
         EXPECT_EQ(bits(f[1]), bits(-0.0f));
         EXPECT_EQ(bits(f[2]), 1u); // the smallest denormal
         EXPECT_EQ(bits(f[3]), bits(FLT_MAX));
         EXPECT_EQ(bits(d[0]), bits(0.1));
         EXPECT_EQ(bits(d[1]), bits(-0.0));
         EXPECT_EQ(bits(d[2]), 1u);
         EXPECT_EQ(bits(d[3]), bits(DBL_MAX));
         EXPECT_EQ(bits(d[4]), bits(-double(INFINITY)));
         EXPECT_EQ(bits(d[5]), 0x7ff8000000000123ull); // a NaN keeps its payload
         return bus_reply(1, 0, 8, double(f[0]), 8, double(f[1]), 8, double(f[2]), 8, double(f[3]),
                          9, d[0], 9, d[1], 9, d[2], 9, d[3], 9, d[4], 9, d[5], 0);
       },
       [] {
         float f[4] = {};
         double d[6] = {};
         EXPECT_EQ(qh_bus_reply_get(8, &f[0], 8, &f[1], 8, &f[2], 8, &f[3], 9, &d[0], 9, &d[1], 9,
                                    &d[2], 9, &d[3], 9, &d[4], 9, &d[5], 0),
                   1);
         EXPECT_EQ(bits(f[0]), bits(2.5f));
         EXPECT_EQ(bits(f[1]), bits(-0.0f));
         EXPECT_EQ(bits(f[2]), 1u);
         EXPECT_EQ(bits(f[3]), bits(FLT_MAX));
         EXPECT_EQ(bits(d[0]), bits(0.1));
         EXPECT_EQ(bits(d[1]), bits(-0.0));
         EXPECT_EQ(bits(d[2]), 1u);
         EXPECT_EQ(bits(d[3]), bits(DBL_MAX));
         EXPECT_EQ(bits(d[4]), bits(-double(INFINITY)));
         EXPECT_EQ(bits(d[5]), 0x7ff8000000000123ull);
       }},
      {"bytes",
       [](int32_t m) { return bus_call(m, 10, 1, 17, 0, 17, 0x7f, 17, 0x80, 17, 0xff, 0); },
       [] {
         unsigned char b[3] = {1, 1, 1};
         char c = 1;
         EXPECT_EQ(bus_get_params(17, &b[0], 17, &b[1], 17, &b[2], 17, &c, 0), 1);
         EXPECT_EQ(b[0], 0);
         EXPECT_EQ(b[1], 0x7f);
         EXPECT_EQ(b[2], 0x80);
         EXPECT_EQ(static_cast<unsigned char>(c), 0xff);
         return bus_reply(1, 0, 17, b[0], 17, b[1], 17, b[2], 17, c, 0);
       },
       [] {
         unsigned char b[4] = {1, 1, 1, 1};
         EXPECT_EQ(qh_bus_reply_get(17, &b[0], 17, &b[1], 17, &b[2], 17, &b[3], 0), 1);
         EXPECT_EQ(b[0], 0);
         EXPECT_EQ(b[1], 0x7f);
         EXPECT_EQ(b[2], 0x80);
         EXPECT_EQ(b[3], 0xff);
       }},
      {"raw bytes: an 8-byte address, none, three",
       [](int32_t m) {
         static void *head = nullptr;
         void *cell = &head;
         return bus_call(m, 10, 1, 10, 8, &cell, 10, 0, static_cast<void *>(nullptr), 10, 3, "a\0b",
                         0);
       },
       [] {
         void *cell = nullptr;
         char three[3] = {};
         EXPECT_EQ(
             bus_get_params(10, 8, &cell, 10, 0, static_cast<void *>(nullptr), 10, 3, three, 0), 1);
         EXPECT_NE(cell, nullptr);
         EXPECT_EQ(memcmp(three, "a\0b", 3), 0);
         return bus_reply(1, 0, 10, 8, &cell, 10, 3, three, 0);
       },
       [] {
         void *cell = nullptr;
         char three[3] = {};
         EXPECT_EQ(qh_bus_reply_get(10, 8, &cell, 10, 3, three, 0), 1);
         EXPECT_NE(cell, nullptr);
         EXPECT_EQ(*static_cast<void **>(cell), nullptr); // the address of the caller's head
         EXPECT_EQ(memcmp(three, "a\0b", 3), 0);
       }},
      {"arrays of every element type, empty ones too",
       [](int32_t m) {
         static const int32_t ints[] = {1, -2, INT32_MAX};
         static const float floats[] = {2.5f, -1.0f};
         static const double doubles[] = {0.1, double_of(0x7ff0000000000001ull)};
         static const unsigned char bytes[] = {0, 0xff, 7, 8};
         static const char *const strs[] = {"a", "", nullptr, "tName"};
         static const int32_t n3 = 3, n2 = 2, n4 = 4, n0 = 0;
         return bus_call(m, 10, 1, 5, 1, &n3, ints, 5, 8, &n2, floats, 5, 9, &n2, doubles, 5, 17,
                         &n4, bytes, 5, 4, &n4, strs, 5, 1, &n0, static_cast<void *>(nullptr), 5, 4,
                         &n0, static_cast<void *>(nullptr), 0);
       },
       [] {
         int32_t n[7] = {-1, -1, -1, -1, -1, -1, -1};
         int32_t *ints = nullptr, *none = nullptr;
         float *floats = nullptr;
         double *doubles = nullptr;
         unsigned char *bytes = nullptr;
         char **strs = nullptr, **no_strs = nullptr;
         EXPECT_EQ(bus_get_params(5, 1, &n[0], &ints, 5, 8, &n[1], &floats, 5, 9, &n[2], &doubles,
                                  5, 17, &n[3], &bytes, 5, 4, &n[4], &strs, 5, 1, &n[5], &none, 5,
                                  4, &n[6], &no_strs, 0),
                   1);
         EXPECT_EQ(std::vector<int32_t>(n, n + 7), (std::vector<int32_t>{3, 2, 2, 4, 4, 0, 0}));
         EXPECT_EQ(std::vector<int32_t>(ints, ints + 3), (std::vector<int32_t>{1, -2, INT32_MAX}));
         EXPECT_EQ(floats[0], 2.5f);
         EXPECT_EQ(floats[1], -1.0f);
         EXPECT_EQ(bits(doubles[0]), bits(0.1));
         EXPECT_EQ(bits(doubles[1]), 0x7ff0000000000001ull);
         EXPECT_EQ(memcmp(bytes, "\0\xff\x07\x08", 4), 0);
         EXPECT_STREQ(strs[0], "a");
         EXPECT_STREQ(strs[1], "");
         EXPECT_EQ(strs[2], nullptr);
         EXPECT_STREQ(strs[3], "tName");
         EXPECT_NE(none, nullptr); // an empty array is a block of its own
         EXPECT_NE(no_strs, nullptr);
         int r = bus_reply(1, 0, 5, 1, &n[0], ints, 5, 8, &n[1], floats, 5, 9, &n[2], doubles, 5,
                           17, &n[3], bytes, 5, 4, &n[4], strs, 5, 1, &n[5], none, 0);
         bus_free(5, 1, &n[0], ints, 5, 8, &n[1], floats, 5, 9, &n[2], doubles, 5, 17, &n[3], bytes,
                  5, 4, &n[4], strs, 5, 1, &n[5], none, 5, 4, &n[6], no_strs, 0);
         return r;
       },
       [] {
         int32_t n[6] = {-1, -1, -1, -1, -1, -1};
         int32_t *ints = nullptr, *none = nullptr;
         float *floats = nullptr;
         double *doubles = nullptr;
         unsigned char *bytes = nullptr;
         char **strs = nullptr;
         EXPECT_EQ(qh_bus_reply_get(5, 1, &n[0], &ints, 5, 8, &n[1], &floats, 5, 9, &n[2], &doubles,
                                    5, 17, &n[3], &bytes, 5, 4, &n[4], &strs, 5, 1, &n[5], &none,
                                    0),
                   1);
         EXPECT_EQ(std::vector<int32_t>(n, n + 6), (std::vector<int32_t>{3, 2, 2, 4, 4, 0}));
         EXPECT_EQ(ints[2], INT32_MAX);
         EXPECT_EQ(floats[0], 2.5f);
         EXPECT_EQ(bits(doubles[1]), 0x7ff0000000000001ull);
         EXPECT_EQ(bytes[1], 0xff);
         EXPECT_STREQ(strs[1], "");
         EXPECT_EQ(strs[2], nullptr);
         EXPECT_STREQ(strs[3], "tName");
         EXPECT_NE(none, nullptr);
         bus_free(5, 1, &n[0], ints, 5, 8, &n[1], floats, 5, 9, &n[2], doubles, 5, 17, &n[3], bytes,
                  5, 4, &n[4], strs, 5, 1, &n[5], none, 0);
       }},
      {"results by reference, read with their element types",
       [](int32_t m) { return bus_call(m, 10, 1, 0); },
       [] {
         int32_t i = -120;
         const char *s = "tVec3";
         const char *null_s = nullptr;
         float f = float_of(0x7fc00001u); // a NaN: its payload is kept by reference
         double d = -2.25;
         unsigned char b = 0xfe;
         return bus_reply(1, 0, 6, 1, &i, 6, 4, &s, 6, 4, &null_s, 6, 8, &f, 6, 9, &d, 6, 17, &b,
                          0);
       },
       [] {
         int32_t i = 0;
         char *s = nullptr, *null_s = reinterpret_cast<char *>(&i);
         float f = 0;
         double d = 0;
         unsigned char b = 0;
         EXPECT_EQ(qh_bus_reply_get(1, &i, 4, &s, 4, &null_s, 8, &f, 9, &d, 17, &b, 0), 1);
         EXPECT_EQ(i, -120);
         EXPECT_STREQ(s, "tVec3");
         EXPECT_EQ(null_s, nullptr);
         EXPECT_EQ(bits(f), 0x7fc00001u);
         EXPECT_EQ(d, -2.25);
         EXPECT_EQ(b, 0xfe);
         bus_free(4, s, 0);
       }},
  };
  return cases;
}

} // namespace

// Every type code travels from the caller to the callee and back again unchanged.
TEST_F(BusTest, EveryTypeCodeRoundTripsBothWays) {
  for (const round_trip &c : round_trips()) {
    SCOPED_TRACE(c.name);
    g_serve[0] = [&](int32_t code) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(bus_self_id(), callee);
      EXPECT_EQ(c.serve(), 1); // the reply was sent
      return 42;
    };
    EXPECT_EQ(c.call(callee), 42);
    EXPECT_EQ(bus_self_id(), caller);
    EXPECT_EQ(qh_bus_replied(), 1);
    c.check();
    EXPECT_EQ(codes(), std::vector<std::string>{});
  }
}

// The package unpacks in steps: each bus_get_params goes on where the last one stopped, and
// one that fails reads nothing, so the next one starts at the same item.
TEST_F(BusTest, UnpackingInStepsGoesOnWhereTheLastStepStopped) {
  g_serve[0] = [](int32_t) {
    void *cell = nullptr;
    int32_t id = 0, n = 0, *v = nullptr;
    char *text = nullptr;
    EXPECT_EQ(bus_get_params(10, 8, &cell, 1, &id, 0), 1);
    EXPECT_EQ(id, 4200);
    EXPECT_EQ(bus_get_params(4, &text, 0), 0); // the next item is the array
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(bus_get_params(5, 1, &n, &v, 0), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(bus_get_params(0), 1); // an empty list reads nothing
    EXPECT_EQ(bus_get_params(4, &text, 0), 1);
    EXPECT_STREQ(text, "1 2");
    EXPECT_EQ(bus_get_params(1, &id, 0), 0); // nothing is left
    bus_free(5, 1, &n, v, 4, text, 0);
    return 1;
  };
  void *cell = &cell;
  const int32_t two = 2, key[2] = {0, 7};
  EXPECT_EQ(bus_call(callee, 10, 12, 10, 8, &cell, 1, 4200, 5, 1, &two, key, 4, "1 2", 0), 1);
  std::vector<test_report> reps = take_reports();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].code, "E_QUARB_BUS_PARAMS");
  EXPECT_EQ(reps[0].params,
            (std::vector<std::string>{"10", "12",
                                      "descriptor 1 asks for string (4), item 3 is array of "
                                      "int32 (5, 1)"}));
  EXPECT_EQ(reps[1].params[2], "descriptor 1 asks for int32 (1), the call holds only 4 items");
}

// A reply is begun, filled in steps and flushed; a failed put leaves it as it was; a second
// begin replaces a reply not flushed; reading the reply also goes in steps.
TEST_F(BusTest, ARepliesBuiltInStepsArrivesWhole) {
  g_serve[0] = [](int32_t) {
    EXPECT_EQ(bus_put_params(1, 5, 0), 0); // nothing begun
    EXPECT_EQ(bus_flush(), 0);
    EXPECT_EQ(bus_reply_begin(1, 3, 0), 1);
    EXPECT_EQ(bus_put_params(1, 99, 0), 1);
    EXPECT_EQ(bus_reply_begin(1, 1, 0), 1); // replaces the reply begun
    int32_t count = 2;
    EXPECT_EQ(bus_put_params(6, 1, &count, 0), 1);
    EXPECT_EQ(bus_put_params(1, 8, 7, 0), 0); // type code 7: nothing of this put is added
    EXPECT_EQ(bus_put_params(4, "a", 4, "b", 0), 1);
    EXPECT_EQ(bus_flush(), 1);
    EXPECT_EQ(bus_flush(), 0); // sent already
    return 1;
  };
  ASSERT_EQ(bus_call(callee, 10, 5, 0), 1);
  std::vector<test_report> reps = take_reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].params,
            (std::vector<std::string>{"10", "5", "descriptor 2: unknown type code 7"}));
  EXPECT_EQ(qh_bus_replied(), 1);
  EXPECT_EQ(qh_bus_reply_value(), 1);
  int32_t n = 0;
  char *a = nullptr, *b = nullptr;
  EXPECT_EQ(qh_bus_reply_get(1, &n, 0), 1);
  EXPECT_EQ(qh_bus_reply_get(4, &a, 4, &b, 0), 1);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(a, "a");
  EXPECT_STREQ(b, "b");
  EXPECT_EQ(qh_bus_reply_get(1, &n, 0), 0); // read to the end
  bus_free(4, a, 4, b, 0);
  take_reports();
}

// Replies and their absence: a call without a reply, a reply outside any call, a reply
// that does not begin with 1, a second reply replacing the first, a refused call.
TEST_F(BusTest, RepliesGoToTheLastCallOnly) {
  EXPECT_EQ(bus_reply(1, 5, 0), 0); // no call to reply to
  EXPECT_EQ(bus_reply_begin(1, 5, 0), 0);
  EXPECT_EQ(qh_bus_replied(), 0);
  EXPECT_EQ(qh_bus_reply_get(0), 0); // no reply to read
  g_serve[0] = [](int32_t code) {
    if (code == 1) return 7; // no reply
    if (code == 2) {
      EXPECT_EQ(bus_reply(2, 5, 0), 0);
      EXPECT_EQ(bus_reply_begin(0, 5, 0), 0);
      EXPECT_EQ(bus_reply(1, 5, 1, 1, 0), 1);
      EXPECT_EQ(bus_reply(1, 6, 1, 2, 0), 1); // the later reply is the one kept
    }
    if (code == 3) return bus_reply(1, 9, 0);
    if (code == 4) { // a reply begun after one was sent and never flushed is not sent
      EXPECT_EQ(bus_reply(1, 5, 1, 1, 0), 1);
      EXPECT_EQ(bus_reply_begin(1, 9, 0), 1);
      EXPECT_EQ(bus_put_params(1, 2, 0), 1);
    }
    return 1;
  };
  EXPECT_EQ(bus_call(callee, 10, 2, 0), 1);
  EXPECT_EQ(qh_bus_reply_value(), 6);
  EXPECT_EQ(bus_call(callee, 10, 4, 0), 1);
  int32_t i = 0;
  EXPECT_EQ(qh_bus_reply_value(), 5);
  EXPECT_EQ(qh_bus_reply_get(1, &i, 0), 1);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(bus_call(callee, 10, 1, 0), 7);
  EXPECT_EQ(qh_bus_replied(), 0);
  EXPECT_EQ(qh_bus_reply_value(), 0);
  EXPECT_EQ(bus_call(callee, 10, 3, 0), 1);
  EXPECT_EQ(qh_bus_reply_value(), 9);
  EXPECT_EQ(bus_call(callee, 11, 2, 0), -1); // refused: the earlier reply is gone too
  EXPECT_EQ(qh_bus_replied(), 0);
  EXPECT_EQ(qh_bus_reply_get(0), 0);
  std::vector<test_report> reps = take_reports();
  ASSERT_EQ(reps.size(), 5u);
  EXPECT_EQ(reps[0].params, (std::vector<std::string>{"0", "0", "no reply to read"}));
  EXPECT_EQ(reps[1].params, (std::vector<std::string>{
                                "10", "2", "a reply begins with 1 and the value, not with 2"}));
  EXPECT_EQ(reps[3].code, "E_QUARB_BUS_NO_PACKAGE");
  EXPECT_EQ(reps[4].params[0], "11"); // reading after the refused call
}

// A dispatcher calls on: module 1 calls 2, which calls 3, which calls back into 2's other
// package. Each runs as the current module, reads its own call's parameters before and after
// its nested calls, and each caller gets its own callee's reply.
TEST_F(BusTest, NestedCallsKeepTheirOwnFramesAndReplies) {
  int32_t third = qh_bus_add_module();
  ASSERT_EQ(third, 3);
  ASSERT_EQ(qh_bus_enter(third), 1);
  ASSERT_EQ(bus_add_package(30, serve<1>), 1);
  ASSERT_EQ(qh_bus_enter(callee), 1);
  ASSERT_EQ(bus_add_package(20, serve<2>), 1);
  ASSERT_EQ(qh_bus_enter(caller), 1);
  std::vector<std::string> trace;
  g_serve[0] = [&](int32_t code) { // module 2, package 10
    int32_t a = 0, b = 0;
    EXPECT_EQ(bus_get_params(1, &a, 0), 1);
    EXPECT_EQ(bus_call(third, 30, code + 1, 1, a * 10, 0), 31);
    EXPECT_EQ(bus_self_id(), callee);
    EXPECT_EQ(qh_bus_reply_value(), a * 10 + 1);
    EXPECT_EQ(bus_get_params(1, &b, 0), 1);
    trace.push_back("2:" + std::to_string(a) + "," + std::to_string(b));
    return bus_reply(1, a + b, 0) == 1 ? 21 : 0;
  };
  g_serve[1] = [&](int32_t code) { // module 3, package 30
    int32_t v = 0;
    EXPECT_EQ(bus_self_id(), third);
    EXPECT_EQ(bus_get_params(1, &v, 0), 1);
    EXPECT_EQ(bus_reply_begin(1, v + 1, 0), 1);
    EXPECT_EQ(bus_call(callee, 20, code, 0), 5); // a reply begun stays begun over a call
    EXPECT_EQ(bus_flush(), 1);
    trace.push_back("3:" + std::to_string(v));
    return 31;
  };
  g_serve[2] = [&](int32_t code) { // module 2, package 20, while 2's package 10 waits
    EXPECT_EQ(bus_self_id(), callee);
    EXPECT_EQ(bus_get_params(1, nullptr, 0), 0); // this call has its own, empty message
    trace.push_back("2b:" + std::to_string(code));
    return 5;
  };
  EXPECT_EQ(bus_call(callee, 10, 1, 1, 4, 1, 6, 0), 21);
  EXPECT_EQ(bus_self_id(), caller);
  EXPECT_EQ(qh_bus_reply_value(), 10);
  EXPECT_EQ(trace, (std::vector<std::string>{"2b:2", "3:40", "2:4,6"}));
  std::vector<std::string> c = codes();
  EXPECT_EQ(c, std::vector<std::string>{"E_QUARB_BUS_PARAMS"}); // the null destination
}

// Module ids, the current module, the walk over modules and package registration.
TEST_F(BusTest, ModulesArePackagesRegistryAndTheWalk) {
  EXPECT_EQ(bus_self_id(), caller);
  EXPECT_EQ(qh_bus_enter(0), 0);
  EXPECT_EQ(qh_bus_enter(3), 0);
  EXPECT_EQ(bus_self_id(), caller);
  EXPECT_EQ(qh_bus_add_module(), 3);
  std::vector<int32_t> walk;
  for (int k = 0; k < 9; ++k)
    walk.push_back(bus_next_module());
  EXPECT_EQ(walk, (std::vector<int32_t>{1, 2, 3, 0, 1, 2, 3, 0, 1}));

  EXPECT_EQ(bus_add_package(10, nullptr), 0);
  EXPECT_EQ(bus_add_package(10, serve<1>), 1); // module 1's own package 10
  g_serve[1] = [](int32_t) { return 11; };
  EXPECT_EQ(bus_call(caller, 10, 1, 0), 11); // a module may call itself
  ASSERT_EQ(qh_bus_enter(callee), 1);
  EXPECT_EQ(bus_add_package(10, serve<2>), 1); // replaces module 2's dispatcher
  g_serve[2] = [](int32_t) { return 22; };
  EXPECT_EQ(bus_call(callee, 10, 1, 0), 22);

  qh_bus_reset();
  EXPECT_EQ(bus_self_id(), 0);
  EXPECT_EQ(bus_next_module(), 0);
  EXPECT_EQ(bus_add_package(10, serve<0>), 0); // no current module
  EXPECT_EQ(qh_bus_add_module(), 1);
  EXPECT_EQ(bus_call(1, 10, 1, 0), -1);
  EXPECT_EQ(codes(), std::vector<std::string>{"E_QUARB_BUS_NO_PACKAGE"});
}

// Calls to a module or package that does not exist, and a dispatcher that resets the bus.
TEST_F(BusTest, UnknownModulesAndPackagesAreReported) {
  EXPECT_EQ(bus_call(99, 10, 1, 1, 5, 0), -1);
  EXPECT_EQ(bus_call(0, 10, 1, 0), -1);
  EXPECT_EQ(bus_call(caller, 10, 1, 0), -1); // module 1 offers no package
  EXPECT_EQ(g_runs, 0);
  std::vector<test_report> reps = take_reports();
  ASSERT_EQ(reps.size(), 3u);
  for (const test_report &r : reps) {
    EXPECT_EQ(r.code, "E_QUARB_BUS_NO_PACKAGE");
    EXPECT_EQ(r.file, "host\\bus");
    EXPECT_EQ(r.func, "bus_call");
  }
  EXPECT_EQ(reps[0].params, (std::vector<std::string>{"99", "10"}));
  EXPECT_EQ(reps[2].params, (std::vector<std::string>{"1", "10"}));

  g_serve[0] = [](int32_t) {
    qh_bus_reset();
    return 8;
  };
  EXPECT_EQ(bus_call(callee, 10, 1, 0), 8);
  EXPECT_EQ(bus_self_id(), 0); // nothing of the old bus is restored
  EXPECT_EQ(qh_bus_add_module(), 1);
}

// The parameters a dispatcher asks for do not match the call: it gets 0 and a report,
// the destinations keep their values, and what was allocated on the way is released
// (checked by the leak checker); the right descriptors still read the same items.
TEST_F(BusTest, MismatchedParametersChangeNothing) {
  struct mismatch {
    const char *name;
    std::function<int(int32_t &, char *&, int32_t &, int32_t *&)> get;
    const char *why;
  };
  const std::vector<mismatch> cases = {
      {"string for an int",
       [](int32_t &, char *&s, int32_t &, int32_t *&) { return bus_get_params(4, &s, 0); },
       "descriptor 1 asks for string (4), item 1 is int32 (1)"},
      {"int after the string",
       [](int32_t &i, char *&s, int32_t &, int32_t *&) {
         return bus_get_params(1, &i, 4, &s, 1, &i, 0);
       },
       "descriptor 3 asks for int32 (1), item 3 is array of string (5, 4)"},
      {"other element type",
       [](int32_t &i, char *&s, int32_t &n, int32_t *&v) {
         return bus_get_params(1, &i, 4, &s, 5, 1, &n, &v, 0);
       },
       "descriptor 3 asks for array of int32 (5, 1), item 3 is array of string (5, 4)"},
      {"other byte count",
       [](int32_t &i, char *&s, int32_t &n, int32_t *&v) {
         char raw[4];
         return bus_get_params(1, &i, 4, &s, 5, 4, &n, &v, 10, 4, raw, 0);
       },
       "descriptor 4 asks for raw bytes (10, 4), item 4 is raw bytes (10, 8)"},
      {"null destination",
       [](int32_t &i, char *&s, int32_t &n, int32_t *&v) {
         char raw[8];
         return bus_get_params(1, &i, 4, &s, 5, 4, &n, &v, 10, 8, raw, 9, nullptr, 0);
       },
       "descriptor 5: no destination"},
      {"more items than sent",
       [](int32_t &i, char *&s, int32_t &n, int32_t *&v) {
         char raw[8];
         double d;
         return bus_get_params(1, &i, 4, &s, 5, 4, &n, &v, 10, 8, raw, 9, &d, 0);
       },
       "descriptor 5 asks for double (9), the call holds only 4 items"},
      {"by reference cannot be unpacked",
       [](int32_t &i, char *&, int32_t &, int32_t *&) { return bus_get_params(6, 1, &i, 0); },
       "descriptor 1: type code 6 cannot be unpacked"},
      {"unknown element type",
       [](int32_t &i, char *&, int32_t &n, int32_t *&v) {
         return bus_get_params(1, &i, 5, 6, &n, &v, 0);
       },
       "descriptor 2: unknown array element type 6"},
  };
  for (const mismatch &c : cases) {
    SCOPED_TRACE(c.name);
    g_serve[0] = [&](int32_t) {
      int32_t i = -5, n = -5, *v = nullptr;
      char *s = nullptr;
      EXPECT_EQ(c.get(i, s, n, v), 0);
      EXPECT_EQ(i, -5);
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(n, -5);
      EXPECT_EQ(v, nullptr);
      char **strs = nullptr;
      EXPECT_EQ(bus_get_params(1, &i, 4, &s, 5, 4, &n, &strs, 0), 1);
      EXPECT_EQ(i, 3);
      EXPECT_STREQ(s, "tInt");
      EXPECT_EQ(n, 1);
      bus_free(4, s, 5, 4, &n, strs, 0);
      return 1;
    };
    const char *strs[] = {"x"};
    const int32_t one = 1;
    void *cell = &cell;
    EXPECT_EQ(bus_call(callee, 10, 4, 1, 3, 4, "tInt", 5, 4, &one, strs, 10, 8, &cell, 0), 1);
    std::vector<test_report> reps = take_reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].code, "E_QUARB_BUS_PARAMS");
    EXPECT_EQ(reps[0].func, "bus_get_params");
    EXPECT_EQ(reps[0].params, (std::vector<std::string>{"10", "4", c.why}));
  }
  // Outside any call there is nothing to read.
  int32_t i = 0;
  EXPECT_EQ(bus_get_params(1, &i, 0), 0);
  EXPECT_EQ(codes(), std::vector<std::string>{"E_QUARB_BUS_PARAMS"});
}

// Packing descriptors that cannot be packed refuse the call before anything runs.
TEST_F(BusTest, UnpackableDescriptorsRefuseTheCall) {
  const int32_t minus = -1, two = 2;
  struct bad {
    std::function<int()> call;
    const char *why;
  };
  const std::vector<bad> cases = {
      {[&] { return bus_call(callee, 10, 3, 1, 1, 7, 0); }, "descriptor 2: unknown type code 7"},
      {[&] { return bus_call(callee, 10, 3, 5, 6, &two, "ab", 0); },
       "descriptor 1: unknown array element type 6"},
      {[&] { return bus_call(callee, 10, 3, 5, 1, &minus, "ab", 0); },
       "descriptor 1: array without a count of 0 or more, or its elements"},
      {[&] { return bus_call(callee, 10, 3, 5, 1, &two, static_cast<void *>(nullptr), 0); },
       "descriptor 1: array without a count of 0 or more, or its elements"},
      {[&] { return bus_call(callee, 10, 3, 6, 5, &two, 0); },
       "descriptor 1: type code 5 cannot be passed by reference"},
      {[&] { return bus_call(callee, 10, 3, 6, 1, static_cast<void *>(nullptr), 0); },
       "descriptor 1: by-reference item without an address"},
      {[&] { return bus_call(callee, 10, 3, 10, 4, static_cast<void *>(nullptr), 0); },
       "descriptor 1: raw bytes without a count of 0 or more, or the bytes"},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.call(), -1);
    std::vector<test_report> reps = take_reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].code, "E_QUARB_BUS_PARAMS");
    EXPECT_EQ(reps[0].params, (std::vector<std::string>{"10", "3", c.why}));
  }
  EXPECT_EQ(g_runs, 0);
}

// ---- hand-made messages ----

namespace {

struct wire {
  std::vector<uint8_t> b;
  wire &u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  wire &u32(uint32_t v) {
    for (int k = 0; k < 4; ++k)
      b.push_back(uint8_t(v >> (8 * k)));
    return *this;
  }
  wire &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
  wire &text(const char *s) {
    u32(uint32_t(strlen(s)));
    b.insert(b.end(), s, s + strlen(s));
    return *this;
  }
  // Call header: format byte, kind 1, package, code, item count.
  static wire call(int32_t package, int32_t code, uint32_t items) {
    wire w;
    w.u8(0xB1).u8(1).u32(uint32_t(package)).u32(uint32_t(code)).u32(items);
    return w;
  }
};

// A call of package 10, code 4 holding one item of every type code.
std::vector<uint8_t> good_message() {
  wire w = wire::call(10, 4, 9);
  w.u8(1).u32(42);                                 // int32 42
  w.u8(4).text("hi");                              // "hi"
  w.u8(4).u32(0xFFFFFFFFu);                        // null string
  w.u8(5).u8(4).u32(2).text("a").u32(0xFFFFFFFFu); // strings "a", null
  w.u8(5).u8(9).u32(1).u64(0x3FF8000000000000ull); // doubles 1.5
  w.u8(10).u32(3).u8('x').u8(0).u8('y');           // raw bytes
  w.u8(8).u32(0x40200000u);                        // float 2.5
  w.u8(9).u64(0xC002000000000000ull);              // double -2.25
  w.u8(17).u8(0xAB);                               // byte
  return w.b;
}

int unpack_good() {
  int32_t i = 0, ns = 0, nd = 0;
  char *s = nullptr, *null_s = nullptr, **strs = nullptr;
  double *ds = nullptr, d = 0;
  char raw[3] = {};
  float f = 0;
  unsigned char byte = 0;
  int ok = bus_get_params(1, &i, 4, &s, 4, &null_s, 5, 4, &ns, &strs, 5, 9, &nd, &ds, 10, 3, raw, 8,
                          &f, 9, &d, 17, &byte, 0);
  EXPECT_EQ(ok, 1);
  if (ok != 1) return 0;
  EXPECT_EQ(i, 42);
  EXPECT_STREQ(s, "hi");
  EXPECT_EQ(null_s, nullptr);
  EXPECT_EQ(ns, 2);
  EXPECT_STREQ(strs[0], "a");
  EXPECT_EQ(strs[1], nullptr);
  EXPECT_EQ(nd, 1);
  EXPECT_EQ(ds[0], 1.5);
  EXPECT_EQ(memcmp(raw, "x\0y", 3), 0);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(d, -2.25);
  EXPECT_EQ(byte, 0xAB);
  bus_free(4, s, 5, 4, &ns, strs, 5, 9, &nd, ds, 0);
  return 5;
}

} // namespace

// The message that docs/bus.md shows byte by byte.
TEST_F(BusTest, TheDocumentedMessageIsUnderstood) {
  const uint8_t doc[] = {0xB1, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                         0x00, 0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x74, 0x49, 0x6E, 0x74};
  g_serve[0] = [](int32_t code) {
    EXPECT_EQ(code, 3);
    char *name = nullptr;
    EXPECT_EQ(bus_get_params(4, &name, 0), 1);
    EXPECT_STREQ(name, "tInt");
    bus_free(4, name, 0);
    return 1;
  };
  EXPECT_EQ(qh_bus_deliver(callee, 10, 3, doc, sizeof doc), 1);
  EXPECT_EQ(g_runs, 1);
}

// A message that cannot be decoded is refused whole with a report: the dispatcher never
// runs and the bus hands out no heap block (under AddressSanitizer, a count that asked the
// bus to allocate what it names would abort the test program).
TEST_F(BusTest, MessagesThatCannotBeDecodedNeverReachTheDispatcher) {
  g_serve[0] = [](int32_t) { return unpack_good(); };
  const std::vector<uint8_t> good = good_message();
  ASSERT_EQ(qh_bus_deliver(callee, 10, 4, good.data(), good.size()), 5);
  ASSERT_EQ(codes(), std::vector<std::string>{});
  g_runs = 0;

  struct bad {
    std::vector<uint8_t> msg;
    std::string why;
  };
  std::vector<bad> cases;
  // Every truncation of the good message.
  for (size_t n = 0; n < good.size(); ++n)
    cases.push_back({std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(n)), ""});
  auto with = [](uint32_t items, const wire &body) {
    wire w = wire::call(10, 4, items);
    w.b.insert(w.b.end(), body.b.begin(), body.b.end());
    return w.b;
  };
  std::vector<uint8_t> g2 = good;
  g2[0] = 0xB2;
  cases.push_back({g2, "at byte 0: format byte 0xb2 is not a bus message's"});
  g2 = good;
  g2[1] = 2;
  cases.push_back({g2, "at byte 1: message kind 2, expected 1"});
  g2 = good;
  g2[6] = 5;
  cases.push_back({g2, "at byte 2: the header names package 10, code 5; the call is for code 4"});
  g2 = good;
  g2.push_back(0);
  cases.push_back(
      {g2, "at byte " + std::to_string(good.size()) + ": 1 bytes follow the last item"});
  cases.push_back({with(1, wire().u8(7).u32(0)), "at byte 14: unknown type code 7"});
  cases.push_back({with(1, wire().u8(6).u8(1).u32(0)), "at byte 14: unknown type code 6"});
  cases.push_back({with(1, wire().u8(0).u32(0)), "at byte 14: unknown type code 0"});
  cases.push_back({with(1, wire().u8(5).u8(6).u32(0)), "at byte 15: unknown array element type 6"});
  cases.push_back({with(1, wire().u8(4).u32(0xFFFFFFFEu).u32(0)),
                   "at byte 15: string length 4294967294 exceeds the 4 bytes left"});
  cases.push_back({with(1, wire().u8(4).u32(3).u8('a').u8(0).u8('b')),
                   "at byte 15: a string of length 3 holds a NUL byte"});
  cases.push_back({with(1, wire().u8(5).u8(9).u32(0x7FFFFFFFu).u64(0)),
                   "at byte 16: element count 2147483647 exceeds the 8 bytes left"});
  cases.push_back({with(1, wire().u8(5).u8(4).u32(0x7FFFFFFFu).u32(0)),
                   "at byte 16: element count 2147483647 exceeds the 4 bytes left"});
  cases.push_back({with(1, wire().u8(5).u8(17).u32(0x80000000u).u32(0)),
                   "at byte 16: element count 2147483648 exceeds the 4 bytes left"});
  cases.push_back({with(1, wire().u8(5).u8(4).u32(2).text("a").u32(5).u8('b')),
                   "at byte 25: string length 5 exceeds the 1 bytes left"});
  cases.push_back({with(1, wire().u8(10).u32(0xFFFFFFFFu).u32(0)),
                   "at byte 15: byte count 4294967295 exceeds the 4 bytes left"});
  cases.push_back({with(0x7FFFFFFF, wire().u8(1).u32(0)),
                   "at byte 10: item count 2147483647 exceeds what the 5 bytes left can hold"});
  cases.push_back(
      {with(3, wire().u8(1).u32(0).u8(1).u32(0)), "at byte 24: the message ends before an item"});
  cases.push_back({with(0, wire().u8(17).u8(1)), "at byte 14: 2 bytes follow the last item"});
  cases.push_back({{}, "at byte 0: the message ends inside its 14-byte header"});

  for (const bad &c : cases) {
    SCOPED_TRACE(c.why.empty() ? "truncated to " + std::to_string(c.msg.size()) : c.why);
    qh_bus_fail_heap_at(1); // any heap block the bus would hand out fails, and says so
    EXPECT_EQ(qh_bus_deliver(callee, 10, 4, c.msg.data(), c.msg.size()), -1);
    EXPECT_EQ(qh_bus_fail_heap_at(0), 0);
    EXPECT_EQ(g_runs, 0);
    std::vector<test_report> reps = take_reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].code, "E_QUARB_BUS_BAD_MESSAGE");
    EXPECT_EQ(reps[0].func, "qh_bus_deliver");
    ASSERT_EQ(reps[0].params.size(), 2u);
    EXPECT_EQ(reps[0].params[0], "10");
    if (!c.why.empty()) {
      EXPECT_EQ(reps[0].params[1], c.why);
    }
  }
  EXPECT_EQ(qh_bus_deliver(callee, 10, 4, nullptr, 20), -1);
  EXPECT_EQ(codes(), std::vector<std::string>{"E_QUARB_BUS_BAD_MESSAGE"});
  // The right message to the wrong place is still refused by the registry.
  EXPECT_EQ(qh_bus_deliver(callee, 11, 4, good.data(), good.size()), -1);
  EXPECT_EQ(g_runs, 0);
  take_reports();
}

// bus_free takes the releasing form: strings, arrays (string arrays with their strings), null
// pointers, and values of the other type codes, which it skips.
TEST_F(BusTest, FreeReleasesWhatTheBusHandedOut) {
  g_serve[0] = [](int32_t) {
    char *s = nullptr, **strs = nullptr;
    int32_t n = 0, i = 0;
    EXPECT_EQ(bus_get_params(4, &s, 5, 4, &n, &strs, 1, &i, 0), 1);
    // the leak checker tells whether every string went
    bus_free(1, i, 4, s, 8, 2.5, 9, 1.0, 17, 3, 10, 8, &i, 6, 1, &i, 5, 4, &n, strs, 4,
             static_cast<char *>(nullptr), 5, 1, &n, static_cast<void *>(nullptr), 0);
    return 1;
  };
  const char *strs[] = {"a", nullptr, "c"};
  const int32_t three = 3;
  EXPECT_EQ(bus_call(callee, 10, 1, 4, "s", 5, 4, &three, strs, 1, 0, 0), 1);
  bus_free(7, 0); // an unknown code ends the list, with a report
  EXPECT_EQ(codes(), std::vector<std::string>{"E_QUARB_BUS_PARAMS"});
}

// ---- out of memory ----

// Every allocation through operator new of every step fails in turn: the step gives its
// failure result and a NO_MEMORY report, nothing leaks, and the bus is as before.
TEST_F(BusTest, OutOfMemoryFailsTheStepAndKeepsTheBus) {
  // A reply begun in an earlier step and left whole by the failed one.
  g_serve[0] = [](int32_t code) {
    int32_t i = 0, n = 0, *v = nullptr;
    char *s = nullptr;
    if (code == 1) { // unpacking: the descriptor list is kept while the items are read
      int r = bus_get_params(1, &i, 4, &s, 5, 1, &n, &v, 0);
      if (r == 1) {
        EXPECT_EQ(i, 7);
        EXPECT_STREQ(s, "tInt");
        bus_free(4, s, 5, 1, &n, v, 0);
      } else {
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(bus_get_params(1, &i, 0), 1); // the failed read moved nothing on
        EXPECT_EQ(i, 7);
      }
      return r;
    }
    if (code == 2) return bus_reply(1, 4, 4, kLong.c_str(), 1, 5, 0);
    EXPECT_EQ(code, 3);
    g_begun = bus_reply_begin(1, 4, 0) == 1;
    int r = bus_put_params(4, kLong.c_str(), 1, 5, 0);
    EXPECT_EQ(bus_flush(), g_begun ? 1 : 0);
    return g_begun && r == 1 ? 1 : 0;
  };
  const int32_t two = 2, v[2] = {1, 2};
  struct step {
    const char *name;
    std::function<int()> run; // 1 on success
    std::function<void(bool ok)> after;
  };
  const std::vector<step> steps = {
      {"add modules", // the fifth makes the registry grow
       [] {
         int32_t a = qh_bus_add_module(), b = qh_bus_add_module();
         return a == 4 && b == 5 ? 1 : 0;
       },
       [](bool ok) {
         EXPECT_EQ(qh_bus_add_module(), ok ? 6 : 5); // ids stay in sequence
       }},
      {"add a package", [] { return bus_add_package(12, serve<1>); },
       [this](bool ok) {
         g_serve[1] = [](int32_t) { return 6; };
         EXPECT_EQ(bus_call(caller, 12, 1, 0), ok ? 6 : -1);
         take_reports();
       }},
      {"pack a call",
       [&] { return bus_call(callee, 10, 1, 1, 7, 4, "tInt", 5, 1, &two, v, 0) == 1 ? 1 : 0; },
       [](bool) {}},
      {"reply at once", [&] { return bus_call(callee, 10, 2, 0); },
       [](bool ok) {
         EXPECT_EQ(qh_bus_replied(), ok ? 1 : 0);
         char *s = nullptr;
         int32_t i = 0;
         if (!ok) return;
         EXPECT_EQ(qh_bus_reply_get(4, &s, 1, &i, 0), 1);
         EXPECT_EQ(s, kLong);
         bus_free(4, s, 0);
       }},
      {"put into a reply begun", [&] { return bus_call(callee, 10, 3, 0); },
       [](bool ok) {
         EXPECT_EQ(qh_bus_replied(), g_begun ? 1 : 0); // a reply begun is sent
         if (!g_begun) return;
         EXPECT_EQ(qh_bus_reply_value(), 4);
         char *s = nullptr;
         int32_t i = 0;
         EXPECT_EQ(qh_bus_reply_get(4, &s, 1, &i, 0), ok ? 1 : 0); // a failed put added nothing
         bus_free(4, s, 0);
         take_reports();
       }},
  };
  for (const step &st : steps) {
    SCOPED_TRACE(st.name);
    bool failed = true;
    for (long k = 0; failed && k < 1000; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k + 1) + " fails");
      qh_bus_reset();
      ASSERT_EQ(qh_bus_add_module(), caller);
      ASSERT_EQ(qh_bus_add_module(), callee);
      ASSERT_EQ(qh_bus_add_module(), 3);
      ASSERT_EQ(qh_bus_enter(callee), 1);
      ASSERT_EQ(bus_add_package(10, serve<0>), 1);
      ASSERT_EQ(qh_bus_enter(caller), 1);
      qh_err_clear();
      int r;
      {
        failing_new fail(k);
        r = st.run();
        failed = fail.disarm();
      }
      std::vector<std::string> c = codes();
      if (failed) {
        EXPECT_NE(r, 1);
        // The report itself may be lost for lack of memory, but never a wrong one.
        for (const std::string &code : c)
          EXPECT_EQ(code, "E_QUARB_NO_MEMORY");
      } else {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(c, std::vector<std::string>{});
      }
      st.after(!failed);
    }
    EXPECT_FALSE(failed) << "still failing after 1000 allocations";
  }
}

// Every heap block that unpacking hands out fails in turn (strings, arrays, the strings of a
// string array), in a call and in a reply: the read gives 0 with a NO_MEMORY report, the
// blocks made before are released, the destinations and the read position stay put.
TEST_F(BusTest, AHeapBlockThatCannotBeMadeFailsTheWholeRead) {
  const char *strs[] = {"a", "b", nullptr, "d"};
  const int32_t four = 4, two = 2, ints[] = {1, 2};
  for (int32_t n = 1;; ++n) {
    SCOPED_TRACE("heap block " + std::to_string(n) + " fails");
    bool fired = false;
    g_serve[0] = [&](int32_t) {
      char *s = nullptr, **v = nullptr;
      int32_t nv = -1, ni = -1, *vi = nullptr;
      qh_bus_fail_heap_at(n);
      int r = bus_get_params(4, &s, 5, 4, &nv, &v, 5, 1, &ni, &vi, 0);
      fired = qh_bus_fail_heap_at(0) == 1;
      EXPECT_EQ(r, fired ? 0 : 1);
      if (fired) {
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(nv, -1);
        EXPECT_EQ(vi, nullptr);
        EXPECT_EQ(codes(), std::vector<std::string>{"E_QUARB_NO_MEMORY"});
        EXPECT_EQ(bus_get_params(4, &s, 5, 4, &nv, &v, 5, 1, &ni, &vi, 0), 1); // same items
      }
      EXPECT_STREQ(s, "s");
      EXPECT_EQ(nv, 4);
      int rep = bus_reply(1, 0, 4, s, 5, 4, &nv, v, 5, 1, &ni, vi, 0);
      bus_free(4, s, 5, 4, &nv, v, 5, 1, &ni, vi, 0);
      return rep;
    };
    ASSERT_EQ(bus_call(callee, 10, 1, 4, "s", 5, 4, &four, strs, 5, 1, &two, ints, 0), 1);
    char *s = nullptr, **v = nullptr;
    int32_t nv = -1, ni = -1, *vi = nullptr;
    qh_bus_fail_heap_at(n);
    int r = qh_bus_reply_get(4, &s, 5, 4, &nv, &v, 5, 1, &ni, &vi, 0);
    bool fired_reply = qh_bus_fail_heap_at(0) == 1;
    EXPECT_EQ(fired_reply, fired); // the reply holds what the call held
    EXPECT_EQ(r, fired_reply ? 0 : 1);
    if (fired_reply) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(nv, -1);
      EXPECT_EQ(codes(), std::vector<std::string>{"E_QUARB_NO_MEMORY"});
      EXPECT_EQ(qh_bus_reply_get(4, &s, 5, 4, &nv, &v, 5, 1, &ni, &vi, 0), 1);
    }
    EXPECT_EQ(ni, 2);
    bus_free(4, s, 5, 4, &nv, v, 5, 1, &ni, vi, 0);
    EXPECT_EQ(codes(), std::vector<std::string>{});
    if (!fired) {
      EXPECT_EQ(n, 7); // six blocks: the string, the array, its three strings, the int array
      break;
    }
  }
}
