// The rows the conditional sampler keeps, joined once at the end: each trial (and the real frame)
// contributes a frame and the positions of its rows that were taken, and the result is built in
// one pass per column, already shuffled.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace orvane::complex::conditional {

namespace py = pybind11;

// The rows `positions` of `frame`, in that order; every row in order when `all`.
struct Part {
  py::object frame;
  std::vector<int64_t> positions;
  bool all = false;

  int64_t rows() const;
  // The part as a frame of its own (a copy of the rows taken, or the frame itself).
  py::object materialized() const;
};

// The parts joined and shuffled as pd.concat(frames).sample(frac=1).reset_index(drop=True) gives
// them: the same draw of NumPy's global generator, the same rows, columns and dtypes.  Done in one
// gather per column when every part has the same unique columns with the same NumPy dtypes, else
// through pandas.  `parts` must not be empty.
py::object shuffled_join(const std::vector<Part>& parts);

}  // namespace orvane::complex::conditional
