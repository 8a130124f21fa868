"""Presses keys in the window as an operator does and checks what the screen reader said after
each: exactly the step's utterances in Orca's log of its speech output, the last of them also in
the file the speech server wrote. Each step waits for its own utterances, with a generous
deadline, and fails on any other: a text said twice, an intermediate text, or a wrong one shows
up as a line that is not expected.
   orca_speech.py ORCA-SPEECH-LOG SPEECH-FILE PROGRAM"""
import re
import subprocess
import sys
import time

DEADLINE = 90  # seconds for one step's utterances, on a loaded machine

TITLE = "QL502_Example"
ON, OFF = "Включить! push button.", "Выключить! push button."
AFTER_ON = "Ошибка записи PORT"  # no module: every attempt fails at its write
ORCA_ENTER = ["keydown", "Insert", "key", "KP_Enter", "keyup", "Insert"]  # Orca + KP_Enter
ORCA_ENTER_TWICE = ["keydown", "Insert", "key", "KP_Enter", "KP_Enter", "keyup", "Insert"]

# (what is done, the keys, what Orca says then, in order)
STEPS = [
    # Orca + KP_Enter twice: the title, then the status bar, then the button Enter presses.
    ("speak status bar", ORCA_ENTER_TWICE,
     [TITLE, "Программа запущена statusbar.", "Default button is Включить!"]),
    # The handler writes "Ошибка записи в USB-устройство" on each of its three tries first: only
    # the text that stands once it is done is said, once, and the focus stays on the button.
    ("Space on Включить!", ["key", "space"], ["space", f"notification {AFTER_ON}."]),
    ("Space again: a repeated text is said again", ["key", "space"],
     ["space", f"notification {AFTER_ON}."]),
    ("speak status bar", ORCA_ENTER_TWICE,
     [TITLE, f"{AFTER_ON} statusbar.", "Default button is Включить!"]),
    ("Tab", ["key", "Tab"], ["tab", OFF]),
    ("speak title bar", ORCA_ENTER, [TITLE]),
    ("Shift+Tab", ["key", "shift+Tab"], ["left shift", ON]),
    # Nothing late from the steps before comes between.
    ("Tab", ["key", "Tab"], ["tab", OFF]),
]


# "SPEECH OUTPUT: 'text'", then nothing, the voice, or (for a key's echo) its speech settings.
UTTERANCE = re.compile(r"^SPEECH OUTPUT: '(.*?)'(?:$| voice=| \{)")


def lines(path):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip() for line in f.read().splitlines()]


class Speech:
    def __init__(self, log, spoken):
        self.log, self.spoken = log, spoken
        self.seen = 0  # utterances of the log that steps have taken
        self.heard = 0  # lines of the speech file likewise

    def said(self):
        found = (UTTERANCE.match(line) for line in lines(self.log))
        return [m.group(1).rstrip() for m in found if m]

    def expect(self, what, expected):
        """Waits for exactly `expected` after what was taken; True when it came."""
        end = time.monotonic() + DEADLINE
        while True:
            said = self.said()[self.seen:]
            if said == expected:
                self.seen += len(said)
                break
            if said != expected[:len(said)] or time.monotonic() > end:
                print(f"FAIL: {what}: said {said}, expected {expected}")
                return False
            time.sleep(0.05)
        while expected[-1] not in lines(self.spoken)[self.heard:]:
            if time.monotonic() > end:
                print(f"FAIL: {what}: {expected[-1]!r} never reached the speech server")
                return False
            time.sleep(0.05)
        spoken = lines(self.spoken)
        self.heard = len(spoken) - spoken[::-1].index(expected[-1])
        print(f"ok: {what}: {said}")
        return True

    def wait_for(self, utterance):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            said = self.said()
            if utterance in said:
                self.seen = len(said)
                return True
            time.sleep(0.05)
        return False


def main():
    speech = Speech(sys.argv[1], sys.argv[2])
    if not speech.wait_for("Screen reader on."):
        sys.exit("FAIL: Orca did not start speaking")
    program = subprocess.Popen([sys.argv[3]], stdin=subprocess.DEVNULL)
    try:
        ok = speech.expect("the window appears", [f"{TITLE} frame.", ON])
        for what, keys, expected in STEPS:
            if not ok:
                break
            subprocess.run(["xdotool", *keys], check=True)
            ok = speech.expect(what, expected)
    finally:
        program.terminate()
        program.wait(30)
    if not ok:
        sys.exit(1)
    print("heard through Orca: all steps said as expected")


main()
