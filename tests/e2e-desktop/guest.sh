#!/usr/bin/env bash
# The Windows end-to-end scenarios, run as root inside the test guest (see run.sh), in the
# overlay over this machine's root. Each Windows build's driver (driver.cpp) starts its
# QL502_Example.exe under Wine and works its window from outside; its ql502ctl.exe runs in the
# driver's Wine session, read by its exit code and output. Virtual modules come and go on the
# kernel's USB/IP host controller, and what reached the wire is read from their logs. Then the
# shipped Linux window, over the same steps (linux_window.sh). The checks, waits and virtual
# modules are those of tests/e2e/checks.sh; what Wine does now and then, and what the steps do
# about it, is in wine_troubles.sh.
# Prints one "ok"/"not ok" line per check, the latencies, and "E2E-DESKTOP RESULT: PASS|FAIL".
#   guest.sh WORK-DIR DEFAULT-BUILD WIN32-BUILD...
set -u
work=$1 build=$2
shift 2
here=$(dirname "$0")
tmp=/var/tmp/e2e-desktop  # in the guest's overlay: gone when it powers off
vm=$build/virtual-module checks_prefix=
source "$here/../e2e/checks.sh"
source "$here/../median.sh"
source "$here/wine_troubles.sh"
echo  # the firmware's last line has no end
mkdir -p "$tmp"

# part NAME: the build or program that the lines from here on are of
part() { T=$1 checks_prefix="$1 "; }

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs shm /dev/shm

# Harness-only: systemd-udevd from Debian's package, unpacked on the build machine. Wine's udev
# bus hears of hotplugs only from it (its own inotify mode loses arrivals).
udev=$work/udev/root
export SYSTEMD_IGNORE_CHROOT=1
LD_LIBRARY_PATH=$udev/lib/x86_64-linux-gnu:$udev/usr/lib/x86_64-linux-gnu \
  "$udev/lib/systemd/systemd-udevd" --daemon >"$tmp/udevd.log" 2>&1 ||
  not_ok "systemd-udevd starts"

# The windows need a display.
rm -f /tmp/.X1-lock /tmp/.X11-unix/X1
Xvfb :1 -screen 0 1024x768x24 -nolisten tcp -ac >"$tmp/xvfb.log" 2>&1 &
wait_until [ -S /tmp/.X11-unix/X1 ] || not_ok "Xvfb is up"

export WINEPREFIX=$work/prefix WINEDEBUG=-all DISPLAY=:1
chown 0:0 "$WINEPREFIX"  # Wine runs as root here, and takes only a prefix that is its own
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
shim=$build/tests/libwine-udev-shim.so

# --- the driver ---------------------------------------------------------------------------

# start_driver WIN32-BUILD [LD_PRELOAD]: a new session, its desktop brought up by the driver
# before any other program (Wine makes a desktop no window can use where its own start is slow).
start_driver() {
  coproc DRIVER { LD_PRELOAD=${2:-} exec wine "$1/tests/win32/e2e-win32-driver.exe" 2>>"$tmp/wine.log"; }
  ask desktop
  check "${reply%% *}" ok "the session's desktop is up (\"$reply\")"
  [ "${reply%% *}" != ok ] || echo "latency: $T the session's desktop: ${reply#ok } ms"
}

ask() {  # ask COMMAND...: $reply is its answer, "ok ..." or "fail ..."
  reply="fail no answer from the driver"
  [ -n "${DRIVER[1]:-}" ] || return 0
  printf '%s\n' "$*" >&"${DRIVER[1]}"
  local line
  while IFS= read -r -t 720 line <&"${DRIVER[0]}"; do  # longer than the driver's own deadlines
    line=${line%$'\r'}
    case $line in ok* | fail*) reply=$line && return 0 ;; esac
  done
}

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# --- virtual modules, each known here by a name -------------------------------------------

