#!/bin/sh
# ql502-mqtt in the test guest against virtual modules and Debian's broker on loopback, observed
# with mosquitto_sub: discovery (switch, button, sensor), availability and state on arrival; set
# ON switching the module; ql502ctl switching it behind the bridge's back; a module that does not
# confirm; availability offline after an unplug; a command while the module is absent, never
# carried out later; two modules; a broker restart; two modules, one hanging, the other switched
# meanwhile, and SIGTERM during the hang; kill -9 and the last will; restarted without one
# module, that one offline. Run by the e2e driver as root after ql502ctl's checks; prints one "ok"/"not ok" line per
# check and exits with the number of failures.
#   mqtt_checks.sh VIRTUAL-MODULE QL502-MQTT QL502CTL
# With --bench first, instead: the rounds of mqtt_set_over_floor (bench/mqtt_floor.cpp), then
# those of mqtt_foreign_change, of remote_set_over_floor (ql502ctl --broker) and of mqtt_unplug.
#   mqtt_checks.sh --bench VIRTUAL-MODULE QL502-MQTT MQTT-FLOOR
bench=
if [ "$1" = --bench ]; then
  bench=1
  shift
fi
vm=$1 bridge=$2 ctl=$3
tmp=/tmp/mqtt_checks checks_prefix="ql502-mqtt: "
mkdir -p $tmp
. "$(dirname "$0")/checks.sh"
started=$(date +%s)

# Lines of the subscriber's record for a topic: "TOPIC PAYLOAD".
seen() {  # FILE TOPIC
  awk -v t="$2" '$2 == t { $1 = ""; sub(/^ /, ""); print }' "$1"
}
count() {  # FILE TOPIC [PAYLOAD]
  if [ -n "${3:-}" ]; then
    seen "$1" "$2" | grep -c -x -- "$2 $3"
  else
    seen "$1" "$2" | grep -c .
  fi
}
broker_up() {
  mosquitto -c $tmp/broker.conf >>$tmp/broker.log 2>&1 &
  broker=$!
  wait_count $tmp/broker.log "running" "$1"
}

ip link set lo up
wait_nodes 0
printf 'listener 1883 127.0.0.1\nallow_anonymous true\nuser root\n' >$tmp/broker.conf
broker_up 1
subscribe $tmp/all 1883 'ql502/#' 'homeassistant/#'  # every topic of ours
"$bridge" --broker mqtt://127.0.0.1 --client-id guest 2>$tmp/bridge.log &
bridge_pid=$!
wait_line $tmp/all "ql502/bridge/guest/status online"
check "$(count $tmp/all ql502/bridge/guest/status online)" 1 "the bridge is online"

# Unplugs a module and gives the time, in ms, from the unplug (the virtual module's stamp as it
# starts to detach) to the subscriber's receipt of the module's availability offline; empty if
# none came.
unplug_offline_ms() {  # PID WIRE-LOG ID
  before=$(count $tmp/all "ql502/$3/availability" offline)
  unplug "$1"
  wait_count $tmp/all "ql502/$3/availability offline" $((before + 1)) || return 0
  unplugging=$(awk '$2 == "unplugging" { print $1 }' "$2" | tail -n 1)
  offline=$(awk -v t="ql502/$3/availability" '$2 == t && $3 == "offline" { print $1 }' $tmp/all | tail -n 1)
  [ -n "$unplugging" ] && awk -v u="$unplugging" -v o="$offline" 'BEGIN { printf "%d", (o - u / 1e6) * 1000 }'
}

not_running() { ! kill -0 "$1" 2>/dev/null; }  # PID

