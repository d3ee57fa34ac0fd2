// The installation check, `smoke_synthesis`: the console banner and the library's version, then a
// whole road through the library on the embedded example data (extraction, the tabular
// synthesizer's construction, learning and synthesis), each step echoed as typed at the prompt.
// Loading the module loads nothing of the library; the call imports it.
#include <string>

#include <pybind11/pybind11.h>

#include "core/args.h"
#include "core/colours.h"

namespace pruvet::pruvet {
namespace {

namespace py = pybind11;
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

void write(py::handle text) { py::module_::import("builtins").attr("print")(text); }

bool large_banner() {
  py::module_ os = py::module_::import("os");
  try {
    py::object size = os.attr("get_terminal_size")(1);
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
  if (py::str(py::module_::import("platform").attr("system")()).cast<std::string>() == "Windows") {
    py::module_::import("os").attr("system")("color");
  }
  if (large_banner()) {
    write(m.attr("_ASCII_BANNER"));
  } else {
    write(py::str(short_title(m)));
  }
  py::module_ orvane = py::module_::import("orvane");
  py::object get_gavrel = py::module_::import("orvane.util.gavrel").attr("get_gavrel");
  py::object df = get_gavrel();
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
  py::module_::import("os");
  py::module_::import("platform");

  orvane::core::colours::set_on(m);
  m.attr("_MIN_TERMINAL_WIDTH") = kMinTerminalWidth;
  m.attr("_ASCII_BANNER") = ascii_banner(kC1, kC2, kC3, kC4, kC5, kRE);

  static const orvane::core::Signature sig("smoke_synthesis", {}, /*is_method=*/false);
  py::handle module = m;
  m.def("smoke_synthesis",
        [module](py::args args, py::kwargs kwargs) {
          sig.bind(args, kwargs);
          smoke_synthesis(module);
        },
        "Checks the installation with a whole synthesis on the example data.");
}

}  // namespace pruvet::pruvet
