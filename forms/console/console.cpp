/*
 * Connects a form to the console: Realize gives each status bar a peer that passes its text to
 * OnStatus, while running and closing the form become running and quitting the loop.
 */
#include "forms/console/console.h"

#include <memory>

namespace forms::console {

namespace {

class StatusLine : public Peer {
 public:
  StatusLine(const TStatusBar& bar, const ConsoleToolkit& toolkit) : bar_(bar), toolkit_(toolkit) {
    if (!bar_.SimpleText().empty()) Changed();  // written before the form was realised
  }
  void Changed() override {
    if (toolkit_.OnStatus) toolkit_.OnStatus(bar_.SimpleText());
  }

 private:
  const TStatusBar& bar_;
  // Held by reference, so an OnStatus replaced later takes effect at the next text; the toolkit
  // must outlive the bar that owns this peer.
  const ConsoleToolkit& toolkit_;
};

}  // namespace

void ConsoleToolkit::Realize(TForm& form) {
  for (const auto& component : form.Components())
    if (auto* bar = dynamic_cast<TStatusBar*>(component.get()))
      bar->AttachPeer(std::make_unique<StatusLine>(*bar, *this));
}

void ConsoleToolkit::Run(TForm&) {
  RunUntil(std::nullopt);
}

void ConsoleToolkit::Close(TForm&) {
  Quit();
}

void ConsoleToolkit::ShowError(TForm*, const std::string& caption, const std::string& text) {
  WriteLine(Stream::Error, caption + ": " + text);
}

bool ConsoleToolkit::OpenURL(TForm&, const std::string&) {
  return false;
}

}  // namespace forms::console
