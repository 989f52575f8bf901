// The default undo and environment services when memory runs out: the undo history
// keeps whole frames or none, and a setting that exists is not taken as not set.
//
// Allocations are made to fail through a replaced global operator new (the services'
// containers allocate through it). Disarmed, the replacement only forwards to malloc and
// free, as the standard one does; it applies to the whole test program.
#include <stdlib.h>
#ifdef _WIN32
#include <malloc.h> // _aligned_malloc
#endif

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "attr_fixture.h"
#include "failing_new.h"
#include "env_service.h"
#include "undo_service.h"
#include "qb_codes.h"
#include "qh_env.h"
#include "qh_err.h"
#include "qh_undo.h"
#include "quarb.h"

namespace {

namespace fc {
#define FRAME_CODE(NAME, CODE) constexpr int32_t NAME = CODE;
QB_UNDO_FRAMES(FRAME_CODE)
#undef FRAME_CODE
} // namespace fc

// Allocations through operator new that still succeed before one fails; -1: none fails.
long g_new_left = -1;
bool g_new_sticky = false; // after the first failure every allocation fails
long g_new_failed = 0;

bool new_fails() {
  if (g_new_left < 0) return false;
  if (g_new_left > 0) {
    --g_new_left;
    return false;
  }
  ++g_new_failed;
  if (!g_new_sticky) g_new_left = -1;
  return true;
}

// The standard operator new's loop around raw(), which returns a block or null: an
// armed failure, else raw's block, else the new handler's turn and a retry; without a
// handler, or when a nothrow allocation's handler throws, the allocation fails (null with
// nothrow, else std::bad_alloc).
template <class Raw> void *allocate_with(Raw raw, bool nothrow) {
  for (;;) {
    if (new_fails()) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (void *p = raw()) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (nothrow) {
      try {
        h();
      } catch (...) {
        return nullptr;
      }
    } else {
      h();
    }
  }
}

void *allocate(size_t n, bool nothrow) {
  if (n == 0) n = 1;
  return allocate_with([n] { return malloc(n); }, nothrow);
}

void *allocate_aligned(size_t n, std::align_val_t al, bool nothrow) {
  size_t a = static_cast<size_t>(al);
  if (a < sizeof(void *)) a = sizeof(void *);
  if (n == 0) n = 1;
  return allocate_with(
      [n, a]() -> void * {
#ifdef _WIN32
        return _aligned_malloc(n, a);
#else
        void *p = nullptr;
        return posix_memalign(&p, a, n) == 0 ? p : nullptr;
#endif
      },
      nothrow);
}

void release_aligned(void *p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  free(p);
#endif
}

} // namespace

void test_new_arm(long succeed, bool sticky) {
  g_new_failed = 0;
  g_new_sticky = sticky;
  g_new_left = succeed;
}

bool test_new_disarm() {
  g_new_left = -1;
  g_new_sticky = false;
  return g_new_failed > 0;
}

