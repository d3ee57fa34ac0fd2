// The value extractor, `ValueExtractor`: the `DataFrameValue` of a data-frame model, one learned
// value per column of the frame that the transformer factory makes of that model.  It follows the
// factory's choice column by column: category codes become categorical values (with one more
// category for the missing values of a column that has them), scaled numbers continuous ones, a
// missing-value indicator a categorical value of two codes, and a date-time its scaled number
// plus its four date parts.  A Python-level class.
#include <cmath>

#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::complex::value_extractor {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

// The frame value's name: a layer name, so a plain identifier.
constexpr const char* kFrameValueName = "df_value";

// The date parts the date transformer writes, with the most codes each can take: the fitted
// categories of a part are a subset of these, so its codes never pass the count.
struct DatePart {
  const char* suffix;
  int64_t categories;
};
constexpr DatePart kDateParts[] = {{"_hour", 24}, {"_dow", 7}, {"_day", 31}, {"_month", 12}};

struct Uses {
  py::object affine = core::lookup_class("orvane.metadata.base.dovrel", "Affine");
  py::object nominal = core::lookup_class("orvane.metadata.base.dovrel", "Nominal");
  py::object date_time = core::lookup_class("orvane.metadata.value.datetime", "DateTime");
  py::object postcode_model = core::lookup_class("orvane.model.models.address", "PostcodeModel");
  py::object continuous = core::lookup_class("orvane.common.values.continuous", "ContinuousValue");
  py::object categorical = core::lookup_class("orvane.common.values.categorical", "CategoricalValue");
  py::object frame_value = core::lookup_class("orvane.common.values.frindle", "DataFrameValue");
  py::object config = core::lookup_class("orvane.config", "ValueFactoryConfig");
};
const Uses& uses() {
  static const Uses* loaded = new Uses();
  return *loaded;
}

bool infinite(py::handle value) {
  if (!PyFloat_Check(value.ptr()) && !py::isinstance(value, pd::numpy().attr("floating"))) return false;
  return std::isinf(value.cast<double>());
}

// As the transformer factory decides: a missing value or an infinite bound gets an indicator.
bool needs_indicator(py::handle meta, bool dates) {
  if (meta.attr("nan_freq").cast<double>() > 0.0) return true;
  return !dates && (infinite(meta.attr("min")) || infinite(meta.attr("max")));
}

bool constant_column(py::handle meta, bool affine) {
  py::object categories = meta.attr("categories");
  if (categories.is_none()) return false;
  const size_t count = py::len(categories);
  return count == 0 || (count == 1 && !affine);
}

// The categories of a column the transformer factory codes from its metadata: the metadata's
// own, plus the category that `CategoricalTransformer.from_meta` gives missing values when the
// metadata has seen any (read as it reads them).
int64_t coded_categories(py::handle meta) {
  const int64_t n = static_cast<int64_t>(py::len(meta.attr("categories")));
  py::object share = py::getattr(meta, "nan_freq", py::none());
  return !share.is_none() && share.cast<double>() > 0.0 ? n + 1 : n;
}

void add_categorical(py::dict& values, py::object name, int64_t n) {
  values[name] = uses().categorical(py::arg("name") = name, py::arg("num_categories") = std::max<int64_t>(n, 1));
}

void add_continuous(py::dict& values, py::object name) {
  values[name] = uses().continuous(py::arg("name") = name);
}

void add_indicator(py::dict& values, py::handle name) {
  add_categorical(values, py::str(name) + py::str("_nan"), 2);
}

// The values of one column model, in the order of the columns its transformer writes.
void column_values(py::dict& values, py::handle model, bool dates_as_continuous) {
  const Uses& u = uses();
  py::object name = model.attr("name");
  if (py::isinstance(model, u.postcode_model)) {
    add_categorical(values, name, py::len(model.attr("categories")));
    return;
  }
  if (py::hasattr(py::type::handle_of(model), "collections")) {
    add_categorical(values, name, py::len(model.attr("collections")));
    return;
  }
  py::object meta = model.attr("meta");
  const bool affine = py::isinstance(meta, u.affine);
  if (py::isinstance(meta, u.nominal) && constant_column(meta, affine)) return;  // dropped, not learned
  if (py::isinstance(meta, u.date_time)) {
    add_continuous(values, name);
    if (needs_indicator(meta, /*dates=*/true)) add_indicator(values, name);
    if (!dates_as_continuous) {
      for (const DatePart& part : kDateParts) add_categorical(values, py::str(name) + py::str(part.suffix), part.categories);
    }
    return;
  }
  if (affine) {
    add_continuous(values, name);
    if (needs_indicator(meta, /*dates=*/false)) add_indicator(values, name);
    return;
  }
  if (py::isinstance(meta, u.nominal)) add_categorical(values, name, coded_categories(meta));
}

py::object extract(const Bound& a) {
  py::object df_model = a["df_model"];
  if (!py::hasattr(df_model, "items") || !py::hasattr(df_model, "meta")) {
    core::raise_arg_type("df_model", "DataFrameModel", df_model);
  }
  py::object config = a["config"].is_none() ? uses().config() : a["config"];
  const bool dates_as_continuous = py::bool_(config.attr("dates_as_continuous"));
  py::dict values;
  for (py::handle item : df_model.attr("items")()) {
    column_values(values, item[py::int_(1)], dates_as_continuous);
  }
  return uses().frame_value(py::arg("name") = kFrameValueName, py::arg("values") = values);
}

}  // namespace

PYBIND11_MODULE(value_extractor, m) {
  uses();
  core::ClassBuilder b(m, "ValueExtractor", {}, "Builds the learned values of a data-frame model's columns.");
  b.def_staticmethod("extract", {Param("df_model"), Param("config", py::none())}, extract);
  b.finish();
}

}  // namespace orvane::complex::value_extractor
