#!/usr/bin/env bash
# ql502ctl --broker against Debian's mosquitto on loopback, on a machine without a module: two
# "machines" (two bridges over fake modules, each serving modules of its own) and scripts that
# reach them only through the broker. Every command and the exit code of each outcome (confirmed,
# not confirmed, busy, absent, superseded, no answer, broker unreachable, credentials refused, a
# configuration that cannot be used), two scripts switching one module at once, a 3.1.1 client's
# JSON request beside, list across both machines, a bridge that dies, a pulse across an unplug,
# the lab's ACL in force, TLS. Prints one "ok"/"not ok" line per check and fails when one failed.
#   ctl_broker_test.sh QL502CTL FAKE-BRIDGE
set -uo pipefail
ctl=$(realpath "$1")
fake=$(realpath "$2")
source "$(dirname "$0")/broker.sh"
: >"$tmp/empty.conf"
start_bridge() {  # NAME ARGS...: its pid in $pid
  local name=$1
  shift
  "$fake" --config "$tmp/empty.conf" --poll 0 --no-discovery --client-id "$name" "$@" \
    2>"$tmp/$name.log" &
  pid=$!
  pids+=("$pid")
}
# ql502ctl --broker with these arguments: its standard output in $out, its error in $err, its
# code in $code.
run() {
  "$ctl" --config "$tmp/empty.conf" "$@" >"$tmp/out" 2>"$tmp/err"
  code=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}
online() {  # PORT ID [mosquitto_sub options]: the module is online on the broker
  local port=$1 id=$2
  shift 2
  [ "$(mosquitto_sub -p "$port" -t "ql502/$id/availability" -C 1 -W 5 "$@" 2>/dev/null)" = online ]
}

port=$(free_port)
url=mqtt://127.0.0.1:$port
start_broker plain "listener $port 127.0.0.1
allow_anonymous true"
start_bridge rig1 --broker "$url" --module 12 --module 13:unconfirmed --module 14:busy
rig1=$pid
start_bridge rig2 --broker "$url" --module 20
rig2=$pid
wait_until online "$port" 14 && wait_until online "$port" 20
check $? 0 "both bridges serve their modules"

# ---- every command, beside a module on another machine ----
run --broker "$url" list
check "$code" 0 "list: exit 0"
check "$out" "$(printf '12\trig1\tonline\n13\trig1\tonline\n14\trig1\tonline\n20\trig2\tonline')" \
  "list: every module of both machines, with its bridge, in one look"
run --broker "$url" list --json
check "$(python3 -c 'import json,sys; print(sorted((m["id"], m["bridge"], m["online"]) for m in json.loads(sys.argv[1])))' "$out")" \
  "[(12, 'rig1', True), (13, 'rig1', True), (14, 'rig1', True), (20, 'rig2', True)]" "list --json"
run --broker "$url" on --id 12
check "$code/$err" "0/Нагрузка включена" "on: exit 0 and the window's status text"
run --broker "$url" read --id 12
check "$code/$out" "0/on" "read: on"
run --broker "$url" is-on --id 12 --quiet
check "$code/$err" "0/" "is-on, the load on: exit 0, nothing said under --quiet"
run --broker "$url" off --id 12 -q
check "$code" 0 "off: exit 0"
run --broker "$url" is-on --id 12 -q
check "$code" 5 "is-on, the load off: exit 5"
run --broker "$url" read --json --id 12
check "$out" '{"id":12,"path":"/dev/hidraw-fake-12","state":"off"}' "read --json: the same object as beside the module"
run --broker "$url" id --id 20
check "$code/$out" "0/20" "id"
run --broker "$url" pulse 0.3 --id 20 -q
check "$code" 0 "pulse: exit 0 once its off is confirmed"
run --broker "$url" read --id 20
check "$out" off "after the pulse the load is off"

# ---- the exit code of each failure ----
run --broker "$url" on --id 13
check "$code" 1 "not confirmed: exit 1"
check "$(tail -n 1 "$tmp/err" | grep -c '^ql502ctl: not confirmed')" 1 "the cause line"
check "$(head -n 1 "$tmp/err")" "Ошибка записи PORT" "the window's status text"
run --broker "$url" on --id 14
check "$code" 75 "busy: exit 75"
run --broker "$url" on --id 99
check "$code" 2 "a module no bridge serves: exit 2"
run --broker "$url" on
check "$code" 64 "several online and no --id: exit 64"
check "$(grep -c -- '--id chooses one' "$tmp/err")" 1 "it says --id chooses"
mosquitto_pub -p "$port" -r -t ql502/50/availability -m online  # no bridge behind it
run --broker "$url" on --id 50 --timeout 0.5
check "$code" 124 "no answer in time: exit 124, not 1"
mosquitto_pub -p "$port" -r -t ql502/50/availability -n
run --broker mqtt://127.0.0.1:$(free_port) on --id 12
check "$code" 69 "the broker unreachable: exit 69"
check "$(grep -c 'Connection refused' "$tmp/err")" 1 "with the system's reason"
printf 'secret\n' >"$tmp/open-pw"
chmod 644 "$tmp/open-pw"
run --broker "$url" --username u --password-file "$tmp/open-pw" on --id 12
check "$code" 78 "a password file others may read: exit 78"
run --broker "ftp://x" on
check "$code" 64 "a bad broker address: exit 64"
run --username u on
check "$code" 64 "a connection option without --broker: exit 64"

