// The console banner that the command line and the installation check open with: the title in
// large letters when the terminal on standard output is wide enough, else a short title, then
// the version line.  The texts are built from the colour constants of the module that writes
// them, as that module holds them at the call.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace orvane::core::banner {

namespace py = pybind11;

constexpr int kMinTerminalWidth = 75;

// One write of a text followed by a line end, to the writer's stream.
using Write = std::function<void(py::handle)>;

// C1 to C5, RE, _MIN_TERMINAL_WIDTH and _ASCII_BANNER (composed now from C1 to C5 and RE) as
// attributes of `m`.
void set_on(py::module_& m);

// The colour step (the "color" command on Windows), then `m`'s _ASCII_BANNER when the terminal
// of file descriptor 1 has at least _MIN_TERMINAL_WIDTH columns, else the short title made of
// `m`'s C1, C3 and RE.  A size query that fails with an OSError means no terminal.
void write_title(py::handle m, const Write& write);

// "Version: ", C3, the text of `version`, RE.
void write_version(py::handle m, py::handle version, const Write& write);

}  // namespace orvane::core::banner
