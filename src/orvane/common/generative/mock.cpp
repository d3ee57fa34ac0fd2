// `MockSynthesizer`, a synthesizer for tests of code that drives synthesizers: it learns nothing,
// keeps the training frame as its preprocessing hook returns it and draws rows from it with
// replacement.  A Python-level class on the synthesizer base.
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/common/synthesizer.h"

namespace orvane::common::generative::mock {
namespace {


constexpr const char* kName = "mock_synthesizer";

using core::def_kw;  // the constructor takes further keywords for the base

struct Uses {
  py::object synthesizer = core::use(synthesizer::kModule, "Synthesizer");
  py::object norrit = py::module_::import("orvane.metadata.norrit");
};
const Uses& uses() { return core::loaded<Uses>(); }

// One row of 1.0 per distinct column label, in order of first appearance.
py::object ones_frame(py::handle columns) {
  py::dict data;
  for (py::handle column : py::iter(columns)) {
    py::list one;
    one.append(py::float_(1.0));
    data[column] = one;
  }
  return pd::frame(data, /*copy=*/false);
}

void mock_init(py::object self, const Bound& a, const core::ClassRef& own) {
  py::dict kw = a.extra_kwargs();
  if (kw.contains("name")) {
    core::raise_type_error("__init__() got multiple values for keyword argument 'name'");
  }
  kw["name"] = kName;
  own.super(self).attr("__init__")(**kw);
  self.attr("df_meta") = a["df_meta"];
  self.attr("_df") = ones_frame(a["df_meta"].attr("columns"));
}

void mock_learn(py::object self, const Bound& a) {
  synthesizer::check_num_iterations(a["num_iterations"]);
  core::check_arg(a["callback_freq"], "callback_freq", PyType::Int);
  self.attr("_df") = self.attr("preprocess")(a["df_train"]);
}

py::object mock_synthesize(py::object self, const Bound& a) {
  py::object num_rows = a["num_rows"];
  core::check_arg(num_rows, "num_rows", PyType::Int);
  if (num_rows <= py::int_(0)) {
    core::raise(PyExc_ValueError, py::str("num_rows must be greater than zero, not {}.").format(num_rows));
  }
  py::object drawn = self.attr("_df").attr("sample")(num_rows, py::arg("replace") = true);
  py::object df = self.attr("postprocess")(drawn);
  if (!core::truth(a["produce_nans"])) {
    df = df.attr("fillna")(py::arg("method") = "ffill").attr("fillna")(py::arg("method") = "bfill");
  }
  return df;
}

}  // namespace

PYBIND11_MODULE(mock, m) {
  uses();

  core::ClassBuilder b(m, "MockSynthesizer", {uses().synthesizer},
                       "A synthesizer for tests: it keeps the training frame and resamples its rows.");
  def_kw(b, "__init__", {Param("df_meta")},
         [own = b.ref()](py::object self, const Bound& a) { mock_init(self, a, own); });
  b.def("learn", {Param("df_train"), Param("num_iterations"), Param("callback", py::none()),
                  Param("callback_freq", py::int_(0))},
        mock_learn)
      .def("synthesize",
           {Param("num_rows"), Param("produce_nans", py::bool_(true)), Param("progress_callback", py::none())},
           mock_synthesize)
      // The hooks around learning and synthesis; a subclass changes the frames it keeps and gives.
      .def("preprocess", {Param("df")}, [](py::object, const Bound& a) { return a["df"]; })
      .def("postprocess", {Param("df")}, [](py::object, const Bound& a) { return a["df"]; });
  b.finish();
}

}  // namespace orvane::common::generative::mock
