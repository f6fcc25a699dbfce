# Shared by the project's scripts: where things are, and a PATH on which the ROS tools work.
# Debian's ROS tools need Debian's python3; a python3 of pyenv or a venv earlier on PATH lacks the
# ROS modules, so /usr/bin comes first.
export PATH="/usr/bin:/bin:/usr/sbin:/sbin:${PATH}"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"

# The build workspace lives outside the checkout, in the user's cache, one per checkout: a workspace
# inside the checkout is reached again through its own src/vozevudu link, and rosrun's search then
# loops and finds every built copy of a program. VOZEVUDU_WS chooses another place.
default_workspace()
{
  local hash
  hash="$(printf '%s' "${REPO}" | sha256sum | cut -c1-8)"
  printf '%s/vozevudu/%s-%s' "${XDG_CACHE_HOME:-${HOME:?}/.cache}" "$(basename "${REPO}")" "${hash}"
}

# VOZEVUDU_SANITIZER=asan (AddressSanitizer and UndefinedBehaviorSanitizer) or tsan (ThreadSanitizer)
# builds the package and its tests with that sanitizer in a workspace of its own: the default one with
# -asan or -tsan after its name (a VOZEVUDU_WS given is taken as it is). Debug, since Release's -O3
# would inline and reorder what the reports name; the runtimes linked statically, since GCC 12's
# shared ones ignore log_path (scripts/test sends the reports to files).
SANITIZER="${VOZEVUDU_SANITIZER:-}"
case "${SANITIZER}" in
  "") SANITIZER_FLAGS=() ;;
  asan) SANITIZER_FLAGS=(-fsanitize=address,undefined -fno-omit-frame-pointer -static-libasan -static-libubsan) ;;
  tsan) SANITIZER_FLAGS=(-fsanitize=thread -static-libtsan -include "${REPO}/test/sanitizers/tsan_timed_locks.h") ;;
  *)
    echo "VOZEVUDU_SANITIZER must be asan or tsan (got '${SANITIZER}')" >&2
    exit 1
    ;;
