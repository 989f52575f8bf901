// A host with its own error-stack and undo services: quarb.hpp without qh_err.h and
// qh_undo.h, hooks of its own.
#include "quarb.hpp"
#include <cstdio>
static int64_t pushes = 0;
static int gone = 0;
int main(int argc, char **argv) {
  if (!quarb::init(argc > 1 ? argv[1] : nullptr)) return 1;
  auto i = quarb::type::find("int");
  quarb::object o;
  quarb::status s = o.set(*i, 2.5);
  std::printf("default hook: %zu reports, %s\n", s.reports().size(), s.describe().c_str());
  quarb::set_report_hook({[]() noexcept { return pushes; },
                          [](int64_t, std::vector<quarb::report> &out) {
                            out.push_back({"E_MINE", "mine", "", "", 0, {}});
                          }});
  s = o.set_text(*i, "99999999999");
  std::printf("own hook: %s\n", s.describe().c_str());
  // The end of an object's list cell goes to the host's own hook.
  quarb::set_list_gone_hook([](qb_attr **) noexcept { ++gone; });
  {
    quarb::object p;
    if (!p.set(*i, 1)) return 1;
  }
  std::printf("cells gone: %d\n", gone);
  return s.ok() || gone != 1 ? 1 : 0;
}
