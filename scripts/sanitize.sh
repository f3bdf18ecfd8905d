#!/usr/bin/env bash
# Builds the C++ tests under the sanitizers and runs them, each kind in a build folder of its
# own: AddressSanitizer with UBSan and leak checks in build-asan/, ThreadSanitizer in
# build-tsan/. Any report fails the test it came from.
#
#   bash scripts/sanitize.sh [asan|tsan|all] [ctest arguments...]      (default: all)
#
# SANITIZE_JOBS sets the parallel compiles and tests (default: the processor count);
# VELK_CMAKE_ARGS is passed to the configure step as in scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
[ $# -gt 0 ] && shift
case "$mode" in
  asan | tsan | all) ;;
  *)
    echo "usage: bash scripts/sanitize.sh [asan|tsan|all] [ctest arguments...]" >&2
    exit 2
    ;;
esac
jobs=${SANITIZE_JOBS:-$(nproc 2>/dev/null || echo 2)}
here=$PWD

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

# One pass: configure, build the test programs and the application (its front end embedded from
# frontend/dist as it stands), run the C++ tests and the fuzz seed replays.
run_pass() {
  local name=$1 dir=$2 sanitizers=$3
  shift 3
  echo "sanitize: $name in $dir/"
  cmake -S . -B "$dir" -G Ninja -DVELK_SANITIZE="$sanitizers" -DVELK_BUILD_FRONTEND=OFF \
    ${VELK_CMAKE_ARGS:--DVELK_DEBUG_INFO=OFF} >/dev/null
  cmake --build "$dir" -j "$jobs" --target velk_tests velk_fuzz_replay velk-code
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -E '^frontend_' "$@"
}

status=0
if [ "$mode" = asan ] || [ "$mode" = all ]; then
  run_pass "AddressSanitizer and UBSan" build-asan "address;undefined" "$@" || status=1
fi
if [ "$mode" = tsan ] || [ "$mode" = all ]; then
  run_pass "ThreadSanitizer" build-tsan thread "$@" || status=1
fi
exit $status
