"""The utility's window as a client of the accessibility bus meets it, over pyatspi: the
application found by its name, its objects by role, the status bar's text, a button's press
action, and what the status bar announces, as it comes. Shared by the check on the build machine
(atspi_client.py) and the driver of the test guest (driver.py)."""
import time

import pyatspi
from gi.repository import GLib


def find_app(name, seconds=20):
    """The application of that name once its window is on the bus, or None."""
    desktop = pyatspi.Registry.getDesktop(0)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for app in desktop:
            if app is not None and app.name == name and app.childCount > 0:
                return app
        time.sleep(0.1)
    return None


def of_role(root, role):
    return pyatspi.findAllDescendants(root, lambda o: o.getRole() == role)


def text_of(obj):
    return obj.queryText().getText(0, -1)


def presser(button):
    """A function that presses the button through its action interface."""
    action = button.queryAction()
    index = [action.getName(i) for i in range(action.nActions)].index("Press")
    return lambda: action.doAction(index)


def wait(condition, seconds):
    """Runs the event loop until condition() holds or the time is up; returns condition()."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while not condition() and time.monotonic() < end:
        context.iteration(False) or time.sleep(0.01)
    return condition()


def drain():
    """Dispatches every event received so far."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


class Announcements:
    """What status bars announce, in order: (kind, text carried, wall clock in microseconds when
    it was heard), kind "text inserted" or "renamed"."""

    def __init__(self):
        self.heard = []
        pyatspi.Registry.registerEventListener(self._on_event, "object:text-changed:insert",
                                               "object:property-change:accessible-name")

    def _on_event(self, event):
        if event.source is None or event.source.getRole() != pyatspi.ROLE_STATUS_BAR:
            return
        now = time.time_ns() // 1000
        if event.type.startswith("object:text-changed:insert"):
            self.heard.append(("text inserted", event.any_data, now))
        elif event.type.startswith("object:property-change:accessible-name"):
            self.heard.append(("renamed", event.source.name, now))

    def texts(self):
        return [t for k, t, _ in self.heard if k == "text inserted"]


class Notifications:
    """The texts of the notifications shown, in order, as a screen reader is told of them."""

    def __init__(self):
        self.shown = []
        pyatspi.Registry.registerEventListener(self._on_event, "object:state-changed:showing")

    def _on_event(self, event):
        if event.source is not None and event.detail1 \
           and event.source.getRole() == pyatspi.ROLE_NOTIFICATION:
            self.shown.append(event.source.name)
