"""Reads the window of APP through AT-SPI and checks what a screen reader gets: four push
buttons named by their captions, one status bar whose name and text are the status text; then
presses "Включить!" through the action interface (twice: a repeated message is announced again)
and waits for the status bar's text-changed event that carries the new text.
   atspi_client.py APP"""
import sys
import time

import pyatspi
from gi.repository import GLib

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


def find_app(name, seconds=20):
    desktop = pyatspi.Registry.getDesktop(0)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for app in desktop:
            if app is not None and app.name == name and app.childCount > 0:
                return app
        time.sleep(0.1)
    sys.exit(f"FAIL: no application {name!r} on the accessibility bus")


def of_role(root, role):
    return pyatspi.findAllDescendants(root, lambda o: o.getRole() == role)


def text_of(obj):
    return obj.queryText().getText(0, -1)


def main():
    app = find_app(sys.argv[1])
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

    # What the bar announced, in order: (kind, text carried).
    heard = []

    def on_event(event):
        if event.source is None or event.source.getRole() != pyatspi.ROLE_STATUS_BAR:
            return
        if event.type.startswith("object:text-changed:insert"):
            heard.append(("text inserted", event.any_data))
        elif event.type.startswith("object:property-change:accessible-name"):
            heard.append(("renamed", event.source.name))

    pyatspi.Registry.registerEventListener(on_event, "object:text-changed:insert",
                                           "object:property-change:accessible-name")
    on = next(b for b in buttons if b.name == BUTTONS[0])
    action = on.queryAction()
    press = [action.getName(i) for i in range(action.nActions)].index("Press")

    def heard_after_on():
        return heard.count(("text inserted", AFTER_ON))

    def wait(condition, seconds):
        end = time.monotonic() + seconds
        context = GLib.MainContext.default()
        while not condition() and time.monotonic() < end:
            context.iteration(False) or time.sleep(0.01)

    for presses in (1, 2):
        action.doAction(press)
        wait(lambda: heard_after_on() >= presses, 10)
        check(f"press {presses} of {BUTTONS[0]!r}: announcements carrying {AFTER_ON!r}",
              heard_after_on(), presses)
    check("a name change carried it too", ("renamed", AFTER_ON) in heard, True)
    check("the last text announced", [t for k, t in heard if k == "text inserted"][-1:],
          [AFTER_ON])
    check("the status bar's name afterwards", bar.name, AFTER_ON)
    check("the status bar's text afterwards", text_of(bar), AFTER_ON)


main()
if failures:
    sys.exit(f"FAIL: {len(failures)} check(s)")
print("accessibility through AT-SPI: all checks passed")
