#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
# velkcode:// links opened elsewhere reach the application.
bash scripts/install-desktop-entry.sh || echo "The desktop entry for velkcode:// links was not installed; links will not reach the application." >&2
exec ./build/velk-code "$@"
