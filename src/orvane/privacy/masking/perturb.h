// What the typo and whitespace masks share: the check that a column holds only texts (and missing
// values, which stay as they are), the rows and operations drawn from the mask's NumPy generator,
// each value's errer key, and the change of the picked rows.  Inline, so that each mask module
// stays on its own.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "core/cells.h"
#include "core/bridge.h"
#include "core/module.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/secure_random.h"
#include "orvane/privacy/masking/mask.h"
#include "orvane/privacy/masking/strerrer.h"

namespace orvane::privacy::masking::perturb {

namespace se = strerrer;

// The key of each value's errer: from the seed and the text, or secure bytes without a seed.
struct Keys {
  bool seeded = false;
  uint64_t seed = 0;
  core::SecureBytes secure;
  uint64_t of(std::string_view text) { return seeded ? se::stream_key(seed, text) : secure.next64(); }
};

inline Keys keys_of(py::handle self) {
  py::object seed = self.attr("_seed");
  Keys k;
  k.seeded = !seed.is_none();
  if (k.seeded) k.seed = py::int_(seed).attr("__and__")(py::int_(UINT64_MAX)).cast<uint64_t>();
  return k;
}

// kAttempts draws in [0, choices) for each of `n` values, in one call of the generator.
inline py::array_t<int64_t> op_draws(py::handle self, int64_t n, int64_t choices) {
  py::object rng = self.attr("_random_number_generator");
  return rng.attr("integers")(0, choices, py::make_tuple(n, se::kAttempts), py::arg("dtype") = "int64");
}

// The rows of a column that hold a text: every value must be a str or missing.  Missing values
// have no text to change and stay as they are.
inline std::vector<int64_t> text_rows(py::handle name, py::array values) {
  py::object infer_dtype = py::module_::import("pandas.api.types").attr("infer_dtype");
  std::vector<int64_t> rows;
  // A column of texts only, the usual one, needs no missing mask.
  if (infer_dtype(values, py::arg("skipna") = false).cast<std::string>() == "string") {
    rows.resize(static_cast<size_t>(py::len(values)));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int64_t>(i);
    return rows;
  }
  py::array missing_cells = pd::isna(values);
  // infer_dtype's own skipping keeps NaT as a date-time, so the missing cells are left out first.
  py::object present = values[pd::numpy().attr("logical_not")(missing_cells)];
  const std::string k = infer_dtype(present, py::arg("skipna") = false).cast<std::string>();
  if (k != "string" && k != "empty") {
    core::raise_value_error(py::str(name).cast<std::string>() + " must be a string column, it contains non-string values.");
  }
  core::Column<bool> missing = core::bool_column(missing_cells, core::column_label(name));
  rows.reserve(static_cast<size_t>(missing.size));
  for (int64_t i = 0; i < missing.size; ++i) {
    if (!missing[i]) rows.push_back(i);
  }
  return rows;
}

// The typo transform of one mask: int(texts x rate) of the rows that hold a text drawn by one
// `choice`, each changed by `change(text, key, draws)`; the column is replaced once every new text
// is made.
template <class F>
py::object perturb_rows(py::handle self, py::object df, double rate, int64_t choices, F change) {
  py::object name = self.attr("name");
  py::object column = df[name];
  if (pd::length(column) == 0) return df;
  // Only the picked values are read as texts.
  py::array values = pd::numpy().attr("ascontiguousarray")(pd::to_objects(column));
  const std::vector<int64_t> present = text_rows(name, values);
  const int64_t n = static_cast<int64_t>(present.size());
  const int64_t k = static_cast<int64_t>(static_cast<double>(n) * rate);
  if (k < 0 || k > n) {
    core::raise_value_error(core::format("The rate picks %lld of %lld rows; it must lie between 0 and 1",
                                         (long long)k, (long long)n));
  }
  py::object rng = self.attr("_random_number_generator");
  py::array_t<int64_t> picks = rng.attr("choice")(n, py::arg("size") = k, py::arg("replace") = false);
  py::array_t<int64_t> ops = op_draws(self, k, choices);
  Keys keys = keys_of(self);
  const int64_t* p = picks.data();
  const int64_t* o = ops.data();
  std::vector<int64_t> r(static_cast<size_t>(k));
  for (int64_t j = 0; j < k; ++j) {
    if (p[j] < 0 || p[j] >= n) core::raise_value_error("The generator picked a row outside the column");
    r[j] = present[static_cast<size_t>(p[j])];
  }
  const core::ObjectCells cells = core::object_cells(values, core::column_label(name));
  std::vector<std::string_view> texts(static_cast<size_t>(k));
  for (int64_t j = 0; j < k; ++j) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(cells[r[j]], &size);
    if (data == nullptr) throw py::error_already_set();
    texts[j] = std::string_view(data, static_cast<size_t>(size));
  }
  std::vector<std::string> changed(static_cast<size_t>(k));
  {
    py::gil_scoped_release release;
    for (int64_t j = 0; j < k; ++j) changed[j] = change(texts[j], keys.of(texts[j]), o + j * se::kAttempts);
  }
  py::array out = values.attr("copy")();
  for (int64_t j = 0; j < k; ++j) out[py::int_(r[j])] = py::str(changed[j]);
  pd::set_column(df, name, pd::series(out, name, df.attr("index")));
  return df;
}

// One value of `_generate_typo` or `_modify_whitespace`.
template <class F>
py::object perturb_one(py::handle self, py::handle string, int64_t choices, F change) {
  const std::string text = string.cast<std::string>();
  py::array_t<int64_t> ops = op_draws(self, 1, choices);
  Keys keys = keys_of(self);
  return py::str(change(text, keys.of(text), ops.data()));
}

// A rate as a double: any real number passes (an integer, a NumPy scalar, a Fraction), anything
// else is a TypeError; NaN and the infinities pick no count of rows and are a ValueError.
inline py::float_ checked_rate(py::handle rate, const char* name) {
  const bool real = PyFloat_Check(rate.ptr()) || PyLong_Check(rate.ptr()) ||
                    py::isinstance(rate, core::use("numbers", "Real"));
  if (!real) core::raise_type_error(core::arg_type_text(name, "float", rate));
  const double r = py::float_(py::reinterpret_borrow<py::object>(rate)).cast<double>();
  if (!std::isfinite(r)) core::raise_value_error(core::format("%s must be a finite number", name));
  return py::float_(r);
}

// The constructor of a perturbing mask: the column, the share `rate_key` of the rows each
// transform changes, and the seed of the mask's NumPy generator (`default_rng(seed)`).
inline void init_rate_mask(py::object self, const Bound& a, const char* rate_key, py::handle default_rng) {
  check_mask_name(a["name"]);
  py::float_ rate = checked_rate(a[rate_key], rate_key);
  core::check_arg(a["seed"], "seed", PyType::Int, /*none_ok=*/true);
  a.super().attr("__init__")(a["name"]);
  self.attr(rate_key) = rate;
  self.attr("_seed") = a["seed"];
  self.attr("_random_number_generator") = default_rng(a["seed"]);
}

}  // namespace orvane::privacy::masking::perturb
