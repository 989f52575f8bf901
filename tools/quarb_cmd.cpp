// The table of subcommands, the dispatch of the quarb command, and the helpers they share.
#include "quarb_cmd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "env_service.h"
#include "qh_err.h"
#include "quarb.h"
#include "utf8_file.h"

namespace {

// The subcommands in name order, linked through their entries.
quarb_command *&command_list() {
  // Initialised with a constant, head is null before any registration runs, in whatever order the
  // source files' static objects are constructed. Returning a reference lets the registration
  // replace the first link itself.
  static quarb_command *head = nullptr;
  return head;
}

} // namespace

quarb_command_reg::quarb_command_reg(quarb_command *c) noexcept {
  quarb_command **at = &command_list();
  // at points to a link rather than an entry, so inserting first, in the middle or last is one
  // case. With dump and upgrade listed, object stops at dump's next, which holds upgrade. An equal
  // name also stops the walk, so the entry registered later comes first and is the one a lookup
  // finds.
  while (*at != nullptr && strcmp((*at)->name, c->name) < 0)
    at = &(*at)->next;
  c->next = *at;
  *at = c;
}

const quarb_command *quarb_commands() { return command_list(); }

const quarb_command *quarb_find_command(const char *name) {
  for (const quarb_command *c = command_list(); c != nullptr; c = c->next)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

void quarb_command_help(FILE *out, const quarb_command *c) {
  // args may be empty, which drops the space before it, but not null: its first character is read.
  fprintf(out, "usage: quarb %s%s%s\n\n%s.\n", c->name, c->args[0] != '\0' ? " " : "", c->args,
          c->summary);
  if (c->help != nullptr) fprintf(out, "\n%s", c->help);
}

int quarb_usage_error(const char *cmd, const char *what) {
  fprintf(stderr, "quarb %s: %s\n", cmd, what);
  if (const quarb_command *c = quarb_find_command(cmd))
    fprintf(stderr, "usage: quarb %s%s%s\n(quarb help %s shows more)\n", c->name,
            c->args[0] != '\0' ? " " : "", c->args, c->name);
  return 2;
}

// The scan knows nothing of a subcommand's options, so a "-h" meant as an option's value counts as
// a request for help; only what follows "--" is exempt. True is returned even when argv[0] is not
// registered and nothing could be printed.
bool quarb_wants_help(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      if (const quarb_command *c = quarb_find_command(argv[0])) quarb_command_help(stdout, c);
      return true;
    }
  }
  return false;
}

int quarb_finish_output(FILE *out, FILE *err, int status) {
  errno = 0;
  // Both tests are needed: a write that failed earlier leaves the stream's error flag set even
  // when the last flush succeeds.
  const bool flushed = fflush(out) == 0 && ferror(out) == 0;
  // Kept now because errno is reset before the close; the reason for a failed flush takes
  // precedence over the close's.
  int e = errno;
  // A close that fails after a clean flush lost nothing but the descriptor: a standard
  // output that was never open (EBADF) holds nothing to lose.
  errno = 0;
  const bool closed = fclose(out) == 0 || errno == EBADF;
  if (flushed && closed) return status;
  if (e == 0) e = errno;
  fprintf(err, "quarb: the standard output could not be written%s%s\n", e != 0 ? ": " : "",
          e != 0 ? strerror(e) : "");
  // A failure status is kept, so a usage error still ends with 2 when its output is lost as well.
  return status == 0 ? 1 : status;
}

void quarb_explain_settings(FILE *err) {
  struct setting {
    const char *name, *fallback;
    bool user; // joined to the user directory, not the data directory
  };
  static const setting all[] = {{"OLD_ATTRIBUTES", "old_attributes", false},
                                {"ATTRIBUTES", "attributes", false},
                                {"USER_ATTRIBUTES", nullptr, true}};
  // Counted before the first lookup, as the environment calls below may add reports of their own.
  const int32_t before = qh_err_count();
  for (const setting &s : all) {
    char *value = nullptr;
    const bool set = env_get(&value, s.name) != 0;
    // USER_ATTRIBUTES has no fallback: when unset, name and path stay null and nothing is said
    // about it.
    const char *name = set ? value : s.fallback;
    char *path = nullptr;
    if (name != nullptr) {
      errno = 0;
      if (s.user)
        env_user_path(name, &path);
      else
        env_data_path(name, &path);
    }
    // Opening the file is the test of whether it can be read; one that opens is passed over in
    // silence.
    FILE *f = path != nullptr ? u8_fopen(path, "rb") : nullptr;
    if (f != nullptr) {
      fclose(f);
    } else if (path != nullptr) {
      const char *dir = s.user ? "user directory (QUARB_USER_DIR, else the home directory)"
                               : "data directory (QUARB_DATA_DIR, else the shipped definitions)";
      // A path equal to the name means that no directory was joined to it, so the advice about
      // directories is left out.
      const bool relative = strcmp(path, name) != 0;
      if (set)
        fprintf(err, "quarb: %s='%s' names '%s'", s.name, name, path);
      else
        fprintf(err, "quarb: %s is not set: its default '%s' names '%s'", s.name, name, path);
      if (relative && set)
        fprintf(err, ": a relative name is taken from the %s, not the current directory", dir);
      else if (relative)
        fprintf(err, " in the %s", dir);
      fprintf(err,
              "; that file cannot be read: set %s to the file to read (an absolute path is "
              "taken as it is)%s\n",
              s.name, relative ? (s.user ? ", or QUARB_USER_DIR" : ", or QUARB_DATA_DIR") : "");
    }
    free(path);
    // name may point into value, so value is released only after the last message that prints
    // name.
    free(value);
  }
  // What the service said on the way (no data directory) was said at start-up; reports
  // that were there before stay for the command.
  if (before == 0) qh_err_clear();
}

