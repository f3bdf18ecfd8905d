#!/usr/bin/env bash
# Registers build/velk-code with the desktop for the current user: a desktop entry that opens
# velkcode:// links (x-scheme-handler/velkcode), so that a link clicked in a browser or opened
# with xdg-open reaches the application (a running copy takes it over).
set -euo pipefail
cd "$(dirname "$0")/.."
exe="$(pwd)/build/velk-code"
[ -x "$exe" ] || { echo "install-desktop-entry: $exe is not built yet" >&2; exit 1; }
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
entry="$apps/velk-code.desktop"
# Exec quotes the path only where it must (a checkout folder may hold blanks): xdg-open without
# a desktop environment (xdg-utils 1.1, Debian 12) takes Exec's first word as it stands, quotes
# and all, and then finds no program to run.
if [[ "$exe" =~ ^[A-Za-z0-9/._+,=@:-]+$ ]]; then
  exec_path="$exe"
else
  exec_path="\"$exe\""
fi
cat > "$entry.tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Velk Code
Comment=Awareness of what your team and its agents change
Exec=$exec_path %u
Terminal=false
NoDisplay=false
Categories=Development;
MimeType=x-scheme-handler/velkcode;
DESKTOP
mv "$entry.tmp" "$entry"
if command -v xdg-mime > /dev/null; then
  xdg-mime default velk-code.desktop x-scheme-handler/velkcode
else
  # What xdg-mime would write: the user's default for the scheme in mimeapps.list.
  list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
  mkdir -p "$(dirname "$list")"
  touch "$list"
  grep -v '^x-scheme-handler/velkcode=' "$list" > "$list.tmp" || true
  if grep -q '^\[Default Applications\]' "$list.tmp"; then
    sed -i '/^\[Default Applications\]/a x-scheme-handler/velkcode=velk-code.desktop' "$list.tmp"
  else
    printf '[Default Applications]\nx-scheme-handler/velkcode=velk-code.desktop\n' >> "$list.tmp"
  fi
  mv "$list.tmp" "$list"
fi
if command -v update-desktop-database > /dev/null; then update-desktop-database "$apps" || true; fi
echo "Installed $entry for velkcode:// links"
