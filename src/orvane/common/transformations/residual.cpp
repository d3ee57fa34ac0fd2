// The residual block ResidualTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/residual.h"

namespace orvane::common::transformations::residual {
namespace {

namespace py = pybind11;
using core::Param;
namespace nn = core::nn;
using nn::ResidualTransformationImpl;

nn::ResidualTransformationOptions options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "__init__", {Param("name"), Param("input_size"), Param("output_size"),
                   Param("depth", py::int_(2)), Param("zolder", py::bool_(true)),
                   Param("activation", py::str("relu"))});
  core::Bound b = sig.bind(args, kwargs);
  std::string name = nn::text_arg(b.at(0), "name");
  int64_t input_size = nn::int_arg(b.at(1), "input_size");
  int64_t output_size = nn::int_arg(b.at(2), "output_size");
  return nn::ResidualTransformationOptions(name, input_size, output_size)
      .depth(nn::int_arg(b.at(3), "depth"))
      .zolder(nn::flag_arg(b.at(4)))
      .activation(nn::text_arg(b.at(5), "activation"));
}

py::dict get_config(ResidualTransformationImpl& self) {
  py::dict config = nn::base_config(self);
  PyDict_DelItemString(config.ptr(), "dtype");
  config["depth"] = self.options.depth();
  config["activation"] = self.options.activation();
  config["zolder"] = self.options.zolder();
  return config;
}

}  // namespace

PYBIND11_MODULE(residual, m) {
  py::module_::import("orvane.common.transformations.transformation");
  // The types of the sub-layers.
  py::module_::import("orvane.common.transformations.dense");
  py::module_::import("orvane.common.transformations.linear");
  py::module_::import("orvane.common.transformations.zolder");

  nn::layer_class<ResidualTransformationImpl>(
      m, "ResidualTransformation",
      "Dense layers plus a shortcut, batch-normalised and activated.")
      .def(nn::layer_init<ResidualTransformationImpl>(&options))
      .def("call",
           [](ResidualTransformationImpl& self, py::args args, py::kwargs kwargs) {
             return nn::call_native(args, kwargs, [&](const torch::Tensor& x) {
               return self.ResidualTransformationImpl::forward(x);
             });
           })
      .def("get_config", &get_config)
      .def_property_readonly("depth", [](ResidualTransformationImpl& s) { return s.options.depth(); })
      .def_property_readonly("zolder", [](ResidualTransformationImpl& s) { return s.options.zolder(); })
      .def_property_readonly("activation",
                             [](ResidualTransformationImpl& s) { return s.options.activation(); })
      .def_property_readonly("layers",
                             [](ResidualTransformationImpl& s) { return nn::layer_list(s.layers); })
      .def_property_readonly("identity_transformation",
                             [](ResidualTransformationImpl& s) -> py::object {
                               if (!s.identity_transformation) return py::none();
                               return py::cast(s.identity_transformation.ptr());
                             })
      .def_property_readonly("bn", [](ResidualTransformationImpl& s) -> py::object {
        if (!s.bn) return py::none();
        return py::cast(s.bn.ptr());
      });
}

}  // namespace orvane::common::transformations::residual
