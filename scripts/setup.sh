#!/usr/bin/env bash
# Installs whatever this machine lacks to build and test the project. Safe to run again:
# it is quiet and quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ccache git patch
  libgit2-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libre2-dev libmd4c-dev libzip-dev zlib1g-dev libdeflate-dev libbrotli-dev
  uuid-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  libwebkit2gtk-4.1-dev
  chromium xvfb xauth
  # Japanese glyphs, so that the browser tests measure and draw the Japanese screens as they are.
  fonts-ipafont-gothic
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A Node.js that every pinned front-end package accepts: the machine's, or a pinned one in .tools/.
bash scripts/setup_node.sh
npm="$PWD/.tools/bin/npm"

# Front-end and grammar packages: only where a lock file pins them and nothing is installed yet.
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && "$npm" ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
done < <(find . -name package-lock.json -not -path '*/node_modules/*' -not -path './build*' -not -path './.tools/*' 2>/dev/null)
