// What the transformer modules share through the base: the parameter lists of the bases, the
// declaration of what a column transformer writes into each of its out columns, and the template
// of a column transformer's transform and inverse (the base reads and checks the columns and
// places the result; the transformer's kernel only computes it).
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::transformer::base {

constexpr const char* kModule = "orvane.transformer.base";
constexpr const char* kExceptions = "orvane.transformer.exceptions";

// Transformer(name)
inline const core::Params& transformer_params() {
  static const core::Params params{core::Param("name")};
  return params;
}

// SequentialTransformer and BagOfTransformers (name, transformers=None)
inline const core::Params& container_params() {
  static const core::Params params =
      transformer_params().plus({core::Param("transformers", py::none())});
  return params;
}

// transform and inverse_transform of a column transformer: (df, **kwargs).
inline const core::Params& frame_params() {
  static const core::Params params{core::Param("df")};
  return params;
}

// The keyword-taking method of the module skeleton.
using core::def_kw;

// --- declared outputs ----------------------------------------------------------------------------

// The kinds of column a transformer writes, as `ColumnOutput.kind` names them:
//   continuous   numbers in a float column, missing values NaN;
//   categorical  int64 codes 0 to num_categories, 0 being the code of a value without a code of
//                its own; with `missing_of`, the last code stands for the missing values of that
//                column (the column itself, or the one an indicator is beside);
//   values       anything else (texts, date-times, intervals): a step before the learned form.
constexpr const char* kContinuous = "continuous";
constexpr const char* kCategorical = "categorical";
constexpr const char* kValues = "values";

struct OutputUses {
  py::object output = core::use(kModule, "ColumnOutput");
};

inline py::object continuous_output(py::handle name) {
  return core::loaded<OutputUses>().output(py::str(name), kContinuous);
}

inline py::object values_output(py::handle name) {
  return core::loaded<OutputUses>().output(py::str(name), kValues);
}

inline py::object categorical_output(py::handle name, py::handle num_categories,
                                     py::handle missing_of = py::none()) {
  return core::loaded<OutputUses>().output(py::str(name), kCategorical, num_categories, missing_of);
}

inline py::object categorical_output(py::handle name, int64_t num_categories,
                                     py::handle missing_of = py::none()) {
  return categorical_output(name, py::int_(num_categories), missing_of);
}

// --- the column step -----------------------------------------------------------------------------

// What a kernel gives back for the base to place: whole columns (a Series, or an array that
// takes the frame's index) and the names of the columns it used up.
struct Placed {
  std::vector<std::pair<py::object, py::object>> columns;
  py::list dropped;

  Placed& put(py::handle name, py::handle values) {
    columns.emplace_back(py::reinterpret_borrow<py::object>(name), py::reinterpret_borrow<py::object>(values));
    return *this;
  }
  Placed& drop(py::handle name) {
    dropped.append(name);
    return *this;
  }
};

// The template of a column transformer's transform and inverse.  The columns `reads` names are
// read from the frame first (the frame's KeyError for a missing one, before anything changes);
// `kernel(columns)` computes the result; the base then places it: each column replaced whole,
// never written through (the frame may share its buffers with another, a shallow copy), an
// existing one in its place and a new one at the end, and the used-up columns removed.  A new
// array of the kernel's is placed without pandas' copy of it (`pd::put_new_column`).  The
// frame, changed in place, is returned.
template <class Kernel>
py::object column_step(py::handle df, std::initializer_list<py::object> reads, Kernel&& kernel) {
  std::vector<py::object> columns;
  columns.reserve(reads.size());
  for (const py::object& name : reads) columns.push_back(df.attr("__getitem__")(name));
  Placed placed = kernel(columns);
  for (auto& [name, values] : placed.columns) {
    // A new array the kernel made becomes the column as it is; anything else is copied by pandas.
    if (pd::is_series(values) || pd::is_ndarray(values)) {
      pd::put_new_column(df, name, values);
    } else {
      pd::set_column(df, name, pd::series(values, name, df.attr("index")));
    }
  }
  if (py::len(placed.dropped) > 0) pd::drop_columns(df, placed.dropped);
  return py::reinterpret_borrow<py::object>(df);
}

}  // namespace orvane::transformer::base
