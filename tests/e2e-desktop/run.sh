#!/usr/bin/env bash
# The desktop end-to-end test: the shipped window programs as users start them, in a QEMU guest
# running the stock Debian kernel, against virtual modules on its USB/IP virtual host controller
# (vhci-hcd): QL502_Example.exe and ql502ctl.exe of each mingw build (32- and 64-bit) under
# Wine, then the default build's QL502_Example as installed, driven over AT-SPI. The guest
# shares this machine's root read-only over virtio-9p under a tmpfs overlay, so Wine, Xvfb, the
# accessibility stack and the build trees are there at their own paths; guest.sh runs the
# scenarios. The guest's console log is printed on failure.
#   run.sh BUILD-DIR WIN32-BUILD-DIR...
# Harness-only fixes, each needed for Debian 12's Wine 8.0 and QEMU 7.2 (none reaches the
# shipped program): the preload shim (udev_shim.cpp), "Enable SDL"=0 for winebus in the prefix,
# systemd-udevd from Debian's package, -cpu max,-smap, the shared root with a prefix prepared
# here, Xvfb in the guest, each session's desktop started by the driver before any program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
shift
work=$build/e2e-desktop
mkdir -p "$work"
log=$work/console.log

source "$here/../e2e/kernel.sh"
e2e_kernel "$build/e2e/kernel"

# The Windows programs of each mingw build: its shipped executables and the driver.
win32=()
for dir in "$@"; do
  [ -f "$dir/CMakeCache.txt" ] ||
    (cd "$source" && cmake --preset "$(basename "$dir")" -B "$dir" >"$work/build.log" 2>&1) ||
    { cat "$work/build.log"; echo "FAIL: cannot configure $dir"; exit 1; }
  cmake --build "$dir" --target QL502_Example ql502ctl e2e-win32-driver -j2 >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; echo "FAIL: cannot build the programs in $dir"; exit 1; }
  win32+=("$(cd "$dir" && pwd)")
done

# What the guest's accessibility client needs from this machine (scripts/setup installs it).
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null && [ -x /usr/libexec/at-spi-bus-launcher ] &&
  command -v dbus-run-session >/dev/null && command -v xwininfo >/dev/null ||
  { echo "FAIL: the guest's AT-SPI client needs python3-pyatspi, at-spi2-core, dbus-daemon and" \
    "x11-utils"; exit 1; }

# The Linux window as the package lays it out: the default build installed under a prefix here.
rm -rf "$work/install"
cmake --install "$build" --prefix "$work/install/usr" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cannot install the default build"; exit 1; }

# systemd-udevd for the guest: Debian's package unpacked into the build tree, not installed.
if [ ! -f "$work/udev/ready" ]; then
  rm -rf "$work/udev" && mkdir -p "$work/udev"
  packages=(udev)
  ldconfig -p | grep -q 'libkmod\.so\.2 ' || packages+=(libkmod2)
  (cd "$work/udev" && apt-get download "${packages[@]}" >/dev/null 2>&1) ||
    { echo "FAIL: cannot download ${packages[*]}"; exit 1; }
  for deb in "$work"/udev/*.deb; do dpkg -x "$deb" "$work/udev/root"; done
  touch "$work/udev/ready"
fi

# The Wine prefix, prepared here once; in the guest the overlay takes its changes. winebus
# starts its udev bus only with SDL off ("Enable SDL"=1 by default, and no libSDL2).
prefix=$work/prefix
if [ ! -f "$prefix/ready" ]; then
  rm -rf "$prefix"
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  WINEARCH=win64 wineboot --init >/dev/null 2>&1
  wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD \
    /d 0 /f >/dev/null 2>&1
  wineserver -w
  grep -q '"Enable SDL"=dword:00000000' "$prefix/system.reg" ||
    { echo "FAIL: cannot prepare the Wine prefix"; exit 1; }
  touch "$prefix/ready"
  unset WINEPREFIX
fi

# The initramfs: busybox and the modules; it mounts the shared root with its overlay and runs
# guest.sh there.
root=$work/initramfs
rm -rf "$root" && mkdir -p "$root"/{bin,dev,proc,sys,host,rw,newroot}
cp /bin/busybox "$root/bin/busybox"
modules=(usb-common usbcore usbip-core vhci-hcd hid usbhid hid-generic
  virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
  9pnet 9pnet_virtio netfs fscache 9p overlay)
e2e_modules "$root/modules" "${modules[@]}"
{
  e2e_init_start E2E-DESKTOP "${modules[@]}"
  cat <<INIT
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot /host
mount -t tmpfs -o size=768m rw /rw
mkdir /rw/upper /rw/work
mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work overlay /newroot
chroot /newroot /bin/bash $here/guest.sh $work $build ${win32[*]}
poweroff -f
INIT
} >"$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# SMAP off: with it QEMU's emulated CPU kills 32-bit Wine programs (an oops at an IRET).
set +e
timeout 1200 qemu-system-x86_64 -machine q35 -accel tcg -cpu max,-smap -m 1536 -smp 2 \
  -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 cryptomgr.notests" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot >"$log" 2>&1
status=$?
set -e
tr -d '\r' <"$log" | grep -E '^(ok|not ok|note|latency|#|E2E)' || true
if [ "$status" -ne 0 ] || ! tr -d '\r' <"$log" | grep -q '^E2E-DESKTOP RESULT: PASS'; then
  echo "FAIL: QEMU exited with $status; the guest's console:"
  tr -d '\r' <"$log"
  exit 1
fi
