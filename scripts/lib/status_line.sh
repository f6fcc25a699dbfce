# The live status line's plumbing: the script's output through scripts/status_line.py and back.

# The live status line (scripts/status_line.py) as the last line of the run's output, when standard
# output is one: the script's standard output then goes through it, so that every line printed
# meanwhile comes above the line. Error lines do too when standard error is the same terminal: those
# of the keyboard node, and the script's own written to fd ${STATUS_STDERR} (bash's own standard
# error stays the terminal, which its job control hands to the keyboard node). MODE: commands
# (tavik_teleop runs on this machine) or keys (on the robot). stop_status_line puts the output back
# and waits until the line is gone.
STATUS_PID="" STATUS_STDERR=2
start_status_line()
{
  [ -t 1 ] || return 0
  local same_terminal=false
  [ -t 2 ] && [ "$(readlink /proc/$$/fd/1)" = "$(readlink /proc/$$/fd/2)" ] && same_terminal=true
  # The keyboard node's INFO lines reach the pipe as they are logged, not when it ends.
  export ROSCONSOLE_STDOUT_LINE_BUFFERED=1
  exec {STATUS_OUT}>&1
  # The run's output always keeps a reader: should the line itself be killed (SIGKILL), what follows
  # goes to the terminal as it is, and a terminal that is gone costs the writers nothing.
  exec > >(
    trap '' INT
    status=0
    setpriv --pdeathsig TERM env PYTHONUTF8=0 PYTHONCOERCECLOCALE=0 \
      /usr/bin/python3 "${REPO}/scripts/status_line.py" "${NAME}" "$1" \
      >&"${STATUS_OUT}" {STATUS_OUT}>&- || status=$?
    if ((status > 128)); then
      printf '\r\nstatus line: ended by signal %d; the keys drive on without it\r\n' $((status - 128)) >&"${STATUS_OUT}" || true
    fi
    cat >&"${STATUS_OUT}" 2>/dev/null || exec cat >/dev/null
  )
  STATUS_PID=$!
  [ "${same_terminal}" = true ] && STATUS_STDERR=1
  return 0
}

stop_status_line()
{
  [ -n "${STATUS_PID:-}" ] || return 0
  exec 1>&"${STATUS_OUT}" {STATUS_OUT}>&-
  STATUS_STDERR=2
  local tries
  # It ends at the end of its input; a zombie no longer counts.
  for ((tries = 0; tries < 150; tries++)); do
    running "${STATUS_PID}" || break
    nap 0.01
  done
  kill -TERM "${STATUS_PID}" 2>/dev/null || true
  wait "${STATUS_PID}" 2>/dev/null || true
  STATUS_PID=""
}
