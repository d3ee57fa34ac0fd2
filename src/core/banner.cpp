/*
 * Composes the console banner and writes it through a callback supplied by the caller. set_on()
 * must run on a module first, since the writers read the colour texts and the finished large
 * banner back from that module's attributes. write_title() then picks the large or the short title
 * by the width of the terminal.
 */
#include "core/banner.h"

#include <algorithm>

#include "core/colours.h"

namespace orvane::core::banner {
namespace {

// The package name with "'s" on the left, "SDK" on the right; row 5 underlines both.
constexpr const char* kLeft[] = {
    "  __              ",
    " /  \\  _ _ __ __ ",
    "| () || '_|\\ V / ",
    " \\__/ |_|   \\_/  ",
};
// Joined to the end of the kLeft row with the same index, so both arrays need one entry for each
// row.
constexpr const char* kLeftTail[] = {
    "                   _       ",
    " __ _  _ _   ___  ( ) ___  ",
    "/ _` || ' \\ / -_) |/ (_-<  ",
    "\\__,_||_||_|\\___|    /__/  ",
};
constexpr const char* kRight[] = {
    " ___  ___   _  __",
    "/ __||   \\ | |/ /",
    "\\__ \\| |) || ' < ",
    "|___/|___/ |_|\\_\\",
};

// The art is plain ASCII, so size() equals the columns on screen. Widths are taken before the
// colour codes are added, because those occupy no columns.
std::string ascii_banner() {
  using namespace colours;
  const std::string row_colours[] = {kC2, kC3, kC4, kC5};
  std::string out;  // the empty first line
  size_t width = 0;
  for (int row = 0; row < 4; ++row) {
    const std::string left = std::string(kLeft[row]) + kLeftTail[row];
    const std::string right = kRight[row];
    width = std::max(width, left.size() + right.size());
    out += "\n" + left + row_colours[row] + right + kRE;
  }
  std::string underline;
  // Starts at 2 because the line is indented by two spaces; the underline then ends at the widest
  // row.
  for (size_t i = 2; i < width; ++i) underline += "\u2580";
  out += "\n  " + kC1 + underline + kRE + "\n\n";
  return out;
}

bool large_banner() {
  try {
    py::object size = py::module_::import("os").attr("get_terminal_size")(1);
    // The limit is inclusive: 75 columns get the large banner, 74 the short title.
    return py::object(size.attr("columns")) >= py::int_(kMinTerminalWidth);
  } catch (py::error_already_set& e) {
    // Output sent to a file or pipe has no terminal size and raises OSError; other errors still
    // reach the caller.
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

std::string text(py::handle m, const char* name) { return py::str(m.attr(name)).cast<std::string>(); }

}  // namespace

void set_on(py::module_& m) {
  colours::set_on(m);
  m.attr("_MIN_TERMINAL_WIDTH") = kMinTerminalWidth;
  // Composed once, so changing a colour attribute of m later alters the short title and the
  // version line but not this text.
  m.attr("_ASCII_BANNER") = ascii_banner();
}

void write_title(py::handle m, const Write& write) {
  py::module_ os = py::module_::import("os");
  if (py::str(py::module_::import("platform").attr("system")()).cast<std::string>() == "Windows") {
    os.attr("system")("color");
  }
  if (large_banner()) {
    write(m.attr("_ASCII_BANNER"));
    return;
  }
  std::string underline;
  for (int i = 0; i < 12; ++i) underline += "\u2580";  // as long as "orvane's SDK"
  const std::string re = text(m, "RE");
  write(py::str("\norvane's " + text(m, "C3") + "SDK" + re + "\n" + text(m, "C1") + underline + re));
}

void write_version(py::handle m, py::handle version, const Write& write) {
  // The version is passed as an argument of format, so braces in its text are printed as they are.
  write(py::str("Version: {}{}{}").format(m.attr("C3"), py::str(version), m.attr("RE")));
}

}  // namespace orvane::core::banner
