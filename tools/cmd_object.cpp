// quarb object: sets attributes of a sample object from text and prints the object's
// attribute list, so that a definitions writer can see how values read and print.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "quarb_safe_file.hpp"
#include "tool_files.h"
#include "err_stack.h"
#include "init.h"
#include "quarb_cmd.h"
#include "qh_err.h"
#include "registry.h"
#include "shape.h"
#include "utf8_file.h"
#include "values.h"

namespace {

constexpr cli_text kText = {
    "object", "[-d NAME=BASE[:DIM]]... [-o FILE] [--lenient] ATTR=TEXT...",
    "set attributes of a sample object from text and print its attribute list",
    "Brings the library up from the settings (as 'quarb types' does), then takes the\n"
    "arguments in the order given: each -d defines a type, each ATTR=TEXT sets an\n"
    "attribute of a sample object. Then it prints the object's attribute list: each\n"
    "attribute's name, a blank and a colon, then its text, which reads back as TEXT.\n",
    "Text forms (TEXT):\n"
    "  read strictly: the text an attribute prints, or the same items with its braces\n"
    "  left out, other blanks, or one ',' or ';' between numbers\n"
    "  numbers      separated by blanks, commas, semicolons, tabs or newlines:\n"
    "               int=5   'tVec3=1, 2, 3, 1'   'tVec3={1 2 3 1}'   tBool=1\n"
    "  chars        one character per item, bare or quoted as they print; a lone '\n"
    "               is the zero character: -d tCode=char:3 \"tCode=a ' ' 'c'\"\n"
    "  strings      one per line, a ',' ending each line but the last left out or\n"
    "               not: 'tStringList=alpha\\nbeta gamma'\n"
    "  bytes        two hexadecimal digits each: 'opaque=0a ff 10'\n"
    "  keyed lists  the keys in brackets after the name for one entry:\n"
    "               'tTable[4]=7 8'   (tTable a list of lists: -d tTable=tScores:0)\n"
    "               or every entry after its keys, as the list prints (its other\n"
    "               entries go): 'tTable=[4] = 7 8 [1] = 9'\n"
    "  escapes      \\n, \\t and \\\\ stand for a newline, a tab and a backslash.\n"
    "Every item must be whole (12abc is no int, yes no tBool) and a fixed array takes\n"
    "exactly its items (a tName all 256); a refused text names the token, its line and\n"
    "column. --lenient reads as t_set_attr does: each token's leading part, items beyond\n"
    "a fixed array's size not taken, missing ones 0.\n"
    "\n"
    "Examples:\n"
    "  quarb object 'tVec3=1, 2, 3, 1' 'tStringList=alpha\\nbeta gamma'\n"
    "  quarb object -d tScores=int:0 -d tTable=tScores:0 'tTable[4]=7 8' tTable[1]=9\n"
    "  quarb object int=5 'tStringList=alpha\\nbeta' -o sample.qb\n"
    "  quarb object --lenient 'tName=h i'\n"
    "\n"
    "Exit status: 0 when every attribute was set (and saved), 1 when one was not, a\n"
    "type could not be defined or the file could not be written (the reasons go to\n"
    "the standard error stream), 2 for a usage error (a malformed -d or ATTR=TEXT, a\n"
    "type that does not exist, keys that do not fit the type).\n"};

bool read_int(const std::string &s, int32_t *v) {
  if (s.empty()) return false;
  char *end;
  errno = 0;
  long long n = strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
  *v = int32_t(n);
  return true;
}

// -d NAME=BASE[:DIM], taken apart.
struct definition {
  std::string name, base;
  bool array = false;
  int32_t dim = 0;
};

// Why the text of -d is malformed, or empty when it is not.
std::string parse_definition(const std::string &arg, definition *d) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
    return "-d wants NAME=BASE or NAME=BASE:DIM, not '" + arg + "'";
  d->name = arg.substr(0, eq);
  d->base = arg.substr(eq + 1);
  const size_t colon = d->base.find(':');
  if (colon == std::string::npos) return "";
  if (colon == 0) return "-d wants NAME=BASE or NAME=BASE:DIM, not '" + arg + "'";
  if (!read_int(d->base.substr(colon + 1), &d->dim)) return "-d '" + arg + "': DIM is not a number";
  d->array = true;
  d->base.resize(colon);
  return "";
}

