#!/usr/bin/env bash
# The Qt window as a screen reader meets it: a virtual display, a session bus of its own with the
# AT-SPI bus and registry (at-spi2-core), accessibility switched on for the session the way a
# desktop does it (org.a11y.Status IsEnabled), the shipped program started on the real HID stack,
# and a client (atspi_client.py, over pyatspi) that reads the tree, presses a button through the
# action interface and listens for the announcements.
#   atspi_test.sh PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then
  program=$(realpath "$1")
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 "$home/run"
  # A home and runtime directory of its own: the session's settings stay in the test.
  HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config GSETTINGS_BACKEND=memory \
    xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- bash "$0" --inside "$program"
  exit
fi
program=$2

app=
trap 'kill $app 2>/dev/null || true' EXIT
# The first call starts the AT-SPI bus (D-Bus activation of at-spi2-core's launcher).
a11y_status() {
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties."$@"
}
a11y_status Set string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null
"$program" &
app=$!
/usr/bin/python3 "$here/atspi_client.py" QL502_Example
