// The postcode transformer: the address columns of a frame reduced to one column of postcode
// keys (`orvane.util.get_postcode_key_from_df`), the raw postcode column removed.  It needs no
// fitting and has no inverse: the keys stay.  A Python-level class on `Transformer`.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::postcode {
namespace {


// The key function is looked up on its module at every call.
struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
  py::module_ util = py::module_::import("orvane.util");
};
const Uses& uses() { return core::loaded<Uses>(); }

const core::Params& postcode_params() {
  static const core::Params p = base::transformer_params().plus(
      {Param("postcode_regex"), Param("postcode_label", py::none()), Param("full_address_label", py::none()),
       Param("postcodes", py::none())});
  return p;
}

void postcode_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["postcode_label"], "postcode_label", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["full_address_label"], "full_address_label", PyType::Str, /*none_ok=*/true);
  a.super().attr("__init__")(py::arg("name") = a["name"]);
  self.attr("postcode_regex") = a["postcode_regex"];
  self.attr("postcode_label") = a["postcode_label"];
  self.attr("full_address_label") = a["full_address_label"];
  self.attr("postcodes") = a["postcodes"];
  self.attr("_fitted") = py::bool_(true);
}

py::object postcode_repr(py::object self) {
  return py::str("{}(name=\"{}\", postcode_label=\"{}\", full_address_label=\"{}\")")
      .format(py::type::handle_of(self).attr("__name__"), self.attr("name"), self.attr("postcode_label"),
              self.attr("full_address_label"));
}

// The keys are computed and the postcode column's presence checked before the frame changes, so
// a failure leaves the caller's frame as it was.  A postcode column that is the key column
// itself is overwritten by the keys, not removed.
py::object postcode_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object label = self.attr("postcode_label");
  if (!label.is_none() && !pd::has_column(df, label)) core::raise_key_error(label);
  py::object keys = uses().util.attr("get_postcode_key_from_df")(
      df, py::arg("postcode_regex") = self.attr("postcode_regex"), py::arg("postcode_label") = label,
      py::arg("full_address_label") = self.attr("full_address_label"), py::arg("postcodes") = self.attr("postcodes"));
  pd::set_column(df, name, keys);
  if (!label.is_none() && !py::str(label).equal(name)) {
    py::list drop;
    drop.append(label);
    pd::drop_columns(df, drop);
  }
  return df;
}

py::object postcode_from_meta(py::object cls, const Bound& a) {
  py::object meta = a["meta"];
  return cls(meta.attr("name"), py::arg("postcode_regex") = meta.attr("postcode_regex"),
             py::arg("postcode_label") = meta.attr("postcode_label"),
             py::arg("full_address_label") = meta.attr("full_address_label"),
             py::arg("postcodes") = meta.attr("categories"));
}

}  // namespace

PYBIND11_MODULE(postcode, m) {
  uses();

  core::ClassBuilder t(m, "PostcodeTransformer", {uses().transformer},
                       "Reduces the address columns of a frame to one column of postcode keys.");
  t.def("__init__", postcode_params(), postcode_init)
      .def_raw("__repr__", postcode_repr)
      .def_classmethod("from_meta", {Param("meta")}, postcode_from_meta)
      .def_property("in_columns", [](py::object self) {
        py::list out;
        for (const char* label : {"postcode_label", "full_address_label"}) {
          py::object value = self.attr(label);
          if (!value.is_none()) out.append(value);
        }
        return out;
      });
  base::def_kw(t, "transform", base::frame_params(), postcode_transform);
  base::def_kw(t, "inverse_transform", base::frame_params(),
               [](py::object, const Bound& a) { return a["df"]; });
  t.finish();
}

}  // namespace orvane::transformer::child::postcode
