#!/usr/bin/env python3
"""ql502ctl as a whole process, as a shell or a service manager sees it, with no module present:
a signal during --wait ends it by that signal (so a shell loop around it stops), a signal ignored
from the start stays ignored, and standard output that cannot be written is exit 74.

    ctl_process_test.py QL502CTL
"""
import signal
import subprocess
import sys

ctl = sys.argv[1]
failures = 0
DEADLINE = 60  # seconds for anything the program is expected to do by itself


def check(ok, what, detail=""):
    global failures
    print(("ok - " if ok else "not ok - ") + what + ("" if ok else f" ({detail})"))
    failures += 0 if ok else 1


def started(process):
    """Reads standard error up to the window's first status text: the signals are caught by then."""
    lines = []
    for line in process.stderr:
        lines.append(line)
        if "Программа запущена" in line:
            return lines
    return lines


def ignore_hangup():
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


# Each signal that ends a wait: the process dies of it, after its cause line.
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    p = subprocess.Popen([ctl, "read", "--wait", "600"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, encoding="utf-8")
    before = started(p)
    p.send_signal(sig)
    try:
        out, err = p.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    check(p.returncode == -sig, f"{sig.name} during --wait: the process dies of it",
          f"return code {p.returncode}, standard error {''.join(before) + err!r}")
    check(err.rstrip("\n").endswith("ql502ctl: interrupted while waiting for a module"),
          f"{sig.name}: the cause line comes last", repr(err))
    check(out == "", f"{sig.name}: nothing on standard output", repr(out))

# Started with SIGHUP ignored (nohup): a hang-up changes nothing, the wait runs out.
p = subprocess.Popen([ctl, "read", "--wait", "2"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True, encoding="utf-8",
                     preexec_fn=ignore_hangup)
started(p)
p.send_signal(signal.SIGHUP)
try:
    out, err = p.communicate(timeout=DEADLINE)
except subprocess.TimeoutExpired:
    p.kill()
    out, err = p.communicate()
check(p.returncode == 2 and err.rstrip("\n").endswith("ql502ctl: no module found"),
      "SIGHUP ignored from the start stays ignored", f"return code {p.returncode}, {err!r}")

# Standard output that cannot be written.
for args in (["--help"], ["-V"]):
    with open("/dev/full", "w") as full:
        r = subprocess.run([ctl, *args], stdout=full, stderr=subprocess.PIPE, text=True,
                           encoding="utf-8", timeout=DEADLINE)
    check(r.returncode == 74, f"{' '.join(args)} >/dev/full is exit 74", f"{r.returncode}")
    check(r.stderr.startswith("ql502ctl: cannot write to standard output: No space left"),
          f"{' '.join(args)} >/dev/full says why", repr(r.stderr))

# A failure with --quiet: only its cause line.
r = subprocess.run([ctl, "is-on", "--quiet"], capture_output=True, text=True, encoding="utf-8",
                   timeout=DEADLINE)
check((r.returncode, r.stdout, r.stderr) == (2, "", "ql502ctl: no module found\n"),
      "is-on --quiet with no module: exit 2 and the one cause line", repr(r))

print(f"{failures} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
