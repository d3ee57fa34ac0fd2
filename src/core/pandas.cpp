#include "core/pandas.h"

#include <pybind11/numpy.h>

namespace orvane::pd {

py::module_ pandas() { return py::module_::import("pandas"); }
py::module_ numpy() { return py::module_::import("numpy"); }

bool is_frame(py::handle obj) { return py::isinstance(obj, pandas().attr("DataFrame")); }
bool is_series(py::handle obj) { return py::isinstance(obj, pandas().attr("Series")); }
bool is_index(py::handle obj) { return py::isinstance(obj, pandas().attr("Index")); }
bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

int64_t length(py::handle obj) { return static_cast<int64_t>(py::len(obj)); }

py::list column_names(py::handle df) { return py::list(df.attr("columns")); }

py::object column(py::handle df, py::handle name) { return df[name]; }

void set_column(py::handle df, py::handle name, py::handle values) {
  df.attr("__setitem__")(name, values);
}

bool has_column(py::handle df, py::handle name) {
  return df.attr("columns").attr("__contains__")(name).cast<bool>();
}

void drop_columns(py::handle df, const py::list& names) {
  bool present = true;
  for (py::handle name : names) present = present && has_column(df, name);
  if (!present || py::len(py::set(names)) != py::len(names)) {
    df.attr("drop")(py::arg("columns") = names, py::arg("inplace") = true);
    return;
  }
  for (py::handle name : names) df.attr("__delitem__")(name);
}

py::object copy(py::handle obj, bool deep) { return obj.attr("copy")(py::arg("deep") = deep); }

py::object frame(const py::dict& columns, bool copy) {
  return pandas().attr("DataFrame")(columns, py::arg("copy") = copy);
}

py::object positional(py::handle df) {
  py::object out = copy(df, /*deep=*/false);
  out.attr("index") = pandas().attr("RangeIndex")(length(df));
  return out;
}

py::object reset_index(py::handle df) { return df.attr("reset_index")(py::arg("drop") = true); }

py::object select(py::handle df, py::handle names) {
  return df[py::list(py::reinterpret_borrow<py::object>(names))];
}

py::object loc_columns(py::handle df, py::handle names) {
  return df.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), names)];
}

py::object concat_columns(const py::tuple& parts) { return pandas().attr("concat")(parts, py::arg("axis") = 1); }

py::object empty_frame(py::handle index) { return pandas().attr("DataFrame")(py::arg("index") = index); }

py::object index(py::handle obj) { return obj.attr("index"); }

void set_index(py::handle obj, py::handle index) { obj.attr("index") = index; }

py::object fillna(py::handle obj, py::handle values) { return obj.attr("fillna")(values); }

std::vector<std::pair<py::object, double>> value_counts(py::handle series, bool normalize) {
  py::object counts = series.attr("value_counts")(py::arg("normalize") = normalize);
  // One entry per distinct value: the lists are short.
  py::list values = index(counts).attr("tolist")();
  py::list numbers = counts.attr("tolist")();
  std::vector<std::pair<py::object, double>> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) out.emplace_back(values[i], py::float_(numbers[i]).cast<double>());
  return out;
}

py::object series(py::handle values, py::handle name, py::handle index, py::handle dtype) {
  return pandas().attr("Series")(values, py::arg("index") = index, py::arg("dtype") = dtype,
                                 py::arg("name") = name);
}

char dtype_kind(py::handle obj) {
  return obj.attr("dtype").attr("kind").cast<std::string>().at(0);
}

std::string dtype_name(py::handle obj) { return py::str(obj.attr("dtype")).cast<std::string>(); }

py::array isna(py::handle obj) {
  return py::array(pandas().attr("isna")(obj).attr("__array__")());
}

int64_t count_na(py::handle obj) {
  return pandas().attr("isna")(obj).attr("sum")().cast<int64_t>();
}

py::array to_numpy(py::handle obj) {
  if (is_ndarray(obj)) return py::reinterpret_borrow<py::array>(obj);
  return py::array(obj.attr("to_numpy")());
}

py::object to_datetime(py::handle values, py::kwargs kwargs) {
  return pandas().attr("to_datetime")(values, **kwargs);
}

py::object to_numeric(py::handle values, const char* errors) {
  return pandas().attr("to_numeric")(values, py::arg("errors") = errors);
}

py::object nan() { return numpy().attr("nan"); }
py::object nat() { return pandas().attr("NaT"); }

}  // namespace orvane::pd