// ATTR[key]...=TEXT, taken apart.
struct setting {
  std::string name;
  std::vector<int32_t> keys; // as written, the highest count slot first
  std::string text;
};

std::string parse_setting(const std::string &arg, setting *s) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return "'" + arg + "' is not ATTR=TEXT";
  const std::string attr = arg.substr(0, eq);
  const size_t open = attr.find('[');
  s->name = attr.substr(0, open);
  if (s->name.empty()) return "'" + arg + "' is not ATTR=TEXT";
  for (size_t at = open; at != std::string::npos && at < attr.size();) {
    const size_t close = attr.find(']', at);
    int32_t k;
    if (attr[at] != '[' || close == std::string::npos ||
        !read_int(attr.substr(at + 1, close - at - 1), &k))
      return "'" + attr + "': keys are numbers in brackets";
    s->keys.push_back(k);
    at = close + 1;
  }
  s->text = unescape(arg.c_str() + eq + 1);
  return "";
}

// One argument in the order given: a definition or an attribute's setting.
struct step {
  bool is_definition;
  definition def;
  setting set;
};

// Defines the type; true when it exists afterwards.
bool define(FILE *err, const definition &d) {
  const int32_t id =
      d.array ? t_create_attribute_array_def(d.name.c_str(), d.base.c_str(), d.dim, 0, nullptr)
              : t_create_attribute_def(d.name.c_str(), d.base.c_str(), 0, nullptr);
  if (id == 0) fprintf(err, "quarb object: cannot define '%s'\n", d.name.c_str());
  return id != 0;
}

// Key arguments a call gives for p (as t_set_attr_text counts them): the count slots from
// the highest down to 1 whose level is a list.
int32_t key_args(const qb_proto *p) {
  int32_t n = 0;
  for (int32_t s = proto_count_slots(p) - 1; s >= 1; --s)
    if (s < p->n_dims && p->dims[s] == 0) ++n;
  return n;
}

// Sets one attribute, strictly or (lenient) as t_set_attr reads: 0 when set, 1 when the
// library refused its text, 2 for a usage error (*why says which).
int set_one(FILE *err, qb_attr **cell, const setting &s, bool lenient, std::string *why) {
  const int32_t id = t_tratt_name_to_id(s.name.c_str());
  qb_proto *p = reg_proto_at(id);
  if (p == nullptr) {
    *why = "no type '" + s.name + "' (see 'quarb types')";
    return 2;
  }
  // Strictly, the keys of one entry go to t_set_attr_text, and a keyed list's text may give
  // every entry's keys instead; leniently, the keys of every count slot go in as a count
  // vector, as before.
  const qb_shape shape = shape_of(p, nullptr);
  const int32_t n_keys = lenient ? shape.n_keys : key_args(p);
  const bool keyed_text = !lenient && shape.n_keys > 0 && s.keys.empty();
  if (int32_t(s.keys.size()) != n_keys && !keyed_text) {
    *why = "type '" + s.name + "' takes " + std::to_string(n_keys) + " key" +
           (n_keys == 1 ? "" : "s") + " in brackets" +
           (!lenient && shape.n_keys > 0 ? ", or its text gives them" : "");
    return 2;
  }
  if (!lenient) {
    if (t_set_attr_text(cell, id, s.keys.data(), int32_t(s.keys.size()), s.text.c_str(), 0) == 1)
      return 0;
  } else if (n_keys > 0) {
    // The keys, highest count slot first as they print, go in as a ready count vector
    // (set last: nothing may throw between it and t_set_attr, which takes it).
    auto *v = static_cast<int32_t *>(calloc(size_t(n_keys) + 1, sizeof(int32_t)));
    if (v == nullptr) throw std::bad_alloc();
    for (int32_t i = 0; i < n_keys; ++i)
      v[n_keys - i] = s.keys[size_t(i)];
    val_set_pending_counts(v, n_keys + 1);
  }
  if (lenient && t_set_attr(cell, id, s.text.c_str()) == 1) return 0;
  val_set_pending_counts(nullptr, -1);
  std::string attr = s.name;
  for (int32_t k : s.keys)
    attr += "[" + std::to_string(k) + "]";
  fprintf(err, "quarb object: '%s' was not set from its text\n", attr.c_str());
  err_prompt(1);
  return 1;
}

