#!/usr/bin/env bash
# Builds the project and runs its whole suite in a Debian 13 (trixie) root made
# with debootstrap: the next Debian's compiler, Python and HDF5 (1.14), with the
# Makefile doing all set-up as it does here.  Not part of CI; needs root.
#
#   tools/test-debian13.sh [make targets...]     (default: test)
#
# The root is kept (DEBIAN13_ROOT, default /var/tmp/vekbase-debian13) so a second
# run only rebuilds what changed; the working tree is copied into it each time.
set -euo pipefail

root=${DEBIAN13_ROOT:-/var/tmp/vekbase-debian13}
src=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(test)

if [ "$(id -u)" -ne 0 ]; then
  echo "test-debian13: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi

# The Debian mirror this machine's apt uses, so the root reaches the same one.
mirror=${DEBIAN13_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
           awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}')
fi
if [ -z "$mirror" ]; then
  mirror=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
           awk '$2 ~ /\/debian\/?$/ {print $2; exit}')
fi
mirror=${mirror:-http://deb.debian.org/debian}

if [ ! -e "$root/.bootstrapped" ]; then
  command -v debootstrap > /dev/null || {
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
  }
  rm -rf "$root"
  # Only what the Makefile cannot install itself: an interpreter that runs it,
  # make, and the certificates that reach the package registries.
  # mount: the tests that mount a small file system to fill it.
  debootstrap --variant=minbase --include=ca-certificates,make,python3,python3-venv,mount trixie "$root" "$mirror"
  touch "$root/.bootstrapped"
fi

# This machine's package-index configuration and certificates: apt's settings,
# pip's configuration, and the CA bundle both of them trust.
cp /etc/resolv.conf "$root/etc/resolv.conf"
[ -x "$root/usr/bin/mount" ] || chroot "$root" sh -c \
  '(apt-get install -y -q mount || (apt-get update -q && apt-get install -y -q mount)) > /dev/null' 
for f in /etc/apt/apt.conf.d/99*; do
  [ -f "$f" ] && cp "$f" "$root/etc/apt/apt.conf.d/"
done
[ -f /etc/pip.conf ] && cp /etc/pip.conf "$root/etc/pip.conf"
if [ -d /etc/xdg/pip ]; then
  mkdir -p "$root/etc/xdg"
  rm -rf "$root/etc/xdg/pip" && cp -r /etc/xdg/pip "$root/etc/xdg/pip"
fi
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
pip_env=()
while IFS= read -r line; do pip_env+=("$line"); done < <(env | grep '^PIP_' || true)

# The working tree as git sees it (tracked and new files, nothing ignored); the
# root's own .venv and build folders are kept for incremental rebuilds.  Only
# files whose content changed are replaced, and they get the current time: a
# copied file keeping its own older time could look older than the object
# built from its previous content, and the build would keep that object.
dest="$root/src/vekbase"
incoming="$root/src/.incoming"
rm -rf "$incoming" && mkdir -p "$incoming" "$dest"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
   xargs -0 -I{} sh -c 'test -e "$1" && printf "%s\0" "$1"' _ {} |
   tar --null -T - -cf -) | tar -xf - -C "$incoming"
(cd "$dest" && find . \( -path ./.venv -o -path ./build \) -prune -o -type f -print) | while IFS= read -r f; do
  [ -e "$incoming/$f" ] || rm -f "$dest/$f"
done
(cd "$incoming" && find . -type f) | while IFS= read -r f; do
  if ! cmp -s "$incoming/$f" "$dest/$f"; then
    mkdir -p "$(dirname "$dest/$f")" && cp "$incoming/$f" "$dest/$f"
  fi
done
rm -rf "$incoming"

# A private mount namespace: the root's /proc, /sys, /dev and /dev/shm vanish
# with this process, whatever happens inside.
exec unshare --mount --propagation private sh -c '
  root=$1; shift
  mount -t proc proc "$root/proc"
  mount -t sysfs sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o size=1g shm "$root/dev/shm"
  mount -t tmpfs -o size=4g tmp "$root/tmp"
  exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "$@"
' sh "$root" "${pip_env[@]}" sh -c 'cd /src/vekbase && echo "Debian $(cat /etc/debian_version), $(python3 --version)" &&
  exec make "$@"' sh "${targets[@]}"
