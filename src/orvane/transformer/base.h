// The parameter lists of the transformer bases, for the transformers other modules derive from
// them, and the one way a transformer method takes the caller's further keyword arguments.
#pragma once

#include <utility>

#include "core/args.h"
#include "core/module.h"
#include "core/pyclass.h"

namespace orvane::transformer::base {

namespace py = pybind11;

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

}  // namespace orvane::transformer::base
