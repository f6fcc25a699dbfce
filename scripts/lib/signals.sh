# The run routes' signal handling: the traps for SIGTERM and SIGHUP, the start's steps run so that a
# trap acts at once, and the ending of what a step left running.

# Whether a process lives: a zombie, which kill -0 still reaches, does not.
running()
{
  [[ "$(cut -d')' -f2- "/proc/$1/stat" 2>/dev/null)" =~ ^\ [^Z] ]]
}

# The traps for SIGTERM and SIGHUP (a supervisor, `timeout`, a closed terminal window): while the
# keyboard node runs, it is ended, and the script goes on as after Ctrl-C (its stop, its verdict)
# and ends with STATUS; before, the script ends at once with STATUS. Usage: trap 'stop_on 143' TERM
SIGNALLED="" KEYBOARD_PID=""
stop_on()
{
  SIGNALLED="$1"
  if [ -n "${KEYBOARD_PID}" ]; then
    kill -TERM "${KEYBOARD_PID}" 2>/dev/null || true
  else
    exit "$1"
  fi
}

# Runs a command of the start (an install, the build, a question to the graph that may wait) in the
# background and waits for it, so that a signal's trap runs at once, not once the command ends
# (bash holds traps back while a foreground command runs); stop_step ends what it left running.
STEP_PID=""
step()
{
  "$@" &
  STEP_PID=$!
  local status=0
  wait "${STEP_PID}" || status=$?
  STEP_PID=""
  return "${status}"
}

# Ends a process and every process below it, by their ids: SIGTERM, then SIGKILL after 5 s.
stop_tree()
{
  local pids=() pid tries
  collect()
  {
    local child
    pids+=("$1")
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do collect "${child}"; done
  }
  collect "$1"
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for pid in "${pids[@]}"; do
    for ((tries = 0; tries < 50; tries++)); do
      running "${pid}" || break
      sleep 0.1
    done
    running "${pid}" && kill -KILL "${pid}" 2>/dev/null
  done
  wait "$1" 2>/dev/null || true
}

stop_step()
{
  [ -n "${STEP_PID}" ] && stop_tree "${STEP_PID}"
  STEP_PID=""
}
