// The one pattern of the network modules' bindings.  A layer module binds its class with
// LayerBinding, which owns the constructor (options read by name from a core::Params list), the
// call (arguments read with the GIL, the kernel run in the training scope without it, the result
// handed back) and get_config; a learned-value module defines its constructor with
// def_value_init.  Also what both share: argument readers, weights as NumPy arrays, tracking of
// what Python subclasses keep in attributes, and the trampoline that lets native code call a
// Python subclass's `call`.
#pragma once

#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/errors.h"
#include "core/nn/scoped.h"
#include "core/nn/training.h"
#include "core/nn/transformation.h"
#include "core/nn/value.h"
#include "core/pyclass.h"
#include "core/tensor.h"

namespace orvane::core::nn {

namespace py = pybind11;

// ---- Arguments ---------------------------------------------------------------------------------

// Constructor arguments with the exact-type rules: a text, a plain integer, a flag (any truth
// value, as a Python `if` reads it).
std::string text_arg(py::handle value, const char* name);
int64_t int_arg(py::handle value, const char* name);
bool flag_arg(py::handle value);

// A non-empty sequence of widths.  Its last entry is taken first, so an empty or unindexable
// value fails with Python's own IndexError or TypeError; each entry must be a plain integer
// (TypeError naming `entry_name`, the argument of the sub-layer it sizes).
std::vector<int64_t> sizes_arg(py::handle sizes, const char* entry_name);

// A shape: a list or tuple of plain non-negative integers (TypeError "expected tuple" for
// anything else, ValueError for a negative size).
std::vector<int64_t> shape_arg(py::handle shape);

// The `training` named argument of a call: None or absent leaves the enclosing flag in force.
std::optional<bool> training_flag(const py::dict& kwargs);

// A layer input: a torch.Tensor (TypeError naming `name` otherwise), as float32 as Keras casts
// inputs to the layer's type; the autograd graph is kept.
torch::Tensor layer_input(py::handle inputs, const char* name = "inputs");

// ---- Results -----------------------------------------------------------------------------------

// Python objects of sub-layers, in order.
template <class Holder>
py::list layer_list(const std::vector<Holder>& layers) {
  py::list out;
  for (const auto& layer : layers) out.append(py::cast(layer.ptr()));
  return out;
}

// A sub-layer held by a holder, None for an empty one (an option switched off).
template <class Holder>
py::object layer_or_none(const Holder& layer) {
  return layer ? py::cast(layer.ptr()) : py::none();
}

// A tensor for Python, None for an undefined one (a variable switched off).
inline py::object tensor_or_none(const torch::Tensor& t) {
  return t.defined() ? to_python(t) : py::none();
}

py::list tensor_list(const std::vector<torch::Tensor>& values);

// ---- Configuration -----------------------------------------------------------------------------

// The entries a layer's configuration starts with, chosen from "name", "trainable", "dtype",
// "input_size" and "output_size" (always in that order).  kLayerConfig is what the library's
// layers give; the base Transformation gives kBaseConfig (Keras' base, with "dtype").
using ConfigKeys = std::vector<const char*>;
extern const ConfigKeys kBaseConfig;
extern const ConfigKeys kLayerConfig;
py::dict base_config(const TransformationImpl& layer, const ConfigKeys& keys);

// ---- Weights -----------------------------------------------------------------------------------

// The variables of get_weights, each a float32 NumPy copy.
py::list get_weights(const torch::nn::Module& module);
// Writes `values` (a list or tuple of arrays, one per variable of get_weights, of the same
// shapes) into the variables; checks everything before writing anything.
void set_weights(torch::nn::Module& module, const std::string& layer_name, py::handle values);

// The native object an instance of a native class holds, or none while its __init__ has not
// run (pybind11 refuses to hand out the holder of an instance that holds nothing yet).
template <class T>
std::shared_ptr<T> held(py::handle self) {
  try {
    return self.cast<std::shared_ptr<T>>();
  } catch (const py::cast_error&) {
    return nullptr;
  }
}

// ---- Tracking of attributes --------------------------------------------------------------------

// What an owner tracks in its attributes: layers, and lists or tuples of them (an empty one
// included, so that what is appended to it later keeps the attribute's place); a learned value
// also tracks learned values and torch.nn.Parameter objects (a layer's own variables come from
// add_weight).
enum class Owner { Layer, Value };

// The variables of a sub-layer or a learned value (a learned value only for Owner::Value), or
// none for any other object.
std::shared_ptr<torch::nn::Module> module_of(py::handle value, Owner owner);
// Whether `value` is a layer or a list or tuple holding one (what a layer refuses to track
// before its constructor ran).
bool holds_layers(py::handle value);

// `value`, assigned to attribute `attr`, becomes a variable or sub-module of `module` under that
// name; a child registered already (by a C++ constructor) is not registered twice.  Does nothing
// for other values.
void track(torch::nn::Module& module, Owner owner, const std::string& attr, py::handle value);
// Tracks anew every list or tuple held in an attribute of `self`, so that layers appended to a
// list after it was assigned (the usual way to fill `self.layers = []`) belong to the owner when
// its variables are read.
void track_lists(py::handle self, torch::nn::Module& module, Owner owner);

// ---- Layers ------------------------------------------------------------------------------------

// A layer constructed from Python whose class is a Python subclass: native callers of forward
// reach the subclass's `call` (with the tensor alone; the training flag travels in the scope).
// `Registered` is the class bound to Python that `Base` is (or derives from).
template <class Base, class Registered = Base>
class PyTransformation : public Base {
 public:
  using Base::Base;
  torch::Tensor forward(const torch::Tensor& inputs) override {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const Registered*>(this), "call");
    if (!override) return Base::forward(inputs);
    return layer_input(override(to_python(inputs)));
  }
};

