// The indicator transformers of a continuous column.  `NanTransformer`: the missing (and
// infinite) values of the column become an indicator column, 1 where the column holds a value and
// 2 where it is missing, and the inverse blanks the column where the indicator says so.
// `InfinityTransformer`: the infinite values become an indicator of their own, 1 for any other
// value, 2 for +inf and 3 for -inf, and the column holds NaN in their place; its inverse writes
// them back.  Python-level classes on `Transformer`; float64 columns are read and written by
// native kernels over their buffers.
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/indicator.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::nan {
namespace {


struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Columns this long are scanned without the GIL.
constexpr int64_t kUnlockedRows = 1 << 14;

py::str column_name(py::handle self) { return py::str(self.attr("name")); }

bool is_float64(py::handle column) { return pd::dtype_name(column) == "float64"; }

// The indicator codes of a float64 column, `code(x)` per value, and the column with NaN in place
// of its infinities: none when it holds none (nothing to replace).
template <class Code>
std::pair<py::array_t<int64_t>, py::object> coded(py::handle column, py::handle name, Code code) {
  core::Column<double> values = core::float64_column(column, core::column_label(name));
  const int64_t n = values.size;
  py::array_t<int64_t> codes(n);
  int64_t* c = codes.mutable_data();
  bool infinite = false;
  {
    std::optional<py::gil_scoped_release> unlocked;
    if (n >= kUnlockedRows) unlocked.emplace();
    for (int64_t i = 0; i < n; ++i) {
      c[i] = code(values[i]);
      infinite = infinite || std::isinf(values[i]);
    }
  }
  if (!infinite) return {codes, py::none()};
  py::array_t<double> cleaned(n);
  double* out = cleaned.mutable_data();
  {
    std::optional<py::gil_scoped_release> unlocked;
    if (n >= kUnlockedRows) unlocked.emplace();
    for (int64_t i = 0; i < n; ++i) out[i] = std::isinf(values[i]) ? NAN : values[i];
  }
  return {codes, std::move(cleaned)};
}

// The NaN a column's missing values take: a float32 column stays float32.
py::object missing_of_dtype(py::handle column) {
  return pd::dtype_name(column) == "float32" ? pd::numpy().attr("float32")(pd::nan()) : pd::nan();
}

// The column with its infinities turned into NaN (pandas' replace), for every column that is no
// float64 one; other kinds of column are taken as they are.
py::object without_infinities(py::handle column) {
  const char kind = pd::dtype_kind(column);
  if (kind != 'f' && kind != 'c' && kind != 'O') return py::reinterpret_borrow<py::object>(column);
  py::object np = pd::numpy();
  py::list infinities;
  infinities.append(np.attr("inf"));
  infinities.append(-np.attr("inf"));
  return column.attr("replace")(infinities, missing_of_dtype(column));
}

// --- NanTransformer ------------------------------------------------------------------------------

py::object nan_transform(py::object self, const Bound& a) {
  py::str name = column_name(self);
  py::str indicator = core::nan_indicator(name);
  return base::column_step(a["df"], {name}, [&](const std::vector<py::object>& columns) {
    base::Placed placed;
    py::handle column = columns[0];
    if (is_float64(column)) {
      auto [codes, cleaned] = coded(column, name, [](double x) -> int64_t { return std::isfinite(x) ? 1 : 2; });
      if (!cleaned.is_none()) placed.put(name, cleaned);
      placed.put(indicator, codes);
      return placed;
    }
    py::object values = without_infinities(column);
    py::object codes = pd::isna(values).attr("astype")(pd::numpy().attr("int64")) + py::int_(1);
    placed.put(name, values).put(indicator, codes);
    return placed;
  });
}

// Whether an indicator code marks a present value: exactly 1.
template <class Codes>
void blank_where(const Codes& codes, int64_t n, const int64_t* values, int64_t* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = codes[i] == 1 ? values[i] : core::kNaT;
}

template <class Codes>
void blank_where(const Codes& codes, int64_t n, const double* values, double* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = codes[i] == 1 ? values[i] : NAN;
}

template <class T>
void blank_by_codes(py::handle codes, const std::string& kind, const std::string& label, int64_t n, const T* values,
                    T* out) {
  if (kind == "int64") {
    blank_where(core::int64_column(codes, label), n, values, out);
  } else {
    blank_where(core::float64_column(codes, label), n, values, out);
  }
}

// A float64, naive datetime64[ns] or timedelta64[ns] column blanked (NaN, NaT) where an int64 or
// float64 indicator is other than exactly 1, as pandas' `where` gives it; none for any other pair
// of dtypes.
py::object blanked(py::handle codes, py::handle column, py::handle name) {
  const std::string kind = pd::dtype_name(codes);
  const std::string type = pd::dtype_name(column);
  if (kind != "int64" && kind != "float64") return py::none();
  const std::string label = core::column_label(name);
  if (type == "float64") {
    core::Column<double> values = core::float64_column(column, label);
    py::array_t<double> out(values.size);
    blank_by_codes(codes, kind, label, values.size, values.data, out.mutable_data());
    return std::move(out);
  }
  if (type != "datetime64[ns]" && type != "timedelta64[ns]") return py::none();
  py::array times = pd::to_numpy(column);
  if (times.ndim() != 1) return py::none();
  core::Column<int64_t> values = core::int64_column(times.attr("view")("int64"), label);
  py::array out(py::dtype(type), std::vector<py::ssize_t>{static_cast<py::ssize_t>(values.size)});
  blank_by_codes(codes, kind, label, values.size, values.data, static_cast<int64_t*>(out.mutable_data()));
  return std::move(out);
}

py::object nan_inverse(py::object self, const Bound& a) {
  py::str name = column_name(self);
  py::str indicator = core::nan_indicator(name);
  const bool produce_nans = py::bool_(a["produce_nans"]);
  auto blank = [&](const std::vector<py::object>& columns) {
    base::Placed placed;
    placed.drop(indicator);
    // Numeric codes leave nothing to check when the column is kept as it is.
    const std::string kind = pd::dtype_name(columns[0]);
    if (!produce_nans && (kind == "int64" || kind == "float64")) return placed;
    py::object fast = produce_nans ? blanked(columns[0], columns[1], name) : py::object(py::none());
    if (!fast.is_none()) {
      placed.put(name, fast);
      return placed;
    }
    // Only an indicator of exactly 1 marks a present value: 2, 0, fractions and NaN mark missing.
    py::object missing = (columns[0] - py::int_(1)).attr("astype")("bool");
    if (produce_nans) placed.put(name, columns[1].attr("where")(~missing, pd::nan()));
    return placed;
  };
  // The column itself is needed only when it is blanked.
  if (produce_nans) return base::column_step(a["df"], {indicator, name}, blank);
  return base::column_step(a["df"], {indicator}, blank);
}

py::list nan_outputs(py::object self) {
  py::str name = column_name(self);
  py::list out;
  out.append(base::values_output(name));
  out.append(base::categorical_output(core::nan_indicator(name), 2, name));
  return out;
}

// --- InfinityTransformer -------------------------------------------------------------------------

constexpr int64_t kFinite = 1, kPlusInf = 2, kMinusInf = 3;

int64_t infinity_code(double x) {
  if (!std::isinf(x)) return kFinite;
  return x > 0 ? kPlusInf : kMinusInf;
}

py::object infinity_transform(py::object self, const Bound& a) {
  py::str name = column_name(self);
  py::str indicator = core::inf_indicator(name);
  return base::column_step(a["df"], {name}, [&](const std::vector<py::object>& columns) {
    base::Placed placed;
    py::handle column = columns[0];
    if (is_float64(column)) {
      auto [codes, cleaned] = coded(column, name, infinity_code);
      if (!cleaned.is_none()) placed.put(name, cleaned);
      placed.put(indicator, codes);
      return placed;
    }
    // Other columns (float32, objects) are compared as pandas compares them.
    py::object np = pd::numpy();
    py::object plus = column.attr("__eq__")(np.attr("inf")).attr("to_numpy")(py::arg("dtype") = "bool");
    py::object minus = column.attr("__eq__")(-np.attr("inf")).attr("to_numpy")(py::arg("dtype") = "bool");
    py::object codes = np.attr("where")(plus, kPlusInf, np.attr("where")(minus, kMinusInf, kFinite));
    placed.put(name, without_infinities(column)).put(indicator, codes.attr("astype")("int64"));
    return placed;
  });
}

// Exactly the codes 2 and 3 mark an infinite value; every other code (1, 0, a fraction, NaN)
// leaves the row's value as it is.
py::object infinity_inverse(py::object self, const Bound& a) {
  py::str name = column_name(self);
  py::str indicator = core::inf_indicator(name);
  return base::column_step(a["df"], {indicator, name}, [&](const std::vector<py::object>& columns) {
    base::Placed placed;
    py::object np = pd::numpy();
    py::object codes = columns[0].attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
    py::object plus = codes.attr("__eq__")(kPlusInf);
    py::object minus = codes.attr("__eq__")(kMinusInf);
    if (py::bool_(plus.attr("any")()) || py::bool_(minus.attr("any")())) {
      placed.put(name, columns[1].attr("where")(~plus, np.attr("inf")).attr("where")(~minus, -np.attr("inf")));
    }
    placed.drop(indicator);
    return placed;
  });
}

py::list infinity_outputs(py::object self) {
  py::str name = column_name(self);
  py::list out;
  out.append(base::values_output(name));
  out.append(base::categorical_output(core::inf_indicator(name), kMinusInf));
  return out;
}

// --- both ----------------------------------------------------------------------------------------

void indicator_init(py::object, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  a.super().attr("__init__")(a["name"]);
}

py::object indicator_repr(py::object self) {
  return py::str("{}(name=\"{}\")").format(py::type::handle_of(self).attr("__name__"), self.attr("name"));
}

py::object indicator_from_meta(py::object cls, const Bound& a) { return cls(a["meta"].attr("name")); }

template <class Outputs>
py::list out_columns(py::object self, Outputs outputs) {
  py::list names;
  for (py::handle output : outputs(self)) names.append(output.attr("name"));
  return names;
}

}  // namespace

PYBIND11_MODULE(nan, m) {
  uses();

  core::ClassBuilder t(m, "NanTransformer", {uses().transformer},
                       "Marks the presence of missing values in an affine (continuous) column.");
  t.def("__init__", base::transformer_params(), indicator_init)
      .def_raw("__repr__", indicator_repr)
      .def_classmethod("from_meta", {Param("meta")}, indicator_from_meta)
      .def_property("out_columns", [](py::object self) { return out_columns(self, nan_outputs); })
      .def_property("outputs", nan_outputs)
      // Date-times of the column are blanked (NaT) as their texts are (NaN, read back as NaT), so a
      // date chain before it may hand the step after it date-times in place of texts; a subclass
      // that replaces the inverse says nothing of the kind.
      .def_property("_passes_date_times", [ref = t.ref()](py::object self) {
        return py::bool_(py::type::handle_of(self).attr("inverse_transform").is(ref.get().attr("inverse_transform")));
      });
  base::def_kw(t, "transform", base::frame_params(), nan_transform);
  base::def_kw(t, "inverse_transform", base::frame_params().plus({Param("produce_nans", py::bool_(true))}),
               nan_inverse);
  t.finish();

  core::ClassBuilder inf(m, "InfinityTransformer", {uses().transformer},
                         "Marks the infinite values of a continuous column, by sign, and keeps NaN in their place.");
  inf.def("__init__", base::transformer_params(), indicator_init)
      .def_raw("__repr__", indicator_repr)
      .def_classmethod("from_meta", {Param("meta")}, indicator_from_meta)
      .def_property("out_columns", [](py::object self) { return out_columns(self, infinity_outputs); })
      .def_property("outputs", infinity_outputs);
  base::def_kw(inf, "transform", base::frame_params(), infinity_transform);
  base::def_kw(inf, "inverse_transform", base::frame_params(), infinity_inverse);
  inf.finish();
}

}  // namespace orvane::transformer::child::nan
