// The decomposed continuous value: one continuous column learned as the sum of a low-frequency
// and a high-frequency component, each a continuous value with a loss weight of its own.  A
// native class derived from the native Value; its components are ContinuousValues.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/tensor.h"
#include "orvane/common/values/continuous.h"

namespace orvane::common::values::nuvrel {
namespace {

using continuous::ContinuousValue;

// Splits the last axis of the network's output between two continuous values and merges their
// answers: joined inputs, added decoded columns, and a weighted sum of losses. The bindings below
// build the components, take each one's column out of xs and then call these methods.
class DecomposedContinuousValue : public core::nn::Value {
 public:
  DecomposedContinuousValue(std::string layer_name, std::string name, double weight,
                            std::shared_ptr<ContinuousValue> low,
                            std::shared_ptr<ContinuousValue> high)
      : Value(std::move(layer_name), std::move(name)), weight_(weight), low_(std::move(low)),
        high_(std::move(high)) {
    // Read through the members, because the initializer list has moved from the parameters.
    // Registration makes the components' parameters part of this value's module, and it throws if
    // the two layer names are equal.
    module().register_module(low_->layer_name(), low_->module_ptr());
    module().register_module(high_->layer_name(), high_->module_ptr());
  }

  double weight() const { return weight_; }

  // Stricter than the concatenation itself needs: shapes (8, 1) and (8, 2) could be joined on the
  // last axis, but are refused here.
  torch::Tensor unify_inputs(const torch::Tensor& low, const torch::Tensor& high) const {
    if (low.sizes() != high.sizes()) {
      throw core::ValueError("the two components of xs must have one shape, got " +
                             core::shape_text(low.sizes()) + " and " +
                             core::shape_text(high.sizes()));
    }
    // Low comes before high, the same order as in the output slice. Swapping them would change
    // which feature each trained input weight sees.
    return torch::cat({low_->unify_inputs(low), high_->unify_inputs(high)}, -1);
  }

  torch::Tensor output_tensors(const torch::Tensor& y) const {
    check_width(y);
    // Splitting keeps the axis, so a y of (32, 2) gives two parts of (32, 1), and the decoded
    // parts are added elementwise.
    std::vector<torch::Tensor> parts = y.split_with_sizes({1, 1}, -1);
    return low_->output_tensors(parts[0]) + high_->output_tensors(parts[1]);
  }

  torch::Tensor loss(const torch::Tensor& y, const torch::Tensor& low,
                     const torch::Tensor& high) const {
    // Shapes such as (32, 2) and (32, 10, 2) pass. The rank is tested before the width, so a
    // one-axis y raises this error whatever its length.
    if (y.dim() != 2 && y.dim() != 3) throw core::NotImplementedError();
    check_width(y);
    // select drops the last axis and unsqueeze puts it back: (32, 2) becomes (32), then (32, 1), a
    // one-feature slice for the component.
    torch::Tensor low_loss = low_->loss(y.select(-1, 0).unsqueeze(-1), low);
    torch::Tensor high_loss = high_->loss(y.select(-1, 1).unsqueeze(-1), high);
    // The outer weight scales the sum: component losses of 0.5 and 0.25 with a weight of 2 give
    // 1.5.
    return weight_ * (low_loss + high_loss);
  }

 private:
  // The output slice holds one feature per component.
  static void check_width(const torch::Tensor& y) {
    // The scalar case is tested first, since size(-1) throws on a tensor without axes.
    if (y.dim() == 0 || y.size(-1) != 2) {
      throw core::ValueError("y must have a last axis of 2 entries, got shape " +
                             core::shape_text(y.sizes()));
    }
  }

