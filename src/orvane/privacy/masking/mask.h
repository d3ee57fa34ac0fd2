// What the value masks share: the representation text, the two leading entries of the stored
// form, the check of the column name and the marking of missing cells.  Inline, so that each mask
// module stays on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/args.h"
#include "core/bridge.h"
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

// A mask changes values only: a missing cell (None, NaN, NaT, pandas' NA) of the column stays
// missing.  The codes of a masked column's texts get -1 (written as None) where `column` is missing.
inline void keep_missing(py::handle column, const std::string& label, std::vector<int64_t>& codes) {
  core::Column<bool> missing = core::bool_column(pd::isna(column), label);
  for (int64_t i = 0; i < missing.size && i < static_cast<int64_t>(codes.size()); ++i) {
    if (missing[i]) codes[i] = -1;
  }
}

}  // namespace orvane::privacy::masking