# ---- two scripts at once, and a 3.1.1 client beside ----
for round in 1 2 3 4 5; do
  "$ctl" --config "$tmp/empty.conf" --broker "$url" on --id 12 -q 2>"$tmp/err-a" &
  a=$!
  "$ctl" --config "$tmp/empty.conf" --broker "$url" off --id 12 -q 2>"$tmp/err-b" &
  b=$!
  wait $a
  ca=$?
  wait $b
  cb=$?
  state=$("$ctl" --config "$tmp/empty.conf" --broker "$url" read --id 12 2>/dev/null)
  # Each gets its own answer: confirmed, or superseded by the other; the last to run is the state.
  case "$ca/$cb/$state" in
    0/0/on | 0/0/off | 0/6/on | 6/0/off) result=own ;;
    *) result="$ca/$cb/$state" ;;
  esac
  check "$result" own "two scripts switching one module at once, round $round: each its own answer"
done
mosquitto_sub -V mqttv311 -p "$port" -t ql502/12/response -C 1 -W 10 >"$tmp/response" &
sub=$!
sleep 0.5  # no retained marker reaches a subscription to answers; it is made well before
mosquitto_pub -V mqttv311 -p "$port" -t ql502/12/request -m '{"command":"set ON","transaction":"t-311"}'
wait $sub
check "$(python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); print(a["transaction"], a["outcome"], a["state"], a["bridge"])' "$tmp/response")" \
  "t-311 done ON rig1" "a 3.1.1 client's JSON request is answered with its transaction"

# ---- watch, a pulse across an unplug, a bridge that dies ----
"$ctl" --config "$tmp/empty.conf" --broker "$url" watch --id 20 --count 2 >"$tmp/watch" 2>&1 &
watch=$!
wait_line "$tmp/watch" "attached 20"
subscribe "$tmp/states" "$port" ql502/20/state
states=$sub
pids+=("$states")
"$ctl" --config "$tmp/empty.conf" --broker "$url" pulse 2 --id 20 -q 2>"$tmp/pulse-err" &
pulse=$!
wait_line "$tmp/states" " ql502/20/state ON"
kill -USR1 $rig2  # unplugged during the pulse
wait $pulse
check "$?" 2 "a pulse whose module is away when its off is due: exit 2"
check "$(grep -c 'the load may still be on' "$tmp/pulse-err")" 1 "it says the load may still be on"
wait $watch
check "$(cat "$tmp/watch")" "$(printf 'attached 20\nremoved 20')" "watch: attached, then removed"
kill -USR2 $rig2  # back: the off owed reaches it
wait_until online "$port" 20
run --broker "$url" read --id 20
check "$out" off "the module back, the pulse's off has reached it"
kill -9 $rig2
wait $rig2 2>/dev/null
run --broker "$url" list
check "$(grep '^20' <<<"$out")" "$(printf '20\trig2\toffline')" "a bridge killed: its module is offline (its last will)"
run --broker "$url" on --id 20
check "$code" 2 "a command for it: exit 2"
run --broker "$url" on --id 20 --wait 0.5
check "$code" 2 "--wait for it in vain: exit 2"
start_bridge rig2 --broker "$url" --module 20
rig2=$pid
run --broker "$url" on --id 20 --wait 20 -q
check "$code" 0 "--wait: the module online again is switched"
kill $rig1 $rig2 $broker
wait $rig1 $rig2 $broker 2>/dev/null

