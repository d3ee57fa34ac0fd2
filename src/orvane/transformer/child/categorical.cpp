// The categorical transformer: one column of categories replaced by integer codes, 1 to n for
// the fitted categories in their order and 0 for a missing value, and back.  Built from metadata
// that has seen missing values, it gives them a code of their own, n + 1, so that a network
// learns and draws them like any category.  A Python-level class on `Transformer`; the coding is
// pandas' own categorical coding (a native hash lookup), the shifts and the checks of the codes
// native passes over the column's buffers.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cells.h"
#include "core/bridge.h"
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyobject.h"
#include "orvane/transformer/base.h"

namespace orvane::transformer::child::categorical {
namespace {


struct Uses {
  py::object transformer = core::use(base::kModule, "Transformer");
  py::object not_fit = core::use(base::kExceptions, "TransformerNotFitError");
  py::object numpy_bool = core::use("numpy", "bool_");
};
const Uses& uses() { return core::loaded<Uses>(); }

constexpr const char* kDoc =
    "Codes the categories of one column as integers: 1 to n for the fitted categories in their\n"
    "order, 0 for a missing value and for a value the fit did not see.\n"
    "\n"
    "Built by from_meta from metadata with missing values (nan_freq > 0), missing values get a\n"
    "code of their own, n + 1, instead of 0 (missing_category is true); values the fit did not\n"
    "see still code as 0.  The inverse turns both 0 and n + 1 back into a missing value; with\n"
    "produce_nans=False it gives no missing cell and writes the most frequent fitted category\n"
    "there instead (the first of them in category order on a tie; a fit without any value has\n"
    "none to write and leaves the cells missing).  Built with the name alone, or stored before\n"
    "missing_category existed, the transformer codes missing values as 0 and ignores\n"
    "produce_nans.\n"
    "\n"
    "num_categories is the number of categories the fit is expected to find, as the metadata or\n"
    "the column's model knows them (from_meta takes the metadata's): with it the transformer\n"
    "declares its codes before it is fitted; once fitted, it declares the fitted categories.";

bool missing_category(py::handle self) { return core::truth(self.attr("missing_category")); }

std::string label(py::handle self) { return core::column_label(self.attr("name")); }

// The most frequent category of the fitted column (missing values left out), the first in
// category order on a tie; None when the column holds no category.
py::object most_frequent(py::handle categorical, const py::list& categories, const std::string& name) {
  if (categories.empty()) return py::none();
  core::Column<int64_t> codes = core::int64_column(pd::category_codes(categorical), name);
  std::vector<int64_t> counts(categories.size(), 0);
  for (int64_t code : codes) {
    if (code >= 0) ++counts[static_cast<size_t>(code)];
  }
  return categories[static_cast<size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin())];
}

// A column of texts (pandas' "string" dtype, or objects) whose every value is an exact str or a
// missing marker, grouped by text: the codes and each distinct text's first object.  False for
// any other column, which pandas' categorical coding then serves.  pandas' coding of such a
// column builds a string array, its missing mask and a hash table of every row; the grouping
// reads each row's text once.
struct GroupedTexts {
  core::TextGroups groups;
  py::array distinct;
};

bool grouped_texts(py::handle column, GroupedTexts& out) {
  const std::string dtype = pd::dtype_name(column);
  py::object objects;
  if (dtype == "string") {
    objects = py::getattr(column.attr("array"), "_ndarray", py::none());
  } else if (dtype == "object") {
    objects = pd::to_numpy(column);
  }
  if (objects.is_none() || !py::isinstance<py::array>(objects)) return false;
  py::array array = py::reinterpret_borrow<py::array>(objects);
  if (array.ndim() != 1 || array.dtype().kind() != 'O') return false;
  if (!core::group_str_objects(array, out.groups)) return false;
  out.distinct = core::first_objects(array, out.groups);
  return true;
}

// The fit of a column of texts: the distinct texts in Python's order of str (pandas sorts the
// categories so), and the most frequent one counted from the groups.
void fit_texts(py::handle self, const GroupedTexts& texts) {
  py::list categories = py::module_::import("builtins").attr("sorted")(texts.distinct);
  self.attr("categories") = categories;
  if (!missing_category(self)) return;
  if (categories.empty()) {
    self.attr("most_frequent_category") = py::none();
    return;
  }
  std::vector<int64_t> counts(texts.groups.first_rows.size(), 0);
  for (int64_t code : texts.groups.codes) {
    if (code >= 0) ++counts[static_cast<size_t>(code)];
  }
  py::dict position;
  for (size_t j = 0; j < categories.size(); ++j) position[categories[j]] = py::int_(j);
  std::vector<int64_t> by_category(categories.size(), 0);
  const core::ObjectCells firsts = core::object_cells(texts.distinct, "values");
  for (size_t j = 0; j < counts.size(); ++j) {
    by_category[py::int_(position[py::handle(firsts[j])]).cast<size_t>()] = counts[j];
  }
  const auto top = std::max_element(by_category.begin(), by_category.end()) - by_category.begin();
  self.attr("most_frequent_category") = categories[static_cast<size_t>(top)];
}

// The metadata's categories that the fitted column lacks (an unused level of a categorical, or
// values of the frame the metadata was extracted from that the training frame does not hold)
// join the fitted ones, in the form the column holds (the texts of a column of texts), so that
// the codes are the ones the engine was built for from the metadata's count.  The fitted
// categories are kept as they are when they are as many, or when the union is not that count.
void add_declared_categories(py::handle self, py::handle column) {
  py::object declared = self.attr("_declared_categories");
  py::object count = self.attr("num_categories");
  py::list fitted = self.attr("categories");
  if (declared.is_none() || count.is_none() || static_cast<int64_t>(fitted.size()) >= count.cast<int64_t>()) return;
  const std::string dtype = pd::dtype_name(column);
  py::object values = pd::series(py::list(declared), py::none(), py::none(), py::str("object"));
  if (dtype == "string" || dtype == "object") values = pd::astype(values, "string");
  py::list union_;
  py::set seen;
  bool texts = true;
  auto add = [&](py::handle c) {
    if (PyObject_Hash(c.ptr()) == -1) throw py::error_already_set();
    if (seen.contains(c)) return;
    seen.add(c);
    union_.append(c);
    texts = texts && PyUnicode_CheckExact(c.ptr());
  };
  for (py::handle c : fitted) add(c);
  for (py::handle c : py::list(values.attr("dropna")().attr("tolist")())) add(c);
  py::list categories = texts ? py::list(py::module_::import("builtins").attr("sorted")(union_))
                              : pd::categories(pd::categorical(pd::series(union_, py::none(), py::none(), py::str("object"))));
  if (static_cast<int64_t>(categories.size()) != count.cast<int64_t>()) return;
  self.attr("categories") = categories;
}

py::object categorical_fit(py::object self, const Bound& a) {
  py::object column = pd::column(a["df"], self.attr("name"));
  GroupedTexts texts;
  if (grouped_texts(column, texts)) {
    fit_texts(self, texts);
    add_declared_categories(self, column);
    return a.super().attr("fit")(a["df"]);
  }
  py::object categorical = pd::categorical(column);
  py::list categories = pd::categories(categorical);
  self.attr("categories") = categories;
  if (missing_category(self)) {
    self.attr("most_frequent_category") = most_frequent(categorical, categories, label(self));
  }
  add_declared_categories(self, column);
  return a.super().attr("fit")(a["df"]);
}

py::list fitted_categories(py::handle self) {
  if (!py::hasattr(self, "categories")) {
    core::raise(uses().not_fit, py::str("{} has not been fitted: its categories are unknown.").format(py::str(self)));
  }
  return self.attr("categories");
}

// The codes of a column of texts against the fitted categories, each distinct text looked up once
// (Python's equality of str, as pandas' lookup of the categories has it).  False when a category
// is no exact str: pandas' coding then decides what equals what.
bool code_texts(py::handle self, const py::list& categories, const GroupedTexts& texts, std::vector<int64_t>& out) {
  py::dict code;
  for (size_t j = 0; j < categories.size(); ++j) {
    if (!PyUnicode_CheckExact(categories[j].ptr())) return false;
    code[categories[j]] = py::int_(j + 1);
  }
  std::vector<int64_t> of_text(texts.groups.first_rows.size(), 0);
  const core::ObjectCells firsts = core::object_cells(texts.distinct, "values");
  for (size_t j = 0; j < of_text.size(); ++j) {
    PyObject* found = PyDict_GetItemWithError(code.ptr(), firsts[j]);
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    of_text[j] = found == nullptr ? 0 : PyLong_AsLongLong(found);
  }
  const int64_t missing = missing_category(self) ? static_cast<int64_t>(categories.size()) + 1 : 0;
  out.resize(texts.groups.codes.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t g = texts.groups.codes[i];
    out[i] = g < 0 ? missing : of_text[static_cast<size_t>(g)];
  }
  return true;
}

// The codes of a column of pandas' nullable truth values ("boolean") against categories that are
// truth values, read from the column's values and missing mask as pandas' coding codes them
// (which makes an object of every row: half a second a million rows).  False for any other
// column or categories, which pandas' coding then serves.
bool code_truth_values(py::handle self, py::handle column, const py::list& categories, std::vector<int64_t>& out) {
  if (pd::dtype_name(column) != "boolean") return false;
  const auto* numpy_bool = reinterpret_cast<PyTypeObject*>(uses().numpy_bool.ptr());
  int64_t code_of[2] = {0, 0};  // of False, of True
  for (size_t j = 0; j < categories.size(); ++j) {
    py::handle c = categories[j];
    if (!PyBool_Check(c.ptr()) && Py_TYPE(c.ptr()) != numpy_bool) return false;
    int64_t& code = code_of[core::truth(c) ? 1 : 0];
    if (code != 0) return false;  // categories pandas refuses
    code = static_cast<int64_t>(j) + 1;
  }
  py::array values = column.attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false);
  core::Column<bool> truth = core::bool_column(values, label(self));
  core::Column<bool> missing = core::bool_column(pd::isna(column), label(self));
  const int64_t missing_code = missing_category(self) ? static_cast<int64_t>(categories.size()) + 1 : 0;
  out.resize(static_cast<size_t>(truth.size));
  py::gil_scoped_release nogil;
  for (int64_t i = 0; i < truth.size; ++i) out[i] = missing[i] ? missing_code : code_of[truth[i] ? 1 : 0];
  return true;
}

