#!/bin/sh
# ql502-mqtt in the test guest against virtual modules and Debian's broker on loopback, observed
# with mosquitto_sub: discovery, availability and state on arrival; set ON switching the module;
# a module that does not confirm; availability offline after an unplug; a command while the
# module is absent, never carried out later; two modules; a broker restart; kill -9 and the last
# will. Run by the e2e driver as root after ql502ctl's checks; prints one "ok"/"not ok" line per
# check and exits with the number of failures.
#   mqtt_checks.sh VIRTUAL-MODULE QL502-MQTT QL502CTL
# With --bench first, instead: the rounds of mqtt_set_over_floor (bench/mqtt_floor.cpp), then
# those of mqtt_unplug.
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

if [ -n "$bench" ]; then
  plug --id 31
  wait_line $tmp/all "ql502/31/state"
  "$ctl" "$(ls /dev/hidraw*)" 31 41
  code=$?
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

# kill -9 of the bridge: the broker publishes its last will.
kill -9 $bridge_pid
wait $bridge_pid 2>/dev/null
wait_line $tmp/again "ql502/bridge/guest/status offline"
check "$(count $tmp/again ql502/bridge/guest/status offline)" 1 "kill -9: the last will, offline"

kill $sub $broker 2>/dev/null
unplug $vm21
unplug $vm22
wait_nodes 0
[ $failed -eq 0 ] || sed 's/^/# bridge: /' $tmp/bridge.log
echo "E2E ql502-mqtt's checks took $(($(date +%s) - started)) s"
exit $failed
