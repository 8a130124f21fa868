#!/usr/bin/env bash
# The Qt window as a screen reader meets it: a virtual display, an accessibility session of its
# own (session.sh), the shipped program started on the real HID stack, and a client
# (atspi_client.py, over pyatspi) that reads the tree, presses a button through the action
# interface and listens for the announcements.
#   atspi_test.sh PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then
  xvfb-run -a -s "-screen 0 1024x768x24" bash "$here/session.sh" bash "$0" --inside "$(realpath "$1")"
  exit
fi
program=$2

app=
trap 'kill $app 2>/dev/null || true' EXIT
"$program" &
app=$!
/usr/bin/python3 "$here/atspi_client.py" QL502_Example
