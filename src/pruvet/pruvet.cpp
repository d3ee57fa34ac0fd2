// The installation check, `smoke_synthesis`: the console banner and the library's version, then a
// whole road through the library on the embedded example data (extraction, the tabular
// synthesizer's construction, learning and synthesis), each step echoed as typed at the prompt.
// Loading the module loads nothing of the library; the call imports it.
#include <string>

#include "core/args.h"
#include "core/colours.h"
#include "core/module.h"

namespace pruvet::pruvet {
namespace {

namespace py = pybind11;
namespace core = orvane::core;
using orvane::core::Bound;

using namespace orvane::core::colours;  // kC1 to kC5, kRE
constexpr int kMinTerminalWidth = 75;

// The title in large letters, four rows: the package name with "'s" on the left, "SDK" on the
// right (each row in its own colour), and an underline row.
constexpr const char* kLeft[] = {
    "  __              ",
    " /  \\  _ _ __ __ ",
    "| () || '_|\\ V / ",
    " \\__/ |_|   \\_/  ",
};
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

std::string ascii_banner(const std::string& c1, const std::string& c2, const std::string& c3,
                         const std::string& c4, const std::string& c5, const std::string& re) {
  const std::string colours[] = {c2, c3, c4, c5};
  std::string out;  // an empty first line
  size_t width = 0;
  for (int row = 0; row < 4; ++row) {
    std::string left = std::string(kLeft[row]) + kLeftTail[row];
    std::string right = kRight[row];
    width = std::max(width, left.size() + right.size());
    out += "\n" + left + colours[row] + right + re;
  }
  std::string underline;
  for (size_t i = 2; i < width; ++i) underline += "\u2580";
  out += "\n  " + c1 + underline + re;
  out += "\n\n";
  return out;
}

// What this module uses when it loads.  The system modules' functions are read at the call, as
// Python code calling os.system would.
struct Uses {
  py::object print = core::use("builtins", "print");
  py::object os = core::use("os");
  py::object platform = core::use("platform");
};
const Uses& uses() { return core::loaded<Uses>(); }

// What the check uses of the library, loaded by the first check.  The package root's public
// names are read when the check reaches them.
struct LibraryUses {
  py::object orvane = core::use("orvane");
  py::object get_gavrel = core::use("orvane.util.gavrel", "get_gavrel");
};
const LibraryUses& library_uses() { return core::loaded<LibraryUses>(); }

void write(py::handle text) { uses().print(text); }

bool large_banner() {
  try {
    py::object size = uses().os.attr("get_terminal_size")(1);
    return py::object(size.attr("columns")) >= py::int_(kMinTerminalWidth);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

std::string short_title(py::handle m) {
  std::string c1 = py::str(m.attr("C1")), c3 = py::str(m.attr("C3")), re = py::str(m.attr("RE"));
  std::string underline;
  for (int i = 0; i < 12; ++i) underline += "\u2580";
  return "\norvane's " + c3 + "SDK" + re + "\n" + c1 + underline + re;
}

// The synthesizer that the check runs is the package's public TarskSynthesizer, read from the
// package root when the check reaches it.
void smoke_synthesis(py::handle m) {
  if (py::str(uses().platform.attr("system")()).cast<std::string>() == "Windows") {
    uses().os.attr("system")("color");
  }
  if (large_banner()) {
    write(m.attr("_ASCII_BANNER"));
  } else {
    write(py::str(short_title(m)));
  }
  py::object orvane = library_uses().orvane;
  py::object df = library_uses().get_gavrel();
  write(py::str("Version: {}{}{}").format(m.attr("C3"), py::str(orvane.attr("__version__")), m.attr("RE")));
  write(py::str("Validation synthesis:\n===================="));

  write(py::str("\n>>> df_meta = MetaExtractor.extract(df)"));
  py::object df_meta = orvane.attr("MetaExtractor").attr("extract")(df);
  write(py::str(">>> synthesizer = TarskSynthesizer(df_meta=df_meta)"));
  py::object synthesizer = orvane.attr("TarskSynthesizer")(py::arg("df_meta") = df_meta);
  write(py::str(">>> synthesizer.learn(df, num_iterations=100)"));
  synthesizer.attr("learn")(df, py::arg("num_iterations") = 100);
  write(py::str(">>> df_synth = synthesizer.synthesize(num_rows=100)\n"));
  py::object df_synth = synthesizer.attr("synthesize")(py::arg("num_rows") = 100);
  write(df_synth);
  write(py::str("\n\x1b[38;5;35mSuccess!\x1b[39m"));
}

}  // namespace

PYBIND11_MODULE(pruvet, m) {
  uses();

  orvane::core::colours::set_on(m);
  m.attr("_MIN_TERMINAL_WIDTH") = kMinTerminalWidth;
  m.attr("_ASCII_BANNER") = ascii_banner(kC1, kC2, kC3, kC4, kC5, kRE);

  py::handle module = m;
  core::def_function(m, "smoke_synthesis", {},
                     "Checks the installation with a whole synthesis on the example data.",
                     [module](const Bound&) { smoke_synthesis(module); });
}

}  // namespace pruvet::pruvet
