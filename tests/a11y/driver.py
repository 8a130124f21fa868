"""Drives the shipped Linux window from outside its process, as assistive technology can, for the
shared-root test guest (tests/e2e-desktop/linux_window.sh): it starts the program, presses buttons
through their action interface and reads the status bar's text and announcements over AT-SPI.
It speaks the protocol of the guest's Windows driver (tests/e2e-desktop/driver.cpp), so the same
steps work both windows. One command a line on standard input; each ends with one line "ok ..."
or "fail ...":
  start PROGRAM       starts it and waits for its window on the bus: ok TEXT
  status              ok TEXT
  wait MS TEXT|...    waits up to MS for one of the status texts, shown now or announced since
                      the last text a command took: ok US TEXT (US: the wall clock when heard)
  press CAPTION       presses the button; once the status bar has announced a text and the
                      program has answered again (its handler has run): ok MS TEXT
  notified MS         waits up to MS for a notification shown (what a screen reader speaks
                      of the status line); once the program has answered again, the texts of
                      those shown since the last "notified": ok TEXT|TEXT...
  handles             ok COUNT (the program's open file descriptors)
  listed MS NAME      waits up to MS for a hidraw node under a USB device of that manufacturer
  unlisted MS NAME    ... until there is none: ok US
  quit                ends the program with SIGTERM and waits for it: ok EXIT-CODE (-15)"""
import glob
import os
import select
import subprocess
import time

import pyatspi
from gi.repository import GLib

from atspi_window import Announcements, Notifications, drain, find_app, of_role, presser, text_of, wait

APP = "QL502_Example"


def now_us():
    return time.time_ns() // 1000


def manufacturers():
    """The manufacturer of the USB device above each hidraw node."""
    names = []
    for node in glob.glob("/sys/class/hidraw/*"):
        path = os.path.realpath(os.path.join(node, "device"))
        while path != "/" and not os.path.isfile(os.path.join(path, "manufacturer")):
            path = os.path.dirname(path)
        try:
            with open(os.path.join(path, "manufacturer"), encoding="utf-8") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the node went while it was read
    return names


class Window:
    def __init__(self):
        self.program = None
        self.bar = None
        self.buttons = {}
        self.announcements = Announcements()
        self.taken = 0  # announced texts before this one were taken by a command
        self.notifications = Notifications()
        self.told = 0  # notifications before this one were told by "notified"

    def inserted(self, since):
        """(index, text, when) of the texts announced from index `since` on."""
        heard = [(t, w) for k, t, w in self.announcements.heard if k == "text inserted"]
        return [(i, t, w) for i, (t, w) in enumerate(heard) if i >= since]

    def start(self, program):
        self.program = subprocess.Popen([program], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL)
        app = None
        end = time.monotonic() + 120
        while app is None and time.monotonic() < end and self.program.poll() is None:
            app = find_app(APP, 1)
            if app is not None and app.get_process_id() != self.program.pid:
                app = None
        if app is None:
            return f"fail no window of {APP} on the accessibility bus (exit {self.program.poll()})"
        bars = of_role(app, pyatspi.ROLE_STATUS_BAR)
        if len(bars) != 1:
            return f"fail {len(bars)} status bars"
        self.bar = bars[0]
        self.buttons = {b.name: b for b in of_role(app, pyatspi.ROLE_PUSH_BUTTON)}
        return "ok " + text_of(self.bar)

    def status(self):
        return "ok " + text_of(self.bar)

    def wait(self, limit_ms, texts):
        wanted = texts.split("|")

        def first_announced():
            return next((a for a in self.inserted(self.taken) if a[1] in wanted), None)

        drain()
        if first_announced() is None and text_of(self.bar) in wanted:
            self.taken = len(self.inserted(0))
            return f"ok {now_us()} {text_of(self.bar)}"
        if not wait(lambda: first_announced() is not None, limit_ms / 1000):
            return "fail shown: " + text_of(self.bar)
        index, text, when = first_announced()
        self.taken = index + 1
        return f"ok {when} {text}"

    def press(self, caption):
        if caption not in self.buttons:
            return "fail no button " + caption
        drain()
        since = len(self.inserted(0))
        before = now_us()
        presser(self.buttons[caption])()
        if not wait(lambda: self.inserted(since), 20):
            return "fail nothing announced after the press; shown: " + text_of(self.bar)
        # The program answers only once its handler has run: the text it reads is the last.
        shown = text_of(self.bar)
        drain()
        heard = [a for a in self.inserted(since) if a[1] == shown]
        when = heard[-1][2] if heard else now_us()
        self.taken = len(self.inserted(0))
        return f"ok {(when - before) / 1000:.2f} {shown}"

    def notified(self, limit_ms):
        wait(lambda: len(self.notifications.shown) > self.told, limit_ms / 1000)
        text_of(self.bar)  # answered after the program's events of the moment: those are in
        drain()
        texts = self.notifications.shown[self.told:]
        self.told += len(texts)
        return "ok " + "|".join(texts)

    def handles(self):
        return f"ok {len(os.listdir(f'/proc/{self.program.pid}/fd'))}"

    def quit(self):
        self.program.terminate()
        try:
            return f"ok {self.program.wait(30)}"
        except subprocess.TimeoutExpired:
            self.program.kill()
            return "fail still running after SIGTERM"


def listed(limit_ms, name, wanted):
    if wait(lambda: (name in manufacturers()) == wanted, limit_ms / 1000):
        return f"ok {now_us()}"
    return "fail not listed" if wanted else "fail still listed"


def commands():
    """The lines on standard input; the bus's events are handled while none comes."""
    pending = b""
    while True:
        while b"\n" not in pending:
            drain()
            if select.select([0], [], [], 0.01)[0]:
                chunk = os.read(0, 4096)
                if not chunk:
                    return
                pending += chunk
        line, pending = pending.split(b"\n", 1)
        yield line.decode("utf-8").rstrip("\r")


def main():
    window = Window()
    for command in commands():
        word, _, rest = command.partition(" ")
        limit, _, text = rest.partition(" ")
        try:
            if word == "start":
                reply = window.start(rest)
            elif word == "status":
                reply = window.status()
            elif word == "wait":
                reply = window.wait(int(limit), text)
            elif word == "press":
                reply = window.press(rest)
            elif word == "notified":
                reply = window.notified(int(rest))
            elif word == "handles":
                reply = window.handles()
            elif word in ("listed", "unlisted"):
                reply = listed(int(limit), text, word == "listed")
            elif word == "quit":
                print(window.quit(), flush=True)
                return
            else:
                reply = "fail unknown command " + word
        except Exception as error:  # a dead program or bus: the step fails, the run goes on
            reply = f"fail {type(error).__name__}: {error}"
        print(reply, flush=True)


main()
