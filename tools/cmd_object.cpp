// quarb object: sets attributes of a sample object from text and prints the object's
// attribute list, so that a definitions writer can see how values read and print.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "init.h"
#include "registry.h"
#include "shape.h"
#include "err_stack.h"
#include "values.h"

namespace {

void usage(FILE *out) {
  fputs("usage: quarb object [-d NAME=BASE[:DIM]]... [-o FILE] ATTR=TEXT...\n"
        "\n"
        "Sets attributes of a sample object from text, in the order given, and prints the\n"
        "object's attribute list: each attribute's name, a blank and a colon, then its text.\n"
        "\n"
        "  ATTR=TEXT         ATTR is a type's name (see 'quarb types'); a keyed list type\n"
        "                    takes its keys in brackets, as it prints them: tTable[4]=1 2\n"
        "                    TEXT is the value: numbers separated by blanks, commas,\n"
        "                    semicolons, tabs or newlines; strings one per line; bytes as\n"
        "                    two hexadecimal digits. \\n, \\t and \\\\ stand for a newline,\n"
        "                    a tab and a backslash.\n"
        "  -d NAME=BASE      defines NAME as another name of type BASE first,\n"
        "  -d NAME=BASE:DIM  or as a list of BASE (DIM 0) or a fixed array of DIM BASEs.\n"
        "  -o FILE           then saves the object to FILE as a data file (a definitions\n"
        "                    section and one attribute list section; 'quarb dump FILE'\n"
        "                    shows it); only when every attribute was set.\n"
        "\n"
        "Exit status: 0 when every attribute was set (and saved), 1 when one was not or\n"
        "the file could not be written (the reasons go to the standard error stream), 2\n"
        "for a usage error.\n",
        out);
}

// TEXT with its escapes replaced.
std::string unescape(const char *s) {
  std::string out;
  for (; *s != '\0'; ++s) {
    if (s[0] == '\\' && (s[1] == 'n' || s[1] == 't' || s[1] == '\\')) {
      out += s[1] == 'n' ? '\n' : s[1] == 't' ? '\t' : '\\';
      ++s;
    } else {
      out += *s;
    }
  }
  return out;
}

bool read_int(const std::string &s, int32_t *v) {
  if (s.empty()) return false;
  char *end;
  errno = 0;
  long long n = strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
  *v = int32_t(n);
  return true;
}

// -d NAME=BASE[:DIM]: true when the type exists afterwards.
bool define(FILE *err, const char *arg) {
  const char *eq = strchr(arg, '=');
  if (eq == nullptr || eq == arg || eq[1] == '\0') {
    fprintf(err, "quarb object: -d wants NAME=BASE or NAME=BASE:DIM, not '%s'\n", arg);
    return false;
  }
  std::string name(arg, eq), base(eq + 1);
  size_t colon = base.find(':');
  int32_t id;
  if (colon == std::string::npos) {
    id = t_create_attribute_def(name.c_str(), base.c_str(), 0, nullptr);
  } else {
    int32_t dim;
    if (!read_int(base.substr(colon + 1), &dim)) {
      fprintf(err, "quarb object: '%s': DIM is not a number\n", arg);
      return false;
    }
    base.resize(colon);
    id = t_create_attribute_array_def(name.c_str(), base.c_str(), dim, 0, nullptr);
  }
  if (id == 0) fprintf(err, "quarb object: cannot define '%s'\n", name.c_str());
  return id != 0;
}

// ATTR[key]...=TEXT: 0 when set, 1 when the library refused it, 2 for a usage error.
int set_one(FILE *err, qb_attr **cell, const char *arg) {
  const char *eq = strchr(arg, '=');
  if (eq == nullptr || eq == arg) {
    fprintf(err, "quarb object: '%s' is not ATTR=TEXT\n", arg);
    return 2;
  }
  std::string attr(arg, eq);
  std::vector<int32_t> keys;
  size_t open = attr.find('[');
  std::string name = attr.substr(0, open);
  for (size_t at = open; at != std::string::npos && at < attr.size();) {
    size_t close = attr.find(']', at);
    int32_t k;
    if (attr[at] != '[' || close == std::string::npos ||
        !read_int(attr.substr(at + 1, close - at - 1), &k)) {
      fprintf(err, "quarb object: '%s': keys are numbers in brackets\n", attr.c_str());
      return 2;
    }
    keys.push_back(k);
    at = close + 1;
  }
  int32_t id = t_tratt_name_to_id(name.c_str());
  qb_proto *p = reg_proto_at(id);
  if (p == nullptr) {
    fprintf(err, "quarb object: no type '%s' (see 'quarb types')\n", name.c_str());
    return 2;
  }
  int32_t n_keys = shape_of(p, nullptr).n_keys;
  if (int32_t(keys.size()) != n_keys) {
    fprintf(err, "quarb object: type '%s' takes %d key%s in brackets\n", name.c_str(), int(n_keys),
            n_keys == 1 ? "" : "s");
    return 2;
  }
  std::string text = unescape(eq + 1);
  if (n_keys > 0) {
    // The keys, highest count slot first as they print, go in as a ready count vector
    // (set last: nothing may throw between it and t_set_attr, which takes it).
    auto *v = static_cast<int32_t *>(calloc(size_t(n_keys) + 1, sizeof(int32_t)));
    if (v == nullptr) throw std::bad_alloc();
    for (int32_t i = 0; i < n_keys; ++i)
      v[n_keys - i] = keys[size_t(i)];
    val_set_pending_counts(v, n_keys + 1);
  }
  if (t_set_attr(cell, id, text.c_str()) == 1) return 0;
  val_set_pending_counts(nullptr, -1);
  fprintf(err, "quarb object: '%s' was not set from its text\n", attr.c_str());
  err_prompt(1);
  return 1;
}

// Saves the object as a data file: the definitions section, then its attribute list
// section. False after the reasons went to err; a file left incomplete is removed.
bool save(FILE *err, qb_attr **head, const char *path) {
  errno = 0;
  FILE *f = fopen(path, "wb");
  if (f == nullptr) {
    fprintf(err, "quarb object: cannot open '%s' for writing: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st {};
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  bool ok = t_store_attrs_definition(f) == 0 && t_write_attrs(f, head, 0) == 1;
  if (!ok) err_prompt(1);
  // A write error that shows only when the buffer goes out (a full disk) shows here.
  errno = 0;
  if (fclose(f) != 0 && ok) {
    fprintf(err, "quarb object: '%s': %s\n", path, errno != 0 ? strerror(errno) : "write error");
    ok = false;
  }
  if (ok) return true;
  fprintf(err, "quarb object: '%s' could not be written\n", path);
  // Not a device or a pipe: a partial data file is not left to be read back.
  if (regular) remove(path);
  return false;
}

// The arguments in order, setting attributes of *head; the exit status. *save_path
// receives the file of -o, if any. Throws std::bad_alloc when out of memory.
int run(FILE *err, qb_attr **head, int argc, char **argv, const char **save_path) {
  int status = 0;
  for (int i = 1; i < argc && status != 2; ++i) {
    if (strcmp(argv[i], "-o") == 0) {
      if (i + 1 == argc || *save_path != nullptr) {
        fputs(i + 1 == argc ? "quarb object: -o wants FILE\n" : "quarb object: -o is given once\n",
              err);
        status = 2;
      } else {
        *save_path = argv[++i];
      }
      continue;
    }
    if (strcmp(argv[i], "-d") == 0) {
      if (i + 1 == argc) {
        fputs("quarb object: -d wants NAME=BASE[:DIM]\n", err);
        status = 2;
      } else if (!define(err, argv[++i])) {
        err_prompt(1);
        status = 1;
      }
      continue;
    }
    int rc = set_one(err, head, argv[i]);
    if (rc != 0) status = rc;
  }
  return status;
}

} // namespace

int quarb_cmd_object_to(FILE *out, FILE *err, int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(out);
      return 0;
    }
  if (argc < 2) {
    usage(err);
    return 2;
  }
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
  }
  t_set_attributes_undo(0); // a sample object needs no undo history
  qb_attr *head = nullptr;
  int status = 1;
  const char *save_path = nullptr;
  bool finished = false; // false: stopped by an exception, and nothing more is printed
  try {
    status = run(err, &head, argc, argv, &save_path);
    finished = true;
  } catch (const std::bad_alloc &) {
    fputs("quarb object: out of memory\n", err);
  } catch (const std::exception &e) {
    fprintf(err, "quarb object: %s\n", e.what());
  } catch (...) {
    fputs("quarb object: unexpected failure\n", err);
  }
  if (finished && status == 2) {
    usage(err);
  } else if (finished && t_pr_attlist(out, &head) != 0) {
    err_prompt(1);
    status = 1;
  }
  if (finished && save_path != nullptr && status == 1)
    fprintf(err, "quarb object: '%s' not written: the object is incomplete\n", save_path);
  if (finished && status == 0 && save_path != nullptr && !save(err, &head, save_path)) status = 1;
  t_clr_rem_attrs(&head);
  state_reset(); // also drops a pending count vector that was not taken
  return status;
}

int quarb_cmd_object(int argc, char **argv) {
  return quarb_cmd_object_to(stdout, stderr, argc, argv);
}
