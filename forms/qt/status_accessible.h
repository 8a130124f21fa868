// What assistive technology is told of the Qt window: the top level is a frame (its name the
// title, so a screen reader's "speak title bar" and "speak status bar" find both); the status bar
// is an accessible status bar whose name and text are the current status text; and once the
// handler that wrote the status line has returned to the loop, the text that then stands is
// announced once through a notification object, which a screen reader speaks without the focus
// moving to it. A window already active when assistive technology comes is told of then, as its
// activation would have been. Depends on Qt Widgets.
#pragma once

class QStatusBar;
class QString;
class QWidget;

namespace forms::qt {

// Makes the windows, status bars and announcers created from now on accessible as above (after
// the QApplication: the factory installed last is asked first), and has an active window told
// of when accessibility comes on after its activation.
void InstallStatusAccessible();

// The announcer of `bar`: a child of its window that paints nothing and takes no focus or
// input. Made once per status bar, before its first text.
void MakeStatusAnnouncer(QStatusBar& bar);

// Makes `text` the bar's accessible name and text, tells of the change (a name change and a text
// change carrying it, also when it equals the previous text: a repeated message is news too),
// and has the announcer speak the bar's text once the loop is reached again: a handler that
// writes three texts is announced once, with its last.
void AnnounceStatus(QStatusBar& bar, const QString& text);

}  // namespace forms::qt
