# The build workspace: where it is, how it is laid out and built (sourced by scripts/common.sh).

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
