// What the value masks share: the representation text, the two leading entries of the stored
// form, the checks of the column name and of the frame's column, the base's fit and the marking
// of missing cells.  Inline, so that each mask module stays on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::privacy::masking {

namespace py = pybind11;

// The object's own class name: a subclass writes and shows its own name.
inline py::str mask_class_name(py::handle self) {
  return py::str(py::type::handle_of(self).attr("__name__"));
}

// Class(name="column"): the name is written as it is, quotes included, without escaping.
inline py::object mask_repr(py::object self) {
  return mask_class_name(self) + py::str("(name=\"") + py::str(self.attr("name")) + py::str("\")");
}

// {"__class__": <class name>, "name": <column>}; a mask's own settings follow these two.
inline py::dict mask_dict(py::handle self) {
  py::dict d;
  d["__class__"] = mask_class_name(self);
  d["name"] = self.attr("name");
  return d;
}

inline void check_mask_name(py::handle name) { core::check_arg(name, "name", core::PyType::Str); }

// A mask works on one column: a frame holding its column more than once is refused, naming it,
// before anything reads the frame (pandas would hand the mask a frame for the column).
inline void refuse_repeated_column(py::handle df, py::handle name) {
  if (!pd::is_frame(df)) return;
  py::object columns = df.attr("columns");
  if (core::truth(columns.attr("is_unique")) || !pd::has_column(df, name)) return;
  if (PyLong_Check(py::object(columns.attr("get_loc")(name)).ptr())) return;
  core::raise_value_error("Column " + core::repr_cut(name) +
                          " appears more than once in the frame; a mask needs its column once.");
}

// A mask's fit, transform or inverse over a frame `df`, its column checked first: every mask
// defines the steps that read its frame through this.
template <class Step>
auto on_own_column(Step step) {
  return [step = std::move(step)](py::object self, const core::Bound& a) {
    refuse_repeated_column(a["df"], self.attr("name"));
    return step(self, a);
  };
}

// fit(df) of a mask that learns nothing: the base's.
inline py::object base_fit(py::object, const core::Bound& a) { return a.super().attr("fit")(a["df"]); }

// A mask changes values only: a missing cell (None, NaN, NaT, pandas' NA) of the column stays
// missing.  The codes of a masked column's texts get -1 (written as None) where `column` is missing.
inline void keep_missing(py::handle column, const std::string& label, std::vector<int64_t>& codes) {
  core::Column<bool> missing = core::bool_column(pd::isna(column), label);
  for (int64_t i = 0; i < missing.size && i < static_cast<int64_t>(codes.size()); ++i) {
    if (missing[i]) codes[i] = -1;
  }
}

}  // namespace orvane::privacy::masking
