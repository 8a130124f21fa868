# The shipped Linux window in the shared-root test guest, sourced by guest.sh after the Windows
# scenarios, with its steps and helpers: the default build's QL502_Example as installed, started
# as a user starts it (the xcb platform on the guest's Xvfb, hidapi on hidraw, device-change
# notices from systemd-udevd through libudev), against virtual modules on the kernel's USB/IP
# host controller. It is driven from outside its process over the accessibility bus
# (tests/a11y/driver.py, in an accessibility session of its own: tests/a11y/session.sh), which
# speaks the protocol of the Windows driver.

# The status texts as the window writes them (CONNECTED_BEFORE_ID, LOAD_ON, ...), from the build.
source "$build/tests/status_texts.sh"

on_display() { xwininfo -name QL502_Example >/dev/null 2>&1; }

# A screen reader is told the text that stands once the handler is done, once: exactly one
# notification since the last step, with that text.
notified() {  # notified TEXT
  ask notified 20000
  check "$reply" "ok $1" "  a screen reader is told it once (${reply#ok })"
}

linux_window() {
  local a11y app=$work/install/usr/bin/QL502_Example started=$SECONDS presses=() before
  local connected=("$CONNECTED_BEFORE_ID" "$CONNECTED_AFTER_ID")
  local on=$LOAD_ON off=$LOAD_OFF removed=$REMOVED
  a11y=$(cd "$(dirname "$0")/../a11y" && pwd)
  part "[linux]"
  check "$([ -n "${connected[0]}" ] && [ -n "${connected[1]}" ] && [ -n "$on" ] && [ -n "$off" ] && echo read)" \
    read "the status texts are read from the build (\"${connected[0]}\", \"$on\")"
  check "$([ -e /run/udev/control ] && echo yes)" yes \
    "systemd-udevd runs: the window's notices come through it"

  plug_module linux-first --id 0
  coproc DRIVER {
    exec bash "$a11y/session.sh" /usr/bin/python3 "$a11y/driver.py" 2>>"$tmp/atspi.log"
  }
  ask start "$app"
  check "${reply%% *}" ok "the installed window is up on the accessibility bus (\"${reply#ok }\")"
  check "$(on_display && echo yes)" yes "  and on the X display"
  shows "${connected[0]}0${connected[1]}" "a module present at start is announced"
  # (Its notification may come before the bus has told the program that anyone listens.)
  ask notified 0
  check "$(count linux-first)" 4 "  it was asked for its family and ID"

  press "$ON" "$on" linux-first "set e7 00 $zero"
  notified "$on"
  press "$OFF" "$off" linux-first "set e7 19 $zero"
  notified "$off"
  press "$READ" "$off" linux-first "set 7e 00 $zero"
  notified "$off"
  check "$(requests linux-first | tail -n 1)" "get 7e 19 19 00 00 00 00 00" \
    "  and answered the port value 0x19"
  press "$ON" "$on" linux-first "set e7 00 $zero"
  press "$READ" "$on" linux-first "set 7e 00 $zero"
  for _ in $(seq 5); do
    ask press "$READ"
    presses+=("$(echo "$reply" | cut -d' ' -f2)")
  done
  ask notified 0  # the presses' own, told above
  echo "latency: $T press \"$READ\" through AT-SPI to its announcement:" \
    "$(med "${presses[@]}") ms (median of 5; Qt's press action is an animated click, 100 ms of it)"

  ask handles
  before=${reply#ok }
  unplug_module linux-first
  shows "$removed" "unplugging announces the removal" linux-first unplugged \
    "removal (module unplugged to the text)"
  notified "$removed"
  plug_module linux-other --manufacturer "Another Maker Inc." --id 1
  listed "Another Maker Inc."
  stays "$removed" "a device of another maker is ignored"
  quiet "while it is ignored" linux-other=0
  plug_module linux-first --id 0
  shows "${connected[0]}0${connected[1]}" "plugged in again, it is announced again" linux-first \
    "plugged in" "arrival (module plugged in to the connection text)"
  notified "${connected[0]}0${connected[1]}"
  press "$ON" "$on" linux-first "set e7 00 $zero"
  quiet "the other maker's device, all along" linux-other=0
  ask handles
  check "$([ "${reply#ok }" -le "$before" ] 2>/dev/null && echo no || echo more)" no \
    "no descriptor leaked over the unplug and plug-in: $before before, ${reply#ok } after"

  ask quit
  check "$reply" "ok -15" "the program ran to the end: ended by the driver's SIGTERM (\"${reply#ok }\")"
  wait "$DRIVER_PID" 2>/dev/null
  unplug_module linux-first
  unplug_module linux-other
  echo "E2E-DESKTOP: the scenarios of the Linux window took $((SECONDS - started)) s"
}

linux_window
