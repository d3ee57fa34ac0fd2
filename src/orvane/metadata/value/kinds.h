// Helpers shared by the column metadata kinds of this package: the numeric reading of a column
// and the members of annotations.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/numeric_text.h"
#include "core/pyclass.h"
#include "core/pandas.h"
#include "orvane/metadata/base/dovrel.h"

namespace orvane::metadata::value {

namespace py = pybind11;

// A new one-column frame holding the column `name` of `df` read as numbers: anything that is
// not a number becomes missing, so stray texts count towards the missing share instead of
// failing the extraction.  The caller's frame is not touched.
inline py::object numeric_frame(py::handle df, py::handle name) {
  return core::to_numeric_coerce(pd::column(df, name)).attr("to_frame")();
}

// The fields of an annotation's labels record that name a column, in the record's field order:
// they are the annotation's `params`, and their order is that of its member columns.
// `dataclasses_fields` is `dataclasses.fields`, from the caller's uses.
inline py::dict set_label_fields(py::handle dataclasses_fields, py::handle labels) {
  py::object fields = dataclasses_fields(labels);
  py::dict params;
  for (py::handle f : fields) {
    py::object key = f.attr("name");
    py::object value = labels.attr(key.cast<std::string>().c_str());
    if (!value.is_none()) params[key] = value;
  }
  return params;
}

// The children an annotation is given, or one text column metadata (of the class `string`, from
// the caller's uses) per member column.
inline py::object member_children(py::handle string, py::handle children, const py::dict& params,
                                  py::handle num_rows, py::handle nan_freq) {
  if (!children.is_none()) return py::reinterpret_borrow<py::object>(children);
  py::list built;
  for (auto item : params) {
    built.append(string(item.second, py::arg("num_rows") = num_rows, py::arg("nan_freq") = nan_freq));
  }
  return built;
}

// A stored annotation is rebuilt with the members it was stored with, and its labels must name
// them one for one: the writer stores the members its labels made, and each labelled column is
// looked up among the members when the annotation unfolds or is sampled.
inline void check_labelled_members(py::handle meta) {
  py::dict params = meta.attr("_params");
  py::list members;
  for (py::handle child : meta.attr("children")) members.append(child.attr("name"));
  py::list labelled;
  py::object kind = py::type::handle_of(meta).attr("__name__");
  for (auto item : params) {
    labelled.append(item.second);
    if (members.contains(item.second)) continue;
    core::raise(PyExc_ValueError,
                py::str("{} {!r} labels {!r} as its {}, but its members are {!r}: each labelled column is one "
                        "of its members.")
                    .format(kind, meta.attr("name"), item.second, item.first, members));
  }
  for (py::handle member : members) {
    if (labelled.contains(member)) continue;
    core::raise(PyExc_ValueError, py::str("{} {!r} holds the member {!r}, which none of its labels names.")
                                      .format(kind, meta.attr("name"), member));
  }
}

// A labels record built from its stored mapping, refused as Python refuses `cls(**stored)` when
// the stored value is no mapping.
inline py::object labels_from_stored(py::handle labels_cls, py::handle stored) {
  if (!PyDict_Check(stored.ptr()) && !py::hasattr(stored, "keys")) {
    core::raise_type_error(core::format(
        "%.200s() argument after ** must be a mapping, not %.200s",
        labels_cls.attr("__qualname__").cast<std::string>().c_str(),
        core::type_name(stored).c_str()));
  }
  py::dict fields;
  for (py::handle key : stored.attr("keys")()) fields[key] = stored[key];
  return labels_cls(**fields);
}

}  // namespace orvane::metadata::value
