#!/usr/bin/env bash
# ql502ctl.exe under Wine with no module: it waits as told, exits 2, and its texts are readable
# both where its standard error is a pipe (UTF-8 bytes) and where it is a console (the console's
# wide API; a pseudo-terminal gives the program a Wine console).
#   ctl_test.sh WINE-RUN PREFIX QL502CTL.EXE
set -uo pipefail
fail() { echo "FAIL: $*"; echo "output:"; echo "$output"; exit 1; }
check() {  # HOW
  grep -qx 'Программа запущена' <<<"$output" || fail "$1: no readable \"Программа запущена\" line"
  grep -qx 'ql502ctl: no module found' <<<"$output" || fail "$1: no \"no module found\" line"
}

output=$("$@" read --wait 0.5)
status=$?
[ "$status" -eq 2 ] || fail "exit code $status, not 2"
check "through a pipe"

# In a console: the terminal's control sequences and carriage returns dropped.
output=$(WINEPREFIX=$2 WINEDEBUG=-all script -qec "wine '$3' read; echo \"status \$?\"" /dev/null |
  tr -d '\r' | sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g')
wineserver -k 2>/dev/null
grep -qx 'status 2' <<<"$output" || fail "in a console: not exit code 2"
check "in a console"
echo "ok: exit 2 with the texts readable through a pipe and in a console"
