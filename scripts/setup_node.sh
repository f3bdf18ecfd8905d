#!/usr/bin/env bash
# Chooses the Node.js that builds and tests the front end and records it in .tools/bin (node,
# and npm running under it), which the build uses. The machine's own Node.js when every package
# pinned in the lock files accepts it (scripts/node_check.mjs); otherwise (Debian 12 packages
# only 18.x, or no Node.js at all) a pinned Node.js and npm, fetched with npm from the same
# registry as the front end's packages, checked against the digests below and unpacked into
# .tools/. Nothing outside the checkout is changed but Debian's npm installed where no npm exists
# to fetch with.
#   scripts/setup_node.sh          choose, install when needed, record
#   scripts/setup_node.sh --plan   print the choice only: "machine <node>" or "pinned <version>"
set -euo pipefail
cd "$(dirname "$0")/.."

NODE_VERSION=24.24.0
NPM_VERSION=11.19.1
# SHA-512 of the packages' tarballs (the registry's integrity values, in hex).
declare -A NODE_SHA512=(
  [x64]=c5837803b5c0718c66a8806db5293b7ea73e6c9cec668203eef3a446dd10d793f6d528dcf4d7683905a4f78618b3c2d035a09484decfd0acf4aae0bb43afbf4c
  [arm64]=a71420e8d4b23526c391cfe4a7533e0225562f9a629a5f86c00eea565868fdcc1d27fec41dbc561a5c8ce2b9da0edb1237aa294484506f79add2dce8b250e8b5
)
NPM_SHA512=cedb312b1b7f92421a02cfb68b4194e88f8346651dacd6acc5364a25ef5309d4a32b19616a1ff8aff865e7280c0fa5c0835a99f5cd93368991e2a80ec9da75d2

tools="$PWD/.tools"
tmp=""

# The first program `name` on PATH that is not one recorded here.
machine_program() {
  local name=$1 dir own
  own=$(readlink -f "$tools" 2>/dev/null || echo "$tools")
  local IFS=:
  for dir in $PATH; do
    [ -n "$dir" ] || continue
    case "$(readlink -f "$dir" 2>/dev/null)/" in "$own"/*) continue ;; esac
    if [ -f "$dir/$name" ] && [ -x "$dir/$name" ]; then
      echo "$dir/$name"
      return 0
    fi
  done
  return 1
}

# Whether `node` is a Node.js the pinned packages accept; says why not on standard output.
accepted() {
  local node=$1 version
  version=$("$node" --version 2>/dev/null) || { echo "$node does not run"; return 1; }
  "$node" scripts/node_check.mjs "$version" 2>&1 || return 1
}

platform_arch() {
  case "$(uname -m)" in
    x86_64 | amd64) echo x64 ;;
    aarch64 | arm64) echo arm64 ;;
    *) return 1 ;;
  esac
}

verify() {
  local file=$1 want=$2
  [ "$(sha512sum "$file" | cut -d' ' -f1)" = "$want" ] || {
    echo "setup: $(basename "$file") does not have the pinned SHA-512; refusing it" >&2
    return 1
  }
}

# Fetches, checks and unpacks the pinned Node.js and npm into `prefix`.
install_pinned() {
  local arch=$1 prefix=$2 npm
  if ! npm=$(machine_program npm); then
    # Only to fetch with: Debian's npm, whatever its Node.js.
    echo "setup: installing Debian's npm to fetch Node.js $NODE_VERSION"
    local sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
    npm=$(machine_program npm)
  fi
  echo "setup: fetching Node.js $NODE_VERSION and npm $NPM_VERSION into .tools/"
  mkdir -p "$tools"
  tmp=$(mktemp -d "$tools/fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && "$npm" pack --no-audit --no-fund --loglevel=error "node-linux-$arch@$NODE_VERSION" "npm@$NPM_VERSION" >/dev/null)
  verify "$tmp/node-linux-$arch-$NODE_VERSION.tgz" "${NODE_SHA512[$arch]}"
  verify "$tmp/npm-$NPM_VERSION.tgz" "$NPM_SHA512"
  mkdir -p "$tmp/prefix/lib/node_modules/npm"
  tar -xzf "$tmp/node-linux-$arch-$NODE_VERSION.tgz" -C "$tmp/prefix" --strip-components=1 --no-same-owner
  tar -xzf "$tmp/npm-$NPM_VERSION.tgz" -C "$tmp/prefix/lib/node_modules/npm" --strip-components=1 --no-same-owner
  [ "$("$tmp/prefix/bin/node" --version)" = "v$NODE_VERSION" ]
  rm -rf "$prefix"
  mv "$tmp/prefix" "$prefix"
  rm -rf "$tmp"
}

# .tools/bin/node is the chosen node; .tools/bin/npm runs the chosen npm with that node first on
# PATH, so the programs npm starts (Vite, Vitest, tsc) run under it too.
record() {
  local node=$1 npm=$2 bin="$tools/bin"
  mkdir -p "$bin"
  ln -sfn "$node" "$bin/node"
  local dir
  dir=$(dirname "$node")
  {
    echo '#!/bin/sh'
    echo '# Written by scripts/setup_node.sh: npm under the Node.js that the set-up chose.'
    printf 'PATH=%q:"$PATH" exec %q "$@"\n' "$dir" "$npm"
  } >"$bin/npm.new"
  chmod 755 "$bin/npm.new"
  mv "$bin/npm.new" "$bin/npm"
}

main() {
  local plan=false node npm why arch prefix
  [ "${1:-}" = "--plan" ] && plan=true

  if node=$(machine_program node) && npm=$(machine_program npm); then
    if why=$(accepted "$node"); then
      node=$(readlink -f "$node")
      if $plan; then echo "machine $node"; return 0; fi
      record "$node" "$(readlink -f "$npm")"
      return 0
    fi
  else
    why="no Node.js with npm on PATH"
  fi
  if $plan; then echo "pinned $NODE_VERSION"; return 0; fi

  arch=$(platform_arch) || {
    echo "setup: $why; no pinned Node.js for $(uname -m): install Node.js $NODE_VERSION or later" >&2
    return 1
  }
  prefix="$tools/node-v$NODE_VERSION-linux-$arch"
  if [ ! -x "$prefix/bin/node" ] || [ ! -f "$prefix/lib/node_modules/npm/bin/npm-cli.js" ] ||
    [ "$("$prefix/bin/node" --version 2>/dev/null)" != "v$NODE_VERSION" ]; then
    echo "setup: ${why%%$'\n'*}"
    install_pinned "$arch" "$prefix"
  fi
  if ! why=$(accepted "$prefix/bin/node"); then
    echo "setup: the pinned Node.js is too old for the lock files: $why" >&2
    return 1
  fi
  record "$prefix/bin/node" "$prefix/lib/node_modules/npm/bin/npm-cli.js"
}

main "$@"
