// The network layer base Transformation: a native class over a libtorch module, subclassed by
// the library's layers in other modules and by Python classes, whose `call` native code reaches
// through the trampoline.
#include "core/nn/binding.h"
#include "core/nn/transformation.h"

#include <pybind11/stl.h>

#include <unordered_set>

namespace orvane::common::transformations::transformation {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;
namespace nn = core::nn;
using nn::TransformationImpl;

void check_dtype(py::handle dtype) {
  if (dtype.is_none()) return;
  if (PyUnicode_Check(dtype.ptr()) && dtype.cast<std::string>() == "float32") return;
  if (dtype.equal(py::module_::import("torch").attr("float32"))) return;
  core::raise_value_error(core::format("layers hold float32 variables only, got dtype %s",
                                       core::repr_cut(dtype).c_str()));
}

nn::TransformationOptions options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "__init__", {Param("name"), Param("input_size"), Param("output_size"),
                   Param("dtype", py::none())});
  Bound b = sig.bind(args, kwargs);
  std::string name = nn::text_arg(b.at(0), "name");
  int64_t input_size = nn::int_arg(b.at(1), "input_size");
  int64_t output_size = nn::int_arg(b.at(2), "output_size");
  check_dtype(b.at(3));
  return nn::TransformationOptions(name, input_size, output_size);
}

std::vector<int64_t> shape_arg(py::handle shape) {
  if (shape.is_none()) return {};
  if (!PyList_Check(shape.ptr()) && !PyTuple_Check(shape.ptr())) {
    core::raise_type_error(core::format(
        "Argument 'shape' has incorrect type (expected tuple, got %.200s)",
        core::type_name(shape).c_str()));
  }
  std::vector<int64_t> out;
  for (py::handle d : shape) out.push_back(nn::int_arg(d, "shape"));
  return out;
}

nn::Initializer initializer_arg(py::handle init) {
  // Keras' default for float variables.
  if (init.is_none()) return nn::Initializer::named("glorot-uniform");
  if (PyUnicode_Check(init.ptr())) {
    return py::module_::import("orvane.common.util").attr("get_initializer")(init).cast<nn::Initializer>();
  }
  if (!py::isinstance<nn::Initializer>(init)) {
    core::raise_type_error(core::format(
        "Argument 'initializer' has incorrect type (expected Initializer, got %.200s)",
        core::type_name(init).c_str()));
  }
  return init.cast<nn::Initializer>();
}

py::object add_weight(TransformationImpl& self, const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "add_weight", {Param("name"), Param("shape", py::none()), Param("dtype", py::none()),
                     Param("initializer", py::none()), Param("trainable", py::bool_(true))});
  Bound b = sig.bind(args, kwargs);
  std::string name = nn::text_arg(b.at(0), "name");
  std::vector<int64_t> shape = shape_arg(b.at(1));
  check_dtype(b.at(2));
  nn::Initializer init = initializer_arg(b.at(3));
  try {
    return py::cast(self.add_weight(name, shape, init, nn::flag_arg(b.at(4))));
  } catch (const std::invalid_argument& e) {
    core::raise_value_error(e.what());
  }
}

py::list tensors(const std::vector<torch::Tensor>& values) {
  py::list out;
  for (const torch::Tensor& t : values) out.append(py::cast(t));
  return out;
}

// The variables of get_weights; `trainable` selects parameters (true) or buffers (false).
py::list variables(TransformationImpl& self, std::optional<bool> trainable) {
  // The order and the single listing of nn::weights, split into parameters and buffers.
  std::unordered_set<const void*> parameters;
  for (const auto& p : self.parameters(true)) parameters.insert(p.unsafeGetTensorImpl());
  py::list out;
  for (const auto& [name, t] : nn::weights(self)) {
    bool is_parameter = parameters.count(t.unsafeGetTensorImpl()) > 0;
    if (!trainable.has_value() || *trainable == is_parameter) out.append(py::cast(t));
  }
  return out;
}

bool holds_layers(py::handle value) {
  if (py::isinstance<TransformationImpl>(value)) return true;
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return false;
  for (py::handle item : value) {
    if (py::isinstance<TransformationImpl>(item)) return true;
  }
  return false;
}

void set_attribute(py::object self, py::str name, py::object value) {
  // Before __init__ the instance holds no C++ layer to track into.
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  bool constructed = inst->get_value_and_holder().holder_constructed();
  bool layers = holds_layers(value);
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
  if (layers) nn::track(self.cast<TransformationImpl&>(), name.cast<std::string>(), value);
}

}  // namespace

PYBIND11_MODULE(transformation, m) {
  py::module_::import("torch");
  py::module_::import("orvane.common.util");  // the Initializer type of add_weight

  py::class_<TransformationImpl, nn::PyTransformation<TransformationImpl>,
             std::shared_ptr<TransformationImpl>>(
      m, "Transformation",
      "A network layer: a name, input and output widths, variables and a call on tensors.",
      py::dynamic_attr())
      .def(py::init(
          [](py::args args, py::kwargs kwargs) {
            return std::make_shared<TransformationImpl>(options(args, kwargs));
          },
          [](py::args args, py::kwargs kwargs) {
            return std::make_shared<nn::PyTransformation<TransformationImpl>>(options(args, kwargs));
          }))
      .def("__call__",
           [](py::object self, py::args args, py::kwargs kwargs) {
             nn::TrainingScope scope(nn::training_flag(kwargs));
             return self.attr("call")(*args, **kwargs);
           })
      .def("call",
           [](TransformationImpl& self, py::args args, py::kwargs kwargs) {
             return nn::call_native(args, kwargs, [&](const torch::Tensor& x) {
               return self.TransformationImpl::forward(x);
             });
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
                               return tensors(self.regularization_losses());
                             })
      .def("get_config", [](TransformationImpl& self) { return nn::base_config(self); })
      .def("get_weights",
           [](py::object self) {
             nn::track_lists(self);
             return nn::get_weights(self.cast<TransformationImpl&>());
           })
      .def("set_weights",
           [](py::object self, py::object weights) {
             nn::track_lists(self);
             auto& layer = self.cast<TransformationImpl&>();
             nn::set_weights(layer, layer.name(), weights);
           },
           py::arg("weights"))
      .def_property_readonly("weights", [](py::object self) {
        nn::track_lists(self);
        return variables(self.cast<TransformationImpl&>(), std::nullopt);
      })
      .def_property_readonly("trainable_weights",
                             [](py::object self) {
                               nn::track_lists(self);
                               return variables(self.cast<TransformationImpl&>(), true);
                             })
      .def_property_readonly("non_trainable_weights",
                             [](py::object self) {
                               nn::track_lists(self);
                               return variables(self.cast<TransformationImpl&>(), false);
                             })
      .def_property_readonly("name", &TransformationImpl::name)
      .def_property("_name", &TransformationImpl::name,
                    [](TransformationImpl& self, py::object name) {
                      self.set_name(nn::text_arg(name, "_name"));
                    })
      .def_property_readonly("input_size", &TransformationImpl::input_size)
      .def_property_readonly("output_size", &TransformationImpl::output_size)
      .def("__setattr__", &set_attribute);
}

}  // namespace orvane::common::transformations::transformation
