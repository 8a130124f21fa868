#include "forms/headless/headless.h"

#include <algorithm>

namespace forms::headless {

class HeadlessToolkit::FdWatch : public loop::Watch {
 public:
  FdWatch(HeadlessToolkit& toolkit, int fd, std::function<void()> ready)
      : toolkit_(toolkit), ready_(std::move(ready)) {
    // The map points at this object's own ready_, so the entry must go before the object does. The
    // stored iterator removes exactly this watch even when several share one fd.
    entry_ = toolkit_.watchers_.emplace(fd, &ready_);
  }
  ~FdWatch() override { toolkit_.watchers_.erase(entry_); }

 private:
  HeadlessToolkit& toolkit_;
  std::function<void()> ready_;
  std::multimap<int, std::function<void()>*>::iterator entry_;
};

void HeadlessToolkit::Post(std::function<void()> message) {
  queue_.push_back(std::move(message));
}

std::unique_ptr<loop::Watch> HeadlessToolkit::WatchReadable(int fd, std::function<void()> ready) {
  return std::make_unique<FdWatch>(*this, fd, std::move(ready));
}

std::unique_ptr<loop::Watch> HeadlessToolkit::Repeat(std::chrono::milliseconds,
                                                     std::function<void()> tick) {
  return std::make_unique<FdWatch>(*this, -1, std::move(tick));  // ticks by SignalReadable(-1)
}

namespace {

class TextRecorder : public Peer {
 public:
  TextRecorder(const TStatusBar& bar, std::vector<std::string>& texts) : bar_(bar), texts_(texts) {
    Changed();
  }
  void Changed() override { texts_.push_back(bar_.SimpleText()); }

 private:
  const TStatusBar& bar_;
  std::vector<std::string>& texts_;
};

}  // namespace

void HeadlessToolkit::Realize(TForm& form) {
  windows_.push_back(&form);
  for (const auto& component : form.Components())
    if (auto* bar = dynamic_cast<TStatusBar*>(component.get()))
      bar->AttachPeer(std::make_unique<TextRecorder>(*bar, texts_[bar]));
}

bool HeadlessToolkit::WindowCreated(const TForm& form) const {
  return std::find(windows_.begin(), windows_.end(), &form) != windows_.end();
}

void HeadlessToolkit::Drain(bool until_closed) {
  while (!(until_closed && closed_) && !queue_.empty()) {
    // Taken off the queue before delivery, because the message may itself post or drain.
    auto message = std::move(queue_.front());
    queue_.pop_front();
    Deliver(message);
  }
}

void HeadlessToolkit::Run(TForm&) {
  closed_ = false;
  // If the second of three messages closes the form, the third stays queued for a later drain.
  Drain(true);
}

void HeadlessToolkit::ProcessMessages() {
  Drain(false);
}

void HeadlessToolkit::Close(TForm&) {
  closed_ = true;
}

void HeadlessToolkit::ShowError(TForm*, const std::string& caption, const std::string& text) {
  errors_.push_back({caption, text});
}

bool HeadlessToolkit::OpenURL(TForm&, const std::string& url) {
  urls_.push_back(url);
  return !fail_open_url;
}

void HeadlessToolkit::Click(TButton& button) {
  Deliver([&button] { button.Click(); });
}

void HeadlessToolkit::SignalReadable(int fd) {
  auto [first, last] = watchers_.equal_range(fd);
  // Collected first, so a watch added by a callback waits for the next signal.
  std::vector<std::function<void()>*> ready;
  for (auto it = first; it != last; ++it) ready.push_back(it->second);
  for (auto* callback : ready) Deliver(*callback);
}

}  // namespace forms::headless
