#!/usr/bin/env bash
# ql502ctl.exe under Wine with no module: it waits as told, exits 2, and its texts arrive as
# readable UTF-8 (a pipe, not a console, is its standard error here).
#   ctl_test.sh WINE-RUN PREFIX QL502CTL.EXE
set -uo pipefail
output=$("$@" read --wait 0.5)
status=$?
fail() { echo "FAIL: $*"; echo "output:"; echo "$output"; exit 1; }
[ "$status" -eq 2 ] || fail "exit code $status, not 2"
grep -qx 'Программа запущена' <<<"$output" || fail "no readable \"Программа запущена\" line"
grep -qx 'ql502ctl: no module found' <<<"$output" || fail "no \"no module found\" line"
echo "ok: exit 2 with the texts readable"
