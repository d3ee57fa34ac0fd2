// The continuous learned value: one numeric column as one feature of the network input and one
// of its output, scored by a weighted squared error that ignores missing targets.  A native
// class over ContinuousValue (continuous.h), derived from the native Value.
#include "orvane/common/values/continuous.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/stored.h"
#include "core/tensor.h"

namespace orvane::common::values::continuous {
namespace {

// What this module uses from other modules; torch first, for the tensor casters.
struct Uses {
  py::object torch = core::use("torch");
  py::object value = core::use("orvane.common.values.value", "Value");
  py::object tensor_spec = core::use("orvane.common.values.value", "TensorSpec");
  py::object continuous_config = core::use("orvane.config", "ContinuousConfig");
};
const Uses& uses() { return core::loaded<Uses>(); }

py::object get_config(py::object self) {
  // The base class's method is called unbound with `self`, so its entries come first and this
  // function only adds `config` on top.
  py::dict d = uses().value.attr("get_config")(self);
  double weight = self.cast<const ContinuousValue&>().weight();
  // The native object holds just the weight out of the config record, so a new record is built
  // around that number; any other field the record has takes its default here.
  py::object record = uses().continuous_config(py::arg("continuous_weight") = weight);
  // pybind11 takes an existing dict by reference, without a copy. That is fine because the record
  // is local: once it is dropped, its attribute dict belongs to the returned config alone.
  d["config"] = py::dict(record.attr("__dict__"));
  return d;
}

py::object from_config(py::object cls, py::object d) {
  // Reverses get_config: the entries of `d` become keyword arguments, so they have to match the
  // constructor's parameters, `name` and `config`. Calling `cls` lets a subclass come back as
  // itself.
  return cls(**core::with_record(d, "config", uses().continuous_config));
}

py::object compute_output_signature(py::object self, py::object input_signature) {
  // Just the leading size of the input shape is used: a signature of shape (32,) gives an output
  // of shape (32, 1). The width is asked through Python, so an override in a subclass counts.
  py::object batch = input_signature.attr("shape")[py::int_(0)];
  return uses().tensor_spec(py::arg("shape") = py::make_tuple(batch, self.attr("learned_input_size")()),
                          py::arg("dtype") = core::nn::dtype_to_python(torch::kFloat32));
}

}  // namespace

PYBIND11_MODULE(continuous, m) {
  uses();
  py::module_ module = py::module_::import("orvane.common.module");

  // The shared_ptr holder lets a frame kernel co-own the value while it computes without the GIL,
  // and dynamic_attr gives each instance the dict in which `loss_metric` is kept and in which a
  // method can be replaced.
  py::class_<ContinuousValue, core::nn::Value, std::shared_ptr<ContinuousValue>> cls(
      m, "ContinuousValue", py::dynamic_attr(), "The learned value of a continuous column.");
  // One default record for the module's life, shared by every value built without one.
  core::nn::def_value_init<ContinuousValue>(
      cls, {Param("name"), Param("config", uses().continuous_config())},
      [](const std::string& cls_name, const Bound& a) -> core::nn::MadeValue<ContinuousValue> {
        std::string name = core::nn::text_arg(a["name"], "name");
        // Python's own float conversion runs first, so an integer weight of 2 is accepted and
        // stored as 2.0.
        double weight = py::float_(a["config"].attr("continuous_weight")).cast<double>();
        auto made = std::make_shared<ContinuousValue>(core::nn::value_layer_name(cls_name, name),
                                                      name, weight);
        // Python receives the same Mean the native object holds, not a second one, so both sides
        // see one running state. For the name "age" it is called "age-loss".
        return {made, {{"loss_metric", py::cast(made->loss_metric())}}};
      });
  cls.def_property_readonly("weight", &ContinuousValue::weight)
      .def("learned_input_size", [](py::object) { return 1; })
      .def("learned_output_size", [](py::object) { return 1; })
      .def("compute_output_signature", compute_output_signature, py::arg("input_signature"))
      .def("get_config", get_config);

  core::nn::def_classmethod(cls, "from_config", from_config, py::arg("d"));
  core::nn::def_scoped(
      cls, module, "unify_inputs",
      [](py::object, py::object xs) {
        return core::to_python(ContinuousValue::unify_inputs(core::tensor_arg(xs, "xs")));
      },
      py::arg("xs"));
  // The extra keywords are accepted and ignored: the frame passes `sample` to every value it
  // decodes through Python, and a number has nothing to sample.
  core::nn::def_scoped(
      cls, module, "output_tensors",
      [](py::object, py::object y, py::kwargs) {
        return core::to_python(ContinuousValue::output_tensors(core::tensor_arg(y, "y")));
      },
      py::arg("y"));
  core::nn::def_scoped(
      cls, module, "pass_x_to_y",
      [](py::object, py::object xs, py::kwargs) {
        return core::to_python(ContinuousValue::pass_x_to_y(core::tensor_arg(xs, "xs")));
      },
      py::arg("xs"));
  // With weight 2, predictions [[3], [5]] and targets [1, NaN] the result is [8, 0]: 2 * (3 - 1)^2
  // for the first row and nothing for the missing second.
  core::nn::def_scoped(
      cls, module, "loss",
      [](const ContinuousValue& self, py::object y, py::object xs) {
        torch::Tensor prediction = core::tensor_arg(y, "y"), target = core::tensor_arg(xs, "xs");
        torch::Tensor loss;
        {
          // Both tensors are taken out of their Python objects before this point and the result is
          // wrapped after the scope. If the shape check throws, unwinding takes the GIL back
          // before the error reaches Python.
          py::gil_scoped_release release;
          loss = self.loss(prediction, target);
        }
        return core::to_python(loss);
      },
      py::arg("y"), py::arg("xs"));
  core::describe_functions(m);
}

}  // namespace orvane::common::values::continuous
