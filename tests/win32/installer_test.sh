#!/usr/bin/env bash
# The Windows packages under Wine, in a fresh prefix of their own (removed at the end: a prefix
# takes over a gigabyte): a silent install puts the files, the Start-menu shortcut and the entry
# in the programs list in place; the installed program starts and shows its window; a silent
# uninstall leaves nothing behind. The installer speaks Russian or English as the system's
# language says; both carry the licence (LICENSE.txt), and the zip holds the executables, the
# licence and the README.
#   installer_test.sh INSTALLER ZIP WITH_CTL(0|1) PREFIX
set -euo pipefail
installer=$(realpath "$1")
zip=$(realpath "$2")
with_ctl=$3
prefix=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$installer" ] || fail "no installer $installer (makensis, from Debian's nsis, makes it)"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
tmp=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$tmp" "$WINEPREFIX"' EXIT
rm -rf "$WINEPREFIX"
WINEARCH=win64 wineboot --init >/dev/null 2>&1
wineserver -w
win() { wine "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

# What the 32-bit installer writes goes to the 32-bit places of a 64-bit system.
bits=32
program_files="Program Files (x86)"
if [[ $installer == *win64* ]]; then
  bits=64
  program_files="Program Files"
fi
dir=$WINEPREFIX/drive_c/$program_files/QL502_Example
windir="C:\\$program_files\\QL502_Example"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/QL502_Example.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QL502_Example'
expected_files="LICENSE.txt
QL502_Example.exe
Uninstall.exe"
[ "$with_ctl" = 1 ] && expected_files+=$'\nql502ctl.exe'
expected_files=$(sort <<<"$expected_files")
# Every file of the prefix but the temporary ones and Wine's own logs.
snapshot() {
  (cd "$WINEPREFIX" && find . -path '*/Temp' -prune -o -path './drive_c/windows/logs' -prune \
    -o -print | sort)
}

snapshot >"$tmp/before"
win "$installer" /S >/dev/null || fail "the silent install failed"
wineserver -w
[ "$(ls "$dir" 2>/dev/null | sort)" = "$expected_files" ] ||
  fail "installed files: $(ls "$dir" 2>&1 | tr '\n' ' '), expected: $(tr '\n' ' ' <<<"$expected_files")"
(cd "$tmp" && unzip -q "$zip")
for exe in QL502_Example.exe $([ "$with_ctl" = 1 ] && echo ql502ctl.exe) LICENSE.txt; do
  cmp -s "$dir/$exe" "$tmp/QL502_Example/$exe" || fail "$exe differs between installer and zip"
done
grep -q '^MIT License$' "$dir/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
strings -el "$shortcut" | grep -qi 'QL502_Example\\QL502_Example.exe' ||
  strings "$shortcut" | grep -qi 'QL502_Example\\QL502_Example.exe' || fail "the shortcut's target"
win uninstaller --list | grep -q '|||QL502_Example$' || fail "not in the programs list"
values=$(win reg query "$key" /reg:$bits) || fail "no uninstall key in the $bits-bit registry view"
value() { awk -v name="$1" '$1 == name { sub(/^ *[^ ]+ +[^ ]+ +/, ""); print }' <<<"$values"; }
[ "$(value UninstallString)" = "\"$windir\\Uninstall.exe\"" ] || fail "UninstallString: $(value UninstallString)"
[ "$(value QuietUninstallString)" = "\"$windir\\Uninstall.exe\" /S" ] ||
  fail "QuietUninstallString: $(value QuietUninstallString)"
[ "$(value InstallLocation)" = "$windir" ] || fail "InstallLocation: $(value InstallLocation)"
[ "$(value DisplayName)" = QL502_Example ] || fail "DisplayName: $(value DisplayName)"
echo "installed: $(tr '\n' ' ' <<<"$expected_files")+ shortcut + programs list entry"

# X window titles, one a line, without trailing blanks (Wine's windows are X windows here).
titles() { xwininfo -root -tree | sed -n 's/^ *0x[0-9a-f]* "\(.*[^ ]\) *": .*/\1/p'; }
wait_for_title() {  # wait_for_title TITLE: fails after 30 s
  for _ in $(seq 150); do
    titles | grep -qxF "$1" && return 0
    sleep 0.2
  done
  fail "no window '$1'; windows: $(titles | tr '\n' '|')"
}
win "$windir\\QL502_Example.exe" &
program=$!
wait_for_title QL502_Example
wineserver -k  # Wine's taskkill does not find 64-bit programs
wait "$program" || true
echo "the installed program showed its window"

win "$windir\\Uninstall.exe" /S >/dev/null || fail "the silent uninstall failed"
wineserver -w  # the uninstaller runs from a copy in the temporary folder
snapshot >"$tmp/after"
left=$(comm -13 "$tmp/before" "$tmp/after")
[ -z "$left" ] || fail "left behind:"$'\n'"$left"
! win reg query "$key" /reg:$bits >/dev/null 2>&1 || fail "the uninstall key is still there"
! win uninstaller --list | grep -q 'QL502_Example' || fail "still in the programs list"
echo "uninstalled: nothing left behind"

# The installer's first page in the system's language (the locales are made here, for this test).
mkdir -p "$tmp/locale"
for locale in ru_RU en_US; do
  localedef -i $locale -f UTF-8 "$tmp/locale/$locale.UTF-8" >/dev/null 2>&1 || true
  [ -f "$tmp/locale/$locale.UTF-8/LC_CTYPE" ] || fail "localedef could not make $locale.UTF-8 (locales)"
done
for row in "ru_RU.UTF-8|Установка QL502_Example" "en_US.UTF-8|QL502_Example Setup"; do
  env LOCPATH="$tmp/locale" LC_ALL="${row%%|*}" wine "$installer" >/dev/null 2>&1 &
  wait_for_title "${row#*|}"
  wineserver -k
  wait || true
  echo "installer in ${row%%|*}: '${row#*|}'"
done

zipped=$(unzip -Z1 "$zip" | sort)
expected_zip="QL502_Example/
QL502_Example/LICENSE.txt
QL502_Example/QL502_Example.exe
QL502_Example/README.md"
[ "$with_ctl" = 1 ] && expected_zip+=$'\nQL502_Example/ql502ctl.exe'
[ "$zipped" = "$(sort <<<"$expected_zip")" ] || fail "the zip holds: $(tr '\n' ' ' <<<"$zipped")"
echo "zip: $(tr '\n' ' ' <<<"$zipped")"
