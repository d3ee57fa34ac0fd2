// The blanking mask: every row of its column becomes the empty text, which cannot be undone.  A
// Python-level class on `Transformer`.
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::null {
namespace {


struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object non_invertible = core::use("orvane.transformer.base", "NonInvertibleTransformError");
  py::object value_meta = core::use("orvane.metadata.base.dovrel", "ValueMeta");  // from_meta's argument
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object mask;
};
Own& own() { return core::held<Own>(); }

constexpr const char* kDoc =
    "Nulls out the values of one column, which deactivates it: any value becomes the empty text.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.";

void mask_init(py::object, const Bound& a) {
  check_mask_name(a["name"]);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
}

// One assignment of the whole column: it replaces the column rather than writing into its
// buffer, so a frame sharing that buffer (a shallow copy) keeps its values.  A frame that lacks
// the column gains it after its others.
py::object blank(py::object self, const Bound& a) {
  pd::set_column(a["df"], self.attr("name"), py::str(""));
  return a["df"];
}

}  // namespace

PYBIND11_MODULE(null, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "NanMask", {u.transformer}, kDoc);
  b.def("__init__", transformer::base::transformer_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, on_own_column(base_fit));
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(blank));
  core::def_kw(b, "inverse_transform", transformer::base::frame_params(),
               [](py::object, const Bound&) -> py::object { core::raise_bare(uses().non_invertible); });
  b.def("to_dict", {}, [](py::object self, const Bound&) { return mask_dict(self); })
      .def_classmethod("from_dict", {Param("d")},
                       [](py::object, const Bound& a) { return own().mask(py::object(a["d"][py::str("name")])); })
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); });
  own().mask = b.finish();
}

}  // namespace orvane::privacy::masking::null
