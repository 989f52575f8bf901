// quarb call: runs one call of the attribute package (package 10) through the default
// module bus against a sample object and prints the reply, so that the package's answers
// can be seen as another module sees them. The library is module 1 (registered with
// start_pack_attr), the command module 2, the caller.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "qh_bus.h"
#include "qh_err.h"
#include "quarb_cmd.h"
#include "registry.h"
#include "remote.h"
#include "shape.h"
#include "state.h"
#include "tool_files.h"
#include "values.h"

// The paragraphs of quarb call's help after its synopsis and summary.
extern const char quarb_cmd_call_help[] =
    "Brings the library up from the settings (as 'quarb types' does), registers it on the\n"
    "default module bus with its attribute package, and makes one call of function CODE\n"
    "of that package from a second module, against a sample object that starts empty.\n"
    "The reply's value and results are printed; after a call that changes the object,\n"
    "its attribute list too.\n"
    "\n"
    "  -s ATTR=TEXT   sets an attribute of the sample object from text before the call\n"
    "                 (as 'quarb object' does: keys in brackets, tTable[4]=1 2); repeatable\n"
    "\n"
    "CODE is a function's number or its name (the word after the number below:\n"
    "'quarb call get tStringList' is 'quarb call 5 tStringList').\n"
    "TYPE is a type's name (see 'quarb types') or a number, sent as the id. For CODE 4, 5\n"
    "and 12 a keyed list type takes its keys in brackets after it: tTable[4].\n"
    "\n"
    "  1  describe TYPE      the type: name, flags, base id, fields, value size, count\n"
    "                        slots, dimensions\n"
    "  2  startup            start-up's result\n"
    "  3  id NAME            the id of the type named NAME (0 when there is none)\n"
    "  4  set TYPE VALUE...  set the attribute: one VALUE for a single value; for a\n"
    "                        fixed array or a list, its elements (a list's count is the\n"
    "                        number of items they fill); numbers for int, tBool, float\n"
    "                        and double, one string per VALUE, for char one character\n"
    "                        or number, or one text per fixed array of chars (tName);\n"
    "                        opaque bytes as hex digits (7f)\n"
    "  5  get TYPE           get the attribute's value\n"
    "  6  clear              remove every attribute\n"
    "  7  delete TYPE        delete the attribute\n"
    "  8  copy               copy the sample object's attributes into a second object\n"
    "  9  any                whether the object has attributes (1 or 0)\n"
    "  10 has TYPE           whether the object has the attribute (1 or 0)\n"
    "  11 kind TYPE          the letter code of the type's kind\n"
    "  12 set-text TYPE TEXT set the attribute from text\n"
    "  13 text TYPE          the attribute's text\n"
    "  14 texts              the names and texts of every attribute, in list order\n"
    "  15 create NAME BASE DIM CLASS ID FLAGS\n"
    "                        create a type as the package does (BASE - for none; CLASS\n"
    "                        1 p mark, 2 t mark; ID <= 0 any free id; FLAGS as a\n"
    "                        number, 0x... too; a DIM other than 1 wants 0x200, a fixed\n"
    "                        array, or 0x400, a list, in FLAGS or in BASE's: quarb call\n"
    "                        create tNew int 0 0 -1 0x400)\n"
    "  16 vesk TYPE          the vesk type code\n"
    "\n"
    "In TEXT, -s TEXT and string VALUEs, \\n, \\t and \\\\ stand for a newline, a tab and a\n"
    "backslash.\n"
    "\n"
    "Exit status: 0 when the call ran and the reply says it succeeded (for codes 9, 10,\n"
    "11 and 16, whenever there is a reply), 1 for a failure reply, a call the package\n"
    "refused without reply (a CODE outside 1 to 16, or parameters that did not unpack)\n"
    "or an -s that was not set (the reports go to the standard error stream), 2 for a\n"
    "usage error.\n";