namespace detail {

// The body of every native call: binds the arguments, reads the inputs with the GIL held
// (`read(bound)`; argument errors are Python errors), opens the training scope of the
// `training` argument, runs `run(inputs)` without the GIL (kernel errors are C++ exceptions,
// translated once the GIL is back) and hands the result to Python.
template <class Read, class Run>
py::object native_call(const Signature& sig, const py::args& args, const py::kwargs& kwargs,
                       const Read& read, const Run& run) {
  Bound b = sig.bind(args, kwargs);
  auto inputs = read(b);
  TrainingScope scope(training_flag(b.extra_kwargs()));
  using Result = std::decay_t<decltype(run(inputs))>;
  std::optional<Result> result;
  {
    py::gil_scoped_release release;
    result.emplace(run(inputs));
  }
  using core::to_python;
  return to_python(*result);
}

}  // namespace detail

// Binds the layer class `Impl` (a subclass of Transformation with a `__dict__`, held by
// shared_ptr):
//
//   nn::LayerBinding<DenseTransformationImpl>(m, "DenseTransformation", doc)
//       .init(kParams, [](const core::Bound& a) { return DenseTransformationOptions(...); })
//       .call()                                   // call(inputs, **kwargs): Impl::forward
//       .config(nn::kLayerConfig, [](const DenseTransformationImpl& s, py::dict& c) { ... })
//       .cls().def_property_readonly(...);
template <class Impl>
class LayerBinding {
 public:
  using Class = py::class_<Impl, TransformationImpl, PyTransformation<Impl>, std::shared_ptr<Impl>>;
  using Options = std::decay_t<decltype(std::declval<Impl&>().options)>;

  LayerBinding(py::module_& m, const char* name, const char* doc)
      : cls_(m, name, doc, py::dynamic_attr(), py::multiple_inheritance()) {}

  // `__init__(<params>)`: the layer built from the options `make` reads from the arguments by
  // name; a Python subclass gets the trampoline.
  LayerBinding& init(const Params& params, std::function<Options(const Bound&)> make) {
    auto sig = std::make_shared<Signature>("__init__", params);
    auto options = [sig, make](const py::args& args, const py::kwargs& kwargs) {
      return make(sig->bind(args, kwargs));
    };
    cls_.def(py::init(
        [options](py::args args, py::kwargs kwargs) {
          return std::make_shared<Impl>(options(args, kwargs));
        },
        [options](py::args args, py::kwargs kwargs) {
          return std::make_shared<PyTransformation<Impl>>(options(args, kwargs));
        }));
    core::detail::set_signature(cls_.attr("__init__"), sig->text("self"));
    return *this;
  }

  // The calls defined after this one run inside the library's name scope of the layer and
  // method (the decorator of `module`, orvane.common.module).
  LayerBinding& name_scoped(py::handle module) {
    scope_module_ = py::reinterpret_borrow<py::object>(module);
    return *this;
  }

