// The constructor parameters of the column-metadata kinds, for the kinds other modules derive
// from them: each list extends its base's.
#pragma once

#include "core/args.h"
#include "orvane/metadata/base/meta.h"

namespace orvane::metadata::base::dovrel {

// ValueMeta(name, children=None, nan_freq=None, num_rows=None)
inline const core::Params& value_meta_params() {
  namespace py = pybind11;
  static const core::Params params =
      meta::meta_params().after("children", {core::Param("nan_freq", py::none())});
  return params;
}

// Nominal(name, children=None, categories=None, nan_freq=None, num_rows=None)
inline const core::Params& nominal_params() {
  namespace py = pybind11;
  static const core::Params params =
      value_meta_params().after("children", {core::Param("categories", py::none())});
  return params;
}

// Ordinal(name, children=None, categories=None, nan_freq=None, min=None, max=None, num_rows=None)
inline const core::Params& ordinal_params() {
  namespace py = pybind11;
  static const core::Params params = nominal_params().after(
      "nan_freq", {core::Param("min", py::none()), core::Param("max", py::none())});
  return params;
}

// Affine, Scale, Ring (name, children=None, categories=None, nan_freq=None, num_rows=None,
// unit_meta=None)
inline const core::Params& affine_params() {
  namespace py = pybind11;
  static const core::Params params = nominal_params().plus({core::Param("unit_meta", py::none())});
  return params;
}

}  // namespace orvane::metadata::base::dovrel