declare -A pids wires
plug_module() {  # plug_module NAME OPTIONS...: plugs one in (plug); its wire log ${wires[NAME]}
  local name=$1
  shift
  plug "$@"
  pids[$name]=$pid wires[$name]=$tmp/wire$n
}
unplug_module() { unplug "${pids[$1]}"; }                 # unplug_module NAME
replug_module() { replug "${pids[$1]}" "${wires[$1]}"; }  # replug_module NAME: the same module
stamp() { awk -v e="$2\$" '$0 ~ e {t = $1} END {print t}' "${wires[$1]}"; }  # stamp NAME EVENT
requests() { grep -E '^[0-9]+ (set|get)' "${wires[$1]}" | cut -d' ' -f2-; }
count() { requests "$1" | wc -l; }

# spread NUMBER...: "median M ms, LEAST-MOST ms"
spread() { echo "median $(med "$@") ms, $(printf '%s\n' "$@" | sort -n | sed -n '1p;$p' | paste -sd-) ms"; }

# --- steps --------------------------------------------------------------------------------

shows() {  # shows TEXT WHAT [MODULE EVENT LATENCY-NAME]: waits for the status text
  ask wait 20000 "$1"
  check "${reply%% *}" ok "$2 (\"$1\")"
  [ "${reply%% *}" = ok ] || echo "#   ${reply#fail }"
  if [ -n "${5:-}" ] && [ "${reply%% *}" = ok ]; then
    echo "latency: $T $5: $((($(seen) - $(stamp "$3" "$4")) / 1000)) ms"
  fi
}
seen() { echo "$reply" | cut -d' ' -f2; }  # when the text a "wait" asked for was seen

stays() {  # stays TEXT WHAT: the status text has not changed
  ask status
  check "$reply" "ok $1" "$2 (still \"$1\")"
}

press() {  # press CAPTION TEXT [MODULE REQUEST]: one click, the text it ends in, what it sent
  local before=0 sent
  [ -n "${3:-}" ] && before=$(count "$3")
  ask press "$1"
  check "${reply#ok * }" "$2" "\"$1\" ends in \"$2\" (${reply#* })"
  if [ -n "${3:-}" ]; then
    sent=$(requests "$3" | sed -n "$((before + 1))p")
    check "$sent" "$4" "  the module received \"$4\" (\"$sent\")"
  fi
}

