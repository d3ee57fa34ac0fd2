// The modulation layer ModulationTransformation: inputs * scale(condition) + offset(condition),
// entry by entry, with scale and offset two linear maps of the condition (dense layers without
// bias, normalisation or activation).  Native class.
#include "core/nn/binding.h"
#include "core/nn/dense.h"
#include "core/nn/scoped.h"
#include "core/nn/value.h"

namespace orvane::common::transformations::modulation {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;

struct ModulationTransformationOptions {
  ModulationTransformationOptions(std::string name, int64_t input_size, int64_t condition_size)
      : name_(std::move(name)), input_size_(input_size), condition_size_(condition_size) {}
  TORCH_ARG(std::string, name);
  // Width of the tensor to modulate, and of the output.
  TORCH_ARG(int64_t, input_size);
  // Width of the condition.
  TORCH_ARG(int64_t, condition_size);
};

// Sub-layers registered in this order: "offset", then "scale", each a weight of
// (condition_size, input_size).
class ModulationTransformationImpl : public nn::TransformationImpl,
                                     public torch::nn::Cloneable<ModulationTransformationImpl> {
 public:
  explicit ModulationTransformationImpl(ModulationTransformationOptions options_)
      : TransformationImpl({options_.name(), options_.input_size(), options_.input_size()}),
        options(std::move(options_)) {
    reset();
  }

  void reset() override {
    clear_registrations();
    offset = register_module("offset", head("offset"));
    scale = register_module("scale", head("scale"));
  }

  torch::Tensor modulate(const torch::Tensor& inputs, const torch::Tensor& condition) {
    torch::Tensor shift = offset->forward(condition);
    torch::Tensor factor = scale->forward(condition);
    return inputs * factor + shift;
  }

  ModulationTransformationOptions options;
  nn::DenseTransformation offset{nullptr}, scale{nullptr};

 private:
  nn::DenseTransformation head(const char* name) const {
    return nn::DenseTransformation(
        nn::DenseTransformationOptions(name, options.condition_size(), options.input_size())
            .bias(false)
            .zolder(false)
            .activation("none"));
  }
};
TORCH_MODULE(ModulationTransformation);

ModulationTransformationOptions options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "__init__", {Param("name"), Param("input_size"), Param("condition_size")});
  Bound b = sig.bind(args, kwargs);
  std::string name = nn::text_arg(b.at(0), "name");
  int64_t input_size = nn::int_arg(b.at(1), "input_size");
  int64_t condition_size = nn::int_arg(b.at(2), "condition_size");
  return ModulationTransformationOptions(name, input_size, condition_size);
}

// The training flag and any other named argument are accepted and change nothing: the heads
// hold no normalisation.
py::object call(ModulationTransformationImpl& self, py::args args, py::kwargs kwargs) {
  static const core::Signature sig("call", {Param("inputs"), Param("condition")},
                                   /*is_method=*/true, /*var_args=*/false, /*var_kwargs=*/true);
  Bound b = sig.bind(args, kwargs);
  torch::Tensor x = nn::layer_input(b.at(0));
  torch::Tensor condition = core::tensor_arg(b.at(1), "condition");
  torch::Tensor y;
  {
    py::gil_scoped_release release;
    y = self.modulate(x, condition.to(torch::kFloat32));
  }
  return core::to_python(y);
}

py::dict get_config(ModulationTransformationImpl& self) {
  py::dict config = nn::base_config(self);
  PyDict_DelItemString(config.ptr(), "dtype");
  PyDict_DelItemString(config.ptr(), "output_size");
  config["condition_size"] = self.options.condition_size();
  return config;
}

}  // namespace

PYBIND11_MODULE(modulation, m) {
  py::module_ module = py::module_::import("orvane.common.module");
  py::module_::import("orvane.common.transformations.dense");  // the type of the heads

  auto cls = nn::layer_class<ModulationTransformationImpl>(
      m, "ModulationTransformation", "Scales and shifts a tensor by linear maps of a condition.");
  cls.def(nn::layer_init<ModulationTransformationImpl>(&options))
      .def("get_config", &get_config)
      .def_property_readonly("condition_size",
                             [](ModulationTransformationImpl& s) { return s.options.condition_size(); })
      .def_property_readonly("offset", [](ModulationTransformationImpl& s) { return py::cast(s.offset.ptr()); })
      .def_property_readonly("scale", [](ModulationTransformationImpl& s) { return py::cast(s.scale.ptr()); });
  nn::def_scoped(cls, module, "call", &call);
}

}  // namespace orvane::common::transformations::modulation
