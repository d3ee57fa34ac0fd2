// The network layer base Transformation: a native class over a libtorch module, subclassed by
// the library's layers in other modules and by Python classes, whose `call` native code reaches
// through the trampoline.
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/transformation.h"

#include <pybind11/stl.h>

#include <unordered_set>

namespace orvane::common::transformations::transformation {
namespace {

namespace nn = core::nn;
using nn::TransformationImpl;

// What this module uses from other modules; torch first, for the tensor casters.
struct Uses {
  py::object float32 = core::use("torch", "float32");
  py::object get_initializer = core::use("orvane.common.util", "get_initializer");  // add_weight's
};
const Uses& uses() { return core::loaded<Uses>(); }

void check_dtype(py::handle dtype) {
  if (dtype.is_none()) return;
  if (PyUnicode_Check(dtype.ptr()) && dtype.cast<std::string>() == "float32") return;
  if (dtype.equal(uses().float32)) return;
  core::raise_value_error(core::format("layers hold float32 variables only, got dtype %s",
                                       core::repr_cut(dtype).c_str()));
}

nn::TransformationOptions options(const Bound& a) {
  std::string name = nn::text_arg(a["name"], "name");
  int64_t input_size = nn::int_arg(a["input_size"], "input_size");
  int64_t output_size = nn::int_arg(a["output_size"], "output_size");
  check_dtype(a["dtype"]);
  return nn::TransformationOptions(name, input_size, output_size);
}

nn::Initializer initializer_arg(py::handle init) {
  // Keras' default for float variables.
  if (init.is_none()) return nn::Initializer::named("glorot-uniform");
  if (PyUnicode_Check(init.ptr())) {
    return uses().get_initializer(init).cast<nn::Initializer>();
  }
  if (!py::isinstance<nn::Initializer>(init)) core::raise_arg_type("initializer", "Initializer", init);
  return init.cast<nn::Initializer>();
}

py::object add_weight(TransformationImpl& self, const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "add_weight", {Param("name"), Param("shape", py::none()), Param("dtype", py::none()),
                     Param("initializer", py::none()), Param("trainable", py::bool_(true))});
  Bound a = sig.bind(args, kwargs);
  std::string name = nn::text_arg(a["name"], "name");
  py::object shape = a["shape"];
  std::vector<int64_t> sizes = shape.is_none() ? std::vector<int64_t>() : nn::shape_arg(shape);
  check_dtype(a["dtype"]);
  nn::Initializer init = initializer_arg(a["initializer"]);
  // Keras takes a name already used (variables are kept by position, not by name): the new one
  // is registered under a free key, after the others, so the order of get_weights and
  // set_weights is the order of the calls.
  return core::to_python(
      self.add_weight(self.free_name(name), sizes, init, nn::flag_arg(a["trainable"])));
}

// The variables of get_weights; `trainable` selects parameters (true) or buffers (false).
py::list variables(TransformationImpl& self, std::optional<bool> trainable) {
  // The order and the single listing of nn::weights, split into parameters and buffers.
  std::unordered_set<const void*> parameters;
  for (const auto& p : self.parameters(true)) parameters.insert(p.unsafeGetTensorImpl());
  py::list out;
  for (const auto& [name, t] : nn::weights(self)) {
    bool is_parameter = parameters.count(t.unsafeGetTensorImpl()) > 0;
    if (!trainable.has_value() || *trainable == is_parameter) out.append(core::to_python(t));
  }
  return out;
}

// The layer of a layer object, its lists of sub-layers tracked anew (see nn::track_lists).
TransformationImpl& tracked(py::handle self) {
  auto& layer = self.cast<TransformationImpl&>();
  nn::track_lists(self, layer, nn::Owner::Layer);
  return layer;
}

void set_attribute(py::object self, py::str name, py::object value) {
  // Before __init__ the instance holds no C++ layer to track into.
  std::shared_ptr<TransformationImpl> layer = nn::held<TransformationImpl>(self);
  bool constructed = layer != nullptr;
  bool layers = nn::holds_layers(value);
  if (layers && !constructed) {
    core::raise(PyExc_RuntimeError,
                "a sub-layer was assigned before Transformation.__init__ was called");
  }
  // An empty list, to be filled with layers, takes its place among the sub-layers now.
  if (constructed && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) &&
      py::len(value) == 0) {
    layers = true;
  }
  // Set first: an attribute that cannot be set (a read-only property) must leave the variables
  // as they were.
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
  if (layers) nn::track(*layer, nn::Owner::Layer, name.cast<std::string>(), value);
}

}  // namespace

