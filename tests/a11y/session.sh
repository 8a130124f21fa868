#!/usr/bin/env bash
# Runs a command in an accessibility session of its own, on the caller's display, the way a
# desktop with a screen reader has it: a home and runtime directory of its own (the session's
# settings stay in the test), a session bus, and accessibility switched on for the session
# (org.a11y.Status IsEnabled, which starts the AT-SPI bus and registry of at-spi2-core).
#   session.sh COMMAND...
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 "$home/run"
  HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config GSETTINGS_BACKEND=memory \
    dbus-run-session -- bash "$0" --inside "$@"
  exit
fi
shift
# The first call starts the AT-SPI bus (D-Bus activation of at-spi2-core's launcher).
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
  org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
  variant:boolean:true >/dev/null
exec "$@"
