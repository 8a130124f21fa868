#!/usr/bin/env bash
# ql502-mqtt against Debian's mosquitto on loopback, on a machine without a module: bad
# configurations, files that are not regular or not sane, values the library would refuse, TLS
# files it cannot load, refused and accepted credentials, TLS with the right CA, a wrong CA and a
# wrong host name, ghosts of an earlier run (this bridge's made offline, another's untouched),
# Home Assistant's start, --forget, hostile payloads, an unreachable broker tried again with a
# growing delay and reached once it starts, a broker restart, SIGTERM and kill -9 (the last
# will), two bridges with one client ID, SIGHUP with a good and a bad configuration, a server
# that never answers.
# Prints one "ok"/"not ok" line per check and fails when one failed.
#   host_test.sh QL502-MQTT
set -uo pipefail
bridge=$(realpath "$1")
source "$(dirname "$0")/broker.sh"
# The retained message on a topic, waiting up to 10 s for one.
retained() {  # PORT TOPIC [TLS options...]
  local port=$1 topic=$2
  shift 2
  mosquitto_sub -p "$port" -t "$topic" -C 1 -W 10 "$@" 2>/dev/null
}
# Starts the bridge with these arguments; its pid in $pid, its log in $tmp/$name.log.
start_bridge() {  # NAME ARGS...
  name=$1
  shift
  "$bridge" --config "$tmp/empty.conf" "$@" 2>"$tmp/$name.log" &
  pid=$!
  pids+=("$pid")
}
: >"$tmp/empty.conf"

# ---- configuration and usage, no broker needed ----
printf 'prefix = lab\nbrokr = mqtt://localhost\n' >"$tmp/bad.conf"
"$bridge" --config "$tmp/bad.conf" 2>"$tmp/err"
check $? 78 "a bad configuration file: exit 78"
check "$(grep -c "$tmp/bad.conf:2: unknown key 'brokr'" "$tmp/err")" 1 "the message names the file and the line"
"$bridge" --broker ftp://x 2>"$tmp/err"
check $? 64 "bad usage: exit 64"
printf 'secret\n' >"$tmp/open-pw"
chmod 644 "$tmp/open-pw"
"$bridge" --config "$tmp/empty.conf" --username u --password-file "$tmp/open-pw" 2>"$tmp/err"
check $? 78 "a password file others may read: exit 78"
check "$(grep -c "others may read" "$tmp/err")/$(grep -c secret "$tmp/err")" 1/0 \
  "it says why, and never shows the password"
"$bridge" --help | grep -q '^  77  the broker refused the credentials$'
check $? 0 "--help lists the exit codes"
"$bridge" --help >/dev/full 2>"$tmp/err"
check "$?/$("$bridge" --help | grep -c '^  74  standard output could not be written')" 74/1 \
  "--help to a full device: exit 74, which the help lists"

# Every file it reads is a regular file of a sane size, looked at without waiting on it.
mkfifo "$tmp/fifo"
mkdir "$tmp/dir"
for file in /dev/zero "$tmp/fifo" "$tmp/dir"; do
  timeout 10 "$bridge" --config "$file" 2>"$tmp/err"
  check "$?/$(grep -c "^.*$file: not a regular file" "$tmp/err")" 78/1 "--config $file: exit 78 at once, saying why"
done
# What libmosquitto would refuse, refused before anything connects: the option or the file's line.
"$bridge" --client-id $'bridge\xff' 2>"$tmp/err"
check "$?/$(grep -c -- '--client-id: the client ID is not UTF-8' "$tmp/err")" 64/1 "a client ID that is not UTF-8: exit 64 naming the option"
printf 'username = house\x1b[2J\n' >"$tmp/ctl.conf"
"$bridge" --config "$tmp/ctl.conf" 2>"$tmp/err"
check "$?/$(grep -c "$tmp/ctl.conf:1: the user name holds a control character" "$tmp/err")" 78/1 \
  "a user name with a control character in the file: exit 78 naming file and line"
"$bridge" --prefix '$SYS' 2>"$tmp/err"
check "$?/$(grep -c -- "--prefix: the prefix may not start with '\\$'" "$tmp/err")" 64/1 \
  "a prefix the broker keeps to itself: exit 64"