esac
WS="${VOZEVUDU_WS:-$(default_workspace)${SANITIZER:+-${SANITIZER}}}"
[[ "${WS}" == /* ]] || WS="${PWD}/${WS}"

# Debian packages, by what needs them: the build and `make run` (drive), the tests (test), the
# benchmarks, which draw their pictures with Debian's matplotlib (bench), and the lint (lint).
DRIVE_PACKAGES=(build-essential cmake ros-core-dev libstd-msgs-dev ros-std-msgs libros-rosgraph-msgs-dev)
TEST_PACKAGES=(
  "${DRIVE_PACKAGES[@]}" python3-rosgraph-msgs python3-rospy python3-rosbag googletest
  libgtest-dev python3-pytest python3-roswtf iproute2 nftables vde-switch vde2 tmux
)
BENCH_PACKAGES=("${TEST_PACKAGES[@]}" python3-matplotlib)
LINT_PACKAGES=(clang-format catkin-lint)
# make test-debian13: the chroot is made with debootstrap, filled with a clone (git) and mounted
# (mount, and mountpoint of util-linux).
DEBIAN13_PACKAGES=(debootstrap git util-linux mount)
# make deb: Debian's packaging tools and git (the copy of the checkout); scripts/deb adds the build
# dependencies that debian/control names. make test-deb: what make test-debian13 needs.
DEB_PACKAGES=(dpkg-dev debhelper lintian git)
TEST_DEB_PACKAGES=("${DEBIAN13_PACKAGES[@]}")

# install_missing_packages drive|test|bench|lint|debian13|deb|test_deb
install_missing_packages()
{
  local list="${1^^}_PACKAGES[@]"
  local missing=()
  local pkg
  for pkg in "${!list}"; do
    dpkg-query -W -f='${Status}' "${pkg}" 2>/dev/null | grep -q 'install ok installed' || missing+=("${pkg}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing Debian packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Lays out a catkin workspace in $WS from this package and the motors stand-in, then builds it.
# VOZEVUDU_MOTORS_DIR points at another motors package (the robot's own) to build against instead.
build_workspace()
{
  local motors_dir="${VOZEVUDU_MOTORS_DIR:-${REPO}/deps/motors}"
  case "${WS}/" in
    "${REPO}/"*)
      echo "The build workspace ${WS} is inside the checkout ${REPO}; choose a VOZEVUDU_WS outside it" >&2
      return 1
      ;;
  esac
  if [ -e "${WS}/src/vozevudu" ] && ! [ -L "${WS}/src/vozevudu" ]; then
    echo "${WS}/src/vozevudu is not a link this script made; choose another VOZEVUDU_WS" >&2
    return 1
  fi
  if [ -d "${REPO}/.ws" ]; then
    echo "Note: ${REPO}/.ws is a workspace of an earlier layout; rosrun finds the programs in it" \
      "a second time. Remove it: rm -rf ${REPO}/.ws" >&2
  fi
  mkdir -p "${WS}/src"
  # Marks the workspace as the project's own (the tests look for it).
  printf '%s\n' "${REPO}" >"${WS}/.vozevudu_workspace"
  ln -sfn "${REPO}" "${WS}/src/vozevudu"
  ln -sfn "$(cd "${motors_dir}" && pwd)" "${WS}/src/motors"
  local sanitized=()
  if [ -n "${SANITIZER}" ]; then
    sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=${SANITIZER_FLAGS[*]}"
      "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS[*]}")
  fi
  (cd "${WS}" && catkin_make -DPYTHON_EXECUTABLE=/usr/bin/python3 -DCATKIN_ENABLE_TESTING=ON "${sanitized[@]}" "$@")
}

source_workspace()
{
  # setup.bash reads unset variables; it is not ours to fix.
  set +u
  # shellcheck disable=SC1091
  source "${WS}/devel/setup.bash"
  set -u
}

# For the benchmarks: builds both programs and the benchmark's own (bench/, into ${WS}/bench), sources
# the workspace and exports where bench/*.py find the programs.
build_benchmarks()
{
  build_workspace tavik_teleop tavik_teleop_userinput motor_guard >&2
  source_workspace
  cmake -S "${REPO}/bench" -B "${WS}/bench" >&2
  cmake --build "${WS}/bench" -j "$(nproc)" >&2
  export VOZEVUDU_WS="${WS}" VOZEVUDU_BENCH_BIN="${WS}/bench"
}

# For the scripts that run the keyboard node in this terminal: refuses, in one line and with status
# 1, a robot name that is not a valid ROS name or a standard input that is not a terminal. WHO names
# the script in the message. Sets NAME. Usage: require_name_and_terminal WHO "$@"
require_name_and_terminal()
{
  local who="$1"
  shift
  NAME="${1:-}"
  if [ $# -ne 1 ] || ! [[ "${NAME}" =~ ^[A-Za-z][A-Za-z0-9_]*$ ]]; then
    echo "${who}: the robot name must be a valid ROS name: letters, digits and underscores, starting with a" \
      "letter (got '${NAME}')" >&2
    exit 1
  fi
  if ! [ -t 0 ]; then
    echo "${who}: the keyboard node reads keys from a terminal; run this in one" >&2
    exit 1
  fi
}

# Refuses, in one line and with status 1, a ROS_MASTER_URI that is not http://HOST:PORT (a slash may
# end it), before anything is installed, built or started. WHO names the script in the message.
require_master_uri()
{
  local who="$1" uri="${ROS_MASTER_URI:-}"
  local form='^http://([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\]):([0-9]{1,5})/?$'
  if [[ "${uri}" =~ ${form} ]] && ((10#${BASH_REMATCH[3]} >= 1 && 10#${BASH_REMATCH[3]} <= 65535)); then
    return 0
  fi
  echo "${who}: ROS_MASTER_URI must be http://HOST:PORT, such as http://localhost:11311 (got '${uri}')" >&2
  exit 1
}

# Asks the master at ROS_MASTER_URI a question: scripts/graph.py says which. Python starts with
# SIGINT ignored, so that Ctrl-C during its start prints no traceback; graph.py takes SIGINT back as
# its first step.
graph()
{
  (
    trap '' INT
    exec /usr/bin/python3 "${REPO}/scripts/graph.py" "$@"
  )
}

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

# The live status line (scripts/status_line.py) as the last line of this terminal, when standard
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
  for ((tries = 0; tries < 30; tries++)); do
    [[ "$(cut -d')' -f2- "/proc/${STATUS_PID}/stat" 2>/dev/null)" =~ ^\ [^Z] ]] || break
    sleep 0.05
  done
  kill -TERM "${STATUS_PID}" 2>/dev/null || true
  wait "${STATUS_PID}" 2>/dev/null || true
  STATUS_PID=""
}