quiet() {  # quiet WHAT MODULE=COUNT...: no request reached these modules' wires since COUNT
  local what=$1 m total=0
  shift
  for m in "$@"; do total=$((total + $(count "${m%=*}") - ${m#*=})); done
  check "$total" 0 "$what: no request reached any module"
}

listed() {  # listed NAME: waits until the system lists a HID device of this maker, then settles
  ask listed 60000 "$1"
  check "${reply%% *}" ok "a HID device of \"$1\" is listed"
  sleep 1.5  # the window's notice comes with the system's; give its handlers time to run
}

# arrives TEXT WHAT NAME OPTIONS...: plugs a module in and waits for the status text
arrives() {
  local text=$1 what=$2 name=$3
  shift 3
  ask notices
  plug_module "$name" "$@"
  ask wait 20000 "$text"
  [ "${reply%% *}" = ok ] || plug_again_where_wine_lost_it "$text" "$what" "$name" "$@"
  check "${reply%% *}" ok "$what (\"$text\")"
  [ "${reply%% *}" = ok ] || echo "#   ${reply#fail }"
}

# The first accepted vendor name, and the same in capitals.
source "$build/tests/names.sh"
vendor=${QL502_VENDOR_NAMES[0]}
variant=${vendor^^}
ON="Включить!" OFF="Выключить!" READ="Прочитать!"
zero="00 00 00 00 00 00"  # the six unset data bytes after a command and its value

# Without the preload shim Wine names the module's maker "hidraw": the window ignores it.
without_shim() {
  local dir=$1
  part "[no shim]"
  WINEDEBUG=err+all start_driver "$dir"  # Wine's errors (wine_errors), where the first window fails
  plug_module noshim --id 9
  ask listed 60000 hidraw
  check "${reply%% *}" ok "Wine lists the module with the maker \"hidraw\""
  local started=$SECONDS
  ask start "$(windows_path "$dir/QL502_Example.exe")"
  check "${reply%% *}" ok "the window is up (\"${reply#ok }\")"
  echo "latency: $T the session's first window: $((SECONDS - started)) s"
  [ "${reply%% *}" = ok ] || wine_errors
  sleep 3
  stays "Программа запущена" "the module is ignored"
  quiet "while it is ignored" noshim=0
  ask quit
  unplug_module noshim
  wineserver -k
  wineserver -w
}

scenarios() {  # scenarios WIN32-BUILD ARCH: with the build's driver running
  local dir=$1 a=$2
  part "[$a]"
  wine_failed=0 wine_lost_plugs=0
  plug_module "$a-first" --id 0
  ask start "$(windows_path "$dir/QL502_Example.exe")"
  check "${reply%% *}" ok "the window is up (\"${reply#ok }\")"
  shows "USB-устройство ID=0 подключено" "a module present at start is announced"
  check "$(count "$a-first")" 4 "  it was asked for its family and ID"

  # The report ID stays on this side: the wire carries the 8 data bytes from the command on.
  press "$ON" "Нагрузка включена" "$a-first" "set e7 00 $zero"
  press "$OFF" "Нагрузка отключена" "$a-first" "set e7 19 $zero"
  press "$READ" "Нагрузка отключена" "$a-first" "set 7e 00 $zero"
  check "$(requests "$a-first" | tail -n 1)" "get 7e 19 19 00 00 00 00 00" "  and answered the port value 0x19"
  press "$ON" "Нагрузка включена" "$a-first" "set e7 00 $zero"
  press "$READ" "Нагрузка включена" "$a-first" "set 7e 00 $zero"
  local presses=()
  for _ in $(seq 10); do
    ask press "$READ"
    presses+=("$(echo "$reply" | cut -d' ' -f2)")
  done
  echo "latency: $T press \"$READ\" (a click from another process to its text): $(med "${presses[@]}") ms (median of 10)"

  unplug_module "$a-first"
  shows "USB-устройство извлечено" "unplugging announces the removal" "$a-first" unplugged \
    "removal (module unplugged to the text)"

  plug_module "$a-other" --manufacturer "Another Maker Inc." --id 1
  listed "Another Maker Inc."
  plug_module "$a-variant" --manufacturer "$variant" --id 3
  listed "$variant"
  stays "USB-устройство извлечено" "a device of another maker and one with the name in other case are ignored"
  quiet "while they are ignored" "$a-other=0" "$a-variant=0"

  plug_module "$a-wrong" --family 0x2B --id 2
  wait_count "${wires[$a-wrong]}" '^[0-9]* [sg]et ' 2  # the family exchange; then nothing more
  sleep 1.5
  stays "USB-устройство извлечено" "a module of another family is turned away quietly"
  check "$(requests "$a-wrong" | tr '\n' ,)" "set 1d 00 $zero,get 1d 2b 00 00 00 00 00 02," \
    "  after one family exchange"

  arrives "USB-устройство ID=4294967295 подключено" "a good module after it is taken" "$a-good" \
    --id 4294967295
  [ "${reply%% *}" = ok ] && echo "latency: $T arrival (module plugged in to the connection text):" \
    "$((($(seen) - $(stamp "$a-good" "plugged in")) / 1000)) ms"
  press "$READ" "Нагрузка отключена" "$a-good" "set 7e 00 $zero"

  unplug_module "$a-good"
  shows "USB-устройство извлечено" "its removal"
  local others=("$a-other=$(count "$a-other")" "$a-variant=$(count "$a-variant")" "$a-wrong=$(count "$a-wrong")")
  press "$ON" "Ошибка записи PORT"
  press "$READ" "Ошибка чтения PORT"
  quiet "presses after the removal" "${others[@]}"
  arrives "USB-устройство ID=4294967295 подключено" "plugged in again, it is announced again" \
    "$a-good" --id 4294967295
  press "$ON" "Нагрузка включена" "$a-good" "set e7 00 $zero"
  quiet "the other devices" "${others[@]}"
  unplug_module "$a-good"
  shows "USB-устройство извлечено" "its removal"
  unplug_module "$a-other"
  unplug_module "$a-variant"
  unplug_module "$a-wrong"

  # Misbehaving modules, each on its own.
  arrives "Ошибка чтения FAMILY" "a module with a wrong echo is turned away" "$a-echo" --wrong-echo
  unplug_module "$a-echo"
  arrives "USB-устройство ID=5 подключено" "a module with unequal copies is taken" "$a-unequal" \
    --unequal --id 5
  press "$READ" "Ошибка чтения PORT" "$a-unequal" "set 7e 00 $zero"
  press "$ON" "Ошибка записи PORT" "$a-unequal" "set e7 00 $zero"
  unplug_module "$a-unequal"
  shows "USB-устройство извлечено" "its removal"
  arrives "USB-устройство ID=6 подключено" "two refused requests are retried and the module is taken" \
    "$a-stall2" --stall-first 2 --id 6
  unplug_module "$a-stall2"
  shows "USB-устройство извлечено" "its removal"
  arrives "Ошибка чтения FAMILY" "three refused requests turn the module away" "$a-stall3" \
    --stall-first 3 --id 7
  unplug_module "$a-stall3"

  # Unplugged and plugged in again, over and over: every removal and arrival announced, and
  # the process's handles do not grow.
  arrives "USB-устройство ID=100 подключено" "the cycling module is taken" "$a-cycling" --id 100
  # Each cycle starts from a press's text, so that an arrival is seen even where Wine's removal
  # and arrival notices come together: the controller then reports both in one change, and the
  # removal text is replaced before another program can read it.
  # The handles are counted where the program has settled after an arrival, at the start as at
  # the end: once the driver's own 21 listings (3 s or so) are done, and with them the listings
  # that follow an arrival. Right after an arrival the count is at times one lower than a few
  # seconds later.
  settled() {
    ask listing
    echo "latency: $T a listing of the HID devices with the module present (the reconciliation's," \
      "after the text): ${reply#ok } ms (median of 21)"
    ask handles
  }
  settled
  local held=${reply#ok } announced=0 together=0 removals=() arrivals=() i
  local before=${held%% *}
  local taken="USB-устройство ID=100 подключено" removed="USB-устройство извлечено"
  for i in $(seq 20); do
    ask press "$READ"
    [ "${reply#ok * }" = "Нагрузка отключена" ] || { echo "#   cycle $i: ${reply#ok }"; break; }
    ask notices
    replug_module "$a-cycling" || break
    ask wait 20000 "$removed|$taken"
    if [ "${reply%% *}" = ok ] && [ "${reply#ok * }" = "$removed" ]; then
      removals+=($((($(seen) - $(stamp "$a-cycling" unplugged)) / 1000)))
      ask wait 20000 "$taken"
    elif [ "${reply%% *}" = ok ]; then
      together=$((together + 1))
    fi
    if [ "${reply%% *}" != ok ]; then  # taken by neither notice nor listing
      replug_again_where_wine_lost_it "cycle $i" "$a-cycling" "$taken" || break
    else
      arrivals+=($((($(seen) - $(stamp "$a-cycling" "plugged in")) / 1000)))
    fi
    announced=$((announced + 1))
  done
  check "$announced" 20 "20 unplug/replug cycles, each taken again after a press: $announced ($together with \
the removal and the arrival in one change, $wine_lost_plugs repeated where Wine lost the plug-in)"
  settled
  local after=${reply#ok } grown
  # Compared kind by kind (type, named or not): a leak grows with the cycles. One unnamed event
  # comes once in the process's life, before the first count in some runs and after it in others
  # (seen, not traced: as the thread library would make a lock's event the first time two
  # threads meet on it); it is the one growth let pass.
  grown=$(awk -v before="${held#* }" -v after="${after#* }" 'function add(list, by,   n, i, e, k) {
      n = split(list, e, " ")
      for (i = 1; i <= n; i++) {
        k = e[i]; sub(/^[0-9]+=/, "", k); named = sub(/:.*/, "", k); kinds[k (named ? "(named)" : "")] += by
      }
    }
    BEGIN { add(before, -1); add(after, 1)
      for (k in kinds) if (kinds[k] > (k == "Event" ? 1 : 0)) printf "%s %+d, ", k, kinds[k] }')
  check "$grown" "" "no handle leaked: $before before, ${after%% *} after${grown:+, grown: ${grown%, }}"
  echo "latency: $T removal over the cycles: $(spread "${removals[@]}")"
  echo "latency: $T arrival over the cycles: $(spread "${arrivals[@]}")"
  press "$ON" "Нагрузка включена" "$a-cycling" "set e7 00 $zero"

  # One more arrival, split where the system first lists the module.
  replug_module "$a-cycling"
  ask wait 20000 "$removed"
  if [ "${reply%% *}" = ok ]; then
    ask listed 60000 "$vendor"
    if [ "${reply%% *}" = ok ]; then
      local listed_at=${reply#ok }
      ask wait 20000 "$taken"
      echo "latency: $T one more arrival: listed by the system" \
        "$(((listed_at - $(stamp "$a-cycling" "plugged in")) / 1000)) ms after the plug-in," \
        "the connection text $((($(seen) - listed_at) / 1000)) ms later"
    else  # a figure only: said, not computed from a failure's words
      echo "# $T one more arrival: the system did not list the module within 20 s (${reply#fail })"
    fi
  fi
  ask wait 20000 "$taken"

  ask quit
  check "$reply" "ok 0" "closing the window ends the program with 0"
  unplug_module "$a-cycling"
}

# --- ql502ctl.exe -------------------------------------------------------------------------

# What a process that should have ended is doing: its signal masks, and each thread's state,
# where in the kernel it waits and the system call it is in.
threads() {  # threads PID
  local t
  echo "# process $1: $(grep -E '^(SigPnd|ShdPnd|SigBlk|SigIgn|SigCgt)' "/proc/$1/status" | paste -sd' ')"
  for t in /proc/"$1"/task/*; do
    echo "# thread ${t##*/} $(cat "$t/comm") state $(cut -d' ' -f3 "$t/stat") in $(cat "$t/wchan")," \
      "system call $(cut -d' ' -f1 "$t/syscall"), $(grep -E '^(SigPnd|SigBlk)' "$t/status" | paste -sd' ')"
  done
}

ctl_run() {  # ctl_run ARGS...: exit code in $code, output in $result, standard error in $err
  local t0               # (each line ended by "|"); Windows' carriage returns dropped
  t0=$(date +%s%N)
  result=$("$loader" "$ctl" "$@" 2>"$tmp/ctl.err")
  code=$?
  runs+=($((($(date +%s%N) - t0) / 1000000)))
  result=${result//$'\r'/}
  err=$(tr -d '\r' <"$tmp/ctl.err" | tr '\n' '|')
}

sets() { requests "$1" | tail -n +$(($2 + 1)) | grep '^set' | paste -sd,; }  # sets NAME N: after N

# has FILE LINE N: FILE holds N lines that are LINE (Windows' carriage returns dropped)
has() { [ "$(tr -d '\r' <"$1" | grep -cx "$2")" -ge "$3" ]; }
appears() { wait_until has "$@" && now=$(($(date +%s%N) / 1000)); }  # appears FILE LINE N: then $now
watch_process() { watch=$(pgrep -n ql502ctl); }  # its Unix process in $watch, where there is one

# watch_replug: ql502ctl.exe watch --id 0 (of ctl_scenarios) sees module 0 unplugged and
# plugged in again, until interrupted (Ctrl+C: SIGINT to its Unix process reaches it under Wine
# as CTRL_C_EVENT). The driver starts it, and reads its exit code as a Windows parent does. What
# it printed, after that code, in $printed; what went missing in $ok.
watch_replug() {
  local watch='' sent ended
  ok=ok
  ask spawn "$(windows_path "$tmp/watch.out")|$(windows_path "$tmp/watch.err")|\"$(windows_path "$ctl")\" watch --id 0"
  [ "${reply%% *}" = ok ] || ok="not started (${reply#fail })"
  [ "$ok" = ok ] && { wait_until watch_process || ok="no Unix process"; }
  [ "$ok" = ok ] && { appears "$tmp/watch.out" "attached 0" 1 || ok="no \"attached 0\""; }
  ask notices  # from here on, what Wine tells a window of the replug
  [ "$ok" = ok ] && { replug_module "$a-ctl2" || ok="no replug"; }
  [ "$ok" = ok ] && { appears "$tmp/watch.out" "removed 0" 1 || ok="no \"removed 0\""; }
  [ "$ok" = ok ] && echo "latency: $T watch: module unplugged to \"removed 0\":" \
    "$(((now - $(stamp "$a-ctl2" unplugged)) / 1000)) ms"
  [ "$ok" = ok ] && { appears "$tmp/watch.out" "attached 0" 2 || ok="no second \"attached 0\""; }
  [ "$ok" = ok ] && echo "latency: $T watch: module plugged in to \"attached 0\":" \
    "$(((now - $(stamp "$a-ctl2" "plugged in")) / 1000)) ms"
  sent=$(date +%s%N)
  [ -n "$watch" ] && kill -INT "$watch"
  ask reap 10000
  ended=$reply
  echo "latency: $T watch: interrupted to its end: $((($(date +%s%N) - sent) / 1000000)) ms"
  if [ "$ended" = "fail still running" ]; then  # not ended by the interrupt: the check fails
    [ -n "$watch" ] && threads "$watch"
    ask kill
  fi
  printed="${ended#ok }:$(tr -d '\r' <"$tmp/watch.out" | paste -sd'|')"
}

ctl_scenarios() {  # ctl_scenarios WIN32-BUILD ARCH: with the build's driver running
  local ctl=$1/ctl/ql502ctl.exe a=$2 loader had1 had2 runs=() ok printed
  loader=$(wine_loader "$ctl")
  part "[$a ql502ctl]"
  wine_failed=0 wine_lost_plugs=0
  local up="Программа запущена" ident="set 1d 00 $zero,set 1d 00 $zero" hid_class
  hid_class='{4d1e55b2-f16f-11cf-88cb-001111000030}'  # the interfaces of HID devices

  # One module: each command, the window's texts on standard error in UTF-8, the wire.
  plug_module "$a-ctl1" --id 305419896
  local one="USB-устройство ID=305419896 подключено"
  ctl_run id --wait 20
  check "$code:$result:$err" "0:305419896:$up|$one|" \
    "id prints the ID, with the window's texts on standard error (\"$err\")"
  had1=$(count "$a-ctl1")
  ctl_run on
  check "$code:$result:$err" "0::$up|$one|Нагрузка включена|" "on: exit code 0 and the load's text (\"$err\")"
  check "$(sets "$a-ctl1" "$had1")" "$ident,set e7 00 $zero" \
    "  the module was identified, then received \"set e7 00 ...\""
  had1=$(count "$a-ctl1")
  ctl_run read
  check "$code:$result" 0:on "read prints \"on\" (\"$result\", exit code $code)"
  check "$(sets "$a-ctl1" "$had1"):$(requests "$a-ctl1" | tail -n 1)" \
    "$ident,set 7e 00 $zero:get 7e 00 00 00 00 00 00 00" \
    "  the module received \"set 7e 00 ...\" and answered 0x00"
  had1=$(count "$a-ctl1")
  ctl_run off
  check "$code:$result:$err" "0::$up|$one|Нагрузка отключена|" \
    "off: exit code 0, nothing on standard output (\"$result\")"
  check "$(sets "$a-ctl1" "$had1")" "$ident,set e7 19 $zero" "  the module received \"set e7 19 ...\""

  # Two modules: --id chooses, the other is asked for its ID at most; list shows both.
  plug_module "$a-ctl2" --id 0
  had1=$(count "$a-ctl1") had2=$(count "$a-ctl2")
  ctl_run on --id 0 --wait 20
  check "$code:$err" "0:$up|USB-устройство ID=0 подключено|Нагрузка включена|" \
    "on --id 0 takes the module 0 and shows nothing of the other (\"$err\")"
  check "$(sets "$a-ctl2" "$had2")" "$ident,set e7 00 $zero" "  it received \"set e7 00 ...\""
  check "$(sets "$a-ctl1" "$had1" | tr , '\n' | grep -v '^set 1d ')" "" \
    "  the other no command (\"$(sets "$a-ctl1" "$had1")\")"
  ctl_run list
  local paths=0 id path
  while IFS=$'\t' read -r id path; do
    [[ ${path,,} == '\\?\hid#'*"$hid_class" ]] && paths=$((paths + 1))
  done <<<"$result"
  check "$code:$(cut -f1 <<<"$result" | sort -n | paste -sd' '):$paths" "0:0 305419896:2" \
    "list: both modules, each with its ID and interface path ($(echo "$result" | paste -sd' '))"

  watch_replug
  [ "$ok" = ok ] || watch_again_where_wine_lost_the_replug "$1"
  check "$printed" "130:attached 0|removed 0|attached 0" \
    "watch --id 0 prints the unplug and the replug ($ok), interrupted it ends with 130 ($printed)"
  unplug_module "$a-ctl1"
  unplug_module "$a-ctl2"
  ask unlisted 60000 "$vendor"
  [ "${reply%% *}" = ok ] && echo "latency: $T both modules unplugged to listed no more:" \
    "$(((${reply#ok } - $(stamp "$a-ctl2" unplugged)) / 1000)) ms"
  [ "${reply%% *}" = ok ] || new_session_where_wine_kept_a_removed_module "$1"
  check "${reply%% *}" ok "the system lists the modules no more (\"$reply\")"

  # A module that refuses every request, then none.
  plug_module "$a-stall" --stall-first 1000000 --id 9
  ask listed 60000 "$vendor"
  ctl_run on
  local refusal="Ошибка записи в USB-устройство"  # each of the three tries
  check "$code:$err" \
    "1:$up|$refusal|$refusal|$refusal|Ошибка чтения FAMILY|ql502ctl: the module did not answer|" \
    "a module that refuses every request: exit code 1 (\"$err\")"
  local refused answered
  refused=$(requests "$a-stall" | grep -cE '^(set|get) refused( |$)')
  answered=$(requests "$a-stall" | grep -cvE '^(set|get) refused( |$)')
  check "$((refused > 0)):$answered" 1:0 "  its wire: $refused requests refused, $answered answered"
  unplug_module "$a-stall"
  ask unlisted 60000 "$vendor"
  ctl_run read
  check "$code:$result:$err" "2::$up|ql502ctl: no module found|" "no module: exit code 2 (\"$err\")"
  echo "latency: $T a run of ql502ctl.exe, start to exit: $(spread "${runs[@]}") (${#runs[@]} runs)"
}

without_shim "$1"
echo "E2E-DESKTOP: booted and ran the check without the shim in $SECONDS s"
for dir in "$@"; do
  started=$SECONDS
  part "[$(basename "$dir")]"
  # One Wine session for each build, the driver's: its first answer comes once it is up, so
  # that it, not a ql502ctl.exe, started the session's HID bus, and with the preload shim.
  start_driver "$dir" "$shim"
  ask unlisted 60000 "$vendor"
  check "${reply%% *}" ok "the driver is up and lists no module"
  ctl_scenarios "$dir" "$(basename "$dir")"
  echo "E2E-DESKTOP: the checks of $(basename "$dir")'s ql502ctl.exe took $((SECONDS - started)) s"
  started=$SECONDS
  scenarios "$dir" "$(basename "$dir")"
  echo "E2E-DESKTOP: the scenarios of $(basename "$dir")'s window took $((SECONDS - started)) s"
done
source "$here/linux_window.sh"
if [ "$failed" -ne 0 ]; then
  echo "E2E-DESKTOP: the logs of the wires, Wine, udevd and Xvfb:"
  for name in "${!wires[@]}"; do
    echo "==> the wire of $name <=="
    tail -n 20 "${wires[$name]}"
  done
  tail -n 20 "$tmp"/*.log
fi
echo "E2E-DESKTOP RESULT: $([ "$failed" -eq 0 ] && echo PASS || echo FAIL) ($failed failed)"
