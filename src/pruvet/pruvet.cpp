// The installation check, `smoke_synthesis`: the console banner and the library's version, then a
// whole road through the library on the embedded example data (extraction, the tabular
// synthesizer's construction, learning and synthesis), each step echoed as typed at the prompt.
// Loading the module loads nothing of the library; the call imports it.
#include <string>

#include "core/args.h"
#include "core/banner.h"
#include "core/module.h"

namespace pruvet::pruvet {
namespace {

namespace py = pybind11;
namespace core = orvane::core;
using orvane::core::Bound;

// The system modules the banner reads, imported when this module loads; their functions are read
// at the call, as Python code calling os.system would.
struct Uses {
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

void write(py::handle text) { py::module_::import("builtins").attr("print")(text); }

// The synthesizer that the check runs is the package's public TarskSynthesizer, read from the
// package root when the check reaches it.
void smoke_synthesis(py::handle m) {
  core::banner::write_title(m, write);
  py::object orvane = library_uses().orvane;
  py::object df = library_uses().get_gavrel();
  core::banner::write_version(m, orvane.attr("__version__"), write);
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

  core::banner::set_on(m);

  py::handle module = m;
  core::def_function(m, "smoke_synthesis", {},
                     "Checks the installation with a whole synthesis on the example data.",
                     [module](const Bound&) { smoke_synthesis(module); });
}

}  // namespace pruvet::pruvet
