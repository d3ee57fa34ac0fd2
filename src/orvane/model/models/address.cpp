// The address models: `AddressModel`, the model of an address annotation (the shares of its
// folded addresses), which offers the model of its postcode keys as `postcode_model`; and
// `PostcodeModel`, the shares of the postcode keys, over a text metadata named after the column
// the keys are read from (the postcode column, else the full address), whose categories are the
// keys of the address's known postcodes.  Python-level classes on `Histogram`.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/model/base.h"

namespace orvane::model::models::address {
namespace {

// What this module uses from other modules.
struct Uses {
  py::object histogram = core::use("orvane.model.models.histogram", "Histogram");
  py::object string = core::use("orvane.metadata.value.categorical", "String");  // the keys' meta
  py::object postcode_key = core::use("orvane.util.postcode", "get_postcode_key_from_df");
  py::object compile = core::use("re", "compile");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object postcode_model;
};
Own& own() { return core::held<Own>(); }

// A UK postcode; its key is the outward code (the district, "SW1A" of "SW1A 1AA").
constexpr const char* kPostcodeRegex = "([A-Za-z]{1,2}[0-9][A-Za-z0-9]?)\\s*[0-9][A-Za-z]{2}";

py::object default_regex() { return uses().compile(kPostcodeRegex); }

void postcode_init(py::object self, const Bound& a) {
  core::check_arg(a["postcode_label"], "postcode_label", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["full_address_label"], "full_address_label", PyType::Str, /*none_ok=*/true);
  a.super().attr("__init__")(a["meta"]);
  self.attr("postcode_regex") =
      a["postcode_regex"].is_none() ? default_regex() : uses().compile(a["postcode_regex"]);
  self.attr("postcode_label") = a["postcode_label"];
  self.attr("full_address_label") = a["full_address_label"];
}

py::object keys_of(py::handle self, py::handle df) {
  return uses().postcode_key(df, py::arg("postcode_regex") = self.attr("postcode_regex"),
                             py::arg("postcode_label") = self.attr("postcode_label"),
                             py::arg("full_address_label") = self.attr("full_address_label"));
}

// A frame without the key column (the raw address columns) is fitted on its keys.
py::object postcode_fit(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  if (!pd::has_column(df, name)) {
    py::dict columns;
    columns[name] = keys_of(self, df).attr("to_numpy")();
    df = pd::pandas().attr("DataFrame")(columns, py::arg("index") = a["df"].attr("index"));
  }
  return a.super().attr("fit")(df);
}

// --- AddressModel --------------------------------------------------------------------------------

void address_init(py::object self, const Bound& a) {
  a.super().attr("__init__")(a["meta"]);
  self.attr("postcode_regex") = a["postcode_regex"];
  self.attr("_postcode_model") = py::none();
}

py::object label_of(py::handle meta, const char* field) {
  py::object params = py::getattr(meta, "_params", py::dict());
  return params.attr("get")(field);
}

// The postcode model, built at the first read from the address metadata: its keys are those of
// the member column's known postcodes (or full addresses).  None when the address has neither
// column; an unextracted metadata raises MetaNotExtractedError here.
py::object address_postcode_model(py::object self) {
  py::object held = self.attr("_postcode_model");
  if (!held.is_none()) return held;
  py::object meta = self.attr("meta");
  py::object postcode = label_of(meta, "postcode");
  py::object full = label_of(meta, "full_address");
  py::object label = postcode.is_none() ? full : postcode;
  if (label.is_none()) return py::none();
  py::object member;
  for (py::handle child : meta.attr("children")) {
    if (py::str(child.attr("name")).equal(label)) member = py::reinterpret_borrow<py::object>(child);
  }
  if (!member) return py::none();
  py::dict columns;
  columns[label] = member.attr("categories");
  py::object known = pd::pandas().attr("DataFrame")(columns, py::arg("dtype") = "object");
  py::object regex = self.attr("postcode_regex");
  if (regex.is_none()) regex = default_regex();
  py::object keys = uses().postcode_key(known, py::arg("postcode_regex") = regex,
                                        py::arg("postcode_label") = postcode,
                                        py::arg("full_address_label") = full);
  py::object categories = keys.attr("dropna")().attr("drop_duplicates")().attr("sort_values")().attr("tolist")();
  // The keys take the place of the column they are read from, under its name.
  py::object key_meta = uses().string(label, py::arg("categories") = categories,
                                      py::arg("nan_freq") = member.attr("nan_freq"),
                                      py::arg("num_rows") = member.attr("num_rows"));
  py::object made = own().postcode_model(key_meta, py::arg("postcode_regex") = regex,
                                         py::arg("postcode_label") = postcode,
                                         py::arg("full_address_label") = full);
  self.attr("_postcode_model") = made;
  return made;
}

}  // namespace

PYBIND11_MODULE(address, m) {
  py::object histogram = uses().histogram;

  core::ClassBuilder p(m, "PostcodeModel", {histogram}, "The shares of the postcode keys of an address.");
  p.attr("_init_params", py::make_tuple("postcode_label", "full_address_label"))
      .def("__init__",
           base::model_params().plus({Param("postcode_regex", py::none()), Param("postcode_label", py::none()),
                                      Param("full_address_label", py::none())}),
           postcode_init)
      .def("fit", {Param("df")}, postcode_fit);
  own().postcode_model = p.finish();

  core::ClassBuilder ad(m, "AddressModel", {histogram}, "The model of an address annotation.");
  ad.def("__init__", base::model_params().plus({Param("postcode_regex", py::none())}), address_init)
      .def_property("postcode_model", address_postcode_model);
  ad.finish();
}

}  // namespace orvane::model::models::address
