#!/usr/bin/env bash
# The Qt window heard through a real screen reader: Orca in an accessibility session of its own
# (session.sh) on a virtual display under a window manager, its speech going through
# speech-dispatcher to a module that appends each utterance to a file instead of sounding it.
# orca_speech.py then presses keys as an operator does and checks what Orca said after each: in
# Orca's own log of what it sends to speech (its logger for regression tests, written to a file
# here), which also shows an utterance that a later one cut short, and in the speech file, which
# shows that it reached the speech server.
#   orca_test.sh PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The X server's own messages, and xauth's, where a failure to reach the display can show them.
display() {
  local errors
  errors=$(mktemp)
  X_ERRORS=$errors xvfb-run -a -e "$errors" -s "-screen 0 1024x768x24" "$@"
}
case "${1:-}" in
  --inside) ;;
  --isolated)
    # A /tmp of its own, and (with the network namespace) abstract sockets of its own: the X
    # server's lock file and sockets are this test's alone, whatever other servers run. Not
    # exec'd: Xvfb tells a parent that it is ready, unless that parent is process 1.
    mount -t tmpfs -o mode=1777 ql502-tmp /tmp
    display bash "$here/session.sh" bash "$0" --inside "$2"
    exit ;;
  *)
    # At start Orca looks for the user's other screen readers on the whole machine (by process
    # name): it will not start beside one, and with --replace it kills them. In namespaces of
    # its own the test sees only its own processes and X servers, and they all end with it.
    isolate=(unshare --map-current-user --pid --fork --mount-proc --kill-child --net)
    if "${isolate[@]}" true 2>/dev/null; then
      exec "${isolate[@]}" bash "$0" --isolated "$(realpath "$1")"
    fi
    echo "note: no namespaces here: another Orca of this user running now fails this test"
    display bash "$here/session.sh" bash "$0" --inside "$(realpath "$1")"
    exit ;;
esac
program=$2
speech=$HOME/speech.txt orca_log=$HOME/orca-speech.txt
: >"$speech"
: >"$orca_log"
# Orca runs this file of its preferences directory at start: its "speech" log to our file too.
mkdir -p "$HOME/orca"
# Its debug log line by line, so that the log of an Orca that stalled or was killed ends where it
# was, not at the last full buffer.
cat >"$HOME/orca/orca-customizations.py" <<PY
import logging
from orca import debug
debug.debugFile.reconfigure(line_buffering=True)
_handler = logging.FileHandler("$orca_log", encoding="utf-8")
_handler.setFormatter(logging.Formatter("%(message)s"))
logging.getLogger("speech").addHandler(_handler)
PY

# Speech-dispatcher's own configuration, in the session's private config directory: one generic
# output module whose "synthesis" is appending the text to the file, and no sound at all (ALSA's
# null device: the module opens audio before it speaks).
conf=$XDG_CONFIG_HOME/speech-dispatcher
mkdir -p "$conf/modules"
cat >"$conf/speechd.conf" <<CONF
AddModule "capture" "sd_generic" "capture.conf"
DefaultModule "capture"
LanguageDefaultModule "en" "capture"
LanguageDefaultModule "ru" "capture"
AudioOutputMethod "alsa"
AudioALSADevice "null"
CONF
cat >"$conf/modules/capture.conf" <<CONF
GenericExecuteSynth "printf '%s\\\\n' '\$DATA' >>$speech"
GenericLanguage "en" "en" "utf-8"
GenericLanguage "ru" "ru" "utf-8"
AddVoice "en" "MALE1" "capture"
AddVoice "ru" "MALE1" "capture"
CONF

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Orca started the speech server (its client library spawns it); it leaves its process ID.
  local server=$XDG_RUNTIME_DIR/speech-dispatcher/pid/speech-dispatcher.pid
  [ -s "$server" ] && kill "$(cat "$server")" 2>/dev/null || true
}
trap cleanup EXIT

# The display takes clients: xvfb-run has said that the server is up, yet under a heavy load its
# first client has been turned away now and then.
for _ in $(seq 600); do
  xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>"$HOME/xprop.log" ||
  { echo "FAIL: the display takes no client: $(cat "$HOME/xprop.log")"; cat "$X_ERRORS"; exit 1; }
openbox >"$HOME/openbox.log" 2>&1 &
wm=$!
pids+=($wm)
for _ in $(seq 600); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 $wm 2>/dev/null || break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
  { echo "FAIL: openbox is not up: $(cat "$HOME/openbox.log")"; cat "$X_ERRORS"; exit 1; }
# English role names whatever the machine's locale; the window's own texts stay Russian.
LC_ALL=C.UTF-8 LANGUAGE= orca -u "$HOME/orca" --debug-file="$HOME/orca-debug.txt" \
  >"$HOME/orca.log" 2>&1 &
orca=$!
pids+=($orca)
/usr/bin/python3 "$here/orca_speech.py" "$orca_log" "$speech" "$program" &
checks=$!
pids+=($checks)
# An Orca that ends (killed from outside, or by its own hang check) fails the test at once.
status=0
wait -n -p ended "$orca" "$checks" || status=$?
if [ "$ended" = "$orca" ]; then
  echo "FAIL: Orca ended, exit status $status, before the checks were done"
  status=1
fi
if [ $status -ne 0 ]; then
  echo "--- what Orca sent to speech:"; cat "$orca_log"
  echo "--- what reached the speech file:"; cat "$speech"
  echo "--- Orca's own output:"; cat "$HOME/orca.log"
  # Orca follows the window the window manager activates: which one that is, if any.
  echo "--- the active window: $(xprop -root _NET_ACTIVE_WINDOW 2>&1)," \
    "the input focus: $(xdotool getwindowfocus getwindowname 2>&1 | tr '\n' ' ')"
  kill -0 $wm 2>/dev/null || echo "--- openbox has ended: $(cat "$HOME/openbox.log")"
  echo "--- Orca's last debug lines:"; tail -n 40 "$HOME/orca-debug.txt" 2>/dev/null || true
fi
exit $status
