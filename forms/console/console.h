// The console backend of the class-library layer, for the command-line program: no windows; the
// status line writes each new text as one line (to standard error unless told otherwise), the
// buttons are pressed by the program, and the loop is the console loop (loop/console/).
// Depends on forms/ and loop/.
#pragma once

#include <functional>
#include <string>

#include "forms/forms.h"
#include "loop/console/console.h"

namespace forms::console {

using loop::console::Stream;
using loop::console::WriteLine;

class ConsoleToolkit : public Toolkit, public loop::console::ConsoleLoop {
 public:
  // Gives the status bars their line output; nothing else of a form has a console side.
  void Realize(TForm& form) override;
  void Run(TForm& main) override;
  void Close(TForm& form) override;
  // "caption: text" on standard error.
  void ShowError(TForm* owner, const std::string& caption, const std::string& text) override;
  // A console has no browser to hand the address to.
  bool OpenURL(TForm& owner, const std::string& url) override;

  // A press of the button as the operator's would arrive: delivered from the loop.
  void Press(TButton& button) {
    DeliverCommand([&button] { button.Click(); });
  }

  // Where each new status text goes; standard error unless replaced.
  std::function<void(const std::string&)> OnStatus = [](const std::string& text) {
    WriteLine(Stream::Error, text);
  };
};

}  // namespace forms::console