// A value the fit did not see has no code of its own and is coded as 0, as the network reads
// every category it does not know.
py::object categorical_transform(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object column = pd::column(df, name);
  py::list categories = fitted_categories(self);
  GroupedTexts texts;
  std::vector<int64_t> text_codes;
  if (grouped_texts(column, texts) && code_texts(self, categories, texts, text_codes)) {
    pd::put_new_column(df, name, core::to_numpy(std::move(text_codes)));
    return df;
  }
  std::vector<int64_t> truth_codes;
  if (code_truth_values(self, column, categories, truth_codes)) {
    pd::put_new_column(df, name, core::to_numpy(std::move(truth_codes)));
    return df;
  }
  core::Column<int64_t> codes = core::int64_column(pd::category_codes(pd::categorical(column, categories)), label(self));
  const bool own_code = missing_category(self);
  core::Column<bool> missing;
  if (own_code) missing = core::bool_column(pd::isna(column), label(self));
  const auto missing_code = static_cast<int64_t>(categories.size()) + 1;
  std::vector<int64_t> out(static_cast<size_t>(codes.size));
  for (int64_t i = 0; i < codes.size; ++i) out[i] = own_code && missing[i] ? missing_code : codes[i] + 1;
  pd::put_new_column(df, name, core::to_numpy(std::move(out)));
  return df;
}

