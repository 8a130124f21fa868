#!/usr/bin/env bash
# The utility on a desktop, as an operator starts it: without a display; under an X window
# manager (openbox, with frames of two sizes and none), where the window, frame included, must
# open centred on the screen; and ended from outside, its window destroyed by another client or
# its X connection closed, where it must end too.
#   desktop_test.sh QL502_Example destroy-window
set -uo pipefail
app=$1 destroy=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# 1. No display: one line on standard error that says so and how to give one, exit code 1.
for case in "unset" "DISPLAY=:97"; do
  if [ "$case" = unset ]; then
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$app" >"$work/out" 2>"$work/err"
  else
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$case" "$app" >"$work/out" 2>"$work/err"
  fi
  rc=$?
  [ "$rc" -eq 1 ] || fail "no display ($case): exit code $rc, not 1"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "no display ($case): not one line on stderr: $(cat "$work/err")"
  grep -q "no display could be opened" "$work/err" && grep -q "DISPLAY=" "$work/err" ||
    fail "no display ($case): $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "no display ($case): output on stdout"
done
echo "no display: $(cat "$work/err")"

# A display of our own: Xvfb picks a free number and writes it once it listens, so a test of
# another tree running at the same time never gets this server, nor this test its. -noreset:
# between two window managers the server may have no client left, and a server that resets
# then refuses the next one while it starts again.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ "$(wc -l <"$work/display")" -ge 1 ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
for _ in $(seq 300); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "FAIL: Xvfb did not start ($DISPLAY)"; exit 1; }
root=$(xwininfo -root | awk '/Window id:/ {print $4}')

# The window of the running utility, or nothing after 30 s (a loaded machine is slow to map it).
find_window() {
  local w
  for _ in $(seq 300); do
    w=$(xwininfo -name QL502_Example 2>/dev/null | awk '/Window id:/ {print $4}')
    if [ -n "$w" ] && xwininfo -id "$w" 2>/dev/null | grep -q IsViewable; then
      echo "$w"
      return
    fi
    sleep 0.1
  done
}
# "left top width height" of the outermost window that holds `$1`: the window manager's frame.
frame_of() {
  local w=$1 parent
  while parent=$(xwininfo -children -id "$w" | awk '/Parent window id:/ {print $4}') &&
    [ "$parent" != "$root" ]; do
    w=$parent
  done
  xwininfo -id "$w" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
# Waits until the utility has ended (true) or 5 s have passed (false).
ended() {
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
# Starts the utility: its process in `utility`, its window in `window` (empty if none came).
start_utility() {
  "$app" >/dev/null 2>&1 &
  utility=$!
  pids+=($utility)
  window=$(find_window)
}
# Starts openbox and waits, up to 30 s, until it manages windows. --replace: the last one may be
# gone while the X server has not yet released its hold on the screen, and without it openbox
# would find "a window manager already running" and end.
start_wm() {
  openbox --replace --config-file "$1" >>"$work/openbox.log" 2>&1 &
  wm=$!
  pids+=($wm)
  for _ in $(seq 300); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
  done
  fail "openbox is not up: $(tail -n 3 "$work/openbox.log" | paste -sd' ')"
}
stop_wm() {
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  xprop -root -remove _NET_SUPPORTING_WM_CHECK 2>/dev/null
}

# 2. Centred, frame included, under window managers whose frames differ.
for look in Clearlooks Onyx-large none; do
  decor=yes theme=${look%-large} size=8
  [ "$look" = none ] && decor=no theme=Clearlooks
  [ "$look" != "$theme" ] && [ "$decor" = yes ] && size=24  # a title bar of twice the height
  cat >"$work/rc.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme>
    <name>$theme</name>
    <font place="ActiveWindow"><size>$size</size></font>
    <font place="InactiveWindow"><size>$size</size></font>
  </theme>
  <applications><application class="*"><decor>$decor</decor></application></applications>
</openbox_config>
XML
  start_wm "$work/rc.xml"
  start_utility
  if [ -z "$window" ]; then
    fail "$look: the window did not appear"
  else
    # Where it settles: the window manager frames it and the utility centres the frame once it
    # knows it. Waited for, up to 30 s (a loaded machine is slow); then the last place is judged.
    for _ in $(seq 300); do
      read -r x y w h < <(frame_of "$window")
      read -r cw ch < <(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
      dx=$((2 * x + w - 1024)) dy=$((2 * y + h - 768))
      { [ "$decor" = no ] || [ "$h" -gt "$ch" ]; } && [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ] && break
      sleep 0.1
    done
    echo "$look: frame ${w}x${h} at $x,$y around a ${cw}x${ch} window; off centre by $((dx / 2)),$((dy / 2))"
    [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ] || fail "$look: not centred: frame ${w}x${h} at $x,$y"
    if [ "$decor" = yes ] && [ "$h" -le "$ch" ]; then fail "$look: no frame to centre"; fi
  fi
  kill "$utility" 2>/dev/null
  wait "$utility" 2>/dev/null
  stop_wm
done

# 3. Ended from outside: the window destroyed by another client, the X connection closed.
start_wm /dev/null
for how in destroy xkill; do
  start_utility
  if [ -z "$window" ]; then
    fail "$how: the window did not appear"
    continue
  fi
  if [ "$how" = destroy ]; then "$destroy" "$window"; else xkill -id "$window" >/dev/null; fi
  if ended "$utility"; then
    echo "$how: the utility ended"
  else
    fail "$how: the utility still runs without its window"
    kill "$utility" 2>/dev/null
  fi
  wait "$utility" 2>/dev/null
done
stop_wm

[ "$failures" -eq 0 ] && echo "PASS" || exit 1