head -c 70000 /dev/zero | tr '\0' p >"$tmp/long-pw"
printf 'sec\0ret\n' >"$tmp/nul-pw"
chmod 600 "$tmp/long-pw" "$tmp/nul-pw"
for pw in long-pw nul-pw; do
  "$bridge" --config "$tmp/empty.conf" --username u --password-file "$tmp/$pw" 2>"$tmp/err"
  check "$?/$(grep -c "$tmp/$pw: the password" "$tmp/err")/$(grep -c 'ppp\|ret' "$tmp/err")" 78/1/0 \
    "a password the protocol cannot carry whole ($pw): exit 78, never shown"
done

# ---- credentials ----
port=$(free_port)
mosquitto_passwd -b -c "$tmp/passwd" house 'right horse' 2>/dev/null
chmod 644 "$tmp/passwd"  # the broker reads it as its own user
start_broker auth "listener $port 127.0.0.1
allow_anonymous false
password_file $tmp/passwd"
printf 'wrong horse\n' >"$tmp/wrong-pw"
printf 'right horse\n' >"$tmp/right-pw"
chmod 600 "$tmp/wrong-pw" "$tmp/right-pw"
start_bridge refused --broker "mqtt://127.0.0.1:$port" --username house --password-file "$tmp/wrong-pw"
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid
check $? 77 "refused credentials: exit 77"
check "$(grep -c 'refused the credentials' "$tmp/refused.log")/$(grep -c horse "$tmp/refused.log")" 1/0 \
  "the refusal is logged, the password never"
start_bridge accepted --broker "mqtt://127.0.0.1:$port" --username house --password-file "$tmp/right-pw" \
  --client-id house-bridge
check "$(retained $port ql502/bridge/house-bridge/status -u house -P 'right horse')" online \
  "accepted credentials: the bridge is online"
kill -TERM $pid
wait $pid
check $? 0 "SIGTERM: exit 0"
check "$(retained $port ql502/bridge/house-bridge/status -u house -P 'right horse')" offline \
  "after SIGTERM the status is offline"
kill $broker
wait $broker 2>/dev/null

