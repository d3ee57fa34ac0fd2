// The value extractor, `ValueExtractor`: the `DataFrameValue` of a data-frame model, one learned
// value per column that the model's transformer writes.  It decides nothing itself: it reads the
// outputs the transformers the factory builds for the model declare, a categorical value for
// codes (with as many categories as the declaration has codes) and a continuous one for
// numbers.  A Python-level class.
#include <algorithm>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pyclass.h"

namespace orvane::complex::value_extractor {
namespace {


// The frame value's name: a layer name, so a plain identifier.
constexpr const char* kFrameValueName = "df_value";

// The kinds of a transformer's declared output (ColumnOutput.kind).
constexpr const char* kContinuous = "continuous";
constexpr const char* kCategorical = "categorical";

struct Uses {
  py::object factory = core::use("orvane.transformer.factory", "TransformerFactory");
  py::object continuous = core::use("orvane.common.values.continuous", "ContinuousValue");
  py::object categorical = core::use("orvane.common.values.categorical", "CategoricalValue");
  py::object frame_value = core::use("orvane.common.values.frindle", "DataFrameValue");
  py::object config = core::use("orvane.config", "ValueFactoryConfig");
  py::object transformer_config = core::use("orvane.config", "MetaTransformerConfig");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The transformer the synthesizers build for the model, with dates as numbers alone when the
// value configuration says so.
py::object transformer_of(py::handle df_model, py::handle config) {
  const Uses& u = uses();
  py::object transformer_config =
      u.transformer_config(py::arg("continuous_only_dates") = config.attr("dates_as_continuous"));
  return u.factory(py::arg("config") = transformer_config).attr("create_transformers")(df_model);
}

// The learned value of one declared output.  Every output a factory chain ends in is codes or
// numbers; anything else would reach the engine as values it cannot read.
py::object value_of(py::handle output) {
  const Uses& u = uses();
  py::object name = output.attr("name");
  const std::string kind = py::str(output.attr("kind"));
  if (kind == kContinuous) return u.continuous(py::arg("name") = name);
  py::object count = output.attr("num_categories");
  if (kind != kCategorical || count.is_none()) {
    core::raise(PyExc_ValueError,
                py::str("Column {!r} is written as {!r}, which no learned value reads (expected "
                        "codes of a known number of categories or numbers).")
                    .format(name, output));
  }
  return u.categorical(py::arg("name") = name,
                       py::arg("num_categories") = std::max<int64_t>(count.cast<int64_t>(), 1));
}

py::object extract(const Bound& a) {
  py::object df_model = a["df_model"];
  if (!py::hasattr(df_model, "items") || !py::hasattr(df_model, "meta")) {
    core::raise_arg_type("df_model", "DataFrameModel", df_model);
  }
  const Uses& u = uses();
  py::object config = a["config"].is_none() ? u.config() : a["config"];
  py::dict values;
  for (py::handle output : py::iter(transformer_of(df_model, config).attr("outputs"))) {
    values[output.attr("name")] = value_of(output);
  }
  return u.frame_value(py::arg("name") = kFrameValueName, py::arg("values") = values);
}

}  // namespace

PYBIND11_MODULE(value_extractor, m) {
  uses();
  core::ClassBuilder b(m, "ValueExtractor", {}, "Builds the learned values of a data-frame model's columns.");
  b.def_staticmethod("extract", {Param("df_model"), Param("config", py::none())}, extract);
  b.finish();
}

}  // namespace orvane::complex::value_extractor
