// The constructor parameters of orvane.common.optimizers.standard (Keras' names and defaults)
// and the readers of their arguments, for the private optimisers that extend them.
#pragma once

#include "core/args.h"
#include "core/errors.h"
#include "core/nn/optimizers.h"
#include "core/pyobject.h"
#include "core/tensor.h"

namespace orvane::common::optimizers::standard {

namespace py = pybind11;

// Supplies, for four optimisers, a parameter list and the functions that turn the bound arguments
// into native option structs. Arguments bound against a list go through two readers:
// `optimizer_options` takes the shared settings, and the reader for that optimiser takes the rest.
// Both look arguments up by name, so a parameter renamed in a list must be renamed in its reader
// too. Numbers pass through `real_arg`, which keeps type checks and error names uniform.
inline const core::Params& adam_params() {
  using core::Param;
  // Built on the first call, since the defaults are Python objects and need a running interpreter;
  // later calls return the same list.
  static const core::Params p{Param("learning_rate", py::float_(0.001)),
                              Param("beta_1", py::float_(0.9)), Param("beta_2", py::float_(0.999)),
                              Param("epsilon", py::float_(1e-7)), Param("name", py::str("Adam")),
                              Param("clipnorm", py::none(), /*kw_only=*/true)};
  return p;
}

inline const core::Params& adadelta_params() {
  using core::Param;
  static const core::Params p{Param("learning_rate", py::float_(0.001)),
                              Param("rho", py::float_(0.95)), Param("epsilon", py::float_(1e-7)),
                              Param("name", py::str("Adadelta")),
                              Param("clipnorm", py::none(), /*kw_only=*/true)};
  return p;
}

inline const core::Params& adagrad_params() {
  using core::Param;
  static const core::Params p{Param("learning_rate", py::float_(0.001)),
                              Param("initial_accumulator_value", py::float_(0.1)),
                              Param("epsilon", py::float_(1e-7)), Param("name", py::str("Adagrad")),
                              Param("clipnorm", py::none(), /*kw_only=*/true)};
  return p;
}

inline const core::Params& sgd_params() {
  using core::Param;
  // The default rate here is 0.01, ten times that of the other three lists.
  static const core::Params p{Param("learning_rate", py::float_(0.01)),
                              Param("momentum", py::float_(0.0)), Param("nesterov", py::bool_(false)),
                              Param("name", py::str("SGD")),
                              Param("clipnorm", py::none(), /*kw_only=*/true)};
  return p;
}

// A real number: an int or a float (a bool is refused, as everywhere in the library).
inline double real_arg(py::handle value, const char* name) {
  // The match is on the exact type because Python's bool is a subclass of int: a looser test would
  // let True through as 1.0.
  if (!core::is_exact(value, core::PyType::Int) && !core::is_exact(value, core::PyType::Float)) {
    core::raise_arg_type(name, "float", value);
  }
  // An int is widened here, so 2 becomes 2.0; one too large for a double raises Python's
  // OverflowError.
  return py::float_(value.cast<py::object>()).cast<double>();
}

inline std::optional<double> optional_real_arg(py::handle value, const char* name) {
  // None means no value and stays distinct from 0.0, which comes back as a real number.
  if (value.is_none()) return std::nullopt;
  return real_arg(value, name);
}

// The variables of `var_list`: a list or tuple of tensors.
inline std::vector<torch::Tensor> var_list_arg(py::handle var_list) {
  // Subclasses of list and tuple pass, but a lone tensor or a generator is refused; an empty list
  // gives an empty vector.
  if (!py::isinstance<py::list>(var_list) && !py::isinstance<py::tuple>(var_list)) {
    core::raise_arg_type("var_list", "list", var_list);
  }
  std::vector<torch::Tensor> vars;
  for (py::handle v : var_list) vars.push_back(core::tensor_arg(v, "var_list"));
  return vars;
}

// name, learning_rate and clipnorm (absent from a list without it, as the private forms are).
inline core::nn::OptimizerOptions optimizer_options(const core::Bound& a, const core::Params& of) {
  core::check_arg(a["name"], "name", core::PyType::Str);
  core::nn::OptimizerOptions o;
  o.name = a["name"].cast<std::string>();
  o.learning_rate = real_arg(a["learning_rate"], "learning_rate");
  // `of` must be the list `a` was bound with: it is asked first so that `clipnorm` is not looked
  // up where it was never declared.
  if (of.has("clipnorm")) o.clipnorm = optional_real_arg(a["clipnorm"], "clipnorm");
  return o;
}

inline core::nn::AdamOptions adam_options(const core::Bound& a) {
  // Values are matched to fields by position, and all are doubles, so a swapped pair would still
  // compile.
  return {real_arg(a["beta_1"], "beta_1"), real_arg(a["beta_2"], "beta_2"),
          real_arg(a["epsilon"], "epsilon")};
}

inline core::nn::AdadeltaOptions adadelta_options(const core::Bound& a) {
  return {real_arg(a["rho"], "rho"), real_arg(a["epsilon"], "epsilon")};
}

inline core::nn::AdagradOptions adagrad_options(const core::Bound& a) {
  return {real_arg(a["initial_accumulator_value"], "initial_accumulator_value"),
          real_arg(a["epsilon"], "epsilon")};
}

inline core::nn::SGDOptions sgd_options(const core::Bound& a) {
  // `nesterov` is read for its truth because `real_arg` would refuse a bool.
  return {real_arg(a["momentum"], "momentum"), core::truth(a["nesterov"])};
}

}  // namespace orvane::common::optimizers::standard
