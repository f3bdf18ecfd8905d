#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and UBSan) in build-fuzz/ and
# runs each for the given time, at most FUZZ_JOBS at once (default 4).
#
#   bash scripts/fuzz.sh [seconds] [target...]      (default: 60 seconds, every target)
#
# Seeds come from fuzz/corpus/<target>/; what the fuzzer adds stays in build-fuzz/corpus/
# (not kept in git). A crash, time-out, leak or memory blow-up is written to
# fuzz/crashes/<target>/, which the normal test suite replays: commit it with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
jobs=${FUZZ_JOBS:-4}
max_len=${FUZZ_MAX_LEN:-8192}

all=()
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  case "$name" in fuzz_input | replay_main) continue ;; esac
  all+=("$name")
done
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

# clang and its libFuzzer runtime come with the rest of what the build needs.
bash scripts/setup.sh
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing (apt-get install clang)" >&2
  exit 1
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/log"; then
  cat "$probe/log" >&2
  echo "fuzz: clang++ cannot link libFuzzer programs (apt-get install libclang-rt-dev)" >&2
  exit 1
fi

# The rest of the core comes from the normal build, uninstrumented.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B build -G Ninja ${VELK_CMAKE_ARGS:-} >/dev/null
cmake --build build --target velk_core
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELK_FUZZ=ON -DVELK_FUZZ_CORE="$PWD/build/libvelk_core.a" -DBUILD_TESTING=OFF \
  -DVELK_BUILD_FRONTEND=OFF -DVELK_PCH=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/logs
run_one() {
  local t=$1
  mkdir -p "build-fuzz/corpus/$t" "fuzz/crashes/$t"
  # Leak detection is on by default; -close_fd_mask keeps the core's own logging out of the way
  # (libFuzzer and the sanitizers still report). The time-out leaves room for a loaded machine:
  # a unit that hangs still trips it.
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -max_len="$max_len" -detect_leaks=1 -report_slow_units=60 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="fuzz/crashes/$t/" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
    >"build-fuzz/logs/$t.log" 2>&1
}

declare -A status
pending=("${targets[@]}")
running=()
declare -A pid_of
while [ ${#pending[@]} -gt 0 ] || [ ${#running[@]} -gt 0 ]; do
  while [ ${#running[@]} -lt "$jobs" ] && [ ${#pending[@]} -gt 0 ]; do
    t=${pending[0]}
    pending=("${pending[@]:1}")
    echo "fuzz: $t for ${seconds}s"
    run_one "$t" &
    pid_of[$t]=$!
    running+=("$t")
  done
  wait -n || true
  still=()
  for t in "${running[@]}"; do
    if kill -0 "${pid_of[$t]}" 2>/dev/null; then
      still+=("$t")
    else
      if wait "${pid_of[$t]}"; then status[$t]=ok; else status[$t]=FAILED; fi
    fi
  done
  running=("${still[@]}")
done

failed=0
printf '%-16s %-7s %14s %10s %10s\n' target result executions cov ft
for t in "${targets[@]}"; do
  log="build-fuzz/logs/$t.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  printf '%-16s %-7s %14s %10s %10s\n' "$t" "${status[$t]}" "${execs:-?}" "${cov:-?}" "${ft:-?}"
  [ "${status[$t]}" = ok ] || failed=1
done
if [ $failed -ne 0 ]; then
  echo "fuzz: failures; see build-fuzz/logs/ and fuzz/crashes/" >&2
fi
exit $failed
