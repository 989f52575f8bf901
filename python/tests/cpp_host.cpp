// A C++ host over quarb.hpp for the Python module's round trips: reads IN as a host loads
// a data file, prints each object's attributes as text, gives each object the attribute
// tSeenByHost ("object N", a type of the host's own) and saves every object to OUT.
// Usage: cpp_host IN OUT. Exit status 0, or 1 with the reasons on stderr.
#include <stdio.h>

#include <string>
#include <vector>

#include "quarb.hpp"

static int fail(const char *what, const quarb::status &s) {
  fprintf(stderr, "%s failed:\n%s\n", what, s.describe().c_str());
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: cpp_host IN OUT\n");
    return 2;
  }
  if (quarb::status s = quarb::init(); !s) return fail("start-up", s);
  t_set_attributes_undo(0);
  auto seen = quarb::type::define("tSeenByHost", *quarb::type::find("string"), quarb::dim::alias());
  if (!seen) return fail("tSeenByHost", seen.status());
  auto objs = quarb::load(std::filesystem::path(argv[1]));
  if (!objs) return fail("load", objs.status());
  for (size_t i = 0; i < objs->size(); ++i) {
    quarb::object &o = (*objs)[i];
    printf("object %zu\n", i);
    auto cell = o.cell();
    if (!cell || t_pr_attlist(stdout, *cell) != 0) return fail("print", cell.status());
    if (quarb::status s = o.set(*seen, "object " + std::to_string(i)); !s) return fail("set", s);
  }
  if (quarb::status s =
          quarb::save(std::filesystem::path(argv[2]), std::span<const quarb::object>(*objs));
      !s)
    return fail("save", s);
  return fflush(stdout) == 0 ? 0 : 1;
}
