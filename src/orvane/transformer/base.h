// The parameter lists of the transformer bases, for the transformers other modules derive from
// them, and the one way a transformer method takes the caller's further keyword arguments.
#pragma once

#include <utility>

#include "core/args.h"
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

// A method that accepts further keyword arguments besides `params`: f(self, const Bound& a),
// the further ones in a.extra_kwargs().  Column transformers ignore the keywords they do not
// name, so the containers can hand every keyword of the caller to every child.  A method that
// needs its own super captures the builder's ref() (Bound::super is not set here).
template <class F>
void def_kw(core::ClassBuilder& b, const char* name, const core::Params& params, F f) {
  core::Signature sig(name, params, /*is_method=*/true, /*var_args=*/false, /*var_kwargs=*/true);
  py::cpp_function fn(
      [sig, f = std::move(f)](py::object self, py::args args, py::kwargs kwargs) mutable {
        core::Bound bound = sig.bind(args, kwargs);
        return core::detail::call_to_object(f, self, bound);
      },
      core::detail::function_name(name));
  b.attr(name, core::detail::instance_method(std::move(fn)));
}

}  // namespace orvane::transformer::base
