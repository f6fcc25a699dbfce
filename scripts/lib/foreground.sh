# The keyboard node in the terminal's foreground, and the foreground back to the script after it.

# Runs the keyboard node for robot $1 in the terminal's foreground, so Ctrl-C goes to it alone (not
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
  # A signal make took while the script installed or built (make waits for the build to end).
  make_signalled && stop_on $((128 + MAKE_SIGNAL))
  stty -echo
  KEYBOARD_STATUS=0
  # With job control on while it starts, the node gets a process group of its own.
  set -m
  sh -c 'echo $$ >"$1"; shift; exec setpriv --pdeathsig TERM "$@"' sh "${TTY_DIR}/keyboard.pid" \
    /usr/bin/python3 -c "${FOREGROUND}" "${WS}/devel/lib/vozevudu/tavik_teleop_userinput" "$1" \
    <&0 2>&"${STATUS_STDERR}" &
  pid=$!
  set +m
  KEYBOARD_PID=${pid}
  # A watcher in the node's process group: the terminal's Ctrl-C, Ctrl-Z, Ctrl-\ and hang-up reach
  # it as they reach the node, and it tells the script at once (SIGUSR2), so that the robot is
  # stopped while the node is still on its way out (its own stop takes a few tenths of a second).
  trap stop_robot_first USR2
  setpriv --pdeathsig TERM /usr/bin/python3 -c "${KEYS_WATCHER}" "${pid}" "$$" </dev/null >/dev/null 2>&1 &
  local watcher=$!
  # Watched, not waited for, every 10 ms and without a fork: a trap (SIGTERM, SIGHUP) runs at once,
  # stops the robot and tells the node to end; a signal make took (watch_make) does the same; a node
  # that stops or ends is seen within 10 ms, and the robot is stopped before anything else.
  while running "${pid}"; do
    if [ "${PROC_STATE}" = T ]; then
      # Suspended (Ctrl-Z; the node has put the terminal back) rather than ended: end it, since the
      # script is about to go on. A tracing stop ("t": a debugger, or a sanitizer build's leak check
      # holding the node's threads while it exits) is no Ctrl-Z and is left alone.
      suspended=true
      stop_robot_first
      kill -TERM "${pid}" 2>/dev/null || true
      kill -CONT "${pid}" 2>/dev/null || true
      for ((tries = 0; tries < 1000; tries++)); do
        running "${pid}" || break
        nap 0.01
      done
      ((tries < 1000)) || kill -KILL "${pid}" 2>/dev/null || true
    fi
    make_signalled && stop_on $((128 + MAKE_SIGNAL))
    nap 0.01
  done
  KEYBOARD_PID=""
  stop_robot_first
  trap '' USR2
  kill -TERM "${watcher}" 2>/dev/null || true
  wait "${pid}" || KEYBOARD_STATUS=$?
  wait "${watcher}" 2>/dev/null || true
  # The terminal's foreground back to the script's process group.
  /usr/bin/python3 -c "${FOREGROUND}" || true
  stty -isig
  [ "${suspended}" = false ] ||
    echo "Ctrl-Z cannot suspend the keys here: they stop, as with Ctrl-C." >&"${STATUS_STDERR}"
}

# Python that joins the keyboard node's process group (argv[1]) and, on each signal the terminal
# sends that group, sends SIGUSR2 to the script (argv[2]). It ends on SIGTERM.
KEYS_WATCHER='
import os, signal, sys
group, script = int(sys.argv[1]), int(sys.argv[2])
def tell(*_):
    try:
        os.kill(script, signal.SIGUSR2)
    except OSError:
        pass
for sig in (signal.SIGINT, signal.SIGTSTP, signal.SIGQUIT, signal.SIGHUP):
    signal.signal(sig, tell)
for sig in (signal.SIGTTIN, signal.SIGTTOU):
    signal.signal(sig, signal.SIG_IGN)
try:
    os.setpgid(0, group)
except OSError:
    sys.exit(0)  # the node has gone already
while True:
    signal.pause()
'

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
