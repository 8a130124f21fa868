#!/bin/sh
# ql502ctl in the test guest against virtual modules on the kernel's USB stack: every command,
# is-on's exit codes, --id choosing between two modules, watch seeing an unplug and a replug,
# pulse leaving the load off (also when SIGTERM or SIGHUP ends it, and across a replug), a module
# that refuses every request (exit 1), a node the user may not open (exit 3).
# A command run with & here has SIGINT ignored, as a non-interactive shell starts it, and keeps it
# ignored: SIGTERM and SIGHUP stop it.
# Run by the e2e driver as root, after the window's checks; prints one "ok"/"not ok" line per
# check and exits with the number of failures.
#   ctl_checks.sh VIRTUAL-MODULE QL502CTL
vm=$1 ctl=$2
tmp=/tmp/ctl_checks checks_prefix="ql502ctl: "
mkdir -p $tmp
. "$(dirname "$0")/checks.sh"
started=$(date +%s)

# Runs ql502ctl; its standard output in $out, standard error in $tmp/err, exit code in $code.
run() {
  out=$("$ctl" "$@" 2>$tmp/err)
  code=$?
}

wait_nodes 0

# One module, every command.
plug --id 305419896
first=$pid
run id --wait 20
check "$code:$out" "0:305419896" "id prints the ID"
run on
check "$code:$(cat $tmp/err | tr '\n' '|')" \
  "0:Программа запущена|USB-устройство ID=305419896 подключено|Нагрузка включена|" \
  "on, with the window's texts on standard error"
run read
check "$code:$out" "0:on" "read after on"
run off
check "$code:$out" "0:" "off prints nothing"
run read --quiet
check "$code:$out:$(cat $tmp/err)" "0:off:" "read after off, quiet"
run is-on --quiet
check "$code:$out:$(cat $tmp/err)" "5::" "is-on when off: exit 5, nothing written"
run on --quiet
run is-on --quiet
check "$code:$out" "0:" "is-on when on: exit 0"
if "$ctl" is-on -q; then on=yes; else on=no; fi
check "$on" "yes" "if ql502ctl is-on"
run off --quiet
run list
check "$code:$(echo "$out" | sed 's|/dev/hidraw[0-9]*|NODE|')" "0:305419896	NODE" "list"
run pulse 0.5
check "$code" "0" "pulse"
run read
check "$out" "off" "pulse leaves the load off"

# Each pulse in the background writes a file of its own: one left by an earlier pulse would show
# its text before this one has started.
"$ctl" pulse 60 >/dev/null 2>$tmp/pulse.term &
pulse=$!
wait_line $tmp/pulse.term "Нагрузка включена"
run read
check "$out" "on" "the load is on during a pulse"
kill -TERM $pulse
wait $pulse
check "$?" "143" "a pulse ended by SIGTERM dies of it"
run read
check "$out" "off" "a pulse ended by SIGTERM leaves the load off"

# A hang-up (a dropped ssh session, a closed terminal) during a pulse.
"$ctl" pulse 60 >/dev/null 2>$tmp/pulse.hup &
pulse=$!
wait_line $tmp/pulse.hup "Нагрузка включена"
kill -HUP $pulse
wait $pulse
check "$?:$(tail -n 1 $tmp/pulse.hup)" "129:ql502ctl: interrupted" \
  "a pulse ended by SIGHUP dies of it" || sed 's/^/#   its standard error: /' $tmp/pulse.hup
run read
check "$out" "off" "a pulse ended by SIGHUP leaves the load off"

# Two modules: --id chooses.
plug --id 77
second=$pid
run id --id 77 --wait 20
check "$code:$out" "0:77" "--id finds the second module"
run on --id 77
check "$code:$(grep -c 305419896 $tmp/err)" "0:0" "on --id 77 shows nothing of the other module"
run read --id 77
check "$out" "on" "the module asked for is switched"
run read --id 305419896
check "$out" "off" "the other module is not"
run list
check "$(echo "$out" | cut -f1 | sort | tr '\n' ' ')" "305419896 77 " "list shows both"
run on --id 5
check "$code" "2" "no module with the ID asked for is exit 2"

# watch: an unplug and a replug of the module watched.
"$ctl" watch --id 77 >$tmp/watch 2>/dev/null &
watch=$!
wait_line $tmp/watch "attached 77"
kill -USR1 $second  # unplugs and plugs in again
wait_line $tmp/vm$n "unplugged"
wait_line $tmp/watch "removed 77"
wait_count $tmp/watch "attached 77" 2
kill -TERM $watch
wait $watch
check "$?:$(tr '\n' '|' <$tmp/watch)" "143:attached 77|removed 77|attached 77|" \
  "watch prints the unplug and the replug"
unplug $first
unplug $second
wait_nodes 0
run is-on --quiet
check "$code:$(cat $tmp/err)" "2:ql502ctl: no module found" "is-on with no module: exit 2"

# A pulse across a replug: the module drops off the bus while its load is on and comes back as a
# new node; the off goes to it.
plug --id 88
wire=$tmp/wire$n
wait_nodes 1
"$ctl" pulse 2 --wait 20 >/dev/null 2>$tmp/pulse.replug &
pulse=$!
wait_line $tmp/pulse.replug "Нагрузка включена"
kill -USR1 $pid
wait_line $tmp/vm$n "unplugged"
wait $pulse
code=$?
# The off as the second plug-in received it.
second_off=$(awk '/plugged in/ { n++ } n == 2 && / set e7 19 / { found = 1 } END { print found + 0 }' \
  $wire)
check "$code:$second_off" "0:1" "a pulse across a replug switches off the module that came back"
run read --id 88 --wait 20
check "$out" "off" "the load is off after a pulse across a replug"
[ "$second_off" = 1 ] || sed 's/^/# /' $tmp/pulse.replug $wire
unplug $pid
wait_nodes 0

# A module that refuses every request.
plug --stall-first 1000000 --id 9
wait_nodes 1
run on
check "$code:$(tail -n 2 $tmp/err | tr '\n' '|')" \
  "1:Ошибка чтения FAMILY|ql502ctl: the module did not answer|" \
  "a module refusing every request is exit 1"
unplug $pid
wait_nodes 0

# A node the user may not open: a user who is not root, and no udev rule in the guest.
grep -q '^nobody:' /etc/passwd 2>/dev/null || echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >>/etc/passwd
grep -q '^nogroup:' /etc/group 2>/dev/null || echo 'nogroup:x:65534:' >>/etc/group
plug --id 10
wait_nodes 1
su -s /bin/sh -c "$ctl on" nobody 2>$tmp/denied
code=$?
# One cause line, naming the node, the system's reason and what to do.
denied=$(grep -c '^ql502ctl: cannot open /dev/hidraw[0-9]*: .*Permission denied (.*udev rule' \
  $tmp/denied)
check "$code:$denied:$(grep -c '^ql502ctl:' $tmp/denied)" "3:1:1" \
  "a node the user may not open is exit 3, with one line naming the node and the reason"
[ "$denied" = 1 ] || sed 's/^/# /' $tmp/denied
unplug $pid

echo "E2E ql502ctl's checks took $(($(date +%s) - started)) s"
exit $failed
