#!/usr/bin/env bash
# Runs the README's test command on a fresh Debian 12, as a newcomer's machine would have it:
# a system made from Debian's own packages (debootstrap into a folder) with nothing of this
# machine's in it, entered with chroot. The checkout's last commit is cloned into it.
#   scripts/fresh_debian.sh [--debian-node] [--keep] [FOLDER] [-- COMMAND...]
#     --debian-node  install Debian's Node.js (18.x) and npm first, as an older machine has them
#     --keep         leave FOLDER for a look afterwards (it is removed otherwise)
#     FOLDER         default /var/tmp/velk-fresh-debian; must not exist yet
#     COMMAND        run in the clone; default: bash scripts/test.sh
# Needs root, and Debian's archive as this machine's apt reaches it. Takes a while: about 700
# packages, then the whole build without a warm compiler cache.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

debian_node=false
keep=false
folder=/var/tmp/velk-fresh-debian
command=(bash scripts/test.sh)
while [ $# -gt 0 ]; do
  case "$1" in
    --debian-node) debian_node=true ;;
    --keep) keep=true ;;
    --) shift; command=("$@"); break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) folder=$1 ;;
  esac
  shift
done

[ "$(id -u)" -eq 0 ] || { echo "fresh_debian: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
[ ! -e "$folder" ] || { echo "fresh_debian: $folder exists already" >&2; exit 1; }

if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# Debian's archive as this machine's apt is set to reach it.
mirror=$(grep -hsE '^\s*URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | head -n1 || true)
[ -n "$mirror" ] || mirror=$(grep -hsE '^\s*deb\s' /etc/apt/sources.list | awk '{print $2}' | grep -v security | head -n1 || true)
[ -n "$mirror" ] || { echo "fresh_debian: no Debian archive found in this machine's apt sources" >&2; exit 1; }

cleanup() {
  for m in dev/pts dev/shm dev sys proc; do
    mountpoint -q "$folder/$m" 2>/dev/null && umount -l "$folder/$m" || true
  done
  if ! $keep; then rm -rf --one-file-system "$folder"; fi
}
trap cleanup EXIT

echo "fresh_debian: debootstrap bookworm into $folder"
debootstrap --variant=minbase bookworm "$folder" "$mirror" >"$folder.debootstrap.log" 2>&1 ||
  { tail -n 20 "$folder.debootstrap.log" >&2; exit 1; }
rm -f "$folder.debootstrap.log"
# The same sources as this machine (security updates included), and its name service.
rm -f "$folder/etc/apt/sources.list"
cp /etc/apt/sources.list.d/*.sources "$folder/etc/apt/sources.list.d/" 2>/dev/null ||
  cp /etc/apt/sources.list "$folder/etc/apt/sources.list"
cp /etc/resolv.conf "$folder/etc/resolv.conf"
# Certificates this machine trusts beyond Debian's (a proxy's, say) come along, as a machine
# behind the same proxy has them; Node.js reads them through NODE_EXTRA_CA_CERTS.
extra_ca=()
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$folder/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$folder/usr/local/share/ca-certificates/"
  extra_ca=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
fi
mount -t proc proc "$folder/proc"
mount -t sysfs sys "$folder/sys"
mount --bind /dev "$folder/dev"
mount --bind /dev/pts "$folder/dev/pts"
mount -t tmpfs -o mode=1777 shm "$folder/dev/shm"

# The last commit, as a clone of the repository would bring it.
git clone -q --no-hardlinks "$repo" "$folder/root/velk"
git -C "$folder/root/velk" checkout -q "$(git -C "$repo" rev-parse HEAD)"

in_chroot() {
  chroot "$folder" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" "${extra_ca[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} "$@"
}

in_chroot apt-get update -qq
if [ ${#extra_ca[@]} -gt 0 ]; then
  in_chroot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ca-certificates >/dev/null
  in_chroot update-ca-certificates >/dev/null
fi
if $debian_node; then
  echo "fresh_debian: installing Debian's Node.js and npm"
  in_chroot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
echo "fresh_debian: Node.js before the set-up: $(in_chroot sh -c 'command -v node && node --version' | tr '\n' ' ' || true)"
echo "fresh_debian: running ${command[*]}"
set +e
in_chroot bash -c 'cd /root/velk && "$@"' run "${command[@]}"
status=$?
set -e
echo "fresh_debian: exit status $status"
exit "$status"
