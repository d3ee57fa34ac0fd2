// The whitespace mask: a fixed share of the rows of a text column each lose or gain one space.  A
// Python-level class on `Transformer`, drawn as the typo mask is: rows by one `choice` of the
// mask's NumPy generator, operations by one bulk draw, the changes made natively.
#include <string>

#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/privacy/masking/perturb.h"
#include "orvane/privacy/masking/strerrer.h"
#include "orvane/transformer/base.h"

namespace orvane::privacy::masking::whitespace {
namespace {

namespace se = strerrer;

// Registers WhitespaceMask as a thin Python class over the shared perturb helpers. The constructor
// passes the rate's attribute name and the NumPy generator factory to init_rate_mask, and both the
// frame transform and the single-string method then hand the mask object to those helpers with
// one_spacing as the change to make. The dict methods carry the constructor's arguments out and
// back in.
struct Uses {
  py::object transformer = core::use("orvane.transformer.base", "Transformer");
  py::object default_rng = core::use("numpy.random", "default_rng");
};
const Uses& uses() { return core::loaded<Uses>(); }

constexpr const char* kDoc =
    "Drops or adds one space in each of a share of the rows of a text column.\n\n"
    "Each transform picks int(rows x whitespace_rate) rows at random; a picked text that holds a\n"
    "space loses one or gains one, any other gains one.  Equal seeds give equal results on equal\n"
    "frames.\n\n"
    "Attributes:\n"
    "    name: the frame column to transform.\n"
    "    whitespace_rate: the share of the rows to change (0.1 unless given).";

const core::Params& mask_params() {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  static const core::Params params = transformer::base::transformer_params().plus(
      {Param("whitespace_rate", py::float_(0.1)), Param("seed", py::none())});
  return params;
}

void mask_init(py::object self, const Bound& a) { perturb::init_rate_mask(self, a, "whitespace_rate", uses().default_rng); }

py::object mask_transform(py::object self, const Bound& a) {
  // The 2 is the number of operations to draw from, drop or add. By the class's rule, 25 rows at
  // rate 0.1 give int(2.5) = 2 changed rows.
  return perturb::perturb_rows(self, a["df"], py::cast<double>(self.attr("whitespace_rate")), 2, se::one_spacing);
}

py::object mask_modify(py::object self, const Bound& a) {
  core::check_arg(a["string"], "string", PyType::Str);
  return perturb::perturb_one(self, a["string"], 2, se::one_spacing);
}

py::dict mask_to_dict(py::object self, const Bound&) {
  py::dict d;
  d["name"] = self.attr("name");
  d["whitespace_rate"] = self.attr("whitespace_rate");
  // These keys must match the constructor's parameter names, because from_dict passes them back as
  // keywords.
  d["seed"] = self.attr("_seed");
  return d;
}

py::object mask_from_dict(py::object cls, const Bound& a) {
  // A dict without whitespace_rate or seed gets the constructor's defaults.
  py::dict kwargs(a["d"]);
  return cls(**kwargs);
}

}  // namespace

PYBIND11_MODULE(whitespace, m) {
  const Uses& u = uses();

  core::ClassBuilder b(m, "WhitespaceMask", {u.transformer}, kDoc);
  b.def("__init__", mask_params(), mask_init)
      .def_raw("__repr__", mask_repr);
  core::def_kw(b, "transform", transformer::base::frame_params(), on_own_column(mask_transform));
  b.def("_modify_whitespace", {Param("string")}, mask_modify)
      .def("fit", {Param("df")}, on_own_column([](py::object self, const Bound& a) {
        a.super().attr("fit")(a["df"]);
        // Returns the mask itself, whatever the base fit returns, so calls can be chained.
        return self;
      }))
      .def_classmethod("from_dict", {Param("d")}, mask_from_dict)
      .def("to_dict", {}, mask_to_dict);
  b.finish();
}

}  // namespace orvane::privacy::masking::whitespace