# ---- TLS ----
cd "$tmp"
make_ca() {  # NAME
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -keyout "$1.key" -out "$1.pem" 2>/dev/null
}
make_ca right-ca
make_ca wrong-ca
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >server.ext
openssl x509 -req -in server.csr -CA right-ca.pem -CAkey right-ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
chmod 644 ./*.key  # the broker reads them as its own user, in this private directory
cd - >/dev/null
openssl x509 -in "$tmp/right-ca.pem" -outform DER -out "$tmp/right-ca.der"
printf 'not a key\n' >"$tmp/bad.key"
# A TLS file the library cannot load is a bad configuration, with the library's reason, never
# a connection tried again.
for files in "--cafile $tmp/right-ca.der" "--cafile $tmp/dir" "--cafile $tmp/right-ca.pem --cert $tmp/server.pem --key $tmp/bad.key"; do
  # shellcheck disable=SC2086 # the options as words
  timeout 10 "$bridge" --config "$tmp/empty.conf" --broker mqtts://localhost:1 $files 2>"$tmp/err"
  check "$?/$(grep -c 'next attempt' "$tmp/err")" 78/0 "TLS files that cannot be used ($files): exit 78, no retry"
  check "$(grep -c "^.*$tmp/[a-z-]*\.[a-z]*: \|^.*$tmp/dir: " "$tmp/err")" 1 "the message names the file ($(cat "$tmp/err"))"
  case $files in
  *dir*) ;;
  *) check "$(grep -c ' use[ a-z]* (.*[a-z].*)$' "$tmp/err")" 1 "with the TLS library's reason" ;;
  esac
done
tls_port=$(free_port)
start_broker tls "listener $tls_port 127.0.0.1
allow_anonymous true
cafile $tmp/right-ca.pem
certfile $tmp/server.pem
keyfile $tmp/server.key"
sub_tls=(--cafile "$tmp/right-ca.pem" -h localhost)
start_bridge tls-right --broker "mqtts://localhost:$tls_port" --cafile "$tmp/right-ca.pem" --client-id tls
check "$(retained $tls_port ql502/bridge/tls/status "${sub_tls[@]}")" online "TLS with the right CA: online"
kill -TERM $pid
wait $pid
start_bridge tls-wrong --broker "mqtts://localhost:$tls_port" --cafile "$tmp/wrong-ca.pem" --client-id tls-wrong
start_bridge tls-host --broker "mqtts://127.0.0.1:$tls_port" --cafile "$tmp/right-ca.pem" --client-id tls-host
wait_line "$tmp/tls-wrong.log" "next attempt in 2 s"
wait_line "$tmp/tls-host.log" "next attempt in 2 s"
check "$(grep -c 'certificate verify failed' "$tmp/tls-wrong.log" | sed 's/^[1-9][0-9]*$/yes/')" yes \
  "TLS with a wrong CA: the certificate is refused"
check "$(grep -c 'certificate verify failed' "$tmp/tls-host.log" | sed 's/^[1-9][0-9]*$/yes/')" yes \
  "TLS to a host name the certificate does not name: refused"
check "$(grep -c '^.*connected to' "$tmp/tls-wrong.log" "$tmp/tls-host.log" | cut -d: -f2 | sort -u)" 0 \
  "neither ever connects"
check "$(retained $tls_port ql502/bridge/tls-wrong/status "${sub_tls[@]}" -W 1)" "" "no status from the wrong CA's bridge"
kill -TERM "${pids[@]: -2}" 2>/dev/null
kill $broker
wait $broker 2>/dev/null

# ---- ghosts of an earlier run, Home Assistant's start, --forget ----
port=$(free_port)
start_broker ghosts "listener $port 127.0.0.1
allow_anonymous true"
# What a bridge left behind when it died: of module 13 by this bridge (its documents name the
# status topic of client ID "ghosts"), of module 14 by another one.
document() {  # ID CLIENT-ID
  printf '{"unique_id":"ql502_%s","state_topic":"ql502/%s/state","availability":[{"topic":"ql502/bridge/%s/status"},{"topic":"ql502/%s/availability"}]}' \
    "$1" "$1" "$2" "$1"
}
for id_owner in 13:ghosts 14:other; do
  id=${id_owner%:*} owner=${id_owner#*:}
  mosquitto_pub -p $port -r -t homeassistant/switch/ql502_$id/config -m "$(document $id $owner)"
  mosquitto_pub -p $port -r -t ql502/$id/availability -m online
  mosquitto_pub -p $port -r -t ql502/$id/state -m ON
done
subscribe "$tmp/ghosts" $port 'ql502/#' 'homeassistant/#'
pids+=("$sub")
start_bridge ghosts --broker "mqtt://127.0.0.1:$port" --id 7 --client-id ghosts
ghosts=$pid
wait_line "$tmp/ghosts" " ql502/13/availability offline"
check "$(retained $port ql502/13/availability)" offline "a ghost of this bridge's earlier run: offline"
wait_line "$tmp/ghosts.log" "module 13: announced by an earlier run"
check "$(grep -c ' ql502/14/' "$tmp/ghosts")/$(retained $port ql502/14/availability)" 2/online \
  "another bridge's module: untouched"
check "$(grep -c ' homeassistant/switch/ql502_7/config ' "$tmp/ghosts")" 1 "module 7 announced once"
mosquitto_pub -p $port -t homeassistant/status -m online
wait_count "$tmp/ghosts" " homeassistant/switch/ql502_7/config " 2
check "$(grep -c ' homeassistant/[a-z]*/ql502_7[_a-z]*/config ' "$tmp/ghosts")/$(grep -c ' ql502/7/availability offline' "$tmp/ghosts")" \
  6/2 "Home Assistant's start: every document and availability again"
kill -TERM $ghosts
wait $ghosts
"$bridge" --config "$tmp/empty.conf" --broker "mqtt://127.0.0.1:$port" --forget 13 --forget 7 \
  2>"$tmp/forget.log"
check $? 0 "--forget: exit 0"
wait_line "$tmp/ghosts" "ql502/7/availability $"
gone=
for topic in ql502/13/availability ql502/13/state homeassistant/switch/ql502_13/config \
  ql502/7/availability homeassistant/button/ql502_7_pulse/config homeassistant/sensor/ql502_7_error/config; do
  gone=$gone$(retained $port $topic -W 1 | wc -c),
done
check "$gone" "0,0,0,0,0,0," "--forget: every retained topic of the modules cleared"
check "$(retained $port ql502/14/availability)/$(retained $port ql502/14/state)" online/ON \
  "--forget: another module's topics kept"
