// Guard of the cross-module pattern, used by the tests only: a class derived from a
// Python-level class of another plug-in module, extending its constructor through super().
#include "core/args.h"
#include "core/errors.h"
#include "core/pyclass.h"

namespace orvane::_selftest::pattern_derived {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

void square_init(py::object self, const Bound& a) {
  core::check_arg(a[1], "side", PyType::Int);
  if (a[1].cast<int64_t>() <= 0) {
    core::raise_library("orvane._selftest.pattern_base", "ShapeError",
                        core::format("side must be positive, got %lld",
                                     static_cast<long long>(a[1].cast<int64_t>())));
  }
  py::object cls = core::lookup_class("orvane._selftest.pattern_derived", "Square");
  core::super_of(cls, self).attr("__init__")(a[0], py::arg("size") = a[1]);
}

}  // namespace

PYBIND11_MODULE(pattern_derived, m) {
  py::module_ base = py::module_::import("orvane._selftest.pattern_base");

  core::ClassBuilder square(m, "Square", {base.attr("Shape")});
  square.def("__init__", {Param("name"), Param("side", py::int_(1))}, square_init)
      .def("hook", {}, [](py::object self, const Bound&) {
        return "square of side " + py::str(self.attr("size")).cast<std::string>();
      });
  square.finish();
}

}  // namespace orvane::_selftest::pattern_derived
