// The dense layer DenseTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/dense.h"

namespace orvane::common::transformations::dense {
namespace {

namespace py = pybind11;
using core::Param;
namespace nn = core::nn;
using nn::DenseTransformationImpl;

nn::DenseTransformationOptions options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "__init__", {Param("name"), Param("input_size"), Param("output_size"),
                   Param("bias", py::bool_(true)), Param("zolder", py::bool_(true)),
                   Param("activation", py::str("relu"))});
  core::Bound b = sig.bind(args, kwargs);
  std::string name = nn::text_arg(b.at(0), "name");
  int64_t input_size = nn::int_arg(b.at(1), "input_size");
  int64_t output_size = nn::int_arg(b.at(2), "output_size");
  return nn::DenseTransformationOptions(name, input_size, output_size)
      .bias(nn::flag_arg(b.at(3)))
      .zolder(nn::flag_arg(b.at(4)))
      .activation(nn::text_arg(b.at(5), "activation"));
}

py::dict get_config(DenseTransformationImpl& self) {
  py::dict config = nn::base_config(self);
  config["bias"] = self.use_bias;
  config["activation"] = self.options.activation();
  config["zolder"] = static_cast<bool>(self.zolder);
  PyDict_DelItemString(config.ptr(), "dtype");
  return config;
}

}  // namespace

PYBIND11_MODULE(dense, m) {
  py::module_::import("orvane.common.transformations.transformation");
  py::module_::import("orvane.common.transformations.zolder");  // the type of `zolder`

  nn::layer_class<DenseTransformationImpl>(
      m, "DenseTransformation",
      "Affine map over the last axis, optional batch normalisation, then an activation.")
      .def(nn::layer_init<DenseTransformationImpl>(&options))
      .def("call",
           [](DenseTransformationImpl& self, py::args args, py::kwargs kwargs) {
             return nn::call_native(args, kwargs, [&](const torch::Tensor& x) {
               return self.DenseTransformationImpl::forward(x);
             });
           })
      .def("get_config", &get_config)
      .def_property_readonly("use_bias", [](DenseTransformationImpl& s) { return s.use_bias; })
      .def_property_readonly("activation",
                             [](DenseTransformationImpl& s) { return s.options.activation(); })
      .def_property_readonly("zolder",
                             [](DenseTransformationImpl& s) -> py::object {
                               if (!s.zolder) return py::none();
                               return py::cast(s.zolder.ptr());
                             })
      .def_property_readonly("weight", [](DenseTransformationImpl& s) { return py::cast(s.weight); })
      .def_property_readonly("bias",
                             [](DenseTransformationImpl& s) { return nn::tensor_or_none(s.bias); });
}

}  // namespace orvane::common::transformations::dense
