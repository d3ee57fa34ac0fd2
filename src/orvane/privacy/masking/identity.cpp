// The identity mask: keeps its column as it is, both ways; the masking configuration gives one to
// every column it leaves unmasked.  A Python-level class on `Transformer`.
#include "core/module.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::identity {
namespace {


// Both directions hand back the frame they were given, once on_own_column has refused one that
// repeats the mask's column. The column name is the only setting, so the stored form is just what
// mask_dict writes. from_dict relies on own().mask, which the module body fills after the class is
// finished.
struct Uses {
  py::object transformer = core::use("orvane.transformer", "Transformer");
  py::object value_meta = core::use("orvane.metadata.base.dovrel", "ValueMeta");  // from_meta's argument
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object mask;
};
Own& own() { return core::held<Own>(); }

void mask_init(py::object, const Bound& a) {
  check_mask_name(a["name"]);
  a.super().attr("__init__")(a["name"]);
}

// The same frame object, not a copy: changing the result in place changes the caller's input too.
py::object unchanged(py::object, const Bound& a) { return a["df"]; }

}  // namespace

PYBIND11_MODULE(identity, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "IdentityMask", {u.transformer});
  b.def("__init__", transformer::base::transformer_params(), mask_init)
      .def_raw("__repr__", mask_repr)
      .def("fit", {Param("df")}, on_own_column(base_fit));
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(unchanged));
  core::def_kw(b, "inverse_transform", transformer::base::frame_params(), on_own_column(unchanged));
  // from_dict reads only "name" and builds the class held in own().mask, whichever class it is
  // called on; from_meta calls `cls`, so a subclass gets its own type.
  b.def("to_dict", {}, [](py::object self, const Bound&) { return mask_dict(self); })
      .def_classmethod("from_dict", {Param("d")},
                       [](py::object, const Bound& a) { return own().mask(py::object(a["d"][py::str("name")])); })
      .def_classmethod("from_meta", {Param("meta")},
                       [](py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); });
  own().mask = b.finish();
}

}  // namespace orvane::privacy::masking::identity
