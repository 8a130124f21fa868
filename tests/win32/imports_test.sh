#!/usr/bin/env bash
# The shipped .exe needs nothing installed: every DLL it imports is one of the system's.
#   imports_test.sh OBJDUMP EXE
set -euo pipefail
objdump=$1 exe=$2
imports=$("$objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
[ -n "$imports" ] || { echo "FAIL: no import table in $exe"; exit 1; }
system="kernel32.dll user32.dll gdi32.dll comctl32.dll shell32.dll setupapi.dll hid.dll
msvcrt.dll advapi32.dll ole32.dll"
status=0
for dll in $imports; do
  if ! grep -qw "$dll" <<<"$system"; then
    echo "FAIL: $exe imports $dll, which Windows does not have"
    status=1
  fi
done
echo "imports:" $imports
exit $status