void *operator new(size_t n) { return allocate(n, false); }
void *operator new[](size_t n) { return allocate(n, false); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return allocate(n, true); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return allocate(n, true); }
void *operator new(size_t n, std::align_val_t al) { return allocate_aligned(n, al, false); }
void *operator new[](size_t n, std::align_val_t al) { return allocate_aligned(n, al, false); }
void *operator new(size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
  return allocate_aligned(n, al, true);
}
void *operator new[](size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
  return allocate_aligned(n, al, true);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void *p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  release_aligned(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  release_aligned(p);
}

namespace {

class UndoOomTest : public AttrTest {
protected:
  void SetUp() override {
    AttrTest::SetUp();
    i = id_of("tInt");
    s = id_of("tString");
    c = id_of("tChar");
    r = id_of("tReal");
    t_set_attributes_undo(1);
  }
  // The one report of a lost frame, with its frame code; the function that made it.
  static std::string lost_report(const std::string &frame_code) {
    std::vector<test_report> reps = take_reports();
    EXPECT_EQ(reps.size(), 1u);
    if (reps.size() != 1) return "";
    EXPECT_EQ(reps[0].code, "E_QUARB_UNDO_FRAME_LOST");
    EXPECT_EQ(reps[0].file, "host\\undo");
    EXPECT_EQ(reps[0].params, std::vector<std::string>{frame_code});
    return reps[0].func;
  }
  int32_t i = 0, s = 0, c = 0, r = 0;
};

} // namespace

// Every allocation a recorded change makes in the service is failed in turn: the frame
// is kept whole or lost whole, its records are released, and undo then replays the
// frame before it.
TEST_F(UndoOomTest, AnItemThatCannotBeStoredLosesItsFrameWhole) {
  struct change {
    const char *what;
    int32_t frame_code;
    std::function<void(qb_attr **)> run;
    std::vector<const char *> left;   // the object's attributes afterwards, recorded or not
    std::vector<const char *> unused; // prototypes no record uses afterwards
  };
  const std::vector<change> changes = {
      {"delete an attribute",
       fc::ATTR_DELETED,
       [&](qb_attr **cell) { t_del_attr(cell, s); },
       {"tInt"},
       {"tString"}},
      {"remove all attributes",
       fc::ALL_REMOVED,
       [&](qb_attr **cell) { t_rem_attrs(cell); },
       {},
       {"tInt", "tString"}},
      {"add an attribute",
       fc::ATTR_ADDED,
       [&](qb_attr **cell) { t_set_val(cell, c, 'q'); },
       {"tInt", "tString", "tChar"},
       {}},
  };
  for (const change &ch : changes) {
    SCOPED_TRACE(ch.what);
    std::vector<int32_t> left;
    for (const char *name : ch.left)
      left.push_back(id_of(name));
    int32_t n_lost = 0;
    for (long k = 0;; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
      ASSERT_LT(k, 100) << "the change keeps allocating";
      test_obj o, before;
      t_set_attributes_undo(0);
      t_set_val(o.cell(), i, 1);
      t_set_val(o.cell(), s, "x");
      t_set_attributes_undo(1);
      qh_undo_clear();
      qh_err_clear();
      t_set_val(before.cell(), r, 0.5); // the frame before: added to another object
      ASSERT_EQ(qh_undo_count(), 1);

      failing_new fail(k);
      ch.run(o.cell());
      if (!fail.disarm()) { // every allocation succeeded: the frame is kept
        EXPECT_EQ(qh_undo_lost(), 0);
        EXPECT_EQ(qh_err_count(), 0);
        ASSERT_EQ(qh_undo_count(), 2);
        EXPECT_EQ(qh_undo_frame_code(1), ch.frame_code);
        break;
      }
      ++n_lost;
      EXPECT_EQ(ids_in(o.head), left) << "the change is done, unrecorded";
      for (const char *name : ch.unused)
        EXPECT_EQ(proto(name)->n_users, 0u) << name << ": its records were released";
      EXPECT_EQ(qh_undo_lost(), 1);
      std::string func = lost_report(std::to_string(ch.frame_code));
      EXPECT_EQ(func.rfind("undo_", 0), 0u) << func;
      ASSERT_EQ(qh_undo_count(), 1) << "no part of the frame is kept";
      EXPECT_EQ(qh_undo_frame_code(0), fc::ATTR_ADDED);
      EXPECT_EQ(qh_undo_item_count(0), 2);
      EXPECT_EQ(qh_undo_undo(), 0) << "the frame before is replayed";
      EXPECT_EQ(before.head, nullptr);
      EXPECT_EQ(ids_in(o.head), left);
      EXPECT_EQ(qh_undo_count(), 0);
    }
    EXPECT_GT(n_lost, 0) << "the frame allocates at least once";
  }
  qh_undo_clear();
  EXPECT_EQ(qh_undo_lost(), 0) << "cleared with the history";
}

// Items saved after their frame was lost are dropped or released (a chain by its own
// frame's code) until the next frame is opened, which is kept whole again.
TEST_F(UndoOomTest, ItemsOfALostFrameAreReleasedUntilTheNextFrame) {
  test_obj o;
  t_set_attributes_undo(0);
  t_set_val(o.cell(), i, 1);
  t_set_val(o.cell(), s, "x");
  qh_undo_clear();
  qh_err_clear();
  ASSERT_EQ(undo_push_frame(fc::ALL_REMOVED), 1);
  {
    failing_new fail(0);
    undo_save_ptr(o.cell());
    ASSERT_TRUE(fail.disarm());
  }
  EXPECT_EQ(qh_undo_count(), 0);
  qb_attr *chain = o.head;
  o.head = nullptr;
  undo_save_ptr_block(chain); // released as a counted chain
  undo_save_int(1, 0);
  EXPECT_EQ(proto("tInt")->n_users, 0u);
  EXPECT_EQ(proto("tString")->n_users, 0u);
  EXPECT_EQ(qh_undo_count(), 0);
  EXPECT_EQ(qh_undo_lost(), 1);
  EXPECT_EQ(lost_report(std::to_string(fc::ALL_REMOVED)), "undo_save_ptr");

  t_set_attributes_undo(1);
  t_set_val(o.cell(), c, 'z');
  ASSERT_EQ(qh_undo_count(), 1);
  EXPECT_EQ(qh_undo_item_count(0), 2);
  EXPECT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(o.head, nullptr);
}

// A frame that cannot be opened is refused: the history stays as it was, the library
// makes the change unrecorded (freeing what it deletes), and the loss is reported.
TEST_F(UndoOomTest, AFrameThatCannotBeOpenedIsRefusedAndReported) {
  test_obj o;
  t_set_val(o.cell(), i, -1);
  qh_undo_clear();
  qh_err_clear();
  bool refused = false;
  // Each round adds one whole frame, so the history's storage grows until opening a
  // frame needs an allocation; that round's first allocation is made to fail.
  for (int32_t n = 0; n < 200 && !refused; ++n) {
    SCOPED_TRACE(n);
    t_set_val(o.cell(), i, n);
    const int32_t held = qh_undo_count(), lost = qh_undo_lost();
    {
      failing_new fail(0);
      t_set_val(o.cell(), i, 1000 + n);
      if (!fail.disarm()) continue;
    }
    EXPECT_EQ(get_int(o.cell(), i), 1000 + n) << "the change is done, unrecorded";
    EXPECT_EQ(qh_undo_lost(), lost + 1);
    const std::string func = lost_report(std::to_string(fc::ATTR_DELETED));
    if (func != "undo_push_frame") { // an item could not be stored: the frame is lost
      EXPECT_EQ(qh_undo_count(), held);
      continue;
    }
    refused = true;
    ASSERT_EQ(qh_undo_count(), held) << "the history is as it was";
    ASSERT_EQ(qh_undo_undo(), 0);
    EXPECT_EQ(get_int(o.cell(), i), n > 0 ? 1000 + n - 1 : -1) << "the frame before is undone";
  }
  EXPECT_TRUE(refused) << "no frame needed an allocation to be opened";
  EXPECT_EQ(proto("tInt")->n_users, 1u);
}

// Out of memory is not "not set": an existing setting gives non-zero without a value.
TEST(EnvServiceOomTest, AnExistingSettingIsNotTakenAsNotSet) {
  const char *name = "QUARB_OOM_TEST_SETTING";
  const std::string value = "a value too long to be kept inside a short string";
  qh_env_override(name, value.c_str());
  qh_env_override("QUARB_DATA_DIR", "/a/data/directory/of/a/good/length");
  char *v = reinterpret_cast<char *>(&v), *unset = v;
  char *path = reinterpret_cast<char *>(&path);
  int set_rc = 0, unset_rc = 0;
  bool failed = false;
  {
    failing_new fail(0, true); // nothing is checked while every allocation fails
    set_rc = env_get(&v, name);
    unset_rc = env_get(&unset, "QUARB_OOM_TEST_UNSET");
    env_data_path("attributes", &path);
    failed = fail.disarm();
  }
  EXPECT_TRUE(failed);
  EXPECT_NE(set_rc, 0) << "the setting exists";
  EXPECT_EQ(v, nullptr) << "but its copy could not be made";
  EXPECT_EQ(unset_rc, 0) << "finding no name allocates nothing";
  EXPECT_EQ(unset, nullptr);
  EXPECT_EQ(path, nullptr);

  ASSERT_NE(env_get(&v, name), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), value);
  free(v);
  qh_env_clear_overrides();
}