PYBIND11_MODULE(transformation, m) {
  uses();

  using Trampoline = nn::PyTransformation<nn::BaseTransformationImpl, TransformationImpl>;
  auto sig = std::make_shared<core::Signature>(
      "__init__", core::Params{Param("name"), Param("input_size"), Param("output_size"),
                               Param("dtype", py::none())});
  static const core::Signature call_sig("call", {Param("inputs")}, /*is_method=*/true,
                                        /*var_args=*/false, /*var_kwargs=*/true);

  py::class_<TransformationImpl, Trampoline, std::shared_ptr<TransformationImpl>>(
      m, "Transformation",
      "A network layer: a name, input and output widths, variables and a call on tensors.",
      py::dynamic_attr())
      .def(py::init(
          [sig](py::args args, py::kwargs kwargs) -> std::shared_ptr<TransformationImpl> {
            return std::make_shared<nn::BaseTransformationImpl>(options(sig->bind(args, kwargs)));
          },
          [sig](py::args args, py::kwargs kwargs) {
            return std::make_shared<Trampoline>(options(sig->bind(args, kwargs)));
          }))
      .def("__call__",
           [](py::object self, py::args args, py::kwargs kwargs) {
             nn::TrainingScope scope(nn::training_flag(kwargs));
             return self.attr("call")(*args, **kwargs);
           })
      // The base has no call of its own: NotImplementedError, through the same native call as
      // every layer's.
      .def("call",
           [](TransformationImpl& self, py::args args, py::kwargs kwargs) {
             return nn::detail::native_call(
                 call_sig, args, kwargs, [](const Bound& a) { return nn::layer_input(a["inputs"]); },
                 [&self](const torch::Tensor& x) { return self.TransformationImpl::forward(x); });
           })
      .def("build", [](TransformationImpl&, py::args, py::kwargs) {})
      .def("add_weight", &add_weight)
      .def("add_regularization_weights",
           [](TransformationImpl& self, py::object variable) {
             self.add_regularization_weights(core::tensor_arg(variable, "variable"));
           },
           py::arg("variable"))
      .def_property_readonly("regularization_losses",
                             [](TransformationImpl& self) {
                               return nn::tensor_list(self.regularization_losses());
                             })
      .def("get_config",
           [](TransformationImpl& self) { return nn::base_config(self, nn::kBaseConfig); })
      .def("get_weights", [](py::object self) { return nn::get_weights(tracked(self)); })
      .def("set_weights",
           [](py::object self, py::object weights) {
             auto& layer = tracked(self);
             nn::set_weights(layer, layer.name(), weights);
           },
           py::arg("weights"))
      .def_property_readonly("weights",
                             [](py::object self) { return variables(tracked(self), std::nullopt); })
      .def_property_readonly("trainable_weights",
                             [](py::object self) { return variables(tracked(self), true); })
      .def_property_readonly("non_trainable_weights",
                             [](py::object self) { return variables(tracked(self), false); })
      .def_property_readonly("name", &TransformationImpl::name)
      // Renames the layer's options, the one source of its configuration.
      .def_property("_name", &TransformationImpl::name,
                    [](TransformationImpl& self, py::object name) {
                      self.set_name(nn::text_arg(name, "_name"));
                    })
      .def_property_readonly("input_size", &TransformationImpl::input_size)
      .def_property_readonly("output_size", &TransformationImpl::output_size)
      .def("__setattr__", &set_attribute);
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::transformation
