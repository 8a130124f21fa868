// The Qt Widgets backend of the class-library layer: real windows, Qt's event loop, a socket
// notifier per watched descriptor, QMessageBox for the error box and QDesktopServices for
// addresses. Depends on forms/ and Qt Widgets (and the X11 protocol's event layout).
#pragma once

#include <map>
#include <memory>

#include "forms/forms.h"

class QAbstractNativeEventFilter;
class QApplication;
class QObject;
class QWidget;

namespace forms::qt {

class QtToolkit : public Toolkit, public loop::DescriptorWatcher {
 public:
  // Makes the QApplication from no arguments at all: the utility takes none. Where no display can
  // be opened Qt would abort; `no_display` is called instead, with Qt's messages held back, and
  // must not return.
  using NoDisplay = void (*)();
  explicit QtToolkit(NoDisplay no_display = nullptr);
  ~QtToolkit() override;

  void Post(std::function<void()> message) override;
  // A low-priority posted event: Qt posts its paint requests at that priority, so the message
  // comes after the paints that the messages before it asked for.
  void PostIdle(std::function<void()> message) override;
  loop::DescriptorWatcher* Descriptors() override { return this; }
  std::unique_ptr<loop::Watch> WatchReadable(int fd, std::function<void()> ready) override;
  std::unique_ptr<loop::Watch> Repeat(std::chrono::milliseconds period,
                                      std::function<void()> tick) override;
  void Realize(TForm& form) override;
  void Run(TForm& main) override;
  void Close(TForm& form) override;
  void ShowError(TForm* owner, const std::string& caption, const std::string& text) override;
  bool OpenURL(TForm& owner, const std::string& url) override;
  // A nested loop that paints, moves and closes the window while `work` runs on its thread;
  // socket notices wait in Qt, everything else is held by Deliver. Closing ends it at once.
  bool Await(std::function<void()> work) override;
  bool Stopping() const override { return stopping_; }

  // The native window of a form made by Realize; its controls carry the components' names.
  QWidget* Window(const TForm& form) const;
  // Shows the form where its Position puts it, as Run does, without running the loop.
  void Show(TForm& form);

 private:
  int argc_ = 1;
  char* argv_[2];
  std::unique_ptr<QApplication> app_;
  std::map<const TForm*, QWidget*> windows_;
  std::unique_ptr<QAbstractNativeEventFilter> destroyed_;  // a window destroyed from outside
  std::unique_ptr<QObject> idle_;                          // receives PostIdle's events
  bool stopping_ = false;  // the loop was told to end while a call ran beside it
};

}  // namespace forms::qt
