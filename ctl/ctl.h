// ql502ctl, the command-line program: the window's core (core/: the taking of a module and the
// command set, as the window runs them) over the console loop, each command run as the window's
// button runs it. This folder adds only what a command line needs: the arguments
// (command_line.h), a run of a command (session.h) with the choice of a module by its ID
// (candidates.h), and exit codes a script can trust, from the shared vocabulary of outcomes
// (device/status.h). Depends on core/, device/, hid/ and loop/. The broker side (remote.h, Linux:
// ql502ctl --broker, a program of its own) depends on the command line, loop/console and mqtt/.
#pragma once

#include <span>
#include <string>

#include "ctl/session.h"
#include "hid/hid.h"
#include "loop/console/console.h"

namespace ctl {

// Runs one command line (the arguments without the program's name) against the devices of
// `devices`, writing results and texts through `write`; gives the exit code: the outcome's, or
// 128 + the signal that interrupted it (console.Interrupted()), which the program then dies of.
int Run(std::span<const std::string> args, loop::console::ConsoleLoop& console,
        hid::DeviceSystem& devices, const Writer& write = loop::console::WriteLine);

}  // namespace ctl
