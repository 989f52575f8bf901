#!/usr/bin/env bash
# The bash completion of the quarb command: it offers every subcommand the command lists,
# a subcommand's options and call's function names.
set -euo pipefail
quarb="$1"
# shellcheck disable=SC1090
source "$2"
complete_words() { # the words of a command line, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quarb
  echo "${COMPREPLY[*]:-}"
}
listed=$({ "$quarb" help | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p'; echo help; } | sort | tr '\n' ' ')
offered=$(complete_words quarb "" | tr ' ' '\n' | grep -v '^-' | sort | tr '\n' ' ')
[ "$listed" = "$offered" ] || { echo "commands: quarb help lists '$listed', completion offers '$offered'"; exit 1; }
[ "$(complete_words quarb du)" = "dump" ] || { echo "quarb du: $(complete_words quarb du)"; exit 1; }
[ "$(complete_words quarb dump --j)" = "--json" ] || { echo "dump --j"; exit 1; }
[ "$(complete_words quarb call se)" = "set set-text" ] || { echo "call se: $(complete_words quarb call se)"; exit 1; }
[ "$(complete_words quarb upgrade --d)" = "--dry-run" ] || { echo "upgrade --d"; exit 1; }
echo "completion ok"
