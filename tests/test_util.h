// Shared fixture: a fresh registry and an empty error stack for every test.
#ifndef QUARB_TEST_UTIL_H
#define QUARB_TEST_UTIL_H

#include <gtest/gtest.h>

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

#endif