int32_t quarb_print_reports(FILE *out, int32_t first, const char *prefix) {
  int32_t n = 0;
  // Reports are only read here, not cleared. One that cannot be fetched is skipped and left out of
  // the returned number.
  for (int32_t i = first < 0 ? 0 : first; i < qh_err_count(); ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0) continue;
    if (prefix != nullptr)
      fprintf(out, "%s: %s: %s\n", prefix, r.code, r.message);
    else
      fprintf(out, "%s: %s\n", r.code, r.message);
    ++n;
  }
  return n;
}

namespace {

void usage(FILE *out) {
  fputs("usage: quarb COMMAND [ARGS]\n"
        "       quarb help [COMMAND]\n"
        "       quarb --version\n"
        "\n"
        "commands:\n",
        out);
  for (const quarb_command *c = quarb_commands(); c != nullptr; c = c->next)
    fprintf(out, "  %-10s %s\n", c->name, c->summary);
  fputs("\n"
        "'quarb help COMMAND' and 'quarb COMMAND --help' show a command's help.\n"
        "\n"
        "Start-up reads the settings OLD_ATTRIBUTES (default old_attributes), ATTRIBUTES\n"
        "(default attributes) and USER_ATTRIBUTES (no default) from the environment.\n"
        "QUARB_DATA_DIR sets the data directory (default: the shipped definitions),\n"
        "QUARB_USER_DIR the user directory (default: the home directory).\n"
        "\n"
        "Exit status: 0 success, 1 failure, 2 usage error.\n",
        out);
}

// The help of c, as 'quarb NAME --help' prints it.
int command_help(const quarb_command *c) {
  if (!c->own_help) {
    quarb_command_help(stdout, c);
    return 0;
  }
  // run takes writable strings, so the name and the option are copied into local arrays; a name
  // longer than 63 characters would be cut.
  char name[64], help[] = "--help";
  snprintf(name, sizeof name, "%s", c->name);
  char *argv[] = {name, help, nullptr};
  return c->run(2, argv);
}

} // namespace

int quarb_main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  // The built-in words are tested before the table, so a subcommand registered as "help" could not
  // be reached.
  const char *name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
    usage(stdout);
    return 0;
  }
  if (strcmp(name, "--version") == 0) {
    if (argc > 2) {
      fputs("quarb --version: no arguments are taken\nusage: quarb --version\n", stderr);
      return 2;
    }
    // The command's own version, and the version of the library it runs with.
    printf("quarb %s (library %s)\n", QUARB_VERSION_STRING, t_version_string());
    return 0;
  }
  if (strcmp(name, "help") == 0) {
    if (argc == 2) {
      usage(stdout);
      return 0;
    }
    // Null stands for two errors, an unknown name and too many arguments; argc tells them apart
    // below.
    const quarb_command *c = argc == 3 ? quarb_find_command(argv[2]) : nullptr;
    if (c == nullptr) {
      if (argc == 3)
        fprintf(stderr, "quarb help: unknown command '%s'\n", argv[2]);
      else
        fputs("quarb help: one command at a time\n", stderr);
      fputs("usage: quarb help [COMMAND]\n(quarb help lists the commands)\n", stderr);
      return 2;
    }
    return command_help(c);
  }
  const quarb_command *c = quarb_find_command(name);
  if (c == nullptr) {
    fprintf(stderr, "quarb: unknown command '%s'\n", name);
    usage(stderr);
    return 2;
  }
  if (!c->own_help && quarb_wants_help(argc - 1, argv + 1)) return 0;
  // Shifted by one so that the subcommand sees its own name as argv[0]: "quarb dump f" arrives
  // with argc 3 and is passed on with argc 2.
  return c->run(argc - 1, argv + 1);
}
