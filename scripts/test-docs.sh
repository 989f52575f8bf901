#!/usr/bin/env bash
# Runs the code of docs/getting-started.md and of the README as a reader would: quarb built
# and installed as the guide says, then every file the guide shows written and every
# command it shows run, in order, in one shell, with what the guide shows they print
# checked.
#
# What the documents mark (in the info string of a fenced block):
#   ```LANG title="NAME"         the block is the file NAME (in the current directory)
#   ```LANG title="NAME" append  the block is added to the end of NAME
#   ```console                   "$ " lines are commands (a line ending in "\" goes on to
#                                the next); the lines up to the next command are what it
#                                prints, standard output and standard error together,
#                                checked exactly when there are any; it must exit with 0,
#                                or with N when the command ends in "# exit N"
#   ```console checkout          the same, run in quarb's source tree
# Blocks in other languages without a title (```sh: commands to read, not to run) are left
# alone; a cpp, c or cmake block must be a file, and a source file must be named by a
# command or a CMakeLists.txt of the document, so that no code of it goes unbuilt.
#
# The reader's home is a new temporary directory, and the locale is C. Usage:
# scripts/test-docs.sh [BUILD_DIR]: with BUILD_DIR the guide's build directory build/rel is
# BUILD_DIR (CI gives the one scripts/test-install.sh has built, so that nothing is built
# twice).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
src="$PWD"
build="${1:+$(realpath -m "$1")}"
work="$(mktemp -d "${TMPDIR:-/tmp}/quarb-docs.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Turns a document into a script of its steps: files written, commands run and checked.
extract() { # DOC
  awk -v doc="$1" -v build="$build" -v sq="'" '
    function fail(msg) { printf "test-docs: %s:%d: %s\n", doc, NR, msg > "/dev/stderr"; bad = 1; exit 1 }
    function heredoc(head, body) { printf "%s <<%sQUARB_DOC_EOF%s\n%sQUARB_DOC_EOF\n", head, sq, sq, body }
    # Ends the command being read: its text, what it prints, its run and its check.
    function flush_cmd() {
      if (cmd == "") return
      n++
      status = 0
      if (match(cmd, /# exit [0-9]+$/)) status = substr(cmd, RSTART + 7)
      run = cmd
      if (checkout && build != "") gsub(/build\/rel/, "\"$doc_build\"", run)
      heredoc("doc_text " n ".cmd", cmd "\n")
      heredoc("doc_text " n ".expected", out)
      if (checkout) printf "(cd \"$doc_src\" && {\n%s\n}) >\"$doc_out/%d.out\" 2>&1 </dev/null\n", run, n
      else printf "{\n%s\n} >\"$doc_out/%d.out\" 2>&1 </dev/null\n", run, n
      printf "doc_check %d $? %d %d %d || exit 1\n", n, status, cmd_line, out != ""
      commands = commands "\n" cmd
      cmd = ""; out = ""
    }
    !in_block && /^```/ {
      info = substr($0, 4)
      lang = info; sub(/[ \t].*/, "", lang)
      title = ""
      if (match(info, /title="[^"]*"/)) title = substr(info, RSTART + 7, RLENGTH - 8)
      append = info ~ /(^|[ \t])append([ \t]|$)/
      checkout = info ~ /(^|[ \t])checkout([ \t]|$)/
      in_block = 1; text = ""; start = NR
      if (title != "") {
        if (title !~ /^[A-Za-z0-9_][A-Za-z0-9_.+-]*$/) fail("a file name the test does not take: " title)
        files[title] = 1
      } else if (lang == "cpp" || lang == "c" || lang == "cmake") {
        fail("a " lang " block without a title: the test builds only files")
      }
      next
    }
    in_block && /^```[ \t]*$/ {
      in_block = 0
      if (title != "") {
        heredoc("cat " (append ? ">>" : ">") " " title, text)
        if (title == "CMakeLists.txt") commands = commands "\n" text
      } else if (lang == "console") {
        flush_cmd()
      }
      next
    }
    in_block && title != "" { text = text $0 "\n"; next }
    in_block && lang == "console" {
      if (cont) { cmd = cmd "\n" $0; cont = /\\$/; next }
      if (/^\$ /) {
        flush_cmd()
        cmd = substr($0, 3); cmd_line = NR; cont = /\\$/
      } else if (cmd == "") {
        fail("a console block whose first line is no command")
      } else {
        out = out $0 "\n"
      }
      next
    }
    END {
      if (bad) exit 1
      if (in_block) { NR = start; fail("a block that is not closed") }
      for (f in files)
        if (f ~ /\.(c|cpp|h|hpp)$/ && index(commands, f) == 0)
          fail("the file " f " is built by no command and no CMakeLists.txt")
    }
  ' "$1"
}

# What the steps call (from the script they source).
# shellcheck disable=SC2317 # called by the steps
doc_text() { cat >"$doc_out/$1"; }
# shellcheck disable=SC2317
doc_check() { # N STATUS WANTED LINE CHECK_OUTPUT
  if [ "$2" -ne "$3" ]; then
    echo "test-docs: $doc_name:$4: exit status $2, not $3:" >&2
    sed 's/^/  $ /' "$doc_out/$1.cmd" >&2
    sed 's/^/  /' "$doc_out/$1.out" >&2
    return 1
  fi
  if [ "$5" -eq 1 ] && ! cmp -s "$doc_out/$1.expected" "$doc_out/$1.out"; then
    echo "test-docs: $doc_name:$4: the output differs from the document's:" >&2
    diff -u --label "$doc_name" --label output "$doc_out/$1.expected" "$doc_out/$1.out" >&2
    return 1
  fi
}

# Runs the steps of DOC in DIR, the reader's current directory.
run_doc() { # DOC DIR
  local script="$work/${1//\//_}.steps"
  extract "$1" >"$script"
  mkdir -p "$2" "$work/out/$1"
  (
    # A reader's shell: no exit on a failure, no pipefail; the steps check every status.
    set +euo pipefail
    # shellcheck disable=SC2034 # read by the steps
    doc_src="$src" doc_build="$build" doc_out="$work/out/$1" doc_name="$1"
    cd "$2" || exit 1
    # shellcheck disable=SC1090
    source "$script"
  ) || exit 1
  echo "test-docs: $1 ok ($(grep -c '^doc_check' "$script") commands)"
}

# A reader's environment: a home of its own, nothing of quarb's settings, the C locale.
unset QUARB_DATA_DIR QUARB_USER_DIR QUARB_REPORTS ATTRIBUTES OLD_ATTRIBUTES USER_ATTRIBUTES \
  PKG_CONFIG_PATH CMAKE_PREFIX_PATH
export HOME="$work/home" LC_ALL=C
run_doc docs/getting-started.md "$HOME"
run_doc README.md "$HOME/readme"
echo "test-docs: all passed"
