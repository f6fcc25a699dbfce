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
WS="${VOZEVUDU_WS:-$(default_workspace)}"
[[ "${WS}" == /* ]] || WS="${PWD}/${WS}"

# Debian packages, by what needs them: the build and `make run` (drive), the tests (test) and the
# lint (lint).
DRIVE_PACKAGES=(build-essential cmake ros-core-dev libstd-msgs-dev ros-std-msgs)
TEST_PACKAGES=(
  "${DRIVE_PACKAGES[@]}" libros-rosgraph-msgs-dev python3-rosgraph-msgs python3-rospy googletest
  libgtest-dev python3-pytest iproute2 nftables vde-switch vde2
)
LINT_PACKAGES=(clang-format catkin-lint)

# install_missing_packages drive|test|lint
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
  (cd "${WS}" && catkin_make -DPYTHON_EXECUTABLE=/usr/bin/python3 -DCATKIN_ENABLE_TESTING=ON "$@")
}

source_workspace()
{
  # setup.bash reads unset variables; it is not ours to fix.
  set +u
  # shellcheck disable=SC1091
  source "${WS}/devel/setup.bash"
  set -u
}
