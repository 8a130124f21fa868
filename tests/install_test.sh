#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there; then makes the .deb
# and checks its files, its dependencies and scripts, that lintian finds nothing to warn of, and
# that the programs are stripped (their symbols beside them in the build tree) and hardened as
# Debian builds its packages. Arguments: the build directory, and the names its tests were
# given (by default those of its own tests).
set -euo pipefail
build=$1
source "${2:-$build/tests/names.sh}"  # QL502_APP_ID, QL502_VENDOR_NAMES, QL502_SERVICE_GROUP
app_id=$QL502_APP_ID
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected="bin/QL502_Example
bin/ql502ctl
bin/ql502-mqtt
libexec/ql502/ql502ctl-broker
share/man/man1/QL502_Example.1.gz
share/man/man1/ql502ctl.1.gz
share/man/man8/ql502-mqtt.8.gz
share/doc/ql502-example/copyright
share/doc/ql502-example/changelog.gz
share/doc/ql502-example/examples/mqtt.conf
lib/systemd/system/ql502-mqtt.service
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
  grep -qF "ATTRS{manufacturer}==\"$vendor\", TAG+=\"uaccess\", GROUP=\"$QL502_SERVICE_GROUP\", MODE=\"0660\"" \
    "$rule" || fail "no rule for $vendor"
done
# The only mode it sets gives the node to the service's group, never to everyone.
[ "$(grep -o 'MODE="[0-7]*"' "$rule" | sort -u)" = 'MODE="0660"' ] || fail "the rule sets another mode"

# The service: named as the rule's group says, installed, hardened enough, its manual page.
unit="$tmp/usr/lib/systemd/system/ql502-mqtt.service"
grep -qx "SupplementaryGroups=$QL502_SERVICE_GROUP" "$unit" || fail "the service's group is not the rule's"
grep -qx 'ExecStart=/usr/bin/ql502-mqtt' "$unit" || fail "the service starts another program"
! grep -qE '^(User|Group)=root' "$unit" || fail "the service runs as root"
exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze gave no exposure level"
systemd-analyze security --offline=yes --threshold=20 "$unit" >/dev/null 2>&1 ||
  fail "the service's exposure level is $exposure, more than 2.0"
"$tmp/usr/bin/ql502-mqtt" --help | grep -q '^  78  bad configuration$' || fail "ql502-mqtt --help lists no exit codes"
grep -qE '^MemoryMax=[0-9]+[KMG]$' "$unit" || fail "the service's memory is not capped"
# The example configuration: a commented line for each setting (each long option but the
# command-line-only ones), which the bridge reads without a fault once uncommented.
example=$tmp/usr/share/doc/ql502-example/examples/mqtt.conf
settings=$("$tmp/usr/bin/ql502-mqtt" --help | grep -oE '^  --[a-z-]+|, --[a-z-]+' | sed 's/.*--//' |
  grep -vxE 'config|forget|help|version' | sort -u)
[ "$(wc -l <<<"$settings")" -ge 10 ] || fail "ql502-mqtt --help names too few options: $settings"
for key in $settings; do
  grep -qE "^# $key = [^ ]" "$example" || fail "the example configuration has no line for $key"
done
sed -n 's/^# \([a-z-]* = \)/\1/p' "$example" >"$tmp/mqtt.conf"
read_out=$("$tmp/usr/bin/ql502-mqtt" --config "$tmp/mqtt.conf" --help 2>&1 >/dev/null) ||
  fail "the example configuration, uncommented, is refused: $read_out"

desktop-file-validate "$tmp/usr/share/applications/$app_id.desktop" || fail "desktop entry"
grep -qx "Icon=$app_id" "$tmp/usr/share/applications/$app_id.desktop" || fail "desktop entry's icon"
metainfo="$tmp/usr/share/metainfo/$app_id.metainfo.xml"
grep -q "<id>$app_id</id>" "$metainfo" || fail "metainfo's ID"
grep -q "<project_license>MIT</project_license>" "$metainfo" || fail "metainfo's licence"
for program in QL502_Example ql502ctl ql502-mqtt; do
  grep -q "<binary>$program</binary>" "$metainfo" || fail "metainfo provides no $program"
done
# AppStream 0.16 reads the developer's name only from <developer_name>, 1.0 from <developer>.
grep -q "<developer_name>QL502_Example developers</developer_name>" "$metainfo" ||
  fail "metainfo's developer_name"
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
  for page in man1/QL502_Example.1 man1/ql502ctl.1 man8/ql502-mqtt.8; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tmp/usr/share/man/$page.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "the manual page $page: $warnings"
  done
fi
# The licence: the copyright file in Debian's machine-readable form, carrying LICENSE's text.
doc=$tmp/usr/share/doc/ql502-example
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file names no MIT (Expat) licence"
# The licence paragraph's text, and LICENSE's from its grant on, each in one line.
granted=$(awk '/^License: Expat$/ {text = ""; next} /^ [^.]/ {text = text " " $0} END {print text}' \
  "$doc/copyright" | tr -s ' ')
