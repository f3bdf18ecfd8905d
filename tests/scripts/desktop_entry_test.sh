#!/usr/bin/env bash
# The desktop entry: installed for a user of a fresh home, it makes xdg-open hand a velkcode://
# link to the running application, also without a desktop environment (xdg-open's own search
# of the entries, as under a bare X server).
#   desktop_entry_test.sh <velk-code of the build>    (under an X server: xvfb-run -a)
set -uo pipefail
cd "$(dirname "$0")/../.."
exe="$(pwd)/build/velk-code"
if [ ! "$exe" -ef "${1:-$exe}" ] || [ ! -x "$exe" ] || ! command -v xdg-open > /dev/null; then
  echo "SKIP: the entry names $exe, not this build's ${1:-}, or there is no xdg-open"
  exit 77
fi
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

home=$(mktemp -d)
first=
cleanup() {
  [ -n "$first" ] && kill -KILL "$first" 2> /dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
# xdg-open's generic search, not a desktop's own opener.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID BROWSER

bash scripts/install-desktop-entry.sh > "$home/install.out" 2>&1 || fail "the installer failed: $(cat "$home/install.out")"
entry="$XDG_DATA_HOME/applications/velk-code.desktop"
grep -qx "MimeType=x-scheme-handler/velkcode;" "$entry" || fail "the entry names no scheme: $(cat "$entry")"
[ "$(xdg-mime query default x-scheme-handler/velkcode)" = "velk-code.desktop" ] || fail "the entry is not the scheme's default"

"$exe" --headless > "$home/first.out" 2> "$home/first.err" &
first=$!
for _ in $(seq 1 1200); do
  grep -q "Broadcasting extension:ready to extensions after startup" "$home/first.out" && break
  sleep 0.1
done
grep -q "Broadcasting extension:ready" "$home/first.out" || fail "the application did not start: $(cat "$home/first.err")"

xdg-open 'velkcode://intent/0f3a-9c?origin=host%3Aorg%2Frepo' > "$home/open.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "xdg-open ended with $status: $(cat "$home/open.out")"
grep -q "handed 1 link(s) to it" "$home/open.out" || fail "the link was not handed over: $(cat "$home/open.out")"
for _ in $(seq 1 100); do
  grep -q "Deep link: Intent 0f3a-9c in host:org/repo" "$home/first.out" && break
  sleep 0.1
done
grep -q "Deep link: Intent 0f3a-9c in host:org/repo" "$home/first.out" || fail "the running application did not open the link"

kill -TERM "$first"
wait "$first"
status=$?
first=
[ "$status" -eq 0 ] || fail "the application ended with $status"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "desktop entry: all cases hold"
