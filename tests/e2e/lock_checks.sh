#!/bin/sh
# One module, many programs, and a module that hangs, in the test guest with virtual modules on
# the kernel's USB stack. Run by the e2e driver as root; prints one "ok"/"not ok" line per check
# (and "latency:" lines with the figures) and exits with the number of failures.
#   lock_checks.sh concurrent QL502CTL PROCESSES ROUNDS RESULT-FILE
#       PROCESSES ql502ctl loops at once, ROUNDS commands each (on, off, read in turn) against
#       the one module plugged in; writes "codes: ..." (every exit code, sorted, counted) to
#       RESULT-FILE when all have ended. The driver clicks the window meanwhile and reads the
#       module's wire log.
#   lock_checks.sh hanging VIRTUAL-MODULE QL502CTL
#       ql502ctl against a module that stops answering: SIGTERM during the hang, and another
#       program's busy lock.
mode=$1
tmp=/tmp/lock_checks checks_prefix=
mkdir -p $tmp
. "$(dirname "$0")/checks.sh"

# Hundredths of a second since boot.
now() {
  cut -d' ' -f1 /proc/uptime | tr -d .
}

if [ "$mode" = concurrent ]; then
  ctl=$2 processes=$3 rounds=$4 result=$5
  rm -f $tmp/codes.*
  p=0
  while [ $p -lt "$processes" ]; do
    (
      r=0
      for command in $(seq "$rounds"); do
        case $((r % 3)) in 0) c=on ;; 1) c=off ;; *) c=read ;; esac
        "$ctl" $c --quiet >/dev/null 2>>$tmp/err.$p
        echo $? >>$tmp/codes.$p
        r=$((r + 1))
      done
    ) &
    p=$((p + 1))
  done
  wait
  echo "codes: $(cat $tmp/codes.* | sort | uniq -c | sed 's/^ *//' | tr '\n' ' ')" >$result.part
  cat $tmp/err.* >>$result.part 2>/dev/null
  mv $result.part $result
  exit 0
fi

vm=$2 ctl=$3
# Identification takes two answers; then the module takes requests and answers none.
plug --id 600 --hang-after 2
module=$pid wire=$tmp/wire$n

# A press that the module leaves hanging (--wait: until the kernel has made the node), then
# SIGTERM a second into it.
"$ctl" on --wait 20 2>$tmp/on &
on=$!
wait_line $wire "get hung"
sleep 1
sent=$(now)
kill -TERM $on
wait $on
code=$?
took=$(($(now) - sent))
echo "latency: ql502ctl on with a hanging module, SIGTERM to its end: $((took * 10)) ms"
check "$code" "143" "ql502ctl on with a hanging module dies of SIGTERM"
check "$([ $took -le 600 ] && echo within)" "within" "it ends within 6 s of SIGTERM ($((took * 10)) ms)"
check "$(tail -n 1 $tmp/on | cut -d: -f1-2)" "ql502ctl: interrupted" "with its cause line"
check "$(grep -c 'set e7 00' $wire)" "1" "the request already sent is not sent again"

# One ql502ctl left hanging in its identification holds the lock: another waits for --wait and
# gives up with exit 75.
hung=$(grep -c "get hung" $wire)
"$ctl" read 2>/dev/null &
holder=$!
wait_count $wire "get hung" $((hung + 1))
"$ctl" read --wait 1 >/dev/null 2>$tmp/busy
check "$?:$(tail -n 1 $tmp/busy)" "75:ql502ctl: busy" \
  "a second ql502ctl waits for the hanging one's lock for --wait, then exit 75"
kill -TERM $holder
wait $holder
[ $failed -eq 0 ] || sed 's/^/E2E wire: /' $wire
[ $failed -eq 0 ] || sed 's/^/E2E on: /' $tmp/on

kill $module
wait $module 2>/dev/null
exit $failed
