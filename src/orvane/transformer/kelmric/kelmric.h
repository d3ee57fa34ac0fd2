// What the files of the difference transformer's module share: the modules it uses, the helpers
// that move columns between pandas and the native loops, and the method bodies each file
// defines for the class that kelmric.cpp assembles.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/module.h"

namespace orvane::transformer::kelmric {

// Only pandas and NumPy: the transformer loads no other module of the library.
struct Uses {
  py::module_ pandas = py::module_::import("pandas");
  py::module_ numpy = py::module_::import("numpy");
  py::object take = core::use("pandas.api.extensions", "take");
};
const Uses& uses();

// The library's own functions of the methods that a fast path replaces while nobody overrode
// them, set by the module's init.
struct Own {
  py::object join_df;
};
Own& own();

// An AssertionError with the given text, whatever the interpreter's assertion mode: these checks
// guard the joins, and skipping them gives silently wrong frames.
void check(bool ok, py::handle message);

// A column's values as a contiguous one-dimensional NumPy array: as they are (`as_object` false),
// or as Python objects.
py::array values_of(py::handle column, bool as_object = false);
// pandas.factorize(values, sort=sort) as (codes, uniques): codes are int64, -1 for missing.
std::pair<std::vector<int64_t>, py::object> factorize(py::handle values, bool sort = false);
// values.take(positions) with -1 giving the dtype's missing value.
py::object take(py::handle values, const std::vector<int64_t>& positions);

// The categories of a column as codes, once per distinct value and type (1, 1.0 and True stay
// apart, and so do None, NaN and NaT): each code's first row and whether it stands for a missing
// value, and the column's values as Python objects.
struct Categories {
  std::vector<int64_t> codes;
  std::vector<int64_t> first_rows;
  std::vector<uint8_t> missing;
  py::array objects;
};
Categories categories(py::handle column);

// An object array of one shared object per code (`distinct[code]`; None where the code is -1).
py::array objects_by_code(const std::vector<py::object>& distinct, const std::vector<int64_t>& codes);
// An object array of the objects of `objects` at `rows`.
py::array objects_at(const py::array& objects, const std::vector<int64_t>& rows);

// A row number held by a path cell: an integer (a NumPy one too) or a float without fraction;
// anything else is refused with a TypeError naming `what`.
int64_t whole_number(py::handle value, const char* what);

// Method bodies of the other files.
namespace postprocess {
void define(core::ClassBuilder& b);
}
namespace search {
void define(core::ClassBuilder& b);
}

}  // namespace orvane::transformer::kelmric
