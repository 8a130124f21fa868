// ql502ctl, the command-line program: the window's core (TMain with its device members, handlers
// and texts) over the console backend of the class-library layer, its buttons pressed by the
// command. This folder adds only what a command line needs: the arguments, the choice of a
// module by its ID (candidates.h) and exit codes a script can trust. Depends on the core
// (Unit.h), forms/console and hid/.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "forms/console/console.h"
#include "hid/hid.h"

namespace ctl {

// One exit code for each kind of outcome.
enum Exit : int {
  EXIT_OK = 0,
  EXIT_NOT_CONFIRMED = 1,   // the module did not confirm: a command ended in its failure text
  EXIT_NOT_FOUND = 2,       // no module found, or none with the ID asked for
  EXIT_CANNOT_OPEN = 3,     // a module was found but could not be opened
  EXIT_NOT_IDENTIFIED = 4,  // the module did not identify itself as one of the family
  EXIT_USAGE = 64,          // bad usage
  EXIT_INTERNAL = 70,       // the program itself failed (its message says how)
};

using Writer = std::function<bool(forms::console::Stream, std::string_view line)>;

// Runs one command line (the arguments without the program's name) against the devices of
// `devices`, writing results and texts through `write`; gives the exit code.
int Run(std::span<const std::string> args, forms::console::ConsoleToolkit& console,
        hid::DeviceSystem& devices, const Writer& write = forms::console::WriteLine);

}  // namespace ctl
