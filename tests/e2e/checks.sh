# What the check scripts share, in the test guests (busybox sh; bash in the desktop guest) and on
# the host (bash): one "ok"/"not ok" line per check, counted in $failed, waits that end as soon as
# what they wait for has come, with deadlines generous enough for a loaded machine, and virtual
# modules plugged in and out. Sourced by the scripts beside it, by tests/e2e-desktop/guest.sh and
# its wine_troubles_test.sh, and by tests/mqtt/host_test.sh. Before sourcing: $tmp, the scratch
# folder; $vm, the virtual module (for plug); $checks_prefix, the words before each check's name
# (may be empty).
failed=0

check() {  # ACTUAL EXPECTED WHAT
  if [ "$1" = "$2" ]; then
    echo "ok - $checks_prefix$3"
  else
    not_ok "$3 (got '$1', expected '$2')"
  fi
}

not_ok() {  # WHAT: a check that failed where it was made
  echo "not ok - $checks_prefix$1"
  failed=$((failed + 1))
  return 1
}

# Waits, up to 30 s and then in vain, until this command succeeds.
wait_until() {  # COMMAND...
  local i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -gt 300 ] && return 1
    sleep 0.1
  done
  return 0
}

holds() {  # FILE TEXT COUNT: the file has at least COUNT lines with this text
  local c
  c=$(grep -c -- "$2" "$1" 2>/dev/null)
  [ "${c:-0}" -ge "$3" ]
}

wait_count() { wait_until holds "$@"; }  # FILE TEXT COUNT
wait_line() { wait_count "$1" "$2" 1; }  # FILE TEXT

nodes() { [ "$(ls /dev/hidraw* 2>/dev/null | wc -l)" -eq "$1" ]; }  # COUNT: hidraw nodes
wait_nodes() { wait_until nodes "$1"; }  # COUNT

# Subscribes to these topics on the broker at 127.0.0.1:PORT, each message a line "TIME TOPIC
# PAYLOAD" in FILE, the subscriber's pid in $sub; returns once the subscription holds: a retained
# marker reaches the subscriber only then.
subscribe() {  # FILE PORT TOPIC...
  sub_file=$1 sub_port=$2
  shift 2
  for topic in "$@"; do set -- "$@" -t "$topic" && shift; done
  mosquitto_pub -h 127.0.0.1 -p "$sub_port" -r -t ql502/test/subscribed -m yes
  mosquitto_sub -h 127.0.0.1 -p "$sub_port" -F '%U %t %p' -t ql502/test/subscribed "$@" \
    >"$sub_file" 2>&1 &
  sub=$!
  wait_line "$sub_file" " ql502/test/subscribed yes"
}

# Plugs in a virtual module with these options and waits until it is on the bus: its pid in
# $pid, its output in $tmp/vm$n, its wire log in $tmp/wire$n (the log's "plugged in" line is
# written last).
n=0
plug() {  # OPTIONS...
  n=$((n + 1))
  "$vm" --log $tmp/wire$n "$@" >$tmp/vm$n 2>&1 &
  pid=$!
  wait_line $tmp/wire$n " plugged in$" || not_ok "a virtual module is plugged in ($*)"
}

unplug() {  # PID
  kill "$1"
  wait "$1" 2>/dev/null
}

# Unplugs a virtual module and plugs it in again (the same process: the same module), and waits
# until it is back on the bus.
replug() {  # PID WIRE-LOG
  local before
  before=$(grep -c " plugged in$" "$2")
  kill -USR1 "$1"
  wait_count "$2" " plugged in$" $((before + 1))
}
