// The parameter lists of orvane._selftest.pattern_base, for the classes other modules derive
// from it: a derived kind extends these values instead of re-declaring them.
#pragma once

#include "core/args.h"

namespace orvane::_selftest::pattern_base {

inline const core::Params& shape_params() {
  namespace py = pybind11;
  using core::Param;
  static const core::Params params{Param("name"), Param("size", py::none()),
                                   Param("tags", py::none())};
  return params;
}

}  // namespace orvane::_selftest::pattern_base