// Saves the object as a data file: the definitions section, then its attribute list
// section, written to a new file beside FILE and put in its place once whole (a device or
// a pipe is written directly). False after the reasons went to err; FILE is then as it was.
bool save(FILE *err, qb_attr **head, const char *path) {
  quarb::safe_file out(u8_path(path));
  if (out.open()) {
    const bool written =
        t_store_attrs_definition(out.stream()) == 0 && t_write_attrs(out.stream(), head, 0) == 1;
    if (written && out.commit()) return true;
    if (!written) {
      err_prompt(1);
      out.finish(); // tells a write error that stopped the library; nothing is put in place
    }
  }
  if (out.error() == ENOMEM)
    fputs("quarb object: out of memory\n", err);
  else if (*out.message() != '\0')
    fprintf(err, "quarb object: %s\n", out.message());
  if (!out.replaced())
    fprintf(err, "quarb object: '%s' could not be written%s\n", path,
            out.replacing() && *out.message() == '\0' ? "; it is untouched" : "");
  return false;
}

// Reads the command line into the steps in their order, the file of -o (empty when none)
// and --lenient; -1 to go on, or the exit status after the help or a usage error.
int read_command_line(cli_command &cli, FILE *out, FILE *err, int argc, char **argv,
                      std::vector<step> *steps, std::string *save_path, bool *lenient) {
  std::vector<std::string> defs, sets, saves;
  cli.app()
      .add_option("-d", defs,
                  "define NAME first as another name of type BASE, or with :DIM as a list of "
                  "BASE (DIM 0) or a fixed array of DIM BASEs; may be given again")
      ->type_name("NAME=BASE[:DIM]")
      ->allow_extra_args(false);
  cli.app()
      .add_option("-o", saves,
                  "then save the object to FILE as a data file (a definitions section and one "
                  "attribute list section; 'quarb dump FILE' shows it), only when every "
                  "attribute was set")
      ->type_name("FILE")
      ->allow_extra_args(false);
  cli.flag("--lenient", *lenient,
           "read each TEXT as t_set_attr does (each token's leading part, missing items 0, "
           "further tokens not taken) rather than strictly");
  cli.positionals("ATTR=TEXT", sets,
                  "set the attribute of type ATTR (see 'quarb types') from TEXT (forms below); "
                  "a keyed list type takes its keys in brackets (tTable[4]=7 8), or its text "
                  "gives every entry's keys");
  if (int rc = cli.parse(out, err, argc, argv); rc >= 0) return rc;
  if (argc < 2) return cli.usage_error(err, "nothing to do: no -d and no ATTR=TEXT");
  if (saves.size() > 1) return cli.usage_error(err, "-o is given once");
  if (!saves.empty()) *save_path = saves.front();
  // The steps in the order the parser met them.
  size_t next_def = 0, next_set = 0;
  for (const CLI::Option *o : cli.app().parse_order()) {
    step s{};
    std::string why;
    if (o->get_positional() && next_set < sets.size()) {
      s.is_definition = false;
      why = parse_setting(sets[next_set++], &s.set);
    } else if (!o->get_positional() && o->check_sname("d") && next_def < defs.size()) {
      s.is_definition = true;
      why = parse_definition(defs[next_def++], &s.def);
    } else {
      continue;
    }
    if (!why.empty()) return cli.usage_error(err, why);
    steps->push_back(std::move(s));
  }
  return -1;
}

