#!/usr/bin/env bash
# The .deb in a clean Debian 12 system (mmdebstrap, from this machine's apt sources, with the
# package's dependencies and systemd): installed, its service enabled as an administrator
# enables it, upgraded to the same version, then purged; afterwards nothing of it is left but its
# group. No init runs there, so the service's starts and stops are what the maintainer scripts
# ask of Debian's helpers, which ask policy-rc.d first: ours records each request and refuses it.
#   package_system_test.sh BUILD_DIR NAMES
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
unit=ql502-mqtt.service
link=etc/systemd/system/multi-user.target.wants/$unit

if [ "${1:-}" = --inside ]; then
  # Run by mmdebstrap as a hook: ROOT is the new system, DEB the package copied into it.
  root=$2 deb=$3 group=$4
  sys() { chroot "$root" "$@"; }
  # What stays of a package's state sys dpkg's database, logs and caches is left out.
  snapshot() {
    (cd "$root" && find . \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
      -o -path ./tmp -o -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache \) -prune \
      -o -printf '%p %y %m %u:%g %l\n' | sort
    find "$root/etc" -type f -exec md5sum {} + | sed "s|$root||" | sort)
  }
  requests() { cat "$root/policy.log" 2>/dev/null | tr '\n' ';'; }
  # As on a system that runs systemd, so that the scripts ask for starts and stops.
  mkdir -p "$root/run/systemd/system"
  printf '#!/bin/sh\necho "$*" >>/policy.log\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  touch "$root/policy.log"
  snapshot >"$root/tmp/before"

  sys dpkg -i "$deb" >/dev/null || fail "the package does not install"
  sys getent group "$group" >/dev/null || fail "no group $group after the installation"
  [ "$(sys systemctl --root=/ is-enabled $unit || true)" = disabled ] || fail "the installation enabled the service"
  [ -z "$(requests)" ] || fail "the installation asked for $(requests)"

  sys systemctl --root=/ enable $unit 2>/dev/null || fail "systemctl enable"
  [ -L "$root/$link" ] || fail "no link after systemctl enable"
  sys dpkg -i "$deb" >/dev/null || fail "the upgrade to the same version"
  [ "$(sys systemctl --root=/ is-enabled $unit)" = enabled ] || fail "the upgrade disabled the service"
  [ "$(requests)" = "$unit try-restart;" ] || fail "the upgrade asked for '$(requests)', not a try-restart"

  : >"$root/policy.log"
  sys dpkg --purge ql502-example >/dev/null || fail "the purge"
  [ "$(requests)" = "$unit stop;" ] || fail "the purge asked for '$(requests)', not a stop"
  ! [ -e "$root/$link" ] && ! [ -L "$root/$link" ] || fail "the purge left $link"
  sys getent group "$group" >/dev/null || fail "the purge removed the group $group"
  left=$(diff "$root/tmp/before" <(snapshot) | grep '^[<>]' || true)
  # The group's lines, and the backups groupadd keeps of the files it changed.
  unexpected=$(grep -vE '^[<>] ([0-9a-f]{32}  )?/?\.?/etc/g(roup|shadow)-?( |$)' <<<"$left" || true)
  [ -z "$unexpected" ] || fail "the purge left more than the group:"$'\n'"$unexpected"
  echo "installed, enabled, upgraded (a try-restart asked), purged (a stop asked): only the group left"
  exit 0
fi

build=$1
source "$2"  # QL502_SERVICE_GROUP
command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (scripts/setup installs it)"
if [ "$(id -u)" -ne 0 ] && ! grep -q "^$(id -un):" /etc/subuid 2>/dev/null; then
  echo "SKIP: mmdebstrap needs root, or subordinate IDs for its unshare mode (/etc/subuid)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null) || fail "cpack"
deb=$(ls "$tmp"/deb/*.deb)
# The dependencies in the system beforehand: what the purge leaves is then the package's alone.
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/ //g')
# The apt sources of this machine, which a fresh machine has too.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || fail "this machine has no apt sources"
start=$(date +%s)
status=0
mmdebstrap --variant=minbase --include="systemd,$depends" \
  --customize-hook="copy-in $deb /tmp" \
  --customize-hook="bash $here/package_system_test.sh --inside \"\$1\" /tmp/$(basename "$deb") $QL502_SERVICE_GROUP" \
  bookworm /dev/null "${sources[@]}" >"$tmp/log" 2>&1 || status=$?
grep -E '^(FAIL|installed)' "$tmp/log" || true
[ $status -eq 0 ] || fail "mmdebstrap ended with $status:"$'\n'"$(tail -n 30 "$tmp/log")"
echo "the clean system took $(($(date +%s) - start)) s"
