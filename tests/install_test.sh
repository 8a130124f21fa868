#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there; then makes the .deb
# and checks its files and dependencies. Arguments: the build directory.
set -euo pipefail
build=$1
source "$build/tests/names.sh"  # QL502_APP_ID, QL502_VENDOR_NAMES
app_id=$QL502_APP_ID
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected="bin/QL502_Example
bin/ql502ctl
bin/ql502-mqtt
share/man/man1/ql502ctl.1.gz
lib/udev/rules.d/70-ql502-example.rules
share/applications/$app_id.desktop
share/metainfo/$app_id.metainfo.xml"
for size in 16 24 32 48 64 128 256; do
  expected+=$'\n'"share/icons/hicolor/${size}x${size}/apps/$app_id.png"
done
expected=$(sort <<<"$expected")

cmake --install "$build" --prefix "$tmp/usr" >/dev/null
found=$(cd "$tmp/usr" && find . -type f | sed 's|^\./||' | sort)
[ "$found" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$found"))"

rule="$tmp/usr/lib/udev/rules.d/70-ql502-example.rules"
# What the rule grants is tested through udev itself (udev_rule_test.sh); here, that it is ours.
for vendor in "${QL502_VENDOR_NAMES[@]}"; do
  grep -qF "ATTRS{manufacturer}==\"$vendor\", TAG+=\"uaccess\"" "$rule" || fail "no rule for $vendor"
done
! grep -q 'MODE' "$rule" || fail "the rule must not set a mode"

desktop-file-validate "$tmp/usr/share/applications/$app_id.desktop" || fail "desktop entry"
grep -qx "Icon=$app_id" "$tmp/usr/share/applications/$app_id.desktop" || fail "desktop entry's icon"
metainfo="$tmp/usr/share/metainfo/$app_id.metainfo.xml"
grep -q "<id>$app_id</id>" "$metainfo" || fail "metainfo's ID"
# No remark at all, but for the tags that Debian 12's appstream (0.16) does not know yet.
remarks=$(appstreamcli validate --no-net --pedantic "$metainfo") || fail "metainfo:"$'\n'"$remarks"
unexpected=$(grep -E '^[EWIP]: ' <<<"$remarks" | grep -vE '^I: [^ ]+ unknown-tag developer$' || true)
[ -z "$unexpected" ] || fail "metainfo remarks:"$'\n'"$unexpected"
# The screenshot is the README's picture, published under the project's address.
shot=$(sed -n 's|.*<image>[^<]*/raw/main/\([^<]*\)</image>.*|\1|p' "$metainfo")
source_dir=$(dirname "$0")/..
[ -n "$shot" ] && [ -f "$source_dir/$shot" ] && grep -q "]($shot)" "$source_dir/README.md" ||
  fail "the screenshot '$shot' is not the README's picture"
file "$tmp/usr/share/icons/hicolor/48x48/apps/$app_id.png" | grep -q '48 x 48' || fail "icon size"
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
for lib in libqt6widgets6 libhidapi-hidraw0 libudev1 libmosquitto1 libc6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -I "$deb" postinst >/dev/null || fail "no postinst"
echo "installed and packaged: $(wc -l <<<"$expected") files; Depends: $depends"