// The value of each code: missing for 0, then the categories, then (with a missing category)
// missing again; without produce_nans a missing category's transformer fills both missing
// slots with its most frequent category.
py::list code_table(py::handle self, bool produce_nans) {
  const bool own_code = missing_category(self);
  py::object missing = pd::nan();
  if (own_code && !produce_nans) {
    py::object fill = py::getattr(self, "most_frequent_category", py::none());
    if (!fill.is_none()) missing = fill;
  }
  py::list table;
  table.append(missing);
  for (py::handle c : fitted_categories(self)) table.append(c);
  if (own_code) table.append(missing);
  return table;
}

// The codes as float64: a float64 NumPy column (the engine's) is read where it is, since the
// inverse only reads it; any other column is converted as pandas converts it, missing values as
// NaN.
py::array code_values(py::handle column) {
  if (pd::is_series(column) && pd::dtype_name(column) == "float64") {
    py::object values = column.attr("to_numpy")();
    if (py::isinstance<py::array>(values)) return py::reinterpret_borrow<py::array>(values);
  }
  return pd::to_float64(column);
}

py::object categorical_inverse(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::list table = code_table(self, core::truth(a["produce_nans"]));
  core::Column<double> codes = core::float64_column(code_values(pd::column(df, name)), label(self));
  const auto n_codes = static_cast<int64_t>(table.size());
  // One pass: each code is checked and its category placed in a new object array (NumPy leaves
  // the cells empty, which an array given up on a bad code releases as such).
  py::array values(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(codes.size)});
  PyObject** cells = core::writable_object_cells(values, "values");
  for (int64_t i = 0; i < codes.size; ++i) {
    const double c = codes[i];
    if (!(c >= 0 && c < static_cast<double>(n_codes) && std::floor(c) == c)) {
      core::raise(PyExc_ValueError, py::str("Column {!r} holds {!r}, which is no category code (0 to {}).")
                                        .format(name, py::float_(c), n_codes - 1));
    }
    PyObject* v = PyList_GET_ITEM(table.ptr(), static_cast<py::ssize_t>(c));
    Py_INCREF(v);
    Py_XDECREF(cells[i]);
    cells[i] = v;
  }
  pd::put_new_column(df, name, pd::series(values, name, df.attr("index"), py::str("object")));
  return df;
}

