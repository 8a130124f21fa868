#!/usr/bin/env bash
# The shipped .exe as it is delivered: stripped, its symbols kept beside it in the build tree
# (NAME.exe.debug, named in the executable for a debugger), and marked for Windows Vista and later.
#   shipped_test.sh OBJDUMP EXE
set -uo pipefail
objdump=$1 exe=$2
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
headers=$("$objdump" -h "$exe")
grep -q '\.debug_' <<<"$headers" && fail "$exe has debug sections"
grep -q '\.gnu_debuglink' <<<"$headers" || fail "$exe does not name its symbol file"
grep -q '^\[' <<<"$("$objdump" -t "$exe")" && fail "$exe has a symbol table"
[ -f "$exe.debug" ] || fail "no symbol file $exe.debug"
grep -q '\.debug_info' <<<"$("$objdump" -h "$exe.debug" 2>/dev/null)" ||
  fail "$exe.debug holds no debug information"
grep -Eq ' _?main$' <<<"$("$objdump" -t "$exe.debug" 2>/dev/null)" || fail "$exe.debug holds no symbols"
private=$("$objdump" -p "$exe")
for field in MajorOSystemVersion MajorSubsystemVersion; do
  grep -Eq "^$field\s+6$" <<<"$private" || fail "$field is not 6: $(grep "^$field" <<<"$private")"
done
for field in MinorOSystemVersion MinorSubsystemVersion; do
  grep -Eq "^$field\s+0$" <<<"$private" || fail "$field is not 0: $(grep "^$field" <<<"$private")"
done
echo "$exe: $(stat -c %s "$exe") bytes, symbols $(stat -c %s "$exe.debug") bytes"
exit $status
