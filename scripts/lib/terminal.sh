# The run routes' terminal keeping: its settings saved at the start, put back at the end.

# The terminal's settings now; restore_terminal puts them back and throws its pending input away in
# one call, so that keys typed while a run stops never reach the shell. A keeper
# (scripts/terminal_keeper.py, with a parent-death signal) puts them back if the script dies without
# doing so (SIGKILL, also while it stops); TTY_DIR is its folder and the keyboard node's pid file's.
save_terminal()
{
  TTY_SAVED="$(/usr/bin/python3 -c 'import termios; print(repr(termios.tcgetattr(0)))')"
  TTY_DIR="$(mktemp -d)"
  setpriv --pdeathsig USR1 /usr/bin/python3 "${REPO}/scripts/terminal_keeper.py" "$$" "${TTY_SAVED}" "${TTY_DIR}" \
    <&0 >/dev/null 2>&1 &
  TTY_KEEPER=$!
}

restore_terminal()
{
  /usr/bin/python3 -c 'import ast, sys, termios; termios.tcsetattr(0, termios.TCSAFLUSH, ast.literal_eval(sys.argv[1]))' \
    "${TTY_SAVED}" 2>/dev/null || true
  if [ -n "${TTY_KEEPER:-}" ]; then
    kill -TERM "${TTY_KEEPER}" 2>/dev/null || true
    wait "${TTY_KEEPER}" 2>/dev/null || true
    TTY_KEEPER=""
  fi
  rm -rf "${TTY_DIR}"
}
