#!/usr/bin/env bash
# Configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths below the checkout reach the compiler cache relative to it, so another clone on the same
# machine (CI's, a second work tree) finds what this one compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B build -G Ninja ${VELK_CMAKE_ARGS:-} >/dev/null
cmake --build build
