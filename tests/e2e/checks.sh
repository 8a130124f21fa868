# What the check scripts share, in the test guest (busybox sh) and on the host (bash): one
# "ok"/"not ok" line per check, counted in $failed, and waits that end as soon as what they wait
# for has come, with deadlines generous enough for a loaded machine. Sourced by the scripts beside
# it and by tests/mqtt/host_test.sh. Before sourcing: $tmp, the scratch folder; $vm, the virtual
# module (for plug); $checks_prefix, the words before each check's name (may be empty).
failed=0

check() {  # ACTUAL EXPECTED WHAT
  if [ "$1" = "$2" ]; then
    echo "ok - $checks_prefix$3"
  else
    echo "not ok - $checks_prefix$3 (got '$1', expected '$2')"
    failed=$((failed + 1))
    return 1
  fi
}

# Waits, up to 30 s, for a file to hold at least COUNT lines with this text.
wait_count() {  # FILE TEXT COUNT
  i=0
  while c=$(grep -c -- "$2" "$1" 2>/dev/null); [ "${c:-0}" -lt "$3" ]; do
    i=$((i + 1))
    [ $i -gt 300 ] && return 1
    sleep 0.1
  done
  return 0
}

wait_line() { wait_count "$1" "$2" 1; }  # FILE TEXT

# Waits, up to 20 s, until the kernel has made this many hidraw nodes.
wait_nodes() {  # COUNT
  i=0
  while [ "$(ls /dev/hidraw* 2>/dev/null | wc -l)" -ne "$1" ]; do
    i=$((i + 1))
    [ $i -gt 200 ] && return 1
    sleep 0.1
  done
  return 0
}

# Plugs in a virtual module with these options and waits until it is on the bus: its pid in
# $pid, its output in $tmp/vm$n, its wire log in $tmp/wire$n.
n=0
plug() {  # OPTIONS...
  n=$((n + 1))
  "$vm" --log $tmp/wire$n "$@" >$tmp/vm$n 2>&1 &
  pid=$!
  wait_line $tmp/vm$n "plugged in" || echo "not ok - ${checks_prefix}a virtual module is plugged in"
}

unplug() {  # PID
  kill "$1"
  wait "$1" 2>/dev/null
}
