#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Tests need no debug information, and a build without it is markedly faster.
VELK_CMAKE_ARGS="${VELK_CMAKE_ARGS:--DVELK_DEBUG_INFO=OFF}" bash scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$((jobs * 2))" "$@"
