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

#include "device/status.h"
#include "forms/console/console.h"
#include "hid/hid.h"

namespace ctl {

using Writer = std::function<bool(forms::console::Stream, std::string_view line)>;

// Runs one command line (the arguments without the program's name) against the devices of
// `devices`, writing results and texts through `write`; gives the exit code (device/status.h).
int Run(std::span<const std::string> args, forms::console::ConsoleToolkit& console,
        hid::DeviceSystem& devices, const Writer& write = forms::console::WriteLine);

}  // namespace ctl
