# The keyboard node in the terminal's foreground, and the foreground back to the script after it.

# Runs the keyboard node for robot $1 (and KEYBOARD_ARGS; its standard output to fd KEYBOARD_OUT,
# by default the script's) in the terminal's foreground, so Ctrl-C goes to it alone (not
# to make or the script), and it ends first; the script waits for it in the background, so that its
# traps for SIGTERM and SIGHUP run at once. It gets SIGTERM when the script dies; its process id is
# KEYBOARD_PID and goes into ${TTY_DIR}/keyboard.pid (the terminal keeper ends it if the script dies).
# Echo goes off before it starts, so the node finds it off and leaves it so; once it has ended, keys
# (a second Ctrl-C among them) are neither echoed nor acted on until restore_terminal. Its exit status
# goes into KEYBOARD_STATUS. Ctrl-Z ends it as Ctrl-C does: the script cannot be suspended with it,
# and says so.
run_keyboard_node()
{
  local pid tries suspended=false
  stty -echo
  KEYBOARD_STATUS=0
  # With job control on while it starts, the node gets a process group of its own.
  set -m
  sh -c 'echo $$ >"$1"; shift; exec setpriv --pdeathsig TERM "$@"' sh "${TTY_DIR}/keyboard.pid" \
    /usr/bin/python3 -c "${FOREGROUND}" "${WS}/devel/lib/vozevudu/tavik_teleop_userinput" "$1" \
    ${KEYBOARD_ARGS[@]+"${KEYBOARD_ARGS[@]}"} <&0 >&"${KEYBOARD_OUT:-1}" 2>&"${STATUS_STDERR}" &
  pid=$!
  set +m
  KEYBOARD_PID=${pid}
  # Watched, not waited for: a trap (SIGTERM, SIGHUP) runs within a tenth of a second and tells the
  # node to end; a node that stops is seen.
  while running "${pid}"; do
    if [[ "$(cut -d')' -f2- "/proc/${pid}/stat" 2>/dev/null)" =~ ^\ T ]]; then
      # Suspended (Ctrl-Z; the node has put the terminal back) rather than ended: end it, since the
      # script is about to go on. A tracing stop ("t": a debugger, or a sanitizer build's leak check
      # holding the node's threads while it exits) is no Ctrl-Z and is left alone.
      suspended=true
      kill -TERM "${pid}" 2>/dev/null || true
      kill -CONT "${pid}" 2>/dev/null || true
      for ((tries = 0; tries < 100; tries++)); do
        running "${pid}" || break
        sleep 0.1
      done
      ((tries < 100)) || kill -KILL "${pid}" 2>/dev/null || true
    fi
    sleep 0.1
  done
  wait "${pid}" || KEYBOARD_STATUS=$?
  KEYBOARD_PID=""
  # The terminal's foreground back to the script's process group.
  /usr/bin/python3 -c "${FOREGROUND}" || true
  stty -isig
  [ "${suspended}" = false ] ||
    echo "Ctrl-Z cannot suspend the keys here: they stop, as with Ctrl-C." >&"${STATUS_STDERR}"
}

# Python that makes its process group the terminal's foreground one (SIGTTOU ignored for it, as a
# shell does), then runs the command given, if any, with the signals as a shell would leave them.
FOREGROUND='
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
os.tcsetpgrp(0, os.getpgrp())
if len(sys.argv) > 1:
    for sig in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
'