// Takes the steps in order on *head; the exit status, *why set for a usage error. Throws
// std::bad_alloc when out of memory.
int run(FILE *err, qb_attr **head, const std::vector<step> &steps, bool lenient, std::string *why) {
  int status = 0;
  for (const step &s : steps) {
    if (s.is_definition) {
      if (!define(err, s.def)) {
        err_prompt(1);
        status = 1;
      }
      continue;
    }
    const int rc = set_one(err, head, s.set, lenient, why);
    if (rc == 2) return 2;
    if (rc != 0) status = rc;
  }
  return status;
}

// The command once its command line is read; throws std::bad_alloc when out of memory
// before the sample object exists.
int object(cli_command &cli, FILE *out, FILE *err, const std::vector<step> &steps,
           const std::string &save_path, bool lenient) {
  // The types of the settings' definitions files, as a host would have them.
  const int32_t init_rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  if (!reg_ready()) {
    fputs("quarb object: the library could not be brought up\n", err);
    err_prompt(1);
    state_reset();
    return 1;
  }
  if (init_rc != 0) { // the command goes on with the types that were registered
    fputs("quarb object: start-up was incomplete: types of the definitions files may be "
          "missing\n",
          err);
    err_prompt(1);
    quarb_explain_settings(err);
  }
  t_set_attributes_undo(0); // a sample object needs no undo history
  qb_attr *head = nullptr;
  int status = 1;
  std::string why;
  bool finished = false; // false: stopped by an exception, and nothing more is printed
  try {
    status = run(err, &head, steps, lenient, &why);
    finished = true;
  } catch (const std::bad_alloc &) {
    fputs("quarb object: out of memory\n", err);
  } catch (const std::exception &e) {
    fprintf(err, "quarb object: %s\n", e.what());
  } catch (...) {
    fputs("quarb object: unexpected failure\n", err);
  }
  const char *path = save_path.empty() ? nullptr : save_path.c_str();
  if (finished && status == 2) {
    try {
      cli.usage_error(err, why);
    } catch (...) { // the reason could not be put together: it went out without it
      fputs("quarb object: out of memory\n", err);
    }
  } else if (finished && t_pr_attlist(out, &head) != 0) {
    err_prompt(1);
    status = 1;
  }
  if (finished && path != nullptr && status == 1)
    fprintf(err, "quarb object: '%s' not written: the object is incomplete\n", path);
  if (finished && status == 0 && path != nullptr && !save(err, &head, path)) status = 1;
  t_clr_rem_attrs(&head);
  state_reset(); // also drops a pending count vector that was not taken
  return status;
}

} // namespace

int quarb_cmd_object_to(FILE *out, FILE *err, int argc, char **argv) {
  try {
    cli_command cli(kText);
    std::vector<step> steps;
    std::string save_path;
    bool lenient = false;
    if (int rc = read_command_line(cli, out, err, argc, argv, &steps, &save_path, &lenient);
        rc >= 0)
      return rc;
    return object(cli, out, err, steps, save_path, lenient);
  } catch (const std::bad_alloc &) {
    fputs("quarb object: out of memory\n", err);
  } catch (const std::exception &e) {
    fprintf(err, "quarb object: %s\n", e.what());
  } catch (...) {
    fputs("quarb object: unexpected failure\n", err);
  }
  state_reset();
  return 1;
}

int quarb_cmd_object(int argc, char **argv) {
  // The reasons of a refusal are the error stack's reports, printed on its prompts.
  qh_err_set_print_on_prompt(1);
  return quarb_cmd_object_to(stdout, stderr, argc, argv);
}

QUARB_COMMAND_CLI(object, kText, quarb_cmd_object);
