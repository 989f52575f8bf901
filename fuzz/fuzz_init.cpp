// Fuzz target: any bytes as the three definitions files of start-up, read by t_init_attr
// itself through the environment service and the file reader.
//
// Input: byte 0 selects the set-up, the rest is cut at zero bytes into the old, the site
// and the user definitions file (missing parts are empty files).
//   bit 0: a user file is named (USER_ATTRIBUTES);
//   bit 1: the old file is missing (start-up must fail and say so);
//   bit 2: the site file is missing.
// The files lie in a directory of their own (in RAM where /dev/shm exists) that the
// data and the user directory settings name. After start-up, whatever its result: the
// registry is well formed, no prototype counts a user, and the old definitions are
// sorted by strictly ascending id, each with a name and dimensions.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_common.h"
#include "init.h"
#include "qh_env.h"
#include "qh_err.h"

namespace {

const std::string &work_dir() {
  static const std::string dir = [] {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string d = std::string(base) + "/quarb-fuzz-init-" + std::to_string(getpid());
    std::string t = d + "XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    return t;
  }();
  return dir;
}

void write_file(const std::string &path, const std::string &bytes, bool present) {
  if (!present) {
    unlink(path.c_str());
    return;
  }
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  if (fclose(f) != 0) abort();
}

void check_old_defs() {
  int32_t n = 0;
  const qb_proto *d = init_old_defs(&n);
  FUZZ_CHECK(n >= 0 && (n == 0 || d != nullptr), "%d old definitions without table", n);
  for (int32_t i = 0; i < n; ++i) {
    FUZZ_CHECK(d[i].name != nullptr, "old definition %d without name", i);
    FUZZ_CHECK(d[i].n_dims >= 1 && d[i].dims != nullptr, "old definition '%s' without dimensions",
               d[i].name);
    FUZZ_CHECK(i == 0 || d[i - 1].id < d[i].id, "old definitions not sorted at %d", i);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  fuzz_bytes in(data + 1, size - 1);
  const std::string old_text = in.until(0);
  const std::string site_text = in.until(0);
  const std::string user_text = in.until(0);
  const std::string &dir = work_dir();
  write_file(dir + "/old_attributes", old_text, (sel & 2) == 0);
  write_file(dir + "/attributes", site_text, (sel & 4) == 0);
  write_file(dir + "/user_attributes", user_text, true);

  qh_err_set_quiet(1);
  state_reset();
  qh_env_clear_overrides();
  qh_env_override("QUARB_DATA_DIR", dir.c_str());
  qh_env_override("QUARB_USER_DIR", dir.c_str());
  qh_env_override("OLD_ATTRIBUTES", nullptr);
  qh_env_override("ATTRIBUTES", nullptr);
  qh_env_override("USER_ATTRIBUTES", (sel & 1) != 0 ? "user_attributes" : nullptr);
  const int32_t rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  FUZZ_CHECK(rc == 0 || rc == -1, "t_init_attr gave %d", rc);
  if ((sel & 6) != 0) FUZZ_CHECK(rc == -1, "start-up without its files succeeded");
  if (rc != 0) FUZZ_CHECK(qh_err_count() > 0, "failed start-up without a report");
  if (rc == 0) FUZZ_CHECK(tt_find_attr_proto("tStringList") != nullptr, "built-in types missing");
  fuzz_check_registry();
  fuzz_check_users({});
  check_old_defs();
  // A second call does nothing.
  FUZZ_CHECK(t_init_attr(nullptr, nullptr, nullptr, nullptr) == 0, "second start-up failed");
  state_reset();
  qh_env_clear_overrides();
  qh_err_clear();
  return 0;
}
