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
case "${1:-}" in
  --inside) ;;
  --display)
    # Not the namespace's first process itself: Xvfb tells a parent that it is ready, unless
    # that parent is process 1.
    xvfb-run -a -s "-screen 0 1024x768x24" bash "$here/session.sh" bash "$0" --inside "$2"
    exit ;;
  *)
    # At start Orca looks for the user's other screen readers on the whole machine (by process
    # name): it will not start beside one, and with --replace it kills them. In a process
    # namespace of its own it sees only this test's processes, and they all end with the test.
    isolate=(unshare --map-current-user --pid --fork --mount-proc --kill-child)
    if ! "${isolate[@]}" true 2>/dev/null; then
      echo "note: no process namespace here: another Orca of this user running now fails this test"
      isolate=()
    fi
    exec "${isolate[@]}" bash "$0" --display "$(realpath "$1")" ;;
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

openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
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
  echo "--- Orca's last debug lines:"; tail -n 40 "$HOME/orca-debug.txt" 2>/dev/null || true
fi
exit $status