# ---- the lab's ACL ----
acl_port=$(free_port)
acl_url=mqtt://127.0.0.1:$acl_port
mosquitto_passwd -b -c "$tmp/passwd" rig1 rig1-pw 2>/dev/null
mosquitto_passwd -b "$tmp/passwd" script script-pw 2>/dev/null
chmod 644 "$tmp/passwd"
sed -n '/^```acl$/,/^```$/p' "$(dirname "$0")/../../docs/mqtt.md" | sed '1d;$d' >"$tmp/acl"
check "$(grep -c '^user ' "$tmp/acl")" 2 "docs/mqtt.md's ACL is found"
start_broker acl "listener $acl_port 127.0.0.1
allow_anonymous false
password_file $tmp/passwd
acl_file $tmp/acl"
printf 'rig1-pw\n' >"$tmp/rig1-pw"
printf 'script-pw\n' >"$tmp/script-pw"
chmod 600 "$tmp/rig1-pw" "$tmp/script-pw"
start_bridge ql502-rig1 --broker "$acl_url" --username rig1 --password-file "$tmp/rig1-pw" --module 12
rig1=$pid
wait_until online "$acl_port" 12 -u script -P script-pw
check $? 0 "under the ACL the bridge announces its module"
run --broker "$acl_url" --username script --password-file "$tmp/script-pw" on --id 12 -q
check "$code" 0 "under the ACL a script switches a module and reads its answer"
run --broker "$acl_url" --username script --password-file "$tmp/rig1-pw" on --id 12
check "$code" 77 "a wrong password: exit 77"
# A script may not pose as a bridge: what it writes on a module's state is dropped.
mosquitto_pub -p "$acl_port" -u script -P script-pw -r -t ql502/12/state -m FORGED
check "$(mosquitto_sub -p "$acl_port" -u script -P script-pw -t ql502/12/state -C 1 -W 5)" ON \
  "a script cannot write a module's state"
mosquitto_pub -p "$acl_port" -u rig1 -P rig1-pw -r -t ql502/bridge/rig2/status -m offline
check "$(mosquitto_sub -p "$acl_port" -u script -P script-pw -t ql502/bridge/rig2/status -C 1 -W 1 2>/dev/null)" "" \
  "a bridge cannot write another bridge's status"
kill $rig1 $broker
wait $rig1 $broker 2>/dev/null

# ---- TLS, always verified ----
cd "$tmp"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ca" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=other" -keyout other.key -out other.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
chmod 644 ./*.key
cd - >/dev/null
tls_port=$(free_port)
start_broker tls "listener $tls_port 127.0.0.1
allow_anonymous true
cafile $tmp/ca.pem
certfile $tmp/server.pem
keyfile $tmp/server.key"
start_bridge tls-rig --broker "mqtts://localhost:$tls_port" --cafile "$tmp/ca.pem" --module 12
rig1=$pid
wait_until online "$tls_port" 12 -h localhost --cafile "$tmp/ca.pem"
run --broker "mqtts://localhost:$tls_port" --cafile "$tmp/ca.pem" on --id 12 -q
check "$code" 0 "TLS with the right CA: switched"
run --broker "mqtts://localhost:$tls_port" --cafile "$tmp/other.pem" on --id 12
check "$code" 69 "TLS with a wrong CA: exit 69"
check "$(grep -c 'certificate verify failed' "$tmp/err")" 1 "with OpenSSL's reason"
run --broker "mqtts://127.0.0.1:$tls_port" --cafile "$tmp/ca.pem" on --id 12
check "$code" 69 "TLS to a name the certificate does not give: exit 69"

# ---- a broker of 3.1.1 only ----
# It answers an MQTT 5 CONNECT as such a broker does (a 3.1.1 CONNACK, "unacceptable protocol
# version") and accepts a 3.1.1 one; it records each CONNECT's protocol level.
old_port=$(free_port)
python3 - "$old_port" "$tmp/levels" <<'PY' &
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(2)
server.settimeout(30)
with open(sys.argv[2], "w") as levels:  # listening once it is there
    for _ in range(2):
        conn, _ = server.accept()
        packet = conn.recv(4096)  # fixed header, remaining length, "MQTT", the level
        i = 1
        while packet[i] & 0x80:
            i += 1
        level = packet[i + 1 + 6]
        levels.write("%d\n" % level)
        levels.flush()
        conn.sendall(bytes([0x20, 0x02, 0x00, 0x01 if level == 5 else 0x00]))
        if level == 5:
            conn.close()
    conn.settimeout(5)
    try:
        conn.recv(4096)
    except OSError:
        pass
PY
old_broker=$!
pids+=("$old_broker")
wait_until test -e "$tmp/levels"
start_bridge old --broker "mqtt://127.0.0.1:$old_port"
old=$pid
wait_line "$tmp/old.log" "connected to"
check "$(tr '\n' ' ' <"$tmp/levels")" "5 4 " "a broker that refuses MQTT 5: connected again with 3.1.1"
check "$(grep -c 'does not take MQTT 5' "$tmp/old.log")" 1 "and the bridge says so in its log"
kill $old $old_broker 2>/dev/null
wait $old $old_broker 2>/dev/null

echo "# $failed failed"
[ "$failed" -eq 0 ]
