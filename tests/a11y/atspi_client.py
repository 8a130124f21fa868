"""Reads the window of APP through AT-SPI and checks what a screen reader gets: four push
buttons named by their captions in a frame named by the title, one status bar whose name and
text are the status text; then presses "Включить!" through the action interface (twice: a
repeated message is announced again) and waits for the status bar's text-changed event that
carries the new text, and for the one notification that announces the text standing once the
press has been handled.
   atspi_client.py APP"""
import sys

import pyatspi

from atspi_window import Announcements, Notifications, drain, find_app, of_role, presser, text_of, wait

BUTTONS = ["Включить!", "Выключить!", "Прочитать!", "Инфо"]
FIRST = "Программа запущена"
AFTER_ON = "Ошибка записи PORT"  # no module: every attempt fails at its write
failures = []


def check(what, got, expected):
    if got == expected:
        print(f"ok: {what}: {got!r}")
    else:
        print(f"FAIL: {what}: {got!r}, expected {expected!r}")
        failures.append(what)


def main():
    app = find_app(sys.argv[1])
    if app is None:
        sys.exit(f"FAIL: no application {sys.argv[1]!r} on the accessibility bus")
    check("the top level", [(w.getRole(), w.name) for w in app],
          [(pyatspi.ROLE_FRAME, "QL502_Example")])
    buttons = of_role(app, pyatspi.ROLE_PUSH_BUTTON)
    check("the push buttons", [b.name for b in buttons], BUTTONS)
    bars = of_role(app, pyatspi.ROLE_STATUS_BAR)
    check("status bars", len(bars), 1)
    if failures:
        return
    bar = bars[0]
    check("the status bar's name", bar.name, FIRST)
    check("the status bar's text", text_of(bar), FIRST)
    check("the status bar's children", bar.childCount, 0)

    check("no notification shown yet", [n.name for n in of_role(app, pyatspi.ROLE_NOTIFICATION)
                                         if n.getState().contains(pyatspi.STATE_SHOWING)], [])
    announcements = Announcements()
    notifications = Notifications()
    press = presser(next(b for b in buttons if b.name == BUTTONS[0]))

    def heard_after_on():
        return announcements.texts().count(AFTER_ON)

    for presses in (1, 2):
        press()
        wait(lambda: heard_after_on() >= presses, 10)
        check(f"press {presses} of {BUTTONS[0]!r}: announcements carrying {AFTER_ON!r}",
              heard_after_on(), presses)
        wait(lambda: len(notifications.shown) >= presses, 10)
        # A call answered after the program's events of the press: those are all in by then.
        text_of(bar)
        drain()
        # The handler wrote "Ошибка записи в USB-устройство" three times before its last text.
        check(f"press {presses}: the notifications shown", notifications.shown,
              [AFTER_ON] * presses)
    check("a name change carried it too",
          ("renamed", AFTER_ON) in [(k, t) for k, t, _ in announcements.heard], True)
    check("the last text announced", announcements.texts()[-1:], [AFTER_ON])
    check("the status bar's name afterwards", bar.name, AFTER_ON)
    check("the status bar's text afterwards", text_of(bar), AFTER_ON)


main()
if failures:
    sys.exit(f"FAIL: {len(failures)} check(s)")
print("accessibility through AT-SPI: all checks passed")
