// The constructor parameters of `Meta`, for the kinds other modules derive from it.
#pragma once

#include "core/args.h"

namespace orvane::metadata::base::meta {

// Meta(name, children=None, num_rows=None)
inline const core::Params& meta_params() {
  namespace py = pybind11;
  using core::Param;
  static const core::Params params{Param("name"), Param("children", py::none()),
                                   Param("num_rows", py::none())};
  return params;
}

}  // namespace orvane::metadata::base::meta