check "$(retained $port ql502/bridge/ghosts-forget/status -W 1 | wc -c)" 0 "--forget leaves no status of its own"
kill $broker
wait $broker 2>/dev/null
"$bridge" --config "$tmp/empty.conf" --broker "mqtt://127.0.0.1:$port" --forget 13 2>"$tmp/forget.log"
check $? 69 "--forget without a broker: exit 69"

# ---- an unreachable broker, payloads, restart, kill -9 ----
port=$(free_port)
start_bridge plain --broker "mqtt://127.0.0.1:$port" --id 7 --client-id plain
plain=$pid
wait_line "$tmp/plain.log" "next attempt in 4 s"
check "$(grep -o 'next attempt in [0-9]* s' "$tmp/plain.log" | head -3 | tr '\n' ,)" \
  "next attempt in 1 s,next attempt in 2 s,next attempt in 4 s," "an unreachable broker: tried again after 1, 2, 4 s"
check "$(grep -c '(attempt 3)' "$tmp/plain.log")" 1 "each attempt is logged"
start_broker plain "listener $port 127.0.0.1
allow_anonymous true"
check "$(retained $port ql502/bridge/plain/status)" online "once the broker runs: online"
check "$(retained $port ql502/7/availability)" offline "the module asked for and absent: offline"

subscribe "$tmp/errors" $port ql502/7/error  # made before the payloads go out
pids+=("$sub")
head -c 1048576 /dev/urandom >"$tmp/big"
printf '\xff\xfe\xc3\x28' >"$tmp/not-utf8"
mosquitto_pub -p $port -t ql502/7/set -n
mosquitto_pub -p $port -t ql502/7/set -f "$tmp/big"
mosquitto_pub -p $port -t ql502/7/set -f "$tmp/not-utf8"
mosquitto_pub -p $port -t ql502/7/set -m on
mosquitto_pub -p $port -t ql502/7/pulse -m -5
mosquitto_pub -p $port -t ql502/7/set -m OFF
wait_line "$tmp/errors" "set OFF"
check "$(grep -c ' ql502/7/error ' "$tmp/errors")" 1 "hostile payloads: ignored, only the valid command for the absent module answered"
# The megabyte never reaches the bridge: the broker drops a message over the packet size the
# bridge takes.
check "$(grep -c 'ignored' "$tmp/plain.log")" 4 "each ignored message that came is logged"
check "$(grep 'ignored' "$tmp/plain.log" | grep -c '"on"\|"-5"\|(')" 0 "giving its size, never its content"
check "$(kill -0 $pid && retained $port ql502/bridge/plain/status)" online "after them: alive and online"
# A command kept retained on the broker reaches a bridge that subscribes later: it is no command.
mosquitto_pub -p $port -t ql502/7/set -m ON -r
wait_count "$tmp/errors" ' ql502/7/error ' 2  # the running bridge was subscribed: to it, it was a live command
start_bridge late --broker "mqtt://127.0.0.1:$port" --id 7 --client-id late
late=$pid
pid=$plain
wait_line "$tmp/late.log" "ignored: a retained command"
check "$(grep -c 'ignored: a retained command' "$tmp/late.log")" 1 "a retained command: ignored by a bridge that subscribes later"
check "$(retained $port ql502/bridge/late/status)/$(grep -c ' ql502/7/error ' "$tmp/errors")" online/2 "and nothing answered for it"
kill -TERM $late
wait $late
mosquitto_pub -p $port -t ql502/7/set -r -n  # the retained one cleared

kill $broker
wait $broker 2>/dev/null
wait_line "$tmp/plain.log" "connection lost"
check "$(kill -0 $pid && echo alive)" alive "the broker gone: the bridge goes on"
start_broker plain-again "listener $port 127.0.0.1
allow_anonymous true"
wait_count "$tmp/plain.log" "connected to .* as plain" 2
check "$(grep -c 'connected to .* as plain' "$tmp/plain.log")" 2 "after a broker restart: connected again"
check "$(retained $port ql502/bridge/plain/status)" online "and online again"
kill -9 $pid
wait $pid 2>/dev/null
for _ in $(seq 50); do
  [ "$(retained $port ql502/bridge/plain/status)" = offline ] && break
  sleep 0.2
done
check "$(retained $port ql502/bridge/plain/status)" offline "kill -9: the last will says offline"


