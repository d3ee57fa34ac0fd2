// The continuous learned value: one numeric column as one feature of the network input and one
// of its output, scored by a weighted squared error that ignores missing targets.  A native
// class over ContinuousValue (continuous.h), derived from the native Value.
#include "orvane/common/values/continuous.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/nn/scoped.h"
#include "core/pyclass.h"
#include "core/tensor.h"

namespace orvane::common::values::continuous {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

py::object tensor_spec() { return core::lookup_class("orvane.common.values.value", "TensorSpec"); }
py::object config_class() { return core::lookup_class("orvane.config", "ContinuousConfig"); }

py::object get_config(py::object self) {
  py::object base = core::lookup_class("orvane.common.values.value", "Value");
  py::dict d = base.attr("get_config")(self);
  double weight = self.cast<const ContinuousValue&>().weight();
  py::object record = config_class()(py::arg("continuous_weight") = weight);
  d["config"] = py::dict(record.attr("__dict__"));
  return d;
}

// The stored configuration with its record rebuilt; `d` itself is left as it is.
py::object from_config(py::object cls, py::object d) {
  py::dict args(py::module_::import("builtins").attr("dict")(d));
  py::str key("config");
  if (!args.contains(key)) core::raise_key_error(key);
  py::dict fields(py::module_::import("builtins").attr("dict")(args[key]));
  args[key] = config_class()(**fields);
  return cls(**args);
}

py::object compute_output_signature(py::object self, py::object input_signature) {
  py::object batch = input_signature.attr("shape")[py::int_(0)];
  return tensor_spec()(py::arg("shape") = py::make_tuple(batch, self.attr("learned_input_size")()),
                       py::arg("dtype") = core::nn::dtype_to_python(torch::kFloat32));
}

}  // namespace

PYBIND11_MODULE(continuous, m) {
  py::module_::import("torch");
  py::module_ module = py::module_::import("orvane.common.module");
  py::module_ value = py::module_::import("orvane.common.values.value");
  py::module_ config = py::module_::import("orvane.config");

  // One default record for the module's life, shared by every value built without one.
  core::Signature init_sig("__init__", {Param("name"), Param("config", config.attr("ContinuousConfig")())});
  py::class_<ContinuousValue, core::nn::Value, std::shared_ptr<ContinuousValue>> cls(
      m, "ContinuousValue", py::dynamic_attr(), "The learned value of a continuous column.");
  cls.def("__init__",
          [init_sig](py::detail::value_and_holder& v_h, py::args args, py::kwargs kwargs) {
            Bound a = init_sig.bind(args, kwargs);
            core::check_arg(a.at(0), "name", PyType::Str);
            std::string name = a.at(0).cast<std::string>();
            double weight = py::float_(a.at(1).attr("continuous_weight")).cast<double>();
            core::nn::construct_native<ContinuousValue>(v_h, [&](const std::string& cls_name) {
              return std::make_shared<ContinuousValue>(core::nn::value_layer_name(cls_name, name),
                                                       name, weight);
            });
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            const auto& metric = static_cast<ContinuousValue*>(v_h.value_ptr())->loss_metric();
            self.attr("loss_metric") = py::cast(metric);
          },
          py::detail::is_new_style_constructor())
      .def_property_readonly("weight", &ContinuousValue::weight)
      .def("learned_input_size", [](py::object) { return 1; })
      .def("learned_output_size", [](py::object) { return 1; })
      .def("compute_output_signature", compute_output_signature, py::arg("input_signature"))
      .def("get_config", get_config);

  py::object value_cls = cls;
  value_cls.attr("from_config") = core::detail::class_method(
      py::cpp_function(from_config, py::name("from_config"), py::arg("cls"), py::arg("d")));
  core::nn::def_scoped(
      value_cls, module, "unify_inputs",
      [](py::object, py::object xs) {
        return core::to_python(ContinuousValue::unify_inputs(core::tensor_arg(xs, "xs")));
      },
      py::arg("xs"));
  core::nn::def_scoped(
      value_cls, module, "output_tensors",
      [](py::object, py::object y, py::kwargs) {
        return core::to_python(ContinuousValue::output_tensors(core::tensor_arg(y, "y")));
      },
      py::arg("y"));
  core::nn::def_scoped(
      value_cls, module, "pass_x_to_y",
      [](py::object, py::object xs, py::kwargs) {
        return core::to_python(ContinuousValue::pass_x_to_y(core::tensor_arg(xs, "xs")));
      },
      py::arg("xs"));
  core::nn::def_scoped(
      value_cls, module, "loss",
      [](const ContinuousValue& self, py::object y, py::object xs) {
        return core::to_python(self.loss(core::tensor_arg(y, "y"), core::tensor_arg(xs, "xs")));
      },
      py::arg("y"), py::arg("xs"));
}

}  // namespace orvane::common::values::continuous
