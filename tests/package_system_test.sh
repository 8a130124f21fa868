#!/usr/bin/env bash
# The .deb in a clean Debian 12 system that runs systemd: mmdebstrap makes it (minbase, systemd
# and the package's dependencies, from this machine's apt sources) and a QEMU guest boots it
# (the stock Debian kernel, the tree read-only over virtio-9p under a tmpfs overlay). There the
# package is installed, its service enabled and started as an administrator does, the package
# upgraded to the same version, then purged; afterwards nothing of it is left but its group. The
# guest's console log is printed on failure.
#   package_system_test.sh BUILD_DIR NAMES
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
unit=ql502-mqtt.service
link=/etc/systemd/system/multi-user.target.wants/$unit

if [ "${1:-}" = --guest ]; then
  # Run by systemd in the guest: DEB is the package, GROUP the service's.
  deb=$2 group=$3
  # Every change to the system since its tree was made: each entry of the overlay's upper layer
  # that differs from the clean tree below (a file removed there is a whiteout, a character
  # device), by kind, mode, owner, link and checksum. What stays of a package's state in dpkg's
  # database, logs and caches is left out.
  entry() {
    { stat -c '%n %F %a %U:%G' "$1"
      if [ -L "$1" ]; then readlink "$1"; elif [ -f "$1" ]; then md5sum <"$1"; fi; } | tr '\n' ' '
  }
  snapshot() {
    (cd /mnt/changes/upper && find . \( -path ./tmp -o -path ./root -o -path ./var/lib/dpkg \
      -o -path ./var/log -o -path ./var/cache \) -prune -o -print | sort | while read -r p; do
      now=$(entry "$p")
      was=$(cd /mnt/lower && { [ -e "$p" ] || [ -L "$p" ]; } && entry "$p" || true)
      [ "$now" = "$was" ] || echo "$now"
    done)
  }
  state() { systemctl is-active $unit || true; }
  echo "PACKAGE-SYSTEM: the system up after $(cut -d ' ' -f 1 /proc/uptime) s"
  snapshot >/tmp/before

  dpkg -i "$deb" >/dev/null || fail "the package does not install"
  getent group "$group" >/dev/null || fail "no group $group after the installation"
  [ "$(systemctl is-enabled $unit || true)" = disabled ] || fail "the installation enabled the service"
  [ "$(state)" = inactive ] || fail "the installation started the service: $(state)"

  systemctl enable --now $unit 2>/dev/null || fail "systemctl enable --now"
  [ "$(state)" = active ] || fail "the service does not run: $(state)"
  before=$(systemctl show -P MainPID $unit)
  dpkg -i "$deb" >/dev/null || fail "the upgrade to the same version"
  [ "$(systemctl is-enabled $unit)" = enabled ] || fail "the upgrade disabled the service"
  [ "$(state)" = active ] || fail "the service does not run after the upgrade: $(state)"
  after=$(systemctl show -P MainPID $unit)
  [ "$after" != "$before" ] || fail "the upgrade did not restart the service (still $before)"

  dpkg --purge ql502-example >/dev/null || fail "the purge"
  [ "$(state)" = inactive ] || fail "the service still runs after the purge: $(state)"
  ! pgrep -x ql502-mqtt >/dev/null || fail "a ql502-mqtt process is left"
  ! [ -e $link ] && ! [ -L $link ] || fail "the purge left $link"
  getent group "$group" >/dev/null || fail "the purge removed the group $group"
  left=$(diff /tmp/before <(snapshot) | grep '^[<>]' || true)
  # The group's lines, and the backups groupadd keeps of the files it changed.
  unexpected=$(grep -vE '^[<>] \./etc/g(roup|shadow)-? ' <<<"$left" || true)
  [ -z "$unexpected" ] || fail "the purge left more than the group:"$'\n'"$unexpected"
  echo "PACKAGE-SYSTEM RESULT: PASS: installed, started, upgraded (restarted: $before, then" \
    "$after), purged (stopped, no link, only the group left)"
  exit 0
fi

build=$(cd "$1" && pwd)
source "$2"  # QL502_SERVICE_GROUP
command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (scripts/setup installs it)"
# The tree is the guest's root with its owners as they are: made and shared by root.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root, to make the system's tree with its owners and share it with the guest"
  exit 77
fi
work=$build/package-system
rm -rf "$work" && mkdir -p "$work"
log=$work/console.log
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null) || fail "cpack"
deb=$(ls "$work"/deb/*.deb)
# The dependencies are in the system beforehand: what the purge leaves is then the package's.
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/ //g')
# The apt sources of this machine, which a fresh machine has too.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || fail "this machine has no apt sources"
start=$(date +%s)
tree=$work/tree
mmdebstrap --mode=root --variant=minbase --include="systemd,$depends" bookworm "$tree" \
  "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  fail "mmdebstrap:"$'\n'"$(tail -n 30 "$work/mmdebstrap.log")"
made=$(date +%s)
cp "$deb" "$here/package_system_test.sh" "$tree/root/"
# The scenario, run once systemd has started the system; the guest powers off after it.
cat >"$tree/etc/systemd/system/package-scenario.service" <<UNIT
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/bash /root/package_system_test.sh --guest /root/$(basename "$deb") $QL502_SERVICE_GROUP
StandardOutput=tty
StandardError=tty
TTYPath=/dev/console
ExecStopPost=/bin/systemctl --force --force poweroff
UNIT

source "$here/e2e/kernel.sh"
e2e_kernel "$build/e2e/kernel"
root=$work/initramfs
mkdir -p "$root"/{bin,dev,proc,sys,lower,rw,newroot}
cp /bin/busybox "$root/bin/busybox"
modules=(virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
  9pnet 9pnet_virtio netfs fscache 9p overlay)
e2e_modules "$root/modules" "${modules[@]}"
{
  e2e_init_start PACKAGE-SYSTEM "${modules[@]}"
  cat <<INIT
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,ro tree /lower
mount -t tmpfs -o size=512m rw /rw
mkdir /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot
# The changes and the clean tree, where the scenario compares them.
mkdir -p /newroot/mnt/changes /newroot/mnt/lower
mount --bind /rw /newroot/mnt/changes
mount --bind /lower /newroot/mnt/lower
umount /proc /sys
exec switch_root /newroot /lib/systemd/systemd
INIT
} >"$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

set +e
timeout 300 qemu-system-x86_64 -machine q35 -accel tcg -m 1024 -smp 2 -nographic -no-reboot \
  -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 cryptomgr.notests systemd.wants=package-scenario.service \
    systemd.mask=serial-getty@ttyS0.service" \
  -fsdev local,id=tree,path="$tree",security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=tree,mount_tag=tree >"$log" 2>&1
status=$?
set -e
tr -d '\r' <"$log" | grep -E '^(FAIL|PACKAGE-SYSTEM)' || true
if [ "$status" -ne 0 ] || ! tr -d '\r' <"$log" | grep -q '^PACKAGE-SYSTEM RESULT: PASS'; then
  echo "FAIL: QEMU exited with $status; the guest's console:"
  tr -d '\r' <"$log"
  exit 1
fi
echo "the system made in $((made - start)) s, the guest's run in $(($(date +%s) - made)) s"
rm -rf "$tree"