# ---- two bridges with one client ID: said once each, the delay growing ----
start_bridge twin-a --broker "mqtt://127.0.0.1:$port" --client-id twin
twin_a=$pid
wait_line "$tmp/twin-a.log" "connected to .* as twin"
start_bridge twin-b --broker "mqtt://127.0.0.1:$port" --client-id twin
twin_b=$pid
# Each takes the connection from the other after its own delay: 1, 2, 4 s (not once a second
# for ever, as a delay reset by every accepted connection would make it).
wait_line "$tmp/twin-b.log" "next attempt in 4 s"
kill -TERM $twin_a $twin_b
wait $twin_a $twin_b
said="another client connected with the client ID twin"
check "$(grep -c "$said" "$tmp/twin-a.log")/$(grep -c "$said" "$tmp/twin-b.log")" 1/1 \
  "a connection taken over: said once by each, in words"
check "$(grep -o 'next attempt in [0-9]* s' "$tmp/twin-b.log" | tr '\n' ,)" \
  "next attempt in 1 s,next attempt in 2 s,next attempt in 4 s," "and the delay keeps growing"
connections=$(cat "$tmp/twin-a.log" "$tmp/twin-b.log" | grep -c "connected to .* as twin")
check "$([ "$connections" -le 7 ] && echo few)" few "$connections connections in the first 7 s or so"

# ---- SIGHUP: the configuration read again ----
printf 'prefix = one\nclient-id = reload\n' >"$tmp/reload.conf"
"$bridge" --config "$tmp/reload.conf" --broker "mqtt://127.0.0.1:$port" 2>"$tmp/reload.log" &
pid=$!
pids+=("$pid")
check "$(retained $port one/bridge/reload/status)" online "before SIGHUP: online under the first prefix"
printf 'prefix = two\nclient-id = reload\n' >"$tmp/reload.conf"
kill -HUP $pid
check "$(retained $port two/bridge/reload/status)" online "a valid configuration at SIGHUP: online under the new prefix"
check "$(retained $port one/bridge/reload/status)" offline "and offline under the old one"
check "$(grep -c 'connected to .* as reload' "$tmp/reload.log")" 2 "with one new connection"
printf 'prefix = three\nbrokr = mqtt://elsewhere\n' >"$tmp/reload.conf"
kill -HUP $pid
wait_line "$tmp/reload.log" "running one is kept"
check "$(grep -c "SIGHUP: .*running one is kept: $tmp/reload.conf:2: unknown key 'brokr'" "$tmp/reload.log")" 1 \
  "a bad configuration at SIGHUP: the reason logged, the running one kept"
kill -HUP $pid  # the next SIGHUP is heard too
wait_count "$tmp/reload.log" "running one is kept" 2
check "$(kill -0 $pid && retained $port two/bridge/reload/status)" online "still running, online as before"
check "$(grep -c 'connected to .* as reload' "$tmp/reload.log")" 2 "no connection made for it"
kill -TERM $pid
wait $pid
check $? 0 "SIGTERM after the reloads: exit 0"

# A SIGTERM right behind SIGHUPs, or before one, is never lost: the bridge stops at once.
for signals in "HUP TERM" "TERM HUP" "$(printf 'HUP %.0s' {1..20})TERM"; do
  : >"$tmp/back.log"
  "$bridge" --config "$tmp/empty.conf" --client-id back --broker "mqtt://127.0.0.1:$port" \
    2>"$tmp/back.log" &
  pid=$!
  pids+=("$pid")
  wait_line "$tmp/back.log" "connected to .* as back"
  for s in $signals; do kill -$s $pid; done
  wait_line "$tmp/back.log" "stopping" || kill -9 $pid
  wait $pid
  check $? 0 "$(echo $signals | wc -w) signals back to back, the last '${signals##* }': stopped, exit 0"
done

# ---- a server that takes the connection and never answers ----
silent_port=$(free_port)
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
held = []
while True:
    held.append(s.accept()[0])
' "$silent_port" >"$tmp/silent.out" 2>&1 &
pids+=("$!")
wait_line "$tmp/silent.out" listening
start_bridge silent --broker "mqtt://127.0.0.1:$silent_port" --client-id silent
wait_line "$tmp/silent.log" "next attempt in"
check "$(grep -c 'no answer from the broker within 10 s; next attempt in 1 s' "$tmp/silent.log")" 1 \
  "a server that never answers is named as such"
kill -TERM $pid
wait $pid

echo "# $failed failed"
[ $failed -eq 0 ]