  // `call(inputs, **kwargs)`: the layer's own forward (qualified, so that a Python override's
  // super().call does not come back to the override).
  LayerBinding& call() {
    return call({Param("inputs")}, [](const Bound& a) { return layer_input(a["inputs"]); },
                [](Impl& self, const torch::Tensor& x) { return self.Impl::forward(x); });
  }

  // `call(<params>, **kwargs)`: `read(a)` gives the native inputs (with the GIL: checks raise
  // Python errors), `run(self, inputs)` the result (without the GIL: errors are kernel errors),
  // which core::to_python (or an overload beside the result's type) hands to Python.
  template <class Read, class Run>
  LayerBinding& call(const Params& params, Read read, Run run) {
    auto sig = std::make_shared<Signature>("call", params, /*is_method=*/true,
                                           /*var_args=*/false, /*var_kwargs=*/true);
    auto body = [sig, read, run](Impl& self, py::args args, py::kwargs kwargs) {
      return detail::native_call(*sig, args, kwargs, read,
                                 [&self, &run](const auto& inputs) { return run(self, inputs); });
    };
    py::cpp_function fn(body, py::name("call"), py::is_method(cls_));
    core::detail::set_signature(fn, sig->text("self"));
    if (scope_module_) {
      cls_.attr("call") = nn::name_scoped(scope_module_, fn);
    } else {
      cls_.attr("call") = fn;
    }
    return *this;
  }

  // `get_config()`: the base entries `keys`, then what `extra(self, config)` adds.
  template <class Extra>
  LayerBinding& config(const ConfigKeys& keys, Extra extra) {
    cls_.def("get_config", [keys, extra](const Impl& self) {
      py::dict config = base_config(self, keys);
      extra(self, config);
      return config;
    });
    return *this;
  }
  LayerBinding& config(const ConfigKeys& keys) {
    return config(keys, [](const Impl&, py::dict&) {});
  }

  Class& cls() { return cls_; }

 private:
  Class cls_;
  py::object scope_module_;
};

// ---- Learned values ----------------------------------------------------------------------------

// What a native constructor makes: the native object, and the attributes the instance
// holds in Python once it holds the object (set through __setattr__, so they are tracked).
template <class T>
struct MadeValue {
  MadeValue(std::shared_ptr<T> value) : value(std::move(value)) {}  // NOLINT: implicit on purpose
  MadeValue(std::shared_ptr<T> value, std::vector<std::pair<const char*, py::object>> attributes)
      : value(std::move(value)), attributes(std::move(attributes)) {}
  std::shared_ptr<T> value;
  std::vector<std::pair<const char*, py::object>> attributes;
};

// Defines `__init__(<params>)` of the native class `cls` (bound to T, held by shared_ptr): the
// arguments read by name, `make(class_name, a)` builds the native object, where `class_name` is
// the name of the instance's most derived class (a Python subclass's included; a layer name
// needs it).  pybind11's own constructor takes the object made, so no internals of pybind11 are
// needed to place it in the instance.
template <class T, class Cls, class Make>
void def_native_init(Cls& cls, const Params& params, Make make) {
  // The native constructor takes the object made; it is reached only through the __init__ below.
  cls.def(py::init([](py::capsule made) { return *made.get_pointer<std::shared_ptr<T>>(); }));
  py::object native_init = cls.attr("__init__");
  auto sig = std::make_shared<Signature>("__init__", params);
  auto init = [sig, make, native_init](py::object self, py::args args, py::kwargs kwargs) {
    Bound a = sig->bind(args, kwargs);
    std::string class_name = py::str(py::type::handle_of(self).attr("__name__"));
    MadeValue<T> made = make(class_name, a);
    native_init(self, py::capsule(static_cast<const void*>(&made.value)));
    for (auto& [name, value] : made.attributes) self.attr(name) = value;
  };
  py::cpp_function fn(init, py::name("__init__"), py::is_method(cls));
  core::detail::set_signature(fn, sig->text("self"));
  cls.attr("__init__") = fn;
}

// The constructor of a learned-value class.
template <class T, class Cls, class Make>
void def_value_init(Cls& cls, const Params& params, Make make) {
  def_native_init<T>(cls, params, std::move(make));
}

// A class method `name` of `cls`: f(cls, ...) with the given pybind11 argument names.
template <class F, class... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
  core::detail::describe_bound(fn);
  cls.attr(name) = core::detail::class_method(std::move(fn));
}

}  // namespace orvane::core::nn
