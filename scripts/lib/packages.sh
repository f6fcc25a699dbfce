# The Debian packages the project's scripts install, by what needs them (sourced by scripts/common.sh).

# Debian packages, by what needs them: the build and `make run` (drive), the tests (test), the
# benchmarks, which draw their pictures with Debian's matplotlib (bench), and the lint (lint). The
# tests' real terminal is kitty on Xvfb, keys sent through XTest (python3-xlib), drawn by Mesa's
# software OpenGL in a font of Debian's.
DRIVE_PACKAGES=(build-essential cmake ros-core-dev libstd-msgs-dev ros-std-msgs libros-rosgraph-msgs-dev)
TEST_PACKAGES=(
  "${DRIVE_PACKAGES[@]}" python3-rosgraph-msgs python3-rospy python3-rosbag python3-std-srvs googletest
  libgtest-dev python3-pytest python3-roswtf iproute2 nftables vde-switch vde2 tmux
  kitty xvfb python3-xlib libgl1-mesa-dri fonts-dejavu-core
)
BENCH_PACKAGES=("${TEST_PACKAGES[@]}" python3-matplotlib)
LINT_PACKAGES=(clang-format catkin-lint)
# make test-debian13: the chroot is made with debootstrap, filled with a clone (git) and mounted
# (mount, and mountpoint of util-linux).
DEBIAN13_PACKAGES=(debootstrap git util-linux mount)
# make deb: Debian's packaging tools and git (the copy of the checkout); scripts/deb adds the build
# dependencies that debian/control names. make test-deb: what make test-debian13 needs.
DEB_PACKAGES=(dpkg-dev debhelper lintian git)
TEST_DEB_PACKAGES=("${DEBIAN13_PACKAGES[@]}" systemd-container)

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