namespace {

// The functions' names, by code from 1: what 'quarb call NAME' takes in place of CODE.
constexpr const char *kNames[] = {"describe", "startup", "id",     "set", "get",  "clear",
                                  "delete",   "copy",    "any",    "has", "kind", "set-text",
                                  "text",     "texts",   "create", "vesk"};

// The code of a function's name, or 0.
int32_t code_of_name(const char *name) {
  // The position in kNames is the code less one: "get" is at index 4, so it gives 5. A name
  // inserted out of order would shift the codes of the names after it.
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
    if (strcmp(kNames[i], name) == 0) return int32_t(i + 1);
  // 0 is the code of no name, so call_with can take it as the sign to read the argument as a
  // number instead.
  return 0;
}

// Ends in a newline because usage, usage_error and the no-argument case print the next text
// straight after it.
constexpr const char *kSynopsis = "usage: quarb call [-s ATTR=TEXT]... CODE [ARGS...]\n";

void usage(FILE *out) {
  fputs(kSynopsis, out);
  fputs("\ncall one function of the attribute package over the module bus.\n\n", out);
  fputs(quarb_cmd_call_help, out);
}

// A usage error: the message, then how to get help; status 2.
int usage_error(FILE *err, const std::string &what) {
  // The status is returned, not just printed, so that a caller can return this call directly or
  // store it in *status.
  fprintf(err, "quarb call: %s\n%s(quarb call --help shows more)\n", what.c_str(), kSynopsis);
  return 2;
}

// 'text', for messages.
std::string in_quotes(const std::string &text) {
  std::string s;
  s.reserve(text.size() + 2);
  s += '\'';
  s += text;
  s += '\'';
  return s;
}

// Prints the error stack's reports and forgets them; the number printed.
int32_t print_reports(FILE *err) {
  int32_t n = 0;
  for (int32_t i = 0; i < qh_err_count(); ++i) {
    qh_err_report r{};
    // A report that can't be fetched is skipped and not counted.
    if (qh_err_get(i, &r) == 0) continue;
    fprintf(err, "quarb call: %s: %s\n", r.code, r.message);
    ++n;
  }
  // Cleared only after the loop, which reads the stack by index. A later call then prints only
  // what came in since this one.
  qh_err_clear();
  return n;
}

// A string as a C literal (null as (null)).
std::string quoted(const char *s) {
  // Without the quotes, so that a null pointer can be told from a string that holds the text
  // (null).
  if (s == nullptr) return "(null)";
  std::string out = "\"";
  for (; *s != '\0'; ++s) {
    switch (*s) {
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    default: out += *s; break;
    }
  }
  return out + "\"";
}

// Takes the whole string or nothing: "12x", an empty string and a number outside int32_t are
// refused. *v is left as it was on failure, which call_with and read_type count on when they try a
// name as well as a number.
bool read_int(const std::string &s, int32_t *v, int base = 10) {
  // strtoll reads an empty string as 0 and stops at its end, which would pass the test below as a
  // valid 0.
  if (s.empty()) return false;
  char *end;
  // strtoll sets errno on overflow but doesn't clear it on success, so an ERANGE left by an
  // earlier call would refuse a good number.
  errno = 0;
  long long n = strtoll(s.c_str(), &end, base);
  if (*end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
  *v = int32_t(n);
  return true;
}

// Accepts whatever strtod reads to the end of the string, inf and nan included. Unlike read_int it
// writes *v even when it returns false.
bool read_real(const std::string &s, double *v) {
  if (s.empty()) return false;
  char *end;
  *v = strtod(s.c_str(), &end);
  return *end == '\0';
}

// TYPE[KEY]...: the id (a name looked up, or a number as given) and the keys.
bool read_type(FILE *err, const char *arg, int32_t *id, std::vector<int32_t> *keys, int *status) {
  // For tTable[4][2] the name is the first 6 characters, and the loop takes 4 from the first pair
  // of brackets and 2 from the second, so keys is {4, 2}, in the order typed. Without a bracket,
  // open is npos: the name is the whole argument and the loop doesn't run.
  std::string attr(arg);
  size_t open = attr.find('[');
  std::string name = attr.substr(0, open);
  keys->clear();
  for (size_t at = open; at != std::string::npos && at < attr.size();) {
    size_t close = attr.find(']', at);
    int32_t k = 0;
    // The order of the tests matters: close is known to be valid before substr uses it. Text after
    // a bracket, as in tTable[4]x, fails the first test, and empty brackets fail in read_int.
    if (attr[at] != '[' || close == std::string::npos ||
        !read_int(attr.substr(at + 1, close - at - 1), &k)) {
      *status = usage_error(err, in_quotes(attr) + ": keys are numbers in brackets");
      return false;
    }
    keys->push_back(k);
    at = close + 1;
  }
  // A number goes first and isn't checked against the known types, so that the package's answer to
  // an unknown id can be seen. Callers must therefore expect local_proto to give null for the id.
  if (read_int(name, id)) return true;
  *id = t_tratt_name_to_id(name.c_str());
  if (*id != 0) return true;
  *status =
      usage_error(err, "no type '" + name + "' (see 'quarb types'; a number is sent as it is)");
  return false;
}

// The prototype the library has for an id the command sends (made absolute, as the
// package takes it), or null.
qb_proto *local_proto(int32_t id) {
  // A prototype without a name counts as none, since the callers put p->name into messages without
  // a test for null.
  qb_proto *p = reg_proto_at(id_abs(id));
  return p != nullptr && p->name != nullptr ? p : nullptr;
}

// A count vector for p with keys in slots 1 up (the first key in brackets is the highest
// slot, as keys print) and slot 0 given; false (usage error) for the wrong number of keys.
bool key_vector(FILE *err, const qb_proto *p, const std::vector<int32_t> &keys, int32_t slot0,
                std::vector<int32_t> *v, int *status) {
  // With two keys, [4][7] and slot0 3, the vector becomes {3, 7, 4}: the first key goes to slot 2,
  // the second to slot 1. The callers check proto_is_multi first, because slot 0 is written
  // without a test for an empty vector.
  const int32_t n_keys = shape_of(p, nullptr).n_keys;
  if (int32_t(keys.size()) != n_keys) {
    *status =
        usage_error(err, "type '" + std::string(p->name) + "' takes " + std::to_string(n_keys) +
                             " key" + (n_keys == 1 ? "" : "s") + " in brackets");
    return false;
  }
  v->assign(size_t(proto_count_slots(p)), 0);
  (*v)[0] = slot0;
  for (int32_t i = 0; i < n_keys; ++i)
    (*v)[size_t(n_keys - i)] = keys[size_t(i)];
  return true;
}

// -s ATTR=TEXT: 0 when set, 1 when the library refused it, 2 for a usage error.
int preset(FILE *err, qb_attr **cell, const char *arg) {
  // Splits at the first '=', so the text may hold more of them. An argument that begins with '='
  // has no attribute name and is refused.
  const char *eq = strchr(arg, '=');
  if (eq == nullptr || eq == arg)
    return usage_error(err, "-s wants ATTR=TEXT, not '" + std::string(arg) + "'");
  int status = 0;
  int32_t id = 0;
  std::vector<int32_t> keys, v;
  if (!read_type(err, std::string(arg, eq).c_str(), &id, &keys, &status)) return status;
  qb_proto *p = local_proto(id);
  if (p == nullptr) return usage_error(err, "-s: no type with id " + std::to_string(id));
  // v stays empty for a type without a count vector, and that is what decides below whether counts
  // are handed to the library.
  if (proto_is_multi(p) && !key_vector(err, p, keys, 0, &v, &status)) return status;
  if (!proto_is_multi(p) && !keys.empty())
    return usage_error(err, "type '" + std::string(p->name) + "' takes no keys");
  // Built before the counts are handed over, because making the string can throw.
  std::string text = unescape(eq + 1);
  if (!v.empty()) {
    // A copy made with malloc, since the block is handed over to the library and v keeps its own
    // memory.
    auto *c = static_cast<int32_t *>(malloc(sizeof(int32_t) * v.size()));
    if (c == nullptr) throw std::bad_alloc();
    memcpy(c, v.data(), sizeof(int32_t) * v.size());
    val_set_pending_counts(c, int32_t(v.size())); // nothing throws before t_set_attr takes it
  }
  int32_t rc = t_set_attr(cell, id, text.c_str());
  // Withdraws the pending counts whether or not t_set_attr took them, so that they can't be
  // applied to the next attribute set.
  val_set_pending_counts(nullptr, -1);
  if (rc == 1) return 0;
  // This names only the argument. Reports the library left on the error stack are printed by
  // quarb_cmd_call_to after the call.
  fprintf(err, "quarb call: -s '%s' was not set\n", arg);
  return 1;
}

// Elements of one slot-0 item of a multi-entry prototype's entries, or of a value.
int64_t item_elems(const qb_proto *p) {
  // A count of 1 in slot 0 asks for the size of a single item: a list whose items are fixed arrays
  // of 3 ints gives 3. A type that isn't multi-entry has no counts, so null is passed and the
  // result covers the whole value.
  const int32_t one = 1;
  return shape_elems(p, proto_is_multi(p) ? &one : nullptr);
}

// The elements of code 4's VALUEs for p, as the bus type's array; items receives the
// number of slot-0 items they fill (rounded up: a partial item travels as it is, and the
// package refuses it). false after a usage error.
struct elements {
  // The type selects the one vector that read_elements fills and data() returns; for strings that
  // is the pointer vector, with texts holding the characters.
  int32_t type = 0;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  std::vector<double> doubles;
  std::vector<std::string> texts;
  // Points into texts, so texts must not change once this is filled, and the struct must live
  // until the bus call has returned.
  std::vector<const char *> strings;
  std::vector<char> bytes;
  // Counts elements, not VALUEs: two texts for fixed arrays of 8 chars make 16.
  int32_t n = 0;
  const void *data() const {
    switch (type) {
    case QB_BUS_INT: return ints.data();
    case QB_BUS_FLOAT: return floats.data();
    case QB_BUS_DOUBLE: return doubles.data();
    case QB_BUS_STRING: return strings.data();
    default: return bytes.data();
    }
  }
};

// Converts the VALUEs one by one and stops at the first that doesn't fit the type, leaving e
// partly filled, so e may be used only after true. No VALUE at all is accepted here and gives n =
// 0; a caller that needs one checks argc itself.
bool read_elements(FILE *err, const qb_proto *p, int argc, char **argv, elements *e, int *status) {
  const uint32_t kind = proto_kind(p);
  e->type = tt_bus_value_type(kind);
  const int64_t item = item_elems(p);
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    bool ok = true;
    switch (e->type) {
    case QB_BUS_INT: {
      int32_t v = 0;
      // The value is appended even when it was refused; that does no harm, as the test after the
      // switch then ends the function.
      ok = read_int(a, &v);
      e->ints.push_back(v);
      break;
    }
    case QB_BUS_FLOAT:
    case QB_BUS_DOUBLE: {
      double v = 0;
      ok = read_real(a, &v);
      if (e->type == QB_BUS_FLOAT)
        e->floats.push_back(float(v));
      else
        e->doubles.push_back(v);
      break;
    }
    case QB_BUS_STRING: e->texts.push_back(unescape(a.c_str())); break;
    default:
      if (kind == QB_K_OPAQUE) {
        int32_t v = 0;
        // At most two hex digits, so that the value fits a byte: 7f gives 127. The test for v >= 0
        // is there because strtoll would also take -1.
        ok = a.size() <= 2 && read_int(a, &v, 16) && v >= 0;
        e->bytes.push_back(char(v));
      } else if (item > 1) {
        // One text per fixed array of chars, zero-filled (and cut) to its length.
        std::string t = unescape(a.c_str());
        // Every VALUE adds exactly item bytes, which keeps the next text at the start of its own
        // array. With item 8, "ab" becomes two characters and six zeros, and a text of ten
        // characters keeps its first eight with no zero after them.
        t.resize(size_t(item), '\0');
        e->bytes.insert(e->bytes.end(), t.begin(), t.end());
      } else {
        // A single character stands for itself, so 7 is the digit's character code (55 in ASCII);
        // the number 7 can be given as 07. The range covers signed and unsigned chars alike: 200
        // and -56 store the same byte.
        int32_t v = 0;
        if (a.size() == 1)
          v = static_cast<unsigned char>(a[0]);
        else
          ok = read_int(a, &v) && v >= -128 && v <= 255;
        e->bytes.push_back(char(v));
      }
      break;
    }
    if (!ok) {
      *status = usage_error(err, in_quotes(a) + " is not a value of type " + in_quotes(p->name));
      return false;
    }
  }
  // Done only when texts is complete: while it grows, its strings may move, and pointers taken
  // earlier would be left dangling.
  for (const std::string &t : e->texts)
    e->strings.push_back(t.c_str());
  size_t n = e->type == QB_BUS_INT      ? e->ints.size()
             : e->type == QB_BUS_FLOAT  ? e->floats.size()
             : e->type == QB_BUS_DOUBLE ? e->doubles.size()
             : e->type == QB_BUS_STRING ? e->strings.size()
                                        : e->bytes.size();
  // The bus call takes the count as an int32_t, so a larger one can't be sent.
  if (n > size_t(INT32_MAX)) {
    *status = usage_error(err, "too many values");
    return false;
  }
  e->n = int32_t(n);
  return true;
}

// Code 4: the value after the cell and the id, by the prototype; the dispatcher's result.
int call_set_value(FILE *err, int32_t lib, qb_attr ***cell, int32_t id,
                   const std::vector<int32_t> &keys, int argc, char **argv, int *status) {
  // When *status is set no call was made and the returned 0 means nothing, so the caller must look
  // at *status before the result.
  qb_proto *p = local_proto(id);
  const int32_t type = p != nullptr ? tt_bus_value_type(proto_kind(p)) : -1;
  if (type < 0) { // unknown, or a record kind: the package answers without a value
    if (argc > 0) {
      *status = usage_error(err, p == nullptr ? "an unknown type takes no VALUE"
                                              : "a record type's values do not travel");
      return 0;
    }
    // cell points to the variable that holds the object's address, and the eight raw bytes are
    // that address. The package thus works on this command's own object, which run can print
    // afterwards.
    return bus_call(lib, QB_BUS_PACKAGE, 4, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, 0);
  }
  if ((p->flags & QB_F_INHERIT) == 0) {
    // Exactly one VALUE is required, so that index 0 of the filled vector exists in the cases
    // below.
    if (argc != 1) {
      *status = usage_error(err, "type '" + std::string(p->name) + "' takes one VALUE");
      return 0;
    }
    elements e;
    if (!read_elements(err, p, argc, argv, &e, status)) return 0;
    switch (type) {
    case QB_BUS_INT:
      return bus_call(lib, QB_BUS_PACKAGE, 4, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_INT,
                      e.ints[0], 0);
    case QB_BUS_FLOAT:
      // The float goes out as a double, as C's variable arguments require, but it has already been
      // rounded to float by read_elements.
      return bus_call(lib, QB_BUS_PACKAGE, 4, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_FLOAT,
                      double(e.floats[0]), 0);
    case QB_BUS_DOUBLE:
      return bus_call(lib, QB_BUS_PACKAGE, 4, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_DOUBLE,
                      e.doubles[0], 0);
    case QB_BUS_STRING:
      return bus_call(lib, QB_BUS_PACKAGE, 4, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_STRING,
                      e.strings[0], 0);
    default:
      return bus_call(lib, QB_BUS_PACKAGE, 4, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_BYTE,
                      int(e.bytes[0]), 0);
    }
  }
  elements e;
  if (!read_elements(err, p, argc, argv, &e, status)) return 0;
  if (!proto_is_multi(p)) {
    if (!keys.empty()) {
      *status = usage_error(err, "type '" + std::string(p->name) + "' takes no keys");
      return 0;
    }
    // A type without a count vector sends its elements alone; the multi-entry case at the end puts
    // the count vector before them.
    return bus_call(lib, QB_BUS_PACKAGE, 4, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_ARRAY, type,
                    &e.n, e.data(), 0);
  }
  const int64_t item = item_elems(p);
  // A text per fixed array of chars counts one item.
  const int64_t given = proto_kind(p) == QB_K_CHAR && item > 1 ? argc : e.n;
  const int64_t per = proto_kind(p) == QB_K_CHAR && item > 1 ? 1 : item;
  // Rounds up: 7 ints for items of 3 give (7 + 3 - 1) / 3 = 3 items, the last one partial. The
  // test of per keeps a size of 0 from dividing.
  const int32_t items = per > 0 ? int32_t((given + per - 1) / per) : 0;
  std::vector<int32_t> v;
  // The number of items goes in slot 0 and the keys in the slots above it.
  if (!key_vector(err, p, keys, items, &v, status)) return 0;
  int32_t n_slots = int32_t(v.size());
  return bus_call(lib, QB_BUS_PACKAGE, 4, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_ARRAY,
                  QB_BUS_INT, &n_slots, v.data(), QB_BUS_ARRAY, type, &e.n, e.data(), 0);
}

// Prints n elements of bus type t of p's values.
void print_elements(FILE *out, const qb_proto *p, int32_t t, int32_t n, const void *elems) {
  // The heading is printed for n = 0 too, so an empty list shows as "elements (0):" with nothing
  // after it.
  fprintf(out, "elements (%d):", int(n));
  if (t == QB_BUS_STRING) {
    fputc('\n', out);
    for (int32_t i = 0; i < n; ++i)
      fprintf(out, "  %s\n", quoted(static_cast<char *const *>(elems)[i]).c_str());
    return;
  }
  const int64_t item = item_elems(p);
  if (t == QB_BUS_BYTE && proto_kind(p) == QB_K_CHAR && item > 1) {
    // Each fixed array of chars as the text it holds.
    fputc('\n', out);
    const auto *b = static_cast<const char *>(elems);
    for (int64_t at = 0; at < n; at += item) {
      // The last piece may be shorter: 20 bytes with item 8 give pieces of 8, 8 and 4. The copy
      // also supplies a final zero for a text that fills its array, and quoted stops at the first
      // zero, so the filling isn't shown.
      std::string s(b + at, size_t(n - at < item ? n - at : item));
      fprintf(out, "  %s\n", quoted(s.c_str()).c_str());
    }
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    switch (t) {
    case QB_BUS_INT: fprintf(out, " %d", int(static_cast<const int32_t *>(elems)[i])); break;
    case QB_BUS_FLOAT: fprintf(out, " %g", double(static_cast<const float *>(elems)[i])); break;
    // 17 significant digits are enough to read the same double back.
    case QB_BUS_DOUBLE: fprintf(out, " %.17g", static_cast<const double *>(elems)[i]); break;
    default:
      // Opaque bytes print as two hex digits, the form code 4 reads. They go through unsigned char
      // so that ff doesn't come out sign-extended. Chars print as signed numbers, so a byte given
      // as 200 shows as -56.
      if (proto_kind(p) == QB_K_OPAQUE)
        fprintf(out, " %02x", unsigned(static_cast<const unsigned char *>(elems)[i]));
      else
        fprintf(out, " %d", int(static_cast<const signed char *>(elems)[i]));
      break;
    }
  }
  fputc('\n', out);
}

// Reads and prints the results of a reply; false when they could not be read.
bool print_results(FILE *out, int32_t code, int32_t value, const qb_proto *p) {
  // Each branch asks for the results with the types, and in the order, that its code's reply has.
  // A reply whose value fits no branch has nothing more to print and counts as read.
  if (code == 1 && value == 0) {
    char *name = nullptr;
    int32_t flags = 0, base = 0, fields = 0, size = 0, slots = 0, n_dims = 0;
    void *dims = nullptr;
    if (qh_bus_reply_get(QB_BUS_STRING, &name, QB_BUS_INT, &flags, QB_BUS_INT, &base, QB_BUS_INT,
                         &fields, QB_BUS_INT, &size, QB_BUS_INT, &slots, QB_BUS_ARRAY, QB_BUS_INT,
                         &n_dims, &dims, 0) == 0)
      return false;
    fprintf(out, "name: %s\nflags: 0x%x\nbase id: %d\nfields: %d\nvalue size: %d\n",
            quoted(name).c_str(), unsigned(flags), int(base), int(fields), int(size));
    fprintf(out, "count slots: %d\ndimensions:", int(slots));
    for (int32_t i = 0; i < n_dims; ++i)
      fprintf(out, " %d", int(static_cast<int32_t *>(dims)[i]));
    fputc('\n', out);
    // The string and the array belong to this function once the read has succeeded, so both are
    // freed here.
    free(name);
    free(dims);
    return true;
  }
  // The element type comes from the prototype. Without one the elements can't be asked for, and
  // only the reply's value is shown.
  if (code == 5 && value == 1 && p != nullptr) {
    const int32_t t = tt_bus_value_type(proto_kind(p));
    // A multi-entry type's reply has the count before the elements. The first read takes the count
    // and the next one carries on after it, so leaving it out would make the array read start at
    // the wrong result.
    if (proto_is_multi(p)) {
      int32_t count = 0;
      if (qh_bus_reply_get(QB_BUS_INT, &count, 0) == 0) return false;
      fprintf(out, "count: %d\n", int(count));
    }
    int32_t n = 0;
    void *elems = nullptr;
    if (qh_bus_reply_get(QB_BUS_ARRAY, t, &n, &elems, 0) == 0) return false;
    print_elements(out, p, t, n, elems);
    // Takes the same type list as the read, so that what it allocated for these types is released
    // to match.
    bus_free(QB_BUS_ARRAY, t, &n, elems, 0);
    return true;
  }
  // Read whatever the reply's value is; a null text prints as (null), and free accepts null.
  if (code == 13) {
    char *text = nullptr;
    if (qh_bus_reply_get(QB_BUS_STRING, &text, 0) == 0) return false;
    fprintf(out, "text: %s\n", quoted(text).c_str());
    free(text);
    return true;
  }
  if (code == 14 && value == 0) {
    int32_t n = 0, m = 0;
    void *names = nullptr, *texts = nullptr;
    if (qh_bus_reply_get(QB_BUS_ARRAY, QB_BUS_STRING, &n, &names, QB_BUS_ARRAY, QB_BUS_STRING, &m,
                         &texts, 0) == 0)
      return false;
    fprintf(out, "attributes (%d):\n", int(n));
    // Names and texts arrive as two arrays with their own counts, so the loop stays within both.
    for (int32_t i = 0; i < n && i < m; ++i)
      fprintf(out, "  %s: %s\n", static_cast<char **>(names)[i],
              quoted(static_cast<char **>(texts)[i]).c_str());
    bus_free(QB_BUS_ARRAY, QB_BUS_STRING, &n, names, QB_BUS_ARRAY, QB_BUS_STRING, &m, texts, 0);
    return true;
  }
  return true;
}

// An object's attribute list under a heading; false when it could not be listed.
bool print_object(FILE *out, const char *heading, qb_attr **cell) {
  // An empty object is a null list head. It is reported here and counts as listed, not as a
  // failure.
  if (*cell == nullptr) {
    fprintf(out, "%s: no attributes\n", heading);
    return true;
  }
  fprintf(out, "%s:\n", heading);
  return t_pr_attlist(out, cell) == 0;
}

// Whether a reply's value says the call succeeded.
bool succeeded(int32_t code, int32_t value) {
  // The codes don't share one meaning of success: 3 and 15 answer with an id, where 0 is none; 4,
  // 5, 12 and 13 answer 1; the rest of the package's calls answer 0, as for delete and copy.
  switch (code) {
  case 3:
  case 15: return value != 0;
  case 4:
  case 5:
  case 12:
  case 13: return value == 1;
  case 9:
  case 10:
  case 11:
  case 16: return true; // answers, not results
  default: return value == 0;
  }
}

// Expects exactly n ARGS for the code.
bool args_are(FILE *err, int32_t code, int argc, int n, const char *what, int *status) {
  if (argc == n) return true;
  *status = usage_error(err, "code " + std::to_string(code) + " takes " + what);
  return false;
}

// Makes the call of code with its ARGS from module me to lib; the exit status. Throws
// std::bad_alloc when out of memory.
int run(FILE *out, FILE *err, int32_t lib, int32_t code, int argc, char **argv, qb_attr ***cell,
        qb_attr ***copy) {
  // Goes from the checks of the ARGS to the call, the reply's value, its results and then the
  // changed object. A usage error returns before any call is made.
  int status = 0;
  int32_t id = 0;
  std::vector<int32_t> keys;
  // Code 3 isn't among these: its NAME must travel as typed, since an unknown name is a question
  // for the package and not a usage error here.
  const bool takes_type = code == 1 || code == 4 || code == 5 || code == 7 || code == 10 ||
                          code == 11 || code == 12 || code == 13 || code == 16;
  if (takes_type) {
    if (argc < 1) return usage_error(err, "code " + std::to_string(code) + " takes a TYPE");
    if (!read_type(err, argv[0], &id, &keys, &status)) return status;
    if (!keys.empty() && code != 4 && code != 5 && code != 12)
      return usage_error(err, "keys in brackets go with codes 4, 5 and 12 only");
  }
  // May be null for an id given as a number. The call is still made, so that the package's own
  // answer is shown.
  qb_proto *p = takes_type ? local_proto(id) : nullptr;
  int rc = 0;
  switch (code) {
  case 1:
  case 11:
  case 16:
    if (!args_are(err, code, argc, 1, "a TYPE", &status)) return status;
    rc = bus_call(lib, QB_BUS_PACKAGE, code, QB_BUS_INT, id, 0);
    break;
  case 3:
    if (!args_are(err, code, argc, 1, "a NAME", &status)) return status;
    rc = bus_call(lib, QB_BUS_PACKAGE, code, QB_BUS_STRING, argv[0], 0);
    break;
  case 4:
    // The TYPE in argv[0] is already read, so only the VALUEs after it are passed on.
    rc = call_set_value(err, lib, cell, id, keys, argc - 1, argv + 1, &status);
    if (status != 0) return status;
    break;
  case 5:
  case 12: {
    if (!args_are(err, code, argc, code == 5 ? 1 : 2, code == 5 ? "a TYPE" : "a TYPE and a TEXT",
                  &status))
      return status;
    std::vector<int32_t> v;
    // Slot 0 is 0 here and the keys select the entry: tTable[4] sends {0, 4}. For other types v
    // stays empty, which chooses the forms without a count vector below.
    if (p != nullptr && proto_is_multi(p) && !key_vector(err, p, keys, 0, &v, &status))
      return status;
    if ((p == nullptr || !proto_is_multi(p)) && !keys.empty())
      return usage_error(err, "this type takes no keys");
    int32_t n_slots = int32_t(v.size());
    // Kept in a variable so that the pointer from c_str() stays valid during the call.
    std::string text = code == 12 ? unescape(argv[1]) : std::string();
    if (code == 5 && v.empty())
      rc = bus_call(lib, QB_BUS_PACKAGE, 5, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, 0);
    else if (code == 5)
      rc = bus_call(lib, QB_BUS_PACKAGE, 5, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_ARRAY,
                    QB_BUS_INT, &n_slots, v.data(), 0);
    else if (v.empty())
      rc = bus_call(lib, QB_BUS_PACKAGE, 12, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_STRING,
                    text.c_str(), 0);
    else
      rc = bus_call(lib, QB_BUS_PACKAGE, 12, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, QB_BUS_STRING,
                    text.c_str(), QB_BUS_ARRAY, QB_BUS_INT, &n_slots, v.data(), 0);
    break;
  }
  case 7:
  case 10:
  case 13:
    if (!args_are(err, code, argc, 1, "a TYPE", &status)) return status;
    rc = bus_call(lib, QB_BUS_PACKAGE, code, QB_BUS_RAW, 8, cell, QB_BUS_INT, id, 0);
    break;
  case 6:
  case 9:
  case 14:
    if (!args_are(err, code, argc, 0, "no ARGS", &status)) return status;
    rc = bus_call(lib, QB_BUS_PACKAGE, code, QB_BUS_RAW, 8, cell, 0);
    break;
  case 8:
    if (!args_are(err, code, argc, 0, "no ARGS", &status)) return status;
    rc = bus_call(lib, QB_BUS_PACKAGE, code, QB_BUS_RAW, 8, cell, QB_BUS_RAW, 8, copy, 0);
    break;
  case 15: {
    if (!args_are(err, code, argc, 6, "NAME BASE DIM CLASS ID FLAGS", &status)) return status;
    int32_t n[4];
    // The four numbers are DIM, CLASS, ID and FLAGS, from argv[2] on. Only FLAGS is read with base
    // 0, so 0x400 gives 1024 there, but a leading 0 also makes it octal: 010 is 8 in FLAGS and 10
    // in DIM.
    for (int i = 0; i < 4; ++i)
      if (!read_int(argv[2 + i], &n[i], i == 3 ? 0 : 10))
        return usage_error(err, in_quotes(argv[2 + i]) + " is not a number");
    // A lone - becomes a null string, which stands for no base type.
    const char *base = strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
    rc = bus_call(lib, QB_BUS_PACKAGE, 15, QB_BUS_STRING, argv[0], QB_BUS_STRING, base, QB_BUS_INT,
                  n[0], QB_BUS_INT, n[1], QB_BUS_INT, n[2], QB_BUS_INT, n[3], 0);
    break;
  }
  default: // 2, and codes outside the package, take no ARGS
    if (!args_are(err, code, argc, 0, "no ARGS", &status)) return status;
    rc = bus_call(lib, QB_BUS_PACKAGE, code, 0);
    break;
  }
  // Tested before the reply's value is read, since without a reply there is no value to show; the
  // dispatcher's own result is printed instead.
  if (qh_bus_replied() == 0) {
    fprintf(out, "no reply (result %d)\n", rc);
    fputs("quarb call: the package sent no reply: the code is outside 1 to 16 or its "
          "parameters did not unpack\n",
          err);
    return 1;
  }
  const int32_t value = qh_bus_reply_value();
  // Only visible ASCII characters are shown as a letter, so 105 prints as 105 ('i') and other
  // values as the number alone.
  if (code == 11 && value > 32 && value < 127)
    fprintf(out, "reply: %d ('%c')\n", int(value), char(value));
  else
    fprintf(out, "reply: %d\n", int(value));
  if (!print_results(out, code, value, p)) {
    fputs("quarb call: the reply's results could not be read\n", err);
    return 1;
  }
  // The object is listed even after a failure reply, so that one can see what the call left
  // behind. A listing that fails makes the exit status 1 although the call succeeded.
  if (code == 4 || code == 6 || code == 7 || code == 8 || code == 12)
    if (!print_object(out, "object", *cell)) status = 1;
  if (code == 8 && !print_object(out, "copy", *copy)) status = 1;
  return succeeded(code, value) ? status : 1;
}

// Everything after the bus is up; the exit status. Throws std::bad_alloc.
int call_with(FILE *out, FILE *err, int32_t lib, int argc, char **argv, qb_attr ***cell,
              qb_attr ***copy) {
  int i = 1;
  int status = 0;
  // Options are taken only before CODE. The first other argument ends the loop, so a VALUE such as
  // -5 after CODE is never taken for an option.
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "-s") != 0) break;
    if (i + 1 == argc) return usage_error(err, "-s wants ATTR=TEXT");
    int rc = preset(err, *cell, argv[++i]);
    if (rc == 2) return 2;
    // A refused -s doesn't end the loop: the ones after it are still tried, and each refusal is
    // reported in one run. A usage error ends it at once.
    if (rc != 0) status = 1;
  }
  if (i == argc) return usage_error(err, "no CODE");
  // A name is tried first. Any number is then accepted, 0 and codes outside the package included,
  // because the missing reply is itself something to show.
  int32_t code = code_of_name(argv[i]);
  if (code == 0 && !read_int(argv[i], &code))
    return usage_error(err,
                       "CODE is a number or a function's name, not '" + std::string(argv[i]) + "'");
  if (status != 0) return status; // an -s was refused: the call would not show what was meant
  // Passes what follows CODE: with call -s A=1 5 T, argc is 5 and i is 3, which leaves one
  // argument, at argv + 4.
  return run(out, err, lib, code, argc - i - 1, argv + i + 1, cell, copy);
}

} // namespace

