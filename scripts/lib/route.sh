# What the run routes (scripts/run, scripts/keys) check and ask before they start anything.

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

# The start line of a run route: "WHO: hold a cursor key to drive; HOW IT STOPS. Ctrl-C stops.", one
# sentence the terminal is not left to cut: wrapped at the spaces to the terminal's width (less one
# column), when standard output is one. HOW names how the robot ends a hold: start_line_stops gives
# it for tavik_teleop's window. Usage: start_line "Driving robot r1" "$(start_line_stops true 0.5)"
start_line()
{
  local text="$1: hold a cursor key to drive; $2. Ctrl-C stops." size cols=0
  if [ -t 1 ] && size="$(stty size 2>/dev/null)"; then
    cols="${size#* }"
  fi
  if ((cols > 1)); then
    printf '%s\n' "${text}" | fold -s -w $((cols - 1)) | sed 's/ *$//'
  else
    printf '%s\n' "${text}"
  fi
}

# How the robot ends a hold, by tavik_teleop's window: LEARN (true: it learns the key repeat) and
# MAX_WAIT (seconds a press counts). Usage: start_line_stops LEARN MAX_WAIT
start_line_stops()
{
  if [ "$1" = true ]; then
    printf '%s' "it stops just after the key's repeat ends ($2 s a press until learned)"
  else
    printf '%s' "each press drives $2 s"
  fi
}