licence=$(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | tr -s ' \n' ' ')
[ "${granted# }" = "${licence% }" ] || fail "the copyright file's licence text differs from LICENSE"
gzip -t "$doc/changelog.gz" || fail "changelog.gz is no gzip file"

(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null) || fail "cpack"
deb=$(ls "$tmp"/deb/*.deb)
in_deb=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./usr/||' | sort)
[ "$in_deb" = "$expected" ] || fail "files in the .deb differ:"$'\n'"$(diff <(echo "$expected") <(echo "$in_deb"))"
depends=$(dpkg-deb -f "$deb" Depends)
# passwd for the postinst's groupadd, procps for the unit's kill.
for lib in libqt6widgets6 libhidapi-hidraw0 libudev1 libmosquitto1 libc6 passwd procps; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# What the maintainer scripts do for the service is tested in a clean system
# (package_system_test.sh); here, that the package has them.
dpkg-deb -I "$deb" prerm | grep -q 'deb-systemd-invoke stop ql502-mqtt.service' ||
  fail "the prerm does not stop the service"
for script in postinst postrm; do
  dpkg-deb -I "$deb" "$script" | grep -q 'udevadm control --reload-rules' ||
    fail "the $script does not reload the udev rules"
done
postinst=$(dpkg-deb -I "$deb" postinst)
grep -q 'groupadd --system ql502' <<<"$postinst" || fail "the postinst makes no group for the service"
! grep -qE 'systemctl (enable|start)|deb-systemd-invoke (start|restart)' <<<"$postinst" || fail "the postinst enables the service"
echo "the service's exposure level: $exposure"
version=$(dpkg-deb -f "$deb" Version)
zcat "$doc/changelog.gz" | head -n 1 | grep -q "^ql502-example ($version) " ||
  fail "the changelog's last entry is not for $version: $(zcat "$doc/changelog.gz" | head -n 1)"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] || fail "no extended description"
for program in QL502_Example ql502ctl ql502-mqtt; do
  dpkg-deb -f "$deb" Description | grep -q "$program" || fail "the description does not name $program"
  zcat "$doc/changelog.gz" | sed '/^ -- /q' | grep -q "$program" ||
    fail "the changelog's last entry does not name $program"
done

# What a distribution's checks say of the package: no error, no warning.
tags=$(lintian --tag-display-limit 0 -I "$deb" 2>&1 | grep -E '^[EWIPX]: ' || true)
[ -z "$tags" ] || echo "lintian: $tags"
! grep -qE '^[EW]: ' <<<"$tags" || fail "lintian has errors or warnings"

# Stripped, their symbols kept apart: NAME.debug beside each program in the build tree, named
# in the program for a debugger.
optimised=no
grep -qE '^CMAKE_BUILD_TYPE:[A-Z]+=(Release|RelWithDebInfo|MinSizeRel)$' "$build/CMakeCache.txt" &&
  optimised=yes
for program in "$build/QL502_Example" "$build/ctl/ql502ctl" "$build/mqtt/ql502-mqtt"; do
  name=$(basename "$program")
  file "$program" | grep -q ', stripped' || fail "$name is not stripped"
  readelf -p .gnu_debuglink "$program" | grep -q "$name.debug" || fail "$name names no $name.debug"
  symbols=$(nm "$program.debug")
  grep -q ' T main$' <<<"$symbols" || fail "$name.debug holds no symbols"
  # Debian's default hardening; FORTIFY needs an optimising build.
  report=$(hardening-check "$program" || true)  # it fails on what Debian does not enable
  wanted="Position Independent Executable|Stack protected|Read-only relocations|Immediate binding"
  [ $optimised = yes ] && wanted+="|Fortify Source functions"
  missing=$(grep -E "^ ($wanted): " <<<"$report" | grep -v ': yes' || true)
  [ -z "$missing" ] || fail "$name is not hardened: $missing"
  [ "$(grep -cE "^ ($wanted): yes" <<<"$report")" -eq "$(tr '|' '\n' <<<"$wanted" | wc -l)" ] ||
    fail "hardening-check did not report on $name: $report"
  # Control-flow protection: each function of ours starts at a branch target (Debian 12's C
  # start-up files carry no CET note, so the linked program's note never says so).
  if [ "$(uname -m)" = x86_64 ]; then
    main=$(awk '$3 == "main" {print $1}' <<<"$symbols")
    entry=$(objdump -d --start-address=0x$main --stop-address=$((0x$main + 4)) "$program")
    grep -q endbr64 <<<"$entry" || fail "$name was built without control-flow protection"
  fi
done
# ql502ctl has the C++ runtime linked in and loads no library that nothing in it calls: libm came
# with the runtime's floating-point from_chars, at every start of a one-shot command.
loaded=$(readelf -d "$build/ctl/ql502ctl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
grep -q '^libc\.so' <<<"$loaded" || fail "no libraries read from ql502ctl: $loaded"
extra=$(grep -E '^lib(m|stdc\+\+|gcc_s)\.so' <<<"$loaded" || true)
[ -z "$extra" ] || fail "ql502ctl loads $(tr '\n' ' ' <<<"$extra")"
echo "installed and packaged ($optimised optimised): $(wc -l <<<"$expected") files; Depends: $depends"
