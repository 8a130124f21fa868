// ql502ctl, the command-line program: the window's core (TMain with its device members, handlers
// and texts) over the console backend of the class-library layer, its buttons pressed by the
// command. This folder adds only what a command line needs: the arguments, a run of a command
// (session.h) with the choice of a module by its ID (candidates.h), and exit codes a script can
// trust, from the shared vocabulary of outcomes (device/status.h). Depends on the window
// (app/Unit.h), device/status.h, forms/console, loop/console and hid/.
#pragma once

#include <span>
#include <string>

#include "ctl/session.h"
#include "forms/console/console.h"
#include "hid/hid.h"

namespace ctl {

// Runs one command line (the arguments without the program's name) against the devices of
// `devices`, writing results and texts through `write`; gives the exit code: the outcome's, or
// 128 + the signal that interrupted it (console.Interrupted()), which the program then dies of.
int Run(std::span<const std::string> args, forms::console::ConsoleToolkit& console,
        hid::DeviceSystem& devices, const Writer& write = forms::console::WriteLine);

}  // namespace ctl
