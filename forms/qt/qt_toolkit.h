// The Qt Widgets backend of the class-library layer: real windows, Qt's event loop, a socket
// notifier per watched descriptor, QMessageBox for the error box and QDesktopServices for
// addresses. Depends on forms/ and Qt Widgets.
#pragma once

#include <map>
#include <memory>

#include "forms/forms.h"

class QApplication;
class QWidget;

namespace forms::qt {

class QtToolkit : public Toolkit {
 public:
  // Makes the QApplication from no arguments at all: the utility takes none.
  QtToolkit();
  ~QtToolkit() override;

  void Post(std::function<void()> message) override;
  std::unique_ptr<Watch> WatchReadable(int fd, std::function<void()> ready) override;
  std::unique_ptr<Watch> Repeat(std::chrono::milliseconds period,
                                std::function<void()> tick) override;
  void Realize(TForm& form) override;
  void Run(TForm& main) override;
  void Close(TForm& form) override;
  void ShowError(TForm* owner, const std::string& caption, const std::string& text) override;
  bool OpenURL(TForm& owner, const std::string& url) override;

  // The native window of a form made by Realize; its controls carry the components' names.
  QWidget* Window(const TForm& form) const;
  // Shows the form where its Position puts it, as Run does, without running the loop.
  void Show(TForm& form);

 private:
  int argc_ = 1;
  char* argv_[2];
  std::unique_ptr<QApplication> app_;
  std::map<const TForm*, QWidget*> windows_;
};

}  // namespace forms::qt