  double weight_;
  std::shared_ptr<ContinuousValue> low_;
  std::shared_ptr<ContinuousValue> high_;
};

// Converts as Python's float() does, so an integer weight of 1 is accepted as 1.0 and a non-number
// raises.
double number(py::handle record, const char* field) {
  return py::float_(record.attr(field)).cast<double>();
}

// A component receives its own column: entry 0 of `xs` for the low-frequency part, entry 1 for
// the high-frequency part; further entries are not read.
torch::Tensor component(py::handle xs, int index) {
  // Uses Python's own item lookup, so a tuple or a list will do; one that is too short raises.
  py::object column = xs[py::int_(index)];
  return core::tensor_arg(column, "xs");
}

// What this module uses from other modules; torch first, for the tensor casters.
struct Uses {
  py::object torch = core::use("torch");
  py::object value = core::use("orvane.common.values.value", "Value");  // the components' base
  py::object continuous_value = core::use("orvane.common.values.continuous", "ContinuousValue");
  py::object continuous_config = core::use("orvane.config", "ContinuousConfig");
  py::object decomposed_config = core::use("orvane.config", "DecomposedContinuousConfig");
};
const Uses& uses() { return core::loaded<Uses>(); }

py::object make_component(const std::string& name, double weight) {
  return uses().continuous_value(py::arg("name") = name,
                                 py::arg("config") = uses().continuous_config(py::arg("continuous_weight") = weight));
}

}  // namespace

PYBIND11_MODULE(nuvrel, m) {
  // Must run before the class is declared: pybind11 refuses a class whose native base,
  // core::nn::Value, is not registered yet.
  uses();
  py::module_ module = py::module_::import("orvane.common.module");

  // dynamic_attr lets an instance hold the low_freq_value and high_freq_value attributes that the
  // size methods look up.
  py::class_<DecomposedContinuousValue, core::nn::Value, std::shared_ptr<DecomposedContinuousValue>>
      cls(m, "DecomposedContinuousValue", py::dynamic_attr(),
          "The learned value of a continuous column given as two frequency components.");
  // The default config is built once, when this module is initialised, not at each construction.
  core::nn::def_value_init<DecomposedContinuousValue>(
      cls, {Param("name"), Param("config", uses().decomposed_config())},
      [](const std::string& cls_name, const Bound& a)
          -> core::nn::MadeValue<DecomposedContinuousValue> {
        std::string name = core::nn::text_arg(a["name"], "name");
        py::object record = a["config"];
        double weight = number(record, "continuous_weight");
        // A value named "age" gets the components "age-low-freq" and "age-high-freq".
        py::object low = make_component(name + "-low-freq", number(record, "low_freq_weight"));
        py::object high = make_component(name + "-high-freq", number(record, "high_freq_weight"));
        // The casts share ownership of the native objects inside the Python components, so both
        // sides work on the same parameters.
        auto made = std::make_shared<DecomposedContinuousValue>(
            core::nn::value_layer_name(cls_name, name), name, weight,
            low.cast<std::shared_ptr<ContinuousValue>>(), high.cast<std::shared_ptr<ContinuousValue>>());
        return {made, {{"low_freq_value", low}, {"high_freq_value", high}}};
      });
  cls      .def_property_readonly("weight", &DecomposedContinuousValue::weight)
      .def("learned_input_size",
           [](py::object self) {
             return self.attr("low_freq_value").attr("learned_input_size")() +
                    self.attr("high_freq_value").attr("learned_input_size")();
           })
      .def("learned_output_size",
           [](py::object self) {
             // This sum has to come to 2, one per component, because output_tensors and loss
             // refuse any other width.
             return self.attr("low_freq_value").attr("learned_output_size")() +
                    self.attr("high_freq_value").attr("learned_output_size")();
           })
      .def("to_dict", [](py::object) { core::raise_not_implemented(); });

  core::nn::def_classmethod(
      cls, "from_dict",
      [](py::object, py::object d) {
        // Checked first, so an argument that is no dictionary is reported as such and not as a
        // missing implementation.
        core::check_arg(d, "d", PyType::Dict);
        core::raise_not_implemented();
      },
      py::arg("d"));
  core::nn::def_scoped(
      cls, module, "unify_inputs",
      [](const DecomposedContinuousValue& self, py::object xs) {
        return core::to_python(self.unify_inputs(component(xs, 0), component(xs, 1)));
      },
      py::arg("xs"));
  // Extra named arguments are accepted and ignored.
  core::nn::def_scoped(
      cls, module, "output_tensors",
      [](const DecomposedContinuousValue& self, py::object y, py::kwargs) {
        return core::to_python(self.output_tensors(core::tensor_arg(y, "y")));
      },
      py::arg("y"));
  core::nn::def_scoped(
      cls, module, "loss",
      [](const DecomposedContinuousValue& self, py::object y, py::object xs) {
        torch::Tensor prediction = core::tensor_arg(y, "y");
        // The rank is refused before either component sees anything.
        if (prediction.dim() != 2 && prediction.dim() != 3) core::raise_not_implemented();
        // xs is indexed only here, so a wrong rank of y is reported even when xs lacks an entry.
        return core::to_python(self.loss(prediction, component(xs, 0), component(xs, 1)));
      },
      py::arg("y"), py::arg("xs"));
  core::describe_functions(m);
}

}  // namespace orvane::common::values::nuvrel
