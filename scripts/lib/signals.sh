# The run routes' signal handling: the traps for SIGTERM and SIGHUP, the start's steps run so that a
# trap acts at once, and the ending of what a step left running.

# Whether a process lives: a zombie, which kill -0 still reaches, does not. PROC_STATE: its state
# letter (R, S, T, Z, ...), empty once it has gone. Read without a fork: the watch of the keyboard
# node asks it a hundred times a second.
PROC_STATE=""
running()
{
  local stat=""
  PROC_STATE=""
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  PROC_STATE="${stat%% *}"
  [ "${PROC_STATE}" != Z ]
}

# Waits $1 seconds without a fork: a timed read of a pipe that nothing writes to. A trap runs at
# once during it, not only once it ends as during a sleep.
NAP_FD=""
nap()
{
  [ -n "${NAP_FD}" ] || exec {NAP_FD}<> <(:)
  read -r -t "$1" -u "${NAP_FD}" _ || true
}

# What stops the robot on every way out, before anything else of the stop (the keyboard node, the
# terminal, the status line): the name of a command (make run: tavik_teleop's zero), run once;
# empty where the script cannot stop it (make keys: the robot's tavik_teleop stops by its window).
# It runs in traps: it must not use the read builtin (nor running), whose timeout a read in a trap
# would take from the nap it interrupted.
STOP_FIRST=""
stop_robot_first()
{
  local command="${STOP_FIRST}"
  STOP_FIRST=""
  [ -z "${command}" ] || "${command}"
}

# The traps for SIGTERM and SIGHUP (a supervisor, `timeout`, a closed terminal window): while the
# keyboard node runs, the robot is stopped first and the node ended, and the script goes on as after
# Ctrl-C (its stop, its verdict) and ends with STATUS; before, the script ends at once with STATUS.
# Usage: trap 'stop_on 143' TERM
SIGNALLED="" KEYBOARD_PID=""
stop_on()
{
  SIGNALLED="$1"
  if [ -n "${KEYBOARD_PID}" ]; then
    stop_robot_first
    kill -TERM "${KEYBOARD_PID}" 2>/dev/null || true
  else
    exit "$1"
  fi
}

# make's own signals. GNU make passes SIGTERM on to the script, its child; SIGHUP, SIGINT and SIGQUIT
# it only notes, waits for the script to end and then dies of them. Its handler sets the signal back
# to its default, which /proc shows: make catches each of them unless it was started with it
# ignored, so one it neither catches nor ignores is one it took. watch_make (at the script's start)
# notes make, the parent when it is make; make_signalled says, once, whether make has taken one of
# them, and which (MAKE_SIGNAL).
MAKE_PID="" MAKE_SIGNAL=""
# CAUGHT and IGNORED: the signal masks of process $1 (SigCgt, SigIgn).
signal_masks()
{
  local text=""
  { read -r -d '' text <"/proc/$1/status"; } 2>/dev/null || true
  [[ "${text}" =~ SigIgn:[[:space:]]*([0-9a-f]+).*SigCgt:[[:space:]]*([0-9a-f]+) ]] || return 1
  IGNORED=$((16#${BASH_REMATCH[1]})) CAUGHT=$((16#${BASH_REMATCH[2]}))
}

watch_make()
{
  local comm=""
  MAKE_PID=""
  { read -r comm <"/proc/${PPID}/comm"; } 2>/dev/null || return 0
  [ "${comm}" = make ] && MAKE_PID="${PPID}"
  return 0
}

make_signalled()
{
  [ -n "${MAKE_PID}" ] || return 1
  signal_masks "${MAKE_PID}" || return 1
  local sig
  for sig in 1 2 3 15; do
    if ((!((CAUGHT | IGNORED) >> (sig - 1) & 1))); then
      MAKE_SIGNAL="${sig}" MAKE_PID=""
      return 0
    fi
  done
  return 1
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
