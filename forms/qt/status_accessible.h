// What assistive technology is told of the status line in the Qt window: the bar is an
// accessible status bar whose name and text are the current status text, and every text written
// to it is announced, as a live status region would be. Depends on Qt Widgets.
#pragma once

class QStatusBar;
class QString;

namespace forms::qt {

// Makes the status bars created from now on accessible as above (after the QApplication: the
// factory installed last is asked first).
void InstallStatusAccessible();

// Makes `text` the bar's accessible name and text and announces it (a name change and a text
// change carrying it), also when it equals the previous text: a repeated message is news too.
void AnnounceStatus(QStatusBar& bar, const QString& text);

}  // namespace forms::qt