// Metadata that has seen missing values gives them a code of their own; metadata without a
// missing share (or without any) keeps the plain coding.
py::object categorical_from_meta(py::object cls, const Bound& a) {
  py::object meta = a["meta"];
  py::object made = cls(meta.attr("name"));
  py::object share = py::getattr(meta, "nan_freq", py::none());
  if (!share.is_none() && share.cast<double>() > 0.0) made.attr("missing_category") = py::bool_(true);
  py::object categories = py::getattr(meta, "categories", py::none());
  if (!categories.is_none()) {
    made.attr("num_categories") = py::int_(py::len(categories));
    made.attr("_declared_categories") = py::list(categories);
  }
  return made;
}

// The codes 1 to n of the categories (the fitted ones, or before fit the expected number), and
// the missing values' own code after them; none before fit when no number is known.
py::list categorical_outputs(py::object self) {
  py::object name = self.attr("name");
  py::object count = py::hasattr(self, "categories") ? py::int_(py::len(self.attr("categories")))
                                                     : py::object(self.attr("num_categories"));
  py::list out;
  if (!count.is_none() && missing_category(self)) {
    out.append(base::categorical_output(name, py::int_(count) + py::int_(1), name));
  } else {
    out.append(base::categorical_output(name, count));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(categorical, m) {
  uses();

  core::ClassBuilder t(m, "CategoricalTransformer", {uses().transformer}, kDoc);
  // The class default is what a transformer built by name, or stored before the state existed,
  // reads: missing values code as 0.
  t.attr("missing_category", py::bool_(false));
  t.attr("num_categories", py::none());
  // The metadata's categories (from_meta), which the fit adds where the column lacks them.
  t.attr("_declared_categories", py::none());
  t.def("__init__", base::transformer_params().plus({Param("num_categories", py::none())}),
        [](py::object self, const Bound& a) {
          core::check_arg(a["name"], "name", PyType::Str);
          core::check_arg(a["num_categories"], "num_categories", PyType::Int, /*none_ok=*/true);
          a.super().attr("__init__")(a["name"]);
          if (!a["num_categories"].is_none()) self.attr("num_categories") = a["num_categories"];
        })
      .def_property("outputs", categorical_outputs)
      .def("fit", {Param("df")},
           categorical_fit)
      .def_classmethod("from_meta", {Param("meta")}, categorical_from_meta);
  base::def_kw(t, "transform", base::frame_params(), categorical_transform);
  base::def_kw(t, "inverse_transform", base::frame_params().plus({Param("produce_nans", py::bool_(true))}),
               categorical_inverse);
  t.finish();
}

}  // namespace orvane::transformer::child::categorical
