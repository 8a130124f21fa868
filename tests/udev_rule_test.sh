#!/usr/bin/env bash
# Runs the generated udev rule through udev itself (`udevadm test`) against a small sysfs tree of
# our own: in a private mount namespace, a tmpfs over /sys holds the devices below, and the
# system's rules are hidden so that only ours applies. Needs root (for the namespace).
#   QL502_SERVICE_GROUP=GROUP udev_rule_test.sh RULE_FILE VENDOR_NAME...
set -euo pipefail
rule=$(realpath "$1")
shift
vendors=("$@")
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v udevadm >/dev/null || fail "udevadm is missing (Debian's udev package)"
[ -n "${QL502_SERVICE_GROUP:-}" ] || fail "QL502_SERVICE_GROUP is not set"

if [ -z "${QL502_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root for a mount namespace"
  unshare -m true 2>/dev/null || skip "this machine allows no mount namespace"
  exec unshare -m --propagation private env QL502_IN_NAMESPACE=1 bash "$0" "$rule" "${vendors[@]}"
fi

# Everything udevadm test reads or writes, replaced for this namespace only.
mount -t tmpfs ql502-sys /sys
mount -t tmpfs ql502-run /run
touch /run/null && mount --bind /dev/null /run/null
mount -t tmpfs ql502-dev /dev
touch /dev/null && mount --bind /run/null /dev/null
for dir in /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
  [ -d "$dir" ] && ! [ -L "$dir" ] && mount -t tmpfs ql502-rules "$dir"
done
cp "$rule" /etc/udev/rules.d/
# The service's group, as the package's postinst makes it, known to this namespace only.
cp /etc/group /run/group
echo "$QL502_SERVICE_GROUP:x:4242:" >>/run/group
mount --bind /run/group /etc/group

mkdir -p /sys/bus/usb /sys/bus/hid /sys/class/hidraw
# A USB device: usb_device NAME PARENT MAXCHILD [MANUFACTURER]. No MANUFACTURER: no such file.
usb_device() {
  local dir=$2/$1
  mkdir -p "$dir"
  ln -s /sys/bus/usb "$dir/subsystem"
  echo DEVTYPE=usb_device >"$dir/uevent"
  echo "$3" >"$dir/maxchild"
  [ $# -lt 4 ] || printf '%s\n' "$4" >"$dir/manufacturer"
  echo "$dir"
}
# The HID interface of a USB device and its hidraw node: hidraw_node USB_DEVICE MINOR.
hidraw_node() {
  local interface=$1/${1##*/}:1.0 hid node
  mkdir -p "$interface"
  ln -s /sys/bus/usb "$interface/subsystem"
  echo DEVTYPE=usb_interface >"$interface/uevent"
  hid=$interface/0003:1234:5678.$(printf '%04X' "$2")
  mkdir -p "$hid"
  ln -s /sys/bus/hid "$hid/subsystem"
  : >"$hid/uevent"
  node=$hid/hidraw/hidraw$2
  mkdir -p "$node"
  ln -s /sys/class/hidraw "$node/subsystem"
  printf 'MAJOR=240\nMINOR=%s\nDEVNAME=hidraw%s\n' "$2" "$2" >"$node/uevent"
  ln -s "$node" "/sys/class/hidraw/hidraw$2"
  echo "$node"
}
# The tags udev gives a device; "none" for none.
tags() {
  local out
  out=$(SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "${1#/sys}" 2>&1) ||
    fail "udevadm test ${1#/sys}:"$'\n'"$out"
  out=$(sed -n 's/^TAGS=//p' <<<"$out")
  echo "${out:-none}"
}

# The mode and group udev gives a device's node ("0660:4242"); "none" where it sets neither.
access() {
  local out mode group
  out=$(SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "${1#/sys}" 2>&1) ||
    fail "udevadm test ${1#/sys}:"$'\n'"$out"
  grep -q "Unknown group" <<<"$out" && fail "udev does not know the group: $out"
  mode=$(sed -n 's/^.*:[0-9]* MODE \([0-7]*\)$/\1/p' <<<"$out" | tail -n 1)
  group=$(sed -n 's/^.*:[0-9]* GROUP \([0-9]*\)$/\1/p' <<<"$out" | tail -n 1)
  if [ -z "$mode$group" ]; then echo none; else echo "$mode:$group"; fi
}

# The root hub, as the kernel names it; one port each for the cases below.
root=$(usb_device usb1 /sys/devices/pci0000:00/0000:00:14.0 8 "Linux 6.1.0-28-amd64 xhci-hcd")
v1=${vendors[0]}
hub=$(usb_device 1-1 "$root" 4 "$v1")  # a hub that carries an accepted name
keyboard=$(usb_device 1-1.1 "$hub" 0 "Example Keyboards")
nameless=$(usb_device 1-1.2 "$hub" 0)  # gives no manufacturer string at all
upper=$(tr '[:lower:]' '[:upper:]' <<<"$v1")

failures=0
check() {  # check WHAT DEVICE EXPECTED
  local got
  got=$(tags "$2")
  if [ "$got" = "$3" ]; then
    echo "ok: $1: $got"
  else
    echo "FAIL: $1: tags $got, expected $3" >&2
    failures=$((failures + 1))
  fi
}
port=2
for vendor in "${vendors[@]}"; do
  module=$(usb_device 1-$port "$root" 0 "$vendor")
  node=$(hidraw_node "$module" $port)
  check "the module of '$vendor'" "$node" :uaccess:
  # The service's group may open it too; nobody else.
  got=$(access "$node")
  if [ "$got" = "0660:4242" ]; then
    echo "ok: the node of that module for the service's group: $got"
  else
    echo "FAIL: the node of that module: mode and group $got, expected 0660:4242" >&2
    failures=$((failures + 1))
  fi
  check "the USB device node of that module" "$module" none
  port=$((port + 1))
done
keyboard_node=$(hidraw_node "$keyboard" 11)
check "a keyboard behind a hub named like the module" "$keyboard_node" none
got=$(access "$keyboard_node")
if [ "$got" = none ]; then
  echo "ok: that keyboard's node keeps its mode and group"
else
  echo "FAIL: that keyboard's node: mode and group $got, expected none" >&2
  failures=$((failures + 1))
fi
check "a device with no name behind that hub" "$(hidraw_node "$nameless" 12)" none
odd_names=(
  "a name with a trailing blank" "$v1 "
  "a name with a trailing tab" "$v1"$'\t'
  "a name with a leading blank" " $v1"
  "the name in other letter case" "$upper"
  "the name with more after it" "$v1.example"
)
for ((i = 0; i < ${#odd_names[@]}; i += 2)); do
  module=$(usb_device 1-$port "$root" 0 "${odd_names[i + 1]}")
  check "${odd_names[i]}" "$(hidraw_node "$module" $port)" none
  port=$((port + 1))
done
[ "$failures" -eq 0 ] || fail "$failures case(s)"
echo "udev rule: all cases as expected"
