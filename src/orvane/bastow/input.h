// How the command reads its input CSV.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::bastow {

namespace py = pybind11;

// The frame of the input file `in_file`, as pandas reads it, with two corrections that need the
// file's texts, so the file is read a second time (an input that is no regular file, a pipe, is
// first copied): a header that names a column twice is refused (pandas renames the repeat), and a
// column pandas reads as numbers whose texts a number would lose ("007", "+4930...") keeps its
// texts.
py::object read_input(py::handle in_file);

}  // namespace orvane::bastow