// The same as quarb_cmd_call, writing the reply and the help to out and the reports and
// the other messages to err. Throws nothing.
int quarb_cmd_call_to(FILE *out, FILE *err, int argc, char **argv) {
  // Looks through the whole line up to --, not just before CODE, so "quarb call set TYPE -h"
  // prints the help, while "quarb call -- set TYPE -h" sends -h as the VALUE. It comes before
  // start-up, so the help needs no working library.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(out);
      return 0;
    }
  if (argc < 2) {
    fputs(kSynopsis, err);
    fputs("(quarb call --help shows more)\n", err);
    return 2;
  }
  qh_err_set_quiet(1);
  // Drops reports from before this run, so that the ones printed below belong to it.
  qh_err_clear();
  const int32_t init_rc = t_init_attr(nullptr, nullptr, nullptr, nullptr);
  // Two degrees of failure: without a registry nothing can be called, so the command ends here. A
  // nonzero start-up result with the registry ready is only a warning, and the call goes ahead
  // with the types there are.
  if (!reg_ready()) {
    fputs("quarb call: the library could not be brought up\n", err);
    print_reports(err);
    state_reset();
    return 1;
  }
  if (init_rc != 0)
    fputs("quarb call: start-up was incomplete: types of the definitions files may be missing\n",
          err);
  print_reports(err);
  if (init_rc != 0) quarb_explain_settings(err);
  t_set_attributes_undo(0); // a sample object needs no undo history
  qb_attr *head = nullptr, *copy_head = nullptr;
  // The addresses of these two pointers are passed down, since the bus calls send the pointer's
  // own bytes. The heads must stay in this scope until the attributes are removed below.
  qb_attr **cell = &head, **copy = &copy_head;
  int status = 1;
  // Starts from an empty bus, so that the library becomes module 1 and the command module 2.
  qh_bus_reset();
  const int32_t lib = qh_bus_add_module();
  const int32_t me = qh_bus_add_module();
  // The order is part of the set-up: the library's module is entered before start_pack_attr so
  // that the package is registered under it, then the caller's module, so that the call comes from
  // there. The first step to fail stops the chain.
  if (lib == 0 || me == 0 || qh_bus_enter(lib) == 0 || start_pack_attr() == 0 ||
      qh_bus_enter(me) == 0) {
    fputs("quarb call: the module bus could not be set up\n", err);
  } else {
    // Everything is caught here so that the clean-up after it is reached on each path and no
    // exception leaves the function. std::bad_alloc comes first because it is a std::exception
    // too.
    try {
      status = call_with(out, err, lib, argc, argv, &cell, &copy);
    } catch (const std::bad_alloc &) {
      fputs("quarb call: out of memory\n", err);
      status = 1;
    } catch (const std::exception &e) {
      fprintf(err, "quarb call: %s\n", e.what());
      status = 1;
    } catch (...) {
      fputs("quarb call: unexpected failure\n", err);
      status = 1;
    }
  }
  // Comes before the clean-up, so that the reports of the -s settings and of the call are printed
  // before state_reset.
  print_reports(err);
  // Both objects are emptied while the library is still up, ahead of state_reset. The second one
  // has attributes only after code 8.
  t_clr_rem_attrs(cell);
  t_clr_rem_attrs(copy);
  qh_bus_reset();
  state_reset(); // also drops a pending count vector that was not taken
  // Matches the call that switched undo off. The early return for a failed start-up comes before
  // that call and so doesn't need this one.
  t_set_attributes_undo(1);
  return status;
}

int quarb_cmd_call(int argc, char **argv) { return quarb_cmd_call_to(stdout, stderr, argc, argv); }

// The synopsis is also written out in kSynopsis, and the summary in usage, so a change to either
// must be made in both places.
QUARB_COMMAND_HELP(call, "[-s ATTR=TEXT]... CODE [ARGS...]",
                   "call one function of the attribute package over the module bus", quarb_cmd_call,
                   quarb_cmd_call_help);
