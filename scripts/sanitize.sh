#!/usr/bin/env bash
# Builds the C++ tests under the sanitizers and runs them, each kind in a build folder of its
# own: AddressSanitizer with UBSan and leak checks in build-asan/, ThreadSanitizer in
# build-tsan/. Any report fails the test it came from.
#
#   bash scripts/sanitize.sh [asan|tsan|all|ci] [ctest arguments...]      (default: all)
#
# `ci` is CI's pass: AddressSanitizer and UBSan over the tests where memory faults show best
# (the CMake option VELK_CHECKED_TESTS_ONLY lists them) and every fuzz seed replay, in
# build-asan-ci/; the other modes run every C++ test.
#
# SANITIZE_JOBS sets the parallel compiles and tests (default: the processor count);
# VELK_CMAKE_ARGS is passed to the configure step as in scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
[ $# -gt 0 ] && shift
case "$mode" in
  asan | tsan | all | ci) ;;
  *)
    echo "usage: bash scripts/sanitize.sh [asan|tsan|all|ci] [ctest arguments...]" >&2
    exit 2
    ;;
esac
jobs=${SANITIZE_JOBS:-$(nproc 2>/dev/null || echo 2)}
here=$PWD
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

bash scripts/setup.sh

# Set before the build too: test discovery runs the instrumented test program.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$here/scripts/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1"
if [ -f scripts/sanitize/tsan.supp ]; then
  TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$here/scripts/sanitize/tsan.supp"
fi
export TSAN_OPTIONS

# One pass: configure, build the test programs (and, for the whole suite, the application, its
# front end embedded from frontend/dist as it stands), run the C++ tests and the fuzz seed replays.
# Most tests wait on sockets and children, so they run two to a processor.
run_pass() {
  local name=$1 dir=$2 sanitizers=$3 checked=$4
  shift 4
  local targets=(velk_tests velk_fuzz_replay)
  [ "$checked" = OFF ] && targets+=(velk-code)
  echo "sanitize: $name in $dir/"
  cmake -S . -B "$dir" -G Ninja -DVELK_SANITIZE="$sanitizers" -DVELK_BUILD_FRONTEND=OFF \
    -DVELK_CHECKED_TESTS_ONLY="$checked" ${VELK_CMAKE_ARGS:--DVELK_DEBUG_INFO=OFF} >/dev/null
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  ctest --test-dir "$dir" --output-on-failure -j "$((jobs * 2))" -E '^frontend_' "$@"
}

status=0
if [ "$mode" = ci ]; then
  run_pass "AddressSanitizer and UBSan (CI's tests)" build-asan-ci "address;undefined" ON "$@" || status=1
fi
if [ "$mode" = asan ] || [ "$mode" = all ]; then
  run_pass "AddressSanitizer and UBSan" build-asan "address;undefined" OFF "$@" || status=1
fi
if [ "$mode" = tsan ] || [ "$mode" = all ]; then
  run_pass "ThreadSanitizer" build-tsan thread OFF "$@" || status=1
fi
exit $status
