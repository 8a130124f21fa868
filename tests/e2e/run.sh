#!/usr/bin/env bash
# The end-to-end test: boots a stock Debian kernel under QEMU (software emulation) into a small
# initramfs with busybox, the USB/IP virtual host controller and HID modules, the e2e driver
# with the real front end and its libraries, and the virtual module; the driver's result comes
# back as QEMU's exit status (isa-debug-exit). On any failure, panic or time-out the guest's
# console log is printed.
#   run.sh BUILD-DIR [SCREENSHOT.png]   (the window after "Включить!" with the virtual module)
# E2E_DRIVER_ARGS are more arguments for the driver in the guest (bench/run: --bench ...), and
# E2E_PROGRAMS more programs of the build tree that it needs there, copied to /bin.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$build/e2e
mkdir -p "$work"
log=$work/console.log

# The kernel, and its modules in the initramfs.
source "$(dirname "$0")/kernel.sh"
e2e_kernel "$work/kernel"

# The initramfs.
root=$work/initramfs
rm -rf "$root" && mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,modules,etc}
cp /bin/busybox "$root/bin/busybox"
modules=(usb-common usbcore usbip-core vhci-hcd hid usbhid hid-generic uhid)
e2e_modules "$root/modules" "${modules[@]}"
cp "$build/tests/e2e-driver" "$build/virtual-module" "$root/bin/"
cp "$build/ctl/ql502ctl" "$(dirname "$0")/ctl_checks.sh" "$(dirname "$0")/lock_checks.sh" \
  "$(dirname "$0")/checks.sh" "$root/bin/"
# The bridge, with Debian's broker and its clients.
cp "$build/mqtt/ql502-mqtt" "$(dirname "$0")/mqtt_checks.sh" "$root/bin/"
for tool in mosquitto mosquitto_sub mosquitto_pub; do
  cp "$(PATH=$PATH:/usr/sbin command -v $tool)" "$root/bin/" ||
    { echo "FAIL: $tool is missing (scripts/setup installs mosquitto and mosquitto-clients)"; exit 1; }
done
for program in ${E2E_PROGRAMS:-}; do cp "$build/$program" "$root/bin/"; done
# ql502ctl's broker side, where ql502ctl finds it from /bin.
mkdir -p "$root/libexec/ql502"
cp "$build/libexec/ql502/ql502ctl-broker" "$root/libexec/ql502/"

# Every shared library the programs and Qt's offscreen plugin need, at the same paths.
plugin=$(find /usr/lib -path '*plugins/platforms/libqoffscreen.so' | head -n 1)
mkdir -p "$root$(dirname "$plugin")" && cp "$plugin" "$root$plugin"
for elf in "$root"/bin/* "$root"/libexec/ql502/* "$plugin"; do
  case $(basename "$elf") in busybox | *.sh) continue ;; esac
  ldd "$elf" | awk '/=> \// {print $3} /^\t\/lib/ {print $1}'
done | sort -u | while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
mkdir -p "$root/lib64" && cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
for font in $(find /usr/share/fonts -name 'DejaVuSans.ttf' -o -name 'DejaVuSans-Bold.ttf'); do
  mkdir -p "$root$(dirname "$font")" && cp "$font" "$root$font"
done
cp -r /etc/fonts "$root/etc/"

{
  e2e_init_start E2E "${modules[@]}"
  cat <<'INIT'
mount -t tmpfs tmp /tmp
mkdir -m 0700 /tmp/run
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/run HOME=/tmp
/bin/e2e-driver /bin/virtual-module --qemu-exit $E2E_DRIVER_ARGS
echo "E2E: the driver returned $?"
poweroff -f
INIT
} >"$root/init"
sed -i "s|\$E2E_DRIVER_ARGS|${E2E_DRIVER_ARGS:-}|" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

set +e
timeout 600 qemu-system-x86_64 -machine q35 -accel tcg -m 512 -smp 1 -nographic -no-reboot \
  -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 cryptomgr.notests" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 >"$log" 2>&1
status=$?
set -e
tr -d '\r' <"$log" | grep -E '^(ok|not ok|latency|bench|E2E)' | grep -v '^E2E SCREENSHOT' || true
if [ -n "${2:-}" ]; then
  tr -d '\r' <"$log" | sed -n 's/^E2E SCREENSHOT //p' | head -n 1 | base64 -d >"$2"
fi
# isa-debug-exit makes QEMU exit with (code << 1) | 1: 1 is the driver's success.
if [ "$status" -ne 1 ]; then
  echo "FAIL: QEMU exited with $status; the guest's console:"
  tr -d '\r' <"$log"
  exit 1
fi
