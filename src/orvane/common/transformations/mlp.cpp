// The multilayer perceptron MlpTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/mlp.h"

namespace orvane::common::transformations::mlp {
namespace {

namespace py = pybind11;
using core::Param;
namespace nn = core::nn;
using nn::MlpTransformationImpl;

nn::MlpTransformationOptions options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "__init__", {Param("name"), Param("input_size"), Param("layer_sizes"),
                   Param("zolder", py::bool_(true)), Param("activation", py::str("relu"))});
  core::Bound b = sig.bind(args, kwargs);
  std::string name = nn::text_arg(b.at(0), "name");
  int64_t input_size = nn::int_arg(b.at(1), "input_size");
  std::vector<int64_t> sizes = nn::sizes_arg(b.at(2), "output_size");
  return nn::MlpTransformationOptions(name, input_size, sizes)
      .zolder(nn::flag_arg(b.at(3)))
      .activation(nn::text_arg(b.at(4), "activation"));
}

py::dict get_config(MlpTransformationImpl& self) {
  py::dict config = nn::base_config(self);
  PyDict_DelItemString(config.ptr(), "dtype");
  PyDict_DelItemString(config.ptr(), "output_size");
  config["layer_sizes"] = py::cast(self.options.layer_sizes());
  config["zolder"] = self.options.zolder();
  config["activation"] = self.options.activation();
  return config;
}

}  // namespace

PYBIND11_MODULE(mlp, m) {
  py::module_::import("orvane.common.transformations.transformation");
  py::module_::import("orvane.common.transformations.dense");  // the type of `layers`

  nn::layer_class<MlpTransformationImpl>(m, "MlpTransformation",
                                         "Dense layers of the given widths, one after the other.")
      .def(nn::layer_init<MlpTransformationImpl>(&options))
      .def("call",
           [](MlpTransformationImpl& self, py::args args, py::kwargs kwargs) {
             return nn::call_native(args, kwargs, [&](const torch::Tensor& x) {
               return self.MlpTransformationImpl::forward(x);
             });
           })
      .def("get_config", &get_config)
      .def_property_readonly("layers", [](MlpTransformationImpl& s) { return nn::layer_list(s.layers); })
      .def_property_readonly("layer_sizes",
                             [](MlpTransformationImpl& s) { return py::cast(s.options.layer_sizes()); })
      .def_property_readonly("zolder", [](MlpTransformationImpl& s) { return s.options.zolder(); })
      .def_property_readonly("activation",
                             [](MlpTransformationImpl& s) { return s.options.activation(); });
}

}  // namespace orvane::common::transformations::mlp
