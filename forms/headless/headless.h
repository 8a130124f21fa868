// The headless backend of the class-library layer, for tests: no windows, a message queue the
// test drains, clicks by call, and a record of the error boxes, status texts and addresses.
// Depends on forms/ only. Never linked into a shipped executable.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "forms/forms.h"

namespace forms::headless {

class HeadlessToolkit : public Toolkit, public loop::DescriptorWatcher {
 public:
  struct ErrorBox {
    std::string caption, text;
  };

  void Post(std::function<void()> message) override;
  loop::DescriptorWatcher* Descriptors() override { return this; }
  std::unique_ptr<loop::Watch> WatchReadable(int fd, std::function<void()> ready) override;
  std::unique_ptr<loop::Watch> Repeat(std::chrono::milliseconds period,
                                      std::function<void()> tick) override;
  void Realize(TForm& form) override;
  // Delivers the posted messages, including those they post, until the main form is closed or
  // the queue is empty.
  void Run(TForm& main) override;
  void Close(TForm& form) override;
  void ShowError(TForm* owner, const std::string& caption, const std::string& text) override;
  bool OpenURL(TForm& owner, const std::string& url) override;

  // Delivers what is queued now and what that posts, then returns.
  void ProcessMessages();
  // A click on the button as the operator's click would arrive: delivered from the loop.
  void Click(TButton& button);
  // Tells every watcher of `fd` that it is readable.
  void SignalReadable(int fd);

  // Every text a status bar has shown since its window was created, the first one included.
  const std::vector<std::string>& Texts(const TStatusBar& bar) const { return texts_.at(&bar); }
  const std::vector<ErrorBox>& Errors() const { return errors_; }
  // Every address the window asked to open, in order.
  const std::vector<std::string>& Urls() const { return urls_; }
  bool WindowCreated(const TForm& form) const;
  std::size_t Watchers() const { return watchers_.size(); }

  bool fail_open_url = false;  // true: OpenURL records the address and reports no handler

 private:
  class FdWatch;
  void Drain(bool until_closed);
  std::map<const TStatusBar*, std::vector<std::string>> texts_;
  std::deque<std::function<void()>> queue_;
  std::multimap<int, std::function<void()>*> watchers_;
  std::vector<const TForm*> windows_;
  std::vector<ErrorBox> errors_;
  std::vector<std::string> urls_;
  bool closed_ = false;
};

}  // namespace forms::headless
