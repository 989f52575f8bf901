// A host program in C++ over quarb.hpp: brings quarb up, defines and declares types, sets
// and reads values, saves two objects to a file and loads them back, and shows the reasons
// of deliberate failures. Usage: cpp_host [DATA_FILE]; by default a file in the temporary
// directory.
#include <stdio.h>

#include <filesystem>
#include <vector>

#include <quarb/qh_undo.h>
#include <quarb/quarb.hpp>

static int fail(const char *what, const quarb::status &s) {
  printf("%s failed:\n%s\n", what, s.describe().c_str());
  return 1;
}

int main(int argc, char **argv) {
  const std::filesystem::path path =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::temp_directory_path() / "quarb_cpp_host.dat";
  qh_undo_bind_quarb(); // the default undo service reverses through the library
  if (quarb::status s = quarb::init(); !s) return fail("start-up", s);

  // Handles, looked up once: a type of our own, a shipped one (int[3]) by its definition,
  // a built-in list.
  auto mass = quarb::type::define("tMass", *quarb::type::find("float"), quarb::dim::alias());
  auto colour = quarb::type::declare("tColour", *quarb::type::find("int"), quarb::dim::fixed(3));
  auto words = quarb::type::find("tStringList");
  for (const auto *t : {&mass, &colour, &words})
    if (!*t) return fail("a type", t->status());

  std::vector<quarb::object> objs(2);
  for (quarb::status s : {objs[0].set(*mass, 12.5f), objs[0].set(*colour, {200, 120, 40}),
                          objs[1].set(*words, {"alpha", "beta gamma"})})
    if (!s) return fail("set", s);
  printf("mass %g, colour as text:\n%s\n", *objs[0].get<float>(*mass),
         objs[0].text(*colour)->c_str());

  if (quarb::status s = quarb::save(path, std::span<const quarb::object>(objs)); !s)
    return fail("save", s);
  auto back = quarb::load(path);
  std::filesystem::remove(path);
  if (!back) return fail("load", back.status());
  auto list = (*back)[1].get<quarb::values<std::string_view>>(*words);
  printf("loaded %zu objects: mass %g, words", back->size(), *(*back)[0].get<float>(*mass));
  for (std::string_view w : *list)
    printf(" '%.*s'", int(w.size()), w.data());
  printf("\n");

  // Failures are values with their reasons: one the header refuses before any call, and one
  // the library reports.
  quarb::status wrong = objs[0].set(*mass, 12.5); // a double for a float type
  printf("set(tMass, 12.5):\n%s\n", wrong.describe().c_str());
  quarb::status bad = objs[0].set_text(*colour, "1 2 99999999999");
  printf("set_text(tColour, \"1 2 99999999999\"):\n%s\n", bad.describe().c_str());

  // The last recorded change (the words) undone and redone; the load recorded nothing.
  if (quarb::status s = quarb::undo(); !s) return fail("undo", s);
  printf("after undo: %s\n", objs[1].has(*words) ? "words kept" : "no words");
  if (quarb::status s = quarb::redo(); !s) return fail("redo", s);
  return wrong.ok() || bad.ok() ? 1 : 0; // the objects' cells go with their undo frames
}
