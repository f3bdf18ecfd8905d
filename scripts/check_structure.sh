#!/usr/bin/env bash
# Checks the shape of src/ that a newcomer relies on, and lists what is worth reading:
#   - threads are started in two places only: support/workers (blocking jobs, loops owned by
#     a component) and the engine's run time (its named tasks, its timers);
#   - no source file is longer than 700 lines;
#   - the engine (src/quorrel/) does not reach up into the bridge, the front end's commands,
#     the application, the shell or the socket server, and the bridge not into the commands
#     or the application.
# Exits 1 when any of these fails. Then lists the source files without a test at the same
# path under tests/ (a list to read, not a gate).
set -uo pipefail
cd "$(dirname "$0")/.."

failed=0

# `std::thread(` and kept `std::thread` members alike; std::this_thread and the processor
# count are not threads started.
# std::async and pthread_create start threads as well. The one exception: the front end's
# context is built once at start on a thread whose stack size it sets itself, whatever the
# process's stack limit gives a kept thread.
threads=$(grep -rnE 'std::(j)?thread\b|std::async\(|pthread_create\(' src --include='*.cpp' --include='*.hpp' |
  grep -vE 'std::thread::(hardware_concurrency|id)|std::this_thread' |
  grep -vE '^src/support/workers\.(c|h)pp:|^src/quorrel/runtime\.(c|h)pp:|^src/shell/context\.cpp:[0-9]+:  const int started = pthread_create\(' || true)
if [ -n "$threads" ]; then
  echo "structure: threads started outside support/workers and the run time:"
  echo "$threads" | sed 's/^/  /'
  failed=1
fi

long=$(find src -name '*.cpp' -o -name '*.hpp' | sort | while read -r f; do
  n=$(wc -l < "$f")
  [ "$n" -gt 700 ] && echo "  $f ($n lines)"
done)
if [ -n "$long" ]; then
  echo "structure: source files over 700 lines:"
  echo "$long"
  failed=1
fi

# An include names a file from the top of src/ ("bridge/x.hpp"), or relative to the including
# file ("../bridge/x.hpp"); both are caught, with quotes or angle brackets.
upward_includes() {
  local from=$1 floors=$2
  grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]([.][.]/)*($floors)/" "$from" \
    --include='*.cpp' --include='*.hpp' || true
}

# A type declared ahead of use reaches up as well as an include does.
upward=$({
  upward_includes src/quorrel 'bridge|commands|app|shell|tovik'
  grep -rnE '(^|[^[:alnum:]_:])(bridge|commands|app|shell|tovik)::|namespace (bridge|commands|app|shell|tovik)\b' \
    src/quorrel --include='*.cpp' --include='*.hpp' || true
})
if [ -n "$upward" ]; then
  echo "structure: the engine naming the bridge, commands, application, shell or socket server:"
  echo "$upward" | sed 's/^/  /'
  failed=1
fi

upward=$(upward_includes src/bridge 'commands|app')
if [ -n "$upward" ]; then
  echo "structure: the bridge including the commands or the application:"
  echo "$upward" | sed 's/^/  /'
  failed=1
fi

# Reading list: a source without tests/<same path>_test.cpp.
untested=$(find src -name '*.cpp' | sort | while read -r f; do
  rel=${f#src/}
  [ -e "tests/${rel%.cpp}_test.cpp" ] || echo "  $f"
done)
if [ -n "$untested" ]; then
  echo "structure: $(echo "$untested" | wc -l) of $(find src -name '*.cpp' | wc -l) source files have no test at their own path:"
  echo "$untested"
fi

[ "$failed" -eq 0 ] && echo "structure: threads, file lengths and layering hold"
exit "$failed"
