// The postcode keys of an address: `get_postcode_key_from_df` reads the postcode column (or, when
// there is none, the full address), takes the first match of the postcode pattern in each text
// and writes it as its key: the pattern's first group (the whole match when it has none), in
// capitals without blanks.  Keys outside the known postcodes, and rows without a match, are
// missing.  pandas' string methods do the matching over the whole column.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"

namespace orvane::util::postcode {
namespace {

// What this module uses from other modules.
struct Uses {
  py::object compile = core::use("re", "compile");
};
const Uses& uses() { return core::loaded<Uses>(); }

py::object get_postcode_key_from_df(py::object df, py::object postcode_regex, py::object postcode_label,
                                    py::object full_address_label, py::object postcodes) {
  if (!pd::is_frame(df)) core::raise_arg_type("df", "DataFrame", df);
  core::check_arg(postcode_label, "postcode_label", PyType::Str, /*none_ok=*/true);
  core::check_arg(full_address_label, "full_address_label", PyType::Str, /*none_ok=*/true);
  py::object label = postcode_label.is_none() ? full_address_label : postcode_label;
  if (label.is_none()) {
    core::raise_value_error("Postcode keys need a postcode_label or a full_address_label.");
  }
  py::object pattern = uses().compile(postcode_regex);
  if (pattern.attr("groups").cast<int64_t>() == 0) {
    pattern = uses().compile(py::str("({})").format(pattern.attr("pattern")), pattern.attr("flags"));
  }
  py::object column = df.attr("__getitem__")(label);
  py::object texts = column.attr("astype")("string");
  py::object found = texts.attr("str").attr("extract")(pattern, py::arg("expand") = true).attr("iloc")[
      py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
  py::object keys = found.attr("str").attr("upper")().attr("str").attr("replace")(
      py::str("\\s+"), py::str(""), py::arg("regex") = true);
  if (!postcodes.is_none()) keys = keys.attr("where")(keys.attr("isin")(py::list(postcodes)));
  keys = keys.attr("astype")("object");
  return keys.attr("where")(keys.attr("notna")(), pd::nan()).attr("rename")(py::none());
}

}  // namespace

PYBIND11_MODULE(postcode, m) {
  uses();
  m.def("get_postcode_key_from_df", &get_postcode_key_from_df, py::arg("df"), py::arg("postcode_regex"),
        py::arg("postcode_label") = py::none(), py::arg("full_address_label") = py::none(),
        py::arg("postcodes") = py::none(),
        "The postcode key of every row of an address frame (missing where none is found).");
  core::describe_functions(m);
}

}  // namespace orvane::util::postcode