# Switches a module with ql502ctl and gives the time, in ms, from the end of ql502ctl's exchange
# (the module's last answer to it, in its wire log) to the subscriber's receipt of the state it
# set; empty if no state came.
foreign_ms() {  # QL502CTL ID WIRE-LOG on|off
  before=$(count $tmp/all "ql502/$2/state")
  from=$(wc -l <"$3")
  "$1" "$4" --id "$2" --quiet 2>/dev/null || return 0
  wait_count $tmp/all " ql502/$2/state " $((before + 1)) || return 0
  # After ql502ctl's set (e7), its answers, up to the bridge's next request.
  ended=$(awk -v from="$from" 'NR <= from { next } / set e7 / { set = 1; next }
    set && / get / { last = $1; next } set && last && / set / { exit } END { print last }' "$3")
  state=$(awk -v t="ql502/$2/state" '$2 == t { print $1 }' $tmp/all | tail -n 1)
  [ -n "$ended" ] && awk -v e="$ended" -v s="$state" 'BEGIN { printf "%d", (s - e / 1e6) * 1000 }'
}

if [ -n "$bench" ]; then
  plug --id 31
  wait_line $tmp/all "ql502/31/state"
  # What the bridge's threads ran (their CPU time, in ns, from the scheduler) and how often they
  # slept, over a stretch of the bench: what its work there cost it.
  cpu() { cat /proc/$bridge_pid/task/*/schedstat | awk '{ t += $1 } END { printf "%d", t }'; }
  sleeps() { cat /proc/$bridge_pid/task/*/status | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n }'; }
  before_cpu=$(cpu) before_sleeps=$(sleeps) rounds=41
  "$ctl" "$(ls /dev/hidraw*)" 31 $rounds
  code=$?
  echo "bench mqtt_set_cpu $(( ($(cpu) - before_cpu) / rounds / 1000 )) $(( $(sleeps) - before_sleeps ))" \
    "us of the bridge's CPU a command, its threads' sleeps in the $rounds commands"
  # mqtt_foreign_change: ql502ctl switches the module, 11 times each way. What the bridge's
  # threads ran meanwhile is what the closes it saw cost it: each a wake-up, a read of the port
  # and a state published.
  before_cpu=$(cpu)
  for round in $(seq 22); do
    # Always the other way from what the module was left in.
    [ "$(seen $tmp/all ql502/31/state | tail -n 1)" = "ql502/31/state ON" ] && to=off || to=on
    ms=$(foreign_ms "$(dirname "$bridge")/ql502ctl" 31 $tmp/wire$n $to)
    [ -n "$ms" ] || { code=1; break; }
    echo "bench mqtt_foreign_change $ms"
  done
  closes=$(grep -c ' set 7e' $tmp/wire$n)
  echo "bench mqtt_foreign_cpu $(( ($(cpu) - before_cpu) / 22000 )) us per switch seen ($closes reads of the port in all)"
  "$ctl" --remote "$(dirname "$bridge")/ql502ctl" 31 21 || code=1
  # mqtt_unplug: the removal of an idle module, 11 times.
  for round in $(seq 11); do
    sleep 1  # the bridge idle, as a removal usually finds it
    ms=$(unplug_offline_ms $pid $tmp/wire$n 31)
    [ -n "$ms" ] || { code=1; break; }
    echo "bench mqtt_unplug $ms"
    plug --id 31
    wait_count $tmp/all "ql502/31/availability online" "$((round + 1))" || { code=1; break; }
  done
  kill $bridge_pid $sub $broker 2>/dev/null
  unplug $pid
  exit $code
fi

# Arrival: availability, discovery and the state read from the module.
plug --id 21
vm21=$pid
wire21=$tmp/wire$n
wait_line $tmp/all "ql502/21/state"
check "$(count $tmp/all ql502/21/availability online):$(count $tmp/all homeassistant/switch/ql502_21/config):$(seen $tmp/all ql502/21/state)" \
  "1:1:ql502/21/state OFF" "arrival: availability online, discovery, state OFF"
check "$(seen $tmp/all homeassistant/switch/ql502_21/config | grep -c '"command_topic":"ql502/21/set"')" 1 \
  "the discovery document names the module's command topic"

# set ON: the port changes and the confirmed state follows.
mosquitto_pub -h 127.0.0.1 -t ql502/21/set -m ON
wait_line $tmp/all "ql502/21/state ON"
check "$(grep -c 'set e7 00' $wire21):$(seen $tmp/all ql502/21/state | tail -n 1)" "1:ql502/21/state ON" \
  "set ON: the module is switched, then state ON"
check "$("$ctl" read --id 21 --quiet 2>/dev/null)" on "the module reports its load on"
check "$(seen $tmp/all homeassistant/button/ql502_21_pulse/config | grep -c '"command_topic":"ql502/21/pulse"'):$(seen $tmp/all homeassistant/sensor/ql502_21_error/config | grep -c '"entity_category":"diagnostic"')" \
  1:1 "a pulse button and a diagnostic sensor of the last error are announced"

# ql502ctl switches the module behind the bridge's back: the state follows once it has closed
# the node, long before the poll (10 s) could have seen it.
for to in off on; do
  ms=$(foreign_ms "$ctl" 21 $wire21 $to)
  echo "latency ql502ctl $to to the state topic: ${ms:-?} ms"
  check "$(seen $tmp/all ql502/21/state | tail -n 1):$([ -n "$ms" ] && [ "$ms" -lt 10000 ] && echo soon)" \
    "ql502/21/state $(echo $to | tr a-z A-Z):soon" "ql502ctl $to: the state follows (${ms:-?} ms)"
done

# A module that never confirms (its two copies of the port differ): no state, one error each.
plug --id 9 --unequal
vm9=$pid
wait_line $tmp/all "ql502/9/error"
mosquitto_pub -h 127.0.0.1 -t ql502/9/set -m ON
wait_count $tmp/all "ql502/9/error" 2
check "$(count $tmp/all ql502/9/availability online):$(count $tmp/all ql502/9/state):$(count $tmp/all ql502/9/error)" \
  "1:0:2" "a module that does not confirm: online, no state, one error per command"
check "$(seen $tmp/all ql502/9/error | tail -n 1 | grep -c '"command":"set ON","cause":"not confirmed')" 1 \
  "the error names the command and the cause"
unplug $vm9
wait_line $tmp/all "ql502/9/availability offline"
sleep 1  # the bridge idle, as a removal usually finds it

# Unplug: availability offline after the removal. How soon is bench/run's mqtt_unplug; a test
# on a loaded machine can only ask that it comes.
ms=$(unplug_offline_ms $vm21 $wire21 21)
echo "latency ql502-mqtt unplug to availability offline: ${ms:-?} ms"
check "$([ -n "$ms" ] && echo offline)" offline "unplug: availability offline (${ms:-?} ms)"

# A command while the module is absent: answered, and not carried out when it returns.
errors=$(count $tmp/all ql502/21/error)
mosquitto_pub -h 127.0.0.1 -t ql502/21/set -m ON
wait_count $tmp/all "ql502/21/error" $((errors + 1))
check "$(count $tmp/all ql502/21/error)" $((errors + 1)) "a command for the absent module: one error"
states=$(count $tmp/all ql502/21/state)
plug --id 21
vm21=$pid
wire21=$tmp/wire$n
wait_count $tmp/all "ql502/21/state" $((states + 1))
sleep 1  # time for a stale command to show, were it kept
check "$(grep -c 'set e7' $wire21):$(seen $tmp/all ql502/21/state | tail -n 1)" "0:ql502/21/state OFF" \
  "the module back: nothing sent to it, its state read afresh"

# Two modules with their own topics.
plug --id 22
vm22=$pid
wait_line $tmp/all "ql502/22/state"
mosquitto_pub -h 127.0.0.1 -t ql502/22/set -m ON
wait_line $tmp/all "ql502/22/state ON"
check "$("$ctl" read --id 22 --quiet 2>/dev/null):$("$ctl" read --id 21 --quiet 2>/dev/null)" "on:off" \
  "two modules: the one asked for is switched, the other not"
check "$(seen $tmp/all ql502/21/state | tail -n 1)" "ql502/21/state OFF" "the other's state is unchanged"

# A burst of 30 commands, ending with OFF: fewer switches than commands, the last state the module's.
wire22=$tmp/wire$n
sets=$(grep -c 'set e7' $wire22)
states=$(count $tmp/all ql502/22/state)
i=0
while [ $i -lt 15 ]; do
  printf 'ON\nOFF\n'
  i=$((i + 1))
done | mosquitto_pub -h 127.0.0.1 -t ql502/22/set -l
# Done when the state last published and the module's own agree on the last command's OFF (the
# module may be busy with the bridge's switching meanwhile: then ql502ctl gives up and we ask again).
burst_settled() {
  [ "$(seen $tmp/all ql502/22/state | tail -n 1)" = "ql502/22/state OFF" ] &&
    [ "$("$ctl" read --id 22 --quiet 2>/dev/null)" = off ]
}
wait_until burst_settled
switched=$(($(grep -c 'set e7' $wire22) - sets))
echo "# a burst of 30 commands: $switched switches"
check "$([ $switched -ge 1 ] && [ $switched -lt 30 ] && echo bounded)" bounded \
  "a burst: the latest command wins ($switched switches for 30 commands)"
check "$(seen $tmp/all ql502/22/state | tail -n 1):$("$ctl" read --id 22 --quiet 2>/dev/null)" \
  "ql502/22/state OFF:off" "after the burst the state published is the module's"
"$ctl" on --id 22 --quiet 2>/dev/null  # as the broker restart below expects it

# The broker killed and restarted: back online with fresh state (changed meanwhile).
kill -9 $broker
wait $broker 2>/dev/null
kill $sub 2>/dev/null
wait_line $tmp/bridge.log "connection lost"
"$ctl" off --id 22 --quiet 2>/dev/null
broker_up 2
subscribe $tmp/again 1883 'ql502/#' 'homeassistant/#'
wait_line $tmp/again "ql502/22/state"
wait_line $tmp/again "ql502/21/state"
check "$(count $tmp/again ql502/bridge/guest/status online):$(count $tmp/again ql502/21/availability online):$(count $tmp/again ql502/22/availability online)" \
  "1:1:1" "after a broker restart: status and both availabilities online"
check "$(seen $tmp/again ql502/22/state | tail -n 1):$(count $tmp/again homeassistant/switch/ql502_22/config)" \
  "ql502/22/state OFF:1" "and a state read afresh (switched off meanwhile), discovery again"

# A module that hangs (it takes requests and gives no answer after its taking and first read):
# a command for it holds its own lane for up to 45 s; meanwhile the other module is switched 10
# times, and SIGTERM ends the bridge.
plug --id 31 --hang-after 3
vm31=$pid
wait_line $tmp/again "ql502/31/state OFF"
mosquitto_pub -h 127.0.0.1 -t ql502/31/set -m ON
states=$(count $tmp/again ql502/22/state)
ons=$(count $tmp/again ql502/22/state ON) offs=$(count $tmp/again ql502/22/state OFF)
k=0  # not i: the waits count with it
while [ $k -lt 10 ]; do
  if [ $((k % 2)) = 0 ]; then to=ON base=$ons; else to=OFF base=$offs; fi
  mosquitto_pub -h 127.0.0.1 -t ql502/22/set -m $to
  wait_count $tmp/again " ql502/22/state $to" $((base + k / 2 + 1)) || break
  k=$((k + 1))
done
check "$(($(count $tmp/again ql502/22/state) - states)):$(count $tmp/again ql502/31/error):$(grep -c 'module 31: set ON' $tmp/bridge.log)" \
  "10:0:0" "one module hangs: the other is switched 10 times meanwhile" ||
  { tail -n 20 $tmp/bridge.log; dmesg | tail -n 20; tail -n 20 $tmp/again; } | sed 's/^/# /' 
started_term=$(date +%s)
kill -TERM $bridge_pid
k=0
until [ "$(count $tmp/again ql502/bridge/guest/status offline)" -ge 1 ] || [ $k -ge 300 ]; do
  sleep 0.1
  k=$((k + 1))
done
echo "latency SIGTERM to status offline during a hang: $((k * 100)) ms or less"
check "$(count $tmp/again ql502/bridge/guest/status offline):$(grep -c 'module 31: set ON' $tmp/bridge.log)" \
  "1:0" "SIGTERM during the hang: offline, the hanging command not waited for"
# The process ends once the kernel has given up the read in flight (5 s at most).
wait_until not_running $bridge_pid || kill -9 $bridge_pid
wait $bridge_pid
check "$?" 0 "and exit 0 ($(($(date +%s) - started_term)) s, the kernel ending the read in flight)"
unplug $vm31

# Started again, then kill -9: the broker publishes its last will.
"$bridge" --broker mqtt://127.0.0.1 --client-id guest 2>$tmp/bridge2.log &
bridge_pid=$!
wait_count $tmp/again "ql502/bridge/guest/status online" 2
wait_count $tmp/again "ql502/22/availability online" 2
kill -9 $bridge_pid
wait $bridge_pid 2>/dev/null
wait_count $tmp/again "ql502/bridge/guest/status offline" 2
check "$(count $tmp/again ql502/bridge/guest/status offline)" 2 "kill -9: the last will, offline"

# Module 22 unplugged while the bridge is dead: its retained availability still says online.
# Started again without it, the bridge finds its own announcement of 22 and makes it offline.
unplug $vm22
offline=$(count $tmp/again ql502/22/availability offline)
"$bridge" --broker mqtt://127.0.0.1 --client-id guest 2>$tmp/bridge3.log &
bridge_pid=$!
wait_count $tmp/again "ql502/22/availability offline" $((offline + 1))
check "$(mosquitto_sub -h 127.0.0.1 -t ql502/22/availability -C 1 -W 10):$(mosquitto_sub -h 127.0.0.1 -t ql502/21/availability -C 1 -W 10)" \
  "offline:online" "restarted without a module: that one offline, the other online"
kill $bridge_pid
wait $bridge_pid 2>/dev/null

# ql502ctl --broker: two "machines", each a bridge serving modules of its own, and scripts that
# reach the modules only through the broker.
plug --id 22
vm22=$pid
"$bridge" --broker mqtt://127.0.0.1 --client-id rigA --id 21 2>$tmp/rigA.log &
rigA=$!
"$bridge" --broker mqtt://127.0.0.1 --client-id rigB --id 22 --id 23 2>$tmp/rigB.log &
rigB=$!
plug --id 23 --unequal
vm23=$pid
wait_line $tmp/again 'ql502/21/bridge {"bridge":"rigA","path":"/dev/'  # taken
wait_line $tmp/again 'ql502/22/bridge {"bridge":"rigB","path":"/dev/'  # taken
wait_line $tmp/again 'ql502/23/bridge {"bridge":"rigB","path":"/dev/'  # taken
remote() { "$ctl" --broker mqtt://127.0.0.1 "$@"; }
listed=$(remote list 2>/dev/null)
check "$(printf '%s\n' "$listed" | grep -E -c '^(21.rigA|22.rigB|23.rigB).online$')" 3 \
  "--broker list: each module with the bridge that serves it, online" ||
  printf '%s\n' "$listed" | sed 's/^/# listed: /'

check "$(printf '%s\n' "$listed" | grep -c '^9.guest.offline$')" 1 "and the one its bridge left offline"
sets21=$(grep -c 'set e7' $wire21)
remote on --id 21 -q
check "$?:$(($(grep -c 'set e7' $wire21) - sets21)):$("$ctl" read --id 21 -q 2>/dev/null)" "0:1:on" \
  "--broker on: exit 0, one switch on the module's wire, the module reads on"
check "$(remote read --id 21 2>/dev/null)" on "--broker read: on"
remote is-on --id 22 -q
check "$?" 5 "--broker is-on, the load off: exit 5"
remote on --id 23 -q 2>$tmp/remote-err
check "$?:$(tail -n 1 $tmp/remote-err | grep -c '^ql502ctl: not confirmed')" "1:1" \
  "--broker on, a module that does not confirm: exit 1 and its cause"
remote on --id 77 -q 2>/dev/null
check "$?" 2 "--broker on, a module no bridge serves: exit 2"
remote on -q 2>/dev/null
check "$?" 64 "--broker on without --id, several online: exit 64"
# Two scripts switching one module at once: each reads its own answer.
remote on --id 22 -q 2>/dev/null &
a=$!
remote off --id 22 -q 2>/dev/null &
b=$!
wait $a
ca=$?
wait $b
cb=$?
state=$("$ctl" read --id 22 -q 2>/dev/null)
case "$ca/$cb/$state" in
  0/0/on | 0/0/off | 0/6/on | 6/0/off) result=own ;;
  *) result="$ca/$cb/$state" ;;
