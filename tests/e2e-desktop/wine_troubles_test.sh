#!/usr/bin/env bash
# The desktop guest's remedies for Wine's troubles (wine_troubles.sh) against a scripted driver:
# each repeats a step only where the driver's answers show that Wine lost it, within its bound in
# a part of a build (a lost plug-in $wine_lost_plugs_allowed times, a session once, each bound
# apart from the other), and wherever Wine did its share the step's own answer stands, so that
# its check fails.
# Prints one "ok"/"not ok" line per check and fails when one failed.
#   wine_troubles_test.sh
set -u
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
checks_prefix=
source "$here/../e2e/checks.sh"
source "$here/wine_troubles.sh"
T="[test]" vendor="Maker Inc." shim=/shim.so

# The scripted driver and session: each command's one answer, from answers[COMMAND]; what the
# remedy did, in $calls.
declare -A answers
ask() {
  calls+="$1 "
  reply=${answers[$1]:-"fail not scripted"}
}
plug_module() { calls+="plug:$1 "; }
unplug_module() { calls+="unplug:$1 "; }
replug_module() { calls+="replug:$1 "; }
start_driver() { calls+="driver:$1:$2 "; }
wineserver() { calls+="wineserver$1 "; }
watch_replug() { calls+="watch "; }
hidraw_nodes() { echo "$kernel_nodes"; }

# case_of NOTICES LISTED LOST SESSIONS: the driver's answers to "notices" and "listed", the
# plug-ins Wine lost and the sessions restarted so far in the part
case_of() {
  answers=([notices]="ok $1" [listed]="$2" [wait]="ok 1700000000000000 TEXT" [quit]="ok 0")
  wine_lost_plugs=$3 wine_failed=$4 calls=
}
allowed=$wine_lost_plugs_allowed last=$((wine_lost_plugs_allowed - 1))
again="notices listed unplug:m notices plug:m wait "

# After a plug-in whose text did not come: the plug is repeated where Wine lost it.
while IFS='|' read -r what notices listed lost sessions expected_calls expected_reply; do
  case_of "$notices" "$listed" "$lost" "$sessions"
  reply="fail no text"
  plug_again_where_wine_lost_it TEXT "a module" m --id 1 >/dev/null
  check "$calls|$reply" "$expected_calls|$expected_reply" "plug-in: $what"
done <<EOF
Wine listed the module and told the driver's window: the step fails|1 0|ok 1|0|0|notices listed |fail no text
Wine listed it after one arrival and two removal notices: the step fails|1 2|ok 1|0|0|notices listed |fail no text
Wine never listed the module: plugged in again|0 0|fail not listed|0|0|$again|ok 1700000000000000 TEXT
Wine listed the module and told no window: plugged in again|0 1|ok 1|0|0|$again|ok 1700000000000000 TEXT
Wine never listed it, the last time the part allows: plugged in again|1 2|fail not listed|$last|0|$again|ok 1700000000000000 TEXT
Wine never listed it, a session restarted before: plugged in again|0 0|fail not listed|0|1|$again|ok 1700000000000000 TEXT
Wine never listed it, once more than the part allows: the step fails|0 0|fail not listed|$allowed|0|notices listed |fail no text
EOF

# After a replug of the cycles that was taken by neither notice nor listing.
while IFS='|' read -r what notices listed lost wait expected; do
  case_of "$notices" "$listed" "$lost" 0
  answers[wait]=$wait
  reply="fail no text"
  replug_again_where_wine_lost_it "cycle 3" m TEXT >/dev/null
  check "$?:$calls" "$expected" "replug: $what"
done <<EOF
Wine listed the module and told the driver's window: the cycles end|1 0|ok 1|0|ok 1 TEXT|1:notices listed 
Wine never listed the module: replugged, taken|0 0|fail not listed|0|ok 1 TEXT|0:notices listed notices replug:m wait 
Wine lost it, and the text does not come the second time either: the cycles end|0 0|fail not listed|0|fail no text|1:notices listed notices replug:m wait 
Wine lost it the last time the part allows: replugged, taken|1 2|fail not listed|$last|ok 1 TEXT|0:notices listed notices replug:m wait 
Wine lost it once more than the part allows: the cycles end|0 0|fail not listed|$allowed|ok 1 TEXT|1:notices listed 
EOF

# After watch missed a line of the replug ($ok): watch runs again, in a new session, only where
# no notice that tells of the missing line reached the driver's window.
session="notices quit wineserver-k wineserver-w driver:/build:/shim.so watch "
while IFS='|' read -r what missing notices spent expected; do
  case_of "$notices" "ok 1" "$allowed" "$spent"  # every lost plug-in the part allows spent
  ok=$missing
  watch_again_where_wine_lost_the_replug /build >/dev/null
  check "$calls" "$expected" "watch: $what"
done <<EOF
no notice at all for a missing removal: run again|no "removed 0"|0 0|0|$session
an arrival notice for a missing removal: the check fails|no "removed 0"|1 0|0|notices 
a removal notice for a missing second arrival: run again|no second "attached 0"|0 1|0|$session
an arrival notice for a missing second arrival: the check fails|no second "attached 0"|1 1|0|notices 
no notice, the second time in the part: the check fails|no "removed 0"|0 0|1|notices 
a replug the virtual module did not make: the check fails|no replug|0 0|0|notices 
EOF

# Every module unplugged and Wine still lists one: a new session is asked again only where the
# kernel has no node left.
kept='fail still listed: \\?\hid#1@0'
while IFS='|' read -r what nodes spent expected; do
  case_of "0 0" "ok 1" "$allowed" "$spent"
  answers[unlisted]="ok 1700000000000000"
  kernel_nodes=$nodes reply=$kept
  new_session_where_wine_kept_a_removed_module /build >/dev/null
  check "$calls|$reply" "$expected" "kept: $what"
done <<EOF
the kernel has no node left: a new session is asked||0|quit wineserver-k wineserver-w driver:/build:/shim.so unlisted |ok 1700000000000000
the kernel still has the node: the check fails|hidraw0|0||$kept
no node left, the second time in the part: the check fails||1||$kept
EOF

exit $((failed > 0))
