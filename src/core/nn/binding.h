// What every layer module's binding shares: the training flag and input of a call, the base
// configuration, weights as NumPy arrays, tracking of sub-layers that Python subclasses keep in
// attributes, and the trampoline that lets native code call a Python subclass's `call`.
#pragma once

#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include <optional>

#include "core/args.h"
#include "core/errors.h"
#include "core/nn/training.h"
#include "core/tensor.h"
#include "core/nn/transformation.h"

namespace orvane::core::nn {

namespace py = pybind11;

// Constructor arguments with the exact-type rules: a text, a plain integer, a flag (any truth
// value, as a Python `if` reads it).
std::string text_arg(py::handle value, const char* name);
int64_t int_arg(py::handle value, const char* name);
bool flag_arg(py::handle value);

// A non-empty sequence of widths.  Its last entry is taken first, so an empty or unindexable
// value fails with Python's own IndexError or TypeError; each entry must be a plain integer
// (TypeError naming `entry_name`, the argument of the sub-layer it sizes).
std::vector<int64_t> sizes_arg(py::handle sizes, const char* entry_name);

// Python objects of sub-layers, in order.
template <class Holder>
py::list layer_list(const std::vector<Holder>& layers) {
  py::list out;
  for (const auto& layer : layers) out.append(py::cast(layer.ptr()));
  return out;
}

// The `training` named argument of a call: None or absent leaves the enclosing flag in force.
std::optional<bool> training_flag(const py::kwargs& kwargs);

// A layer input: a torch.Tensor (TypeError naming `inputs` otherwise), as float32 as Keras casts
// inputs to the layer's type; the autograd graph is kept.
torch::Tensor layer_input(py::handle inputs);

// {"name", "trainable", "dtype", "input_size", "output_size"}.
py::dict base_config(const TransformationImpl& layer);

// The variables of get_weights, each a float32 NumPy copy.
py::list get_weights(const torch::nn::Module& module);
// Writes `values` (a list or tuple of arrays, one per variable of get_weights, of the same
// shapes) into the variables; checks everything before writing anything.
void set_weights(torch::nn::Module& module, const std::string& layer_name, py::handle values);

// Called by `__setattr__` of every layer: a layer, or a list or tuple of layers (empty ones
// included), assigned to an attribute becomes a sub-module under the attribute's name, so its
// variables belong to the owner.  Does nothing for other values.
void track(TransformationImpl& owner, const std::string& attr, py::handle value);
// Tracks anew every list or tuple held in an attribute of `self` (a layer object), so that
// layers appended to a list after it was assigned (the usual way to fill `self.layers = []`)
// belong to the owner when its variables are read.
void track_lists(py::handle self);

// The body of a native `call(inputs, **kwargs)`: binds the arguments with Python's texts, sets
// the training flag for everything the call reaches, runs `forward` with the GIL released and
// raises NotImplementedError for a NotImplemented.
template <class F>
py::object call_native(const py::args& args, const py::kwargs& kwargs, F&& forward) {
  static const Signature sig("call", {Param("inputs")}, /*is_method=*/true, false,
                             /*var_kwargs=*/true);
  Bound b = sig.bind(args, kwargs);
  torch::Tensor x = layer_input(b.at(0));
  TrainingScope scope(training_flag(kwargs));
  torch::Tensor y;
  bool not_implemented = false;
  {
    py::gil_scoped_release release;
    try {
      y = forward(x);
    } catch (const NotImplemented&) {
      not_implemented = true;
    }
  }
  if (not_implemented) raise_not_implemented();
  return py::cast(y);
}

// A layer constructed from Python whose class is a Python subclass: native callers of forward
// reach the subclass's `call` (with the tensor alone; the training flag travels in the scope).
template <class Base>
class PyTransformation : public Base {
 public:
  using Base::Base;
  torch::Tensor forward(const torch::Tensor& inputs) override {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const Base*>(this), "call");
    if (!override) return Base::forward(inputs);
    return layer_input(override(py::cast(inputs)));
  }
};

// The constructor of a layer class from a function of (args, kwargs) to its options: the
// native type for the library's class, the trampoline for a Python subclass.
template <class Impl, class MakeOptions>
auto layer_init(MakeOptions make) {
  return py::init(
      [make](py::args args, py::kwargs kwargs) { return std::make_shared<Impl>(make(args, kwargs)); },
      [make](py::args args, py::kwargs kwargs) {
        return std::make_shared<PyTransformation<Impl>>(make(args, kwargs));
      });
}

// A tensor for Python, None for an undefined one (a variable switched off).
inline py::object tensor_or_none(const torch::Tensor& t) {
  return t.defined() ? py::cast(t) : py::none();
}

// Registers `Impl` (held by shared_ptr) as a subclass of Transformation in `m`.
template <class Impl>
using LayerClass = py::class_<Impl, TransformationImpl, PyTransformation<Impl>, std::shared_ptr<Impl>>;

template <class Impl>
LayerClass<Impl> layer_class(py::module_& m, const char* name, const char* doc) {
  return LayerClass<Impl>(m, name, doc, py::dynamic_attr(), py::multiple_inheritance());
}

}  // namespace orvane::core::nn