esac
check "$result" own "two scripts at once over the broker: each its own answer, the module as the last"
# A pulse across an unplug: the module drops off the bus while on and comes back.
ons=$(grep -c 'set e7 00' $wire21)
switched_on() { [ "$(grep -c 'set e7 00' $wire21)" -gt "$ons" ]; }
remote pulse 10 --id 21 -q 2>$tmp/pulse-err &
pulse=$!
wait_until switched_on
replug $vm21 $wire21
wait $pulse
check "$?:$("$ctl" read --id 21 -q 2>/dev/null)" "0:off" \
  "--broker pulse across an unplug: exit 0, the off reached the module that came back"
kill $rigB
wait $rigB 2>/dev/null
check "$(remote list 2>/dev/null | grep -c '^22.rigB.offline$')" 1 "a bridge stopped: its modules offline"
remote on --id 22 -q 2>/dev/null
check "$?" 2 "--broker on for a module of a stopped bridge: exit 2"
kill $rigA
wait $rigA 2>/dev/null
unplug $vm23
unplug $vm22

kill $sub $broker 2>/dev/null
unplug $vm21
wait_nodes 0
[ $failed -eq 0 ] || sed 's/^/# bridge: /' $tmp/bridge.log $tmp/bridge2.log $tmp/bridge3.log
echo "E2E ql502-mqtt's checks took $(($(date +%s) - started)) s"
exit $failed
