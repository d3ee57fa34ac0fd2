// Guard of the cross-module pattern, used by the tests only: a class derived from a
// Python-level class of another plug-in module, extending its constructor through super().
#include "core/args.h"
#include "core/errors.h"
#include "core/pyclass.h"
#include "orvane/_selftest/pattern_base.h"

namespace orvane::_selftest::pattern_derived {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

// Square(name, side=1, tags=None): the base's list with "size" replaced by "side".
const core::Params& square_params() {
  static const core::Params params = pattern_base::shape_params()
                                         .before("size", {Param("side", py::int_(1))})
                                         .without({"size"});
  return params;
}

void square_init(py::object self, const Bound& a) {
  core::check_arg(a["side"], "side", PyType::Int);
  if (a["side"].cast<int64_t>() <= 0) {
    core::raise_library("orvane._selftest.pattern_base", "ShapeError",
                        core::format("side must be positive, got %lld",
                                     static_cast<long long>(a["side"].cast<int64_t>())));
  }
  py::dict kw = a.kwargs(square_params().without({"side"}));
  kw["size"] = a["side"];
  a.super().attr("__init__")(**kw);
}

}  // namespace

PYBIND11_MODULE(pattern_derived, m) {
  py::module_ base = py::module_::import("orvane._selftest.pattern_base");

  core::ClassBuilder square(m, "Square", {base.attr("Shape")});
  square.def("__init__", square_params(), square_init)
      .def("hook", {}, [](py::object self, const Bound&) {
        return "square of side " + py::str(self.attr("size")).cast<std::string>();
      });
  square.finish();
}

}  // namespace orvane::_selftest::pattern_derived
