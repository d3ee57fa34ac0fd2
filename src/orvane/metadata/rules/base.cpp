// The base of every rule, `GenericRule`: equality by state, metadata handed to the leaves, an
// empty value generator, and `filter`, which evaluates the rule tree on the frame with pandas
// operations (each rule's `_evaluate`); no rule text is ever evaluated.  A Python-level class.
#include "core/args.h"
#include "core/compare.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pyobject.h"
#include "orvane/metadata/rules/texts.h"

namespace orvane::metadata::rules::base {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

// The rows of the frame for which the rule holds.  A rule that evaluates to one truth value
// (a comparison of two constants, a conjunction without members to render) keeps all rows or none.
py::object filter(py::object self, const Bound& a) {
  py::object df = a["df"];
  if (!pd::is_frame(df)) core::raise_arg_type("df", "DataFrame", df);
  py::object result = self.attr("_evaluate")(df);
  py::module_ np = pd::numpy();
  py::object mask;
  if (pd::is_series(result)) {
    if (pd::dtype_kind(result) != 'b' || pd::dtype_name(result) != "bool") {
      result = result.attr("fillna")(false).attr("astype")("bool");
    }
    mask = result.attr("to_numpy")();
  } else if (pd::is_frame(result)) {
    core::raise_type_error("A rule that selects columns gives no condition on the rows: " +
                           core::repr_cut(self));
  } else {
    bool keep = core::truth(result);
    mask = np.attr("full")(pd::length(df), keep);
  }
  return df.attr("loc")[mask];
}

// Default set_meta: every leaf under the rule takes its metadata from the frame metadata.
void set_meta(py::object self, const Bound& a) {
  for (py::handle child : self.attr("get_children")()) {
    if (child.ptr() == self.ptr()) continue;
    child.attr("set_meta")(a["df_meta"]);
  }
}

}  // namespace

PYBIND11_MODULE(base, m) {
  text_uses();
  core::ClassBuilder rule(m, "GenericRule", {}, "The base of every rule of the rule language.");
  rule.def("__init__", {}, [](py::object, const Bound&) {})
      .def("get_children", {}, [](py::object, const Bound&) -> py::object {
        core::raise_not_implemented();
      })
      .def("to_pd_str", {Param("df_name")}, [](py::object, const Bound& a) -> py::object {
        check_df_name(a["df_name"]);
        core::raise_not_implemented();
      })
      .def("to_sql_str", {}, [](py::object, const Bound&) -> py::object {
        core::raise_not_implemented();
      })
      .def("set_meta", {Param("df_meta")}, set_meta)
      .def("filter", {Param("df")}, filter)
      .def("_evaluate", {Param("df")}, [](py::object self, const Bound&) -> py::object {
        core::raise_not_implemented(py::str(self.attr("__class__").attr("__name__")).cast<std::string>() +
                                    " cannot be evaluated on a frame");
      })
      .def_raw("__eq__", [](py::object self, py::object other) { return core::state_eq(self, other); })
      .def_raw("__repr__", [](py::object self) {
        return join({self.attr("__class__").attr("__name__"), py::str("()")});
      });
  def_with_options(rule, "get_augment_func", {Param("inverse")},
                   [](py::object, const Bound&) -> py::object { return py::dict(); });
  rule.finish();
}

}  // namespace orvane::metadata::rules::base
