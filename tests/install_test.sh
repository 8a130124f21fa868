#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there; then makes the .deb
# and checks its files and dependencies. Arguments: the build directory.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected="bin/QL502_Example
bin/ql502ctl
share/man/man1/ql502ctl.1.gz
lib/udev/rules.d/70-ql502-example.rules
share/applications/com.example.QL502_Example.desktop
share/metainfo/com.example.QL502_Example.metainfo.xml"
for size in 16 24 32 48 64 128 256; do
  expected+=$'\n'"share/icons/hicolor/${size}x${size}/apps/ql502-example.png"
done
expected=$(sort <<<"$expected")

cmake --install "$build" --prefix "$tmp/usr" >/dev/null
found=$(cd "$tmp/usr" && find . -type f | sed 's|^\./||' | sort)
[ "$found" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$found"))"

rule="$tmp/usr/lib/udev/rules.d/70-ql502-example.rules"
grep -q 'ATTRS{manufacturer}=="usb-switch.example.com", TAG+="uaccess"' "$rule" || fail "rule for the first vendor"
grep -q 'ATTRS{manufacturer}=="hid-relay.example.org", TAG+="uaccess"' "$rule" || fail "rule for the second vendor"
! grep -q 'MODE' "$rule" || fail "the rule must not set a mode"

desktop-file-validate "$tmp/usr/share/applications/com.example.QL502_Example.desktop" ||
  fail "desktop entry"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --pedantic "$tmp/usr/share/metainfo/com.example.QL502_Example.metainfo.xml" ||
    fail "metainfo"
fi
file "$tmp/usr/share/icons/hicolor/48x48/apps/ql502-example.png" | grep -q '48 x 48' || fail "icon size"
"$tmp/usr/bin/ql502ctl" --help | grep -q '^  64  bad usage$' || fail "ql502ctl --help lists no exit codes"
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tmp/usr/share/man/man1/ql502ctl.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "the manual page: $warnings"
fi

(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null) || fail "cpack"
deb=$(ls "$tmp"/deb/*.deb)
in_deb=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||' | sort)
[ "$in_deb" = "$expected" ] || fail "files in the .deb differ:"$'\n'"$(diff <(echo "$expected") <(echo "$in_deb"))"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libhidapi-hidraw0 libudev1 libc6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -I "$deb" postinst >/dev/null || fail "no postinst"
echo "installed and packaged: $(wc -l <<<"$expected") files; Depends: $depends"
