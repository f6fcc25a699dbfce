# Key releases in the run routes: the keyboard node asks its terminal whether it reports them
# (~key_release, on unless KEY_RELEASE=0) and says which in one line; the start line then says which
# way this terminal stops the robot.

# Refuses, in one line and with status 1, a KEY_RELEASE other than 1 (default) or 0. WHO names the
# script in the message. Sets KEYBOARD_ARGS, the keyboard node's arguments after the robot name.
require_key_release()
{
  KEY_RELEASE="${KEY_RELEASE:-1}"
  if [ "${KEY_RELEASE}" != 1 ] && [ "${KEY_RELEASE}" != 0 ]; then
    echo "$1: KEY_RELEASE must be 1 (a hold stops when the key comes up, where the terminal reports it) or 0" \
      "(the key repeat stops it) (got '${KEY_RELEASE}')" >&2
    exit 1
  fi
  KEYBOARD_ARGS=()
  [ "${KEY_RELEASE}" = 0 ] || KEYBOARD_ARGS=(_key_release:=true)
  return 0
}

# The start line (start_line in route.sh) for either answer of the keyboard node, wrapped for this
# terminal now, before the status line takes the output: START_KEYUP where the terminal reports key
# releases ("it stops when the key comes up"), START_REPEAT where it does not (HOW, tavik_teleop's
# window). TAKES false (a robot's tavik_teleop that takes no releases) makes both START_REPEAT.
# Usage: start_lines_for_keyboard WHO HOW [TAKES]
start_lines_for_keyboard()
{
  local size cols=0
  if [ -t 1 ] && size="$(stty size 2>/dev/null)"; then
    cols="${size#* }"
  fi
  START_REPEAT="$(start_line_for "${cols}" "$1" "$2")"
  START_KEYUP="$(start_line_for "${cols}" "$1" "it stops when the key comes up")"
  [ "${3:-true}" = true ] || START_KEYUP="${START_REPEAT}"
  return 0
}

# The keyboard node's standard output (fd KEYBOARD_OUT, which run_keyboard_node gives it) through a
# reader that passes each line on and, once the node has said whether its terminal reports key
# releases, prints the start line before that line: START_KEYUP where it does, START_REPEAT where it
# does not. It writes which into ${TTY_DIR}/stops ("key-up" or "repeat") for the run's last words.
# With KEY_RELEASE=0 the node asks nothing: START_REPEAT at once. end_keyboard_output closes it
# after the node.
start_line_from_keyboard()
{
  set -- "${START_KEYUP}" "${START_REPEAT}"
  # The node's lines reach the reader as they are logged, also where standard output is a file.
  export ROSCONSOLE_STDOUT_LINE_BUFFERED=1
  if [ "${KEY_RELEASE}" = 0 ]; then
    printf '%s\n' "$2"
    echo repeat >"${TTY_DIR}/stops"
    KEYBOARD_OUT=1
    return 0
  fi
  exec {KEYBOARD_OUT}> >(
    trap '' INT
    said=false ready="" pending=""
    while :; do
      part=""
      if IFS= read -r -t 0.5 part; then
        line="${pending}${part}" pending=""
      elif (($? > 128)); then
        # Nothing for half a second (what came of a line waits for its end).
        pending+="${part}"
        if [ "${said}" = false ] && [ -n "${ready}" ] && ((EPOCHSECONDS - ready >= 3)); then
          # A node that does not say (it asks 1 s at most): the key repeat, as it always was.
          said=true
          printf '%s\n' "$2"
        fi
        continue
      else
        line="${pending}${part}" pending=""
        [ -n "${line}" ] || break # the end of the node's output
      fi
      [[ "${line}" == *"press keys to start moving!"* ]] && ready="${EPOCHSECONDS}"
      if [ "${said}" = false ] && [[ "${line}" == *"this terminal "*" key releases"* ]]; then
        said=true
        # The start line and the node's own in one write, so that the two come together.
        if [[ "${line}" == *"this terminal reports key releases"* ]]; then
          echo key-up >"${TTY_DIR}/stops"
          printf '%s\n%s\n' "$1" "${line}"
        else
          echo repeat >"${TTY_DIR}/stops"
          printf '%s\n%s\n' "$2" "${line}"
        fi
        continue
      fi
      printf '%s\n' "${line}"
    done
  )
  KEYBOARD_READER=$!
}

# Closes the keyboard node's output once it has ended, and waits for its reader to pass on the rest.
KEYBOARD_OUT=1 KEYBOARD_READER=""
end_keyboard_output()
{
  [ -n "${KEYBOARD_READER}" ] || return 0
  exec {KEYBOARD_OUT}>&-
  KEYBOARD_OUT=1
  wait "${KEYBOARD_READER}" 2>/dev/null || true
  KEYBOARD_READER=""
}

# How this terminal stopped the robot, as the keyboard node said: key-up, repeat, or nothing when it
# did not say.
stops_by()
{
  cat "${TTY_DIR}/stops" 2>/dev/null || true
}

# roscpp leaves the keyboard node's _key_release:=true on the master, where a keyboard node of the
# same name started later without it would find it: keep_keyboard_params saves the parameters and
# starts a keeper (scripts/graph.py keep-params, ended with the script also when it is killed
# outright) that puts that one back as it was when put_back_keyboard_params, or the script's death,
# tells it. On a master the script starts itself there is nothing to keep.
KEYBOARD_PARAMS_PID=""
keep_keyboard_params()
{
  [ "${KEY_RELEASE}" = 1 ] || return 0
  graph params >"${TTY_DIR}/params" || return 0
  setpriv --pdeathsig TERM /usr/bin/python3 "${REPO}/scripts/graph.py" keep-params "${TTY_DIR}/params" - \
    "/${NAME}_tavik_teleop_userinput" </dev/null >/dev/null 2>&1 &
  KEYBOARD_PARAMS_PID=$!
}

put_back_keyboard_params()
{
  [ -n "${KEYBOARD_PARAMS_PID}" ] || return 0
  kill -TERM "${KEYBOARD_PARAMS_PID}" 2>/dev/null || true
  wait "${KEYBOARD_PARAMS_PID}" 2>/dev/null || true
  KEYBOARD_PARAMS_PID=""
}
