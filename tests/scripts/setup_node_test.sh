#!/usr/bin/env bash
# The Node.js of the build: the set-up refuses one that the pinned packages do not accept (Debian
# 12's 18.x among them) and then takes its pinned one, never its own record for the machine's;
# and the build runs the Node.js the set-up chose, npm's children included.
#   setup_node_test.sh <node the build runs> <npm the build runs>
set -uo pipefail
cd "$(dirname "$0")/../.."
build_node=$1
build_npm=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Version ranges as the lock files write them.
"$build_node" --input-type=module - <<'EOF' || failures=$((failures + 1))
import { satisfies } from './scripts/node_check.mjs';
const cases = [
  ['v18.20.4', '^20.19.0 || >=22.12.0', false],
  ['v20.18.3', '^20.19.0 || >=22.12.0', false],
  ['v20.19.0', '^20.19.0 || >=22.12.0', true],
  ['v22.11.0', '^20.19.0 || >=22.12.0', false],
  ['v22.12.0', '^20.19.0 || >=22.12.0', true],
  ['v18.20.4', '^18 || ^20 || >= 21', true],
  ['v21.0.0', '^18 || ^20 || >= 21', true],
  ['v19.9.0', '^18 || ^20 || >= 21', false],
  ['v0.2.9', '^0.2.3', true],
  ['v0.3.0', '^0.2.3', false],
  ['v1.2.9', '~1.2.3', true],
  ['v1.3.0', '~1.2.3', false],
  ['v15.9.9', '>=14 <16', true],
  ['v16.0.0', '>=14 <16', false],
  ['v10.9.0', '8 - 10', true],
  ['v11.0.0', '8 - 10', false],
  ['v20.0.0', '*', true],
  ['v20.0.0', 'lts', null],
];
let bad = 0;
for (const [version, range, want] of cases) {
  const got = satisfies(version, range);
  if (got !== want) {
    console.log(`FAIL: ${version} against "${range}": ${got}, expected ${want}`);
    bad++;
  }
}
process.exitCode = bad ? 1 : 0;
EOF

# Debian 12's Node.js is refused against the real lock files; the pinned one is taken.
if out=$("$build_node" scripts/node_check.mjs v18.20.4); then fail "Node.js 18 accepted"; fi
[[ $out == *"is not accepted by"* ]] || fail "no reason given for Node.js 18: $out"
pinned=$(sed -n 's/^NODE_VERSION=//p' scripts/setup_node.sh)
"$build_node" scripts/node_check.mjs "v$pinned" >/dev/null || fail "the pinned Node.js $pinned is refused"

# The choice, on a PATH of the system's programs without any node or npm, plus fakes.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sys" "$work/old" "$work/new" "$work/recorded/.tools/bin"
for f in /usr/local/bin/* /usr/bin/* /bin/*; do
  case "${f##*/}" in node | nodejs | npm | npx) continue ;; esac
  [ -e "$work/sys/${f##*/}" ] || ln -s "$f" "$work/sys/${f##*/}"
done
fake() {  # a node that reports `version` and runs scripts with the build's node
  printf '#!/bin/sh\n[ "$1" = --version ] && { echo %s; exit 0; }\nexec %q "$@"\n' "$2" "$build_node" >"$1/node"
  printf '#!/bin/sh\nexit 0\n' >"$1/npm"
  chmod 755 "$1/node" "$1/npm"
}
fake "$work/old" v18.20.4
fake "$work/new" "v$pinned"
plan() { PATH="$1" bash scripts/setup_node.sh --plan; }
while IFS='|' read -r name path want; do
  got=$(plan "$path" 2>&1)
  [ "$got" = "$want" ] || fail "$name: '$got', expected '$want'"
done <<EOF
no Node.js|$work/sys|pinned $pinned
Debian 12's|$work/old:$work/sys|pinned $pinned
an accepted one|$work/new:$work/sys|machine $work/new/node
an accepted one after an old one|$work/old:$work/new:$work/sys|pinned $pinned
EOF
# The set-up's own record is never taken for the machine's Node.js.
if [ -d .tools/bin ]; then
  got=$(PATH="$PWD/.tools/bin:$work/sys" bash scripts/setup_node.sh --plan 2>&1)
  [ "$got" = "pinned $pinned" ] || fail "its own record taken: '$got'"
fi

# The build runs the set-up's choice: Vite, Vitest and the browser tests alike.
if [ -x .tools/bin/node ] && [ -x .tools/bin/npm ]; then
  chosen=$(readlink -f .tools/bin/node)
  [ "$(readlink -f "$build_node")" = "$chosen" ] || fail "the build runs $build_node, the set-up chose $chosen"
  [ "$(readlink -f "$build_npm")" = "$(readlink -f .tools/bin/npm)" ] ||
    fail "the build runs $build_npm, not the set-up's npm"
  under_npm=$(cd frontend && "$build_npm" exec --offline -c 'node -p process.execPath' 2>/dev/null)
  [ "$(readlink -f "$under_npm")" = "$chosen" ] || fail "npm's scripts run $under_npm, the set-up chose $chosen"
  "$chosen" scripts/node_check.mjs >/dev/null || fail "the chosen Node.js is refused: $("$chosen" scripts/node_check.mjs)"
  echo "the build runs $("$chosen" --version) at $chosen, as the set-up chose"
elif [ "${CI:-}" = true ]; then
  fail "no Node.js recorded by the set-up"
else
  echo "no Node.js recorded: the set-up has not run here; the build takes the one on PATH"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "setup_node: all checks passed"
