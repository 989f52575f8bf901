// Shared fixture: a fresh registry and an empty error stack for every test.
#ifndef QUARB_TEST_UTIL_H
#define QUARB_TEST_UTIL_H

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "list.h"
#include "registry.h"
#include "state.h"
#include "qh_err.h"

// One recorded report, as the tests compare it.
struct test_report {
  std::string code, func, file;
  std::vector<std::string> params;
};

inline std::vector<test_report> take_reports() {
  std::vector<test_report> out;
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0) continue;
    test_report t{r.code ? r.code : "", r.func ? r.func : "", r.file ? r.file : "", {}};
    for (int32_t k = 0; k < r.n_params; ++k)
      t.params.emplace_back(r.params[k] ? r.params[k] : "");
    out.push_back(std::move(t));
  }
  qh_err_clear();
  return out;
}

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    qh_err_set_quiet(1);
    reg_destroy();
    ASSERT_EQ(reg_create(), 0);
    qh_err_clear();
  }
  void TearDown() override {
    reg_destroy();
    qh_err_clear();
  }
};

// Sets LC_NUMERIC to a locale whose decimal point is not '.', for the life of the object;
// active() is false when there is none. The build makes one in the build tree where the
// system can (QUARB_TEST_LOCPATH), which LOCPATH shows the C library.
class decimal_comma_locale {
public:
  decimal_comma_locale() : before_(setlocale(LC_NUMERIC, nullptr)) {
    if (try_names()) return;
#ifdef QUARB_TEST_LOCPATH
    const char *path = getenv("LOCPATH");
    had_path_ = path != nullptr;
    if (had_path_) path_ = path;
    setenv("LOCPATH", QUARB_TEST_LOCPATH, 1);
    set_path_ = true;
    if (try_names()) return;
#endif
    setlocale(LC_NUMERIC, before_.c_str());
    before_.clear();
  }
  ~decimal_comma_locale() {
    if (active()) setlocale(LC_NUMERIC, before_.c_str());
#ifdef QUARB_TEST_LOCPATH
    if (set_path_ && had_path_) setenv("LOCPATH", path_.c_str(), 1);
    if (set_path_ && !had_path_) unsetenv("LOCPATH");
#endif
  }
  bool active() const { return !before_.empty(); }

private:
  static bool try_names() {
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8",
                             "German_Germany.1252", "German", "de-DE"}) {
      if (setlocale(LC_NUMERIC, name) != nullptr && strcmp(localeconv()->decimal_point, ".") != 0)
        return true;
    }
    return false;
  }
  std::string before_;
  [[maybe_unused]] std::string path_;
  [[maybe_unused]] bool had_path_ = false, set_path_ = false;
};

#endif
