// The decomposed continuous value: one continuous column learned as the sum of a low-frequency
// and a high-frequency component, each a continuous value with a loss weight of its own.  A
// native class derived from the native Value; its components are ContinuousValues.
#include "core/args.h"
#include "core/errors.h"
#include "core/nn/scoped.h"
#include "core/pyclass.h"
#include "core/tensor.h"
#include "orvane/common/values/continuous.h"

namespace orvane::common::values::nuvrel {
namespace {

namespace py = pybind11;
using continuous::ContinuousValue;
using core::Bound;
using core::Param;
using core::PyType;

class DecomposedContinuousValue : public core::nn::Value {
 public:
  DecomposedContinuousValue(std::string layer_name, std::string name, double weight,
                            std::shared_ptr<ContinuousValue> low,
                            std::shared_ptr<ContinuousValue> high)
      : Value(std::move(layer_name), std::move(name)), weight_(weight), low_(std::move(low)),
        high_(std::move(high)) {
    module().register_module(low_->layer_name(), low_->module_ptr());
    module().register_module(high_->layer_name(), high_->module_ptr());
  }

  double weight() const { return weight_; }

  torch::Tensor unify_inputs(const torch::Tensor& low, const torch::Tensor& high) const {
    return torch::cat({low_->unify_inputs(low), high_->unify_inputs(high)}, -1);
  }

  torch::Tensor output_tensors(const torch::Tensor& y) const {
    std::vector<torch::Tensor> parts = y.split_with_sizes({1, 1}, -1);
    return low_->output_tensors(parts[0]) + high_->output_tensors(parts[1]);
  }

  torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& low,
                     const torch::Tensor& high) const {
    if (y.dim() != 2 && y.dim() != 3) core::raise_not_implemented();
    torch::Tensor low_loss = low_->loss(y.select(-1, 0).unsqueeze(-1), low);
    torch::Tensor high_loss = high_->loss(y.select(-1, 1).unsqueeze(-1), high);
    return weight_ * (low_loss + high_loss);
  }

 private:
  double weight_;
  std::shared_ptr<ContinuousValue> low_;
  std::shared_ptr<ContinuousValue> high_;
};

double number(py::handle record, const char* field) {
  return py::float_(record.attr(field)).cast<double>();
}

// A component receives its own column: entry 0 of `xs` for the low-frequency part, entry 1 for
// the high-frequency part; further entries are not read.
torch::Tensor component(py::handle xs, int index) {
  py::object column = xs[py::int_(index)];
  return core::tensor_arg(column, "xs");
}

py::object make_component(const std::string& name, double weight) {
  py::object config = core::lookup_class("orvane.config", "ContinuousConfig");
  py::object cls = core::lookup_class("orvane.common.values.continuous", "ContinuousValue");
  return cls(py::arg("name") = name, py::arg("config") = config(py::arg("continuous_weight") = weight));
}

}  // namespace

PYBIND11_MODULE(nuvrel, m) {
  py::module_::import("torch");
  py::module_ module = py::module_::import("orvane.common.module");
  py::module_::import("orvane.common.values.value");
  py::module_::import("orvane.common.values.continuous");
  py::module_ config = py::module_::import("orvane.config");

  core::Signature init_sig(
      "__init__", {Param("name"), Param("config", config.attr("DecomposedContinuousConfig")())});
  py::class_<DecomposedContinuousValue, core::nn::Value, std::shared_ptr<DecomposedContinuousValue>>
      cls(m, "DecomposedContinuousValue", py::dynamic_attr(),
          "The learned value of a continuous column given as two frequency components.");
  cls.def("__init__",
          [init_sig](py::detail::value_and_holder& v_h, py::args args, py::kwargs kwargs) {
            Bound a = init_sig.bind(args, kwargs);
            core::check_arg(a.at(0), "name", PyType::Str);
            std::string name = a.at(0).cast<std::string>();
            py::object record = a.at(1);
            double weight = number(record, "continuous_weight");
            py::object low = make_component(name + "-low-freq", number(record, "low_freq_weight"));
            py::object high =
                make_component(name + "-high-freq", number(record, "high_freq_weight"));
            core::nn::construct_native<DecomposedContinuousValue>(
                v_h, [&](const std::string& cls_name) {
                  return std::make_shared<DecomposedContinuousValue>(
                      core::nn::value_layer_name(cls_name, name), name, weight,
                      low.cast<std::shared_ptr<ContinuousValue>>(),
                      high.cast<std::shared_ptr<ContinuousValue>>());
                });
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            self.attr("low_freq_value") = low;
            self.attr("high_freq_value") = high;
          },
          py::detail::is_new_style_constructor())
      .def_property_readonly("weight", &DecomposedContinuousValue::weight)
      .def("learned_input_size",
           [](py::object self) {
             return self.attr("low_freq_value").attr("learned_input_size")() +
                    self.attr("high_freq_value").attr("learned_input_size")();
           })
      .def("learned_output_size",
           [](py::object self) {
             return self.attr("low_freq_value").attr("learned_output_size")() +
                    self.attr("high_freq_value").attr("learned_output_size")();
           })
      .def("to_dict", [](py::object) { core::raise_not_implemented(); });

  py::object value_cls = cls;
  value_cls.attr("from_dict") = core::detail::class_method(py::cpp_function(
      [](py::object, py::object d) {
        core::check_arg(d, "d", PyType::Dict);
        core::raise_not_implemented();
      },
      py::name("from_dict"), py::arg("cls"), py::arg("d")));
  core::nn::def_scoped(
      value_cls, module, "unify_inputs",
      [](const DecomposedContinuousValue& self, py::object xs) {
        return core::to_python(self.unify_inputs(component(xs, 0), component(xs, 1)));
      },
      py::arg("xs"));
  core::nn::def_scoped(
      value_cls, module, "output_tensors",
      [](const DecomposedContinuousValue& self, py::object y, py::kwargs) {
        return core::to_python(self.output_tensors(core::tensor_arg(y, "y")));
      },
      py::arg("y"));
  core::nn::def_scoped(
      value_cls, module, "loss",
      [](const DecomposedContinuousValue& self, py::object y, py::object xs) {
        torch::Tensor prediction = core::tensor_arg(y, "y");
        // The rank is refused before either component sees anything.
        if (prediction.dim() != 2 && prediction.dim() != 3) core::raise_not_implemented();
        return core::to_python(self.loss(prediction, component(xs, 0), component(xs, 1)));
      },
      py::arg("y"), py::arg("xs"));
}

}  // namespace orvane::common::values::nuvrel
