# bash completion for the quarb command: subcommands, their options, and file names.
_quarb() {
  local cur prev cmd
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  cmd="${COMP_WORDS[1]}"
  local commands="call check diff-defs dump help object types upgrade"
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  case "$cmd" in
  help)
    [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
    ;;
  types) COMPREPLY=($(compgen -W "--old --help" -- "$cur")); return ;;
  call)
    if [ "$prev" = "-s" ]; then return; fi
    COMPREPLY=($(compgen -W "-s --help describe startup id set get clear delete copy any has kind set-text text texts create vesk" -- "$cur"))
    return
    ;;
  object)
    case "$prev" in -o) COMPREPLY=($(compgen -f -- "$cur")); return ;; -d) return ;; esac
    COMPREPLY=($(compgen -W "-d -o --help" -- "$cur"))
    return
    ;;
  dump) [[ "$cur" == -* ]] && COMPREPLY=($(compgen -W "--json --help" -- "$cur")) && return ;;
  upgrade) [[ "$cur" == -* ]] && COMPREPLY=($(compgen -W "--dry-run --help" -- "$cur")) && return ;;
  diff-defs)
    [ "$prev" = "--against" ] && COMPREPLY=($(compgen -f -- "$cur")) && return
    [[ "$cur" == -* ]] && COMPREPLY=($(compgen -W "--against --help" -- "$cur")) && return
    ;;
  check) [[ "$cur" == -* ]] && COMPREPLY=($(compgen -W "--help" -- "$cur")) && return ;;
  esac
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _quarb quarb
