#!/usr/bin/env bash
# Configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja ${VELK_CMAKE_ARGS:-} >/dev/null
cmake --build build
