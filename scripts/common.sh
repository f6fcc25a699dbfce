# Shared by the project's scripts: where things are, and a PATH on which the ROS tools work.
# Debian's ROS tools need Debian's python3; a python3 of pyenv or a venv earlier on PATH lacks the
# ROS modules, so /usr/bin comes first.
export PATH="/usr/bin:/bin:/usr/sbin:/sbin:${PATH}"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WS="${VOZEVUDU_WS:-${REPO}/.ws}"

# Debian packages the build, the programs and the tests need.
DEBIAN_PACKAGES=(
  build-essential cmake ros-core-dev libstd-msgs-dev ros-std-msgs libros-rosgraph-msgs-dev
  python3-rosgraph-msgs python3-rospy googletest libgtest-dev python3-pytest catkin-lint
  clang-format iproute2 nftables vde-switch vde2
)

install_missing_packages()
{
  local missing=()
  local pkg
  for pkg in "${DEBIAN_PACKAGES[@]}"; do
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
  mkdir -p "${WS}/src"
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
