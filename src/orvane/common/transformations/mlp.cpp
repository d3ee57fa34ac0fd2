// The multilayer perceptron MlpTransformation.  Native class.
#include "core/nn/binding.h"
#include "core/nn/mlp.h"

namespace orvane::common::transformations::mlp {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::MlpTransformationImpl;

// Builds a stack of dense layers from Python arguments and lets Python read it back. `options`
// converts the name, the input size and the list of widths, then adds the settings `zolder` and
// `activation`; `config` and most properties answer from those stored options, while `layers`
// exposes the built sub-layers. There is no separate output size: with input size 10 and widths
// [64, 32], the layers map 10 to 64 and then 64 to 32.
nn::MlpTransformationOptions options(const Bound& a) {
  std::string name = nn::text_arg(a["name"], "name");
  int64_t input_size = nn::int_arg(a["input_size"], "input_size");
  std::vector<int64_t> sizes = nn::sizes_arg(a["layer_sizes"], "output_size");
  return nn::MlpTransformationOptions(name, input_size, sizes)
      .zolder(nn::flag_arg(a["zolder"]))
      .activation(nn::text_arg(a["activation"], "activation"));
}

// `zolder` is the requested setting from the options, whereas DenseTransformation derives its
// entry from the sub-layer it holds.
void config(const MlpTransformationImpl& self, py::dict& config) {
  config["layer_sizes"] = py::cast(self.options.layer_sizes());
  config["zolder"] = self.options.zolder();
  config["activation"] = self.options.activation();
}

}  // namespace

PYBIND11_MODULE(mlp, m) {
  py::module_::import("orvane.common.transformations.transformation");
  py::module_::import("orvane.common.transformations.dense");  // the type of `layers`

  const core::Params params{Param("name"), Param("input_size"), Param("layer_sizes"),
                            Param("zolder", py::bool_(true)), Param("activation", py::str("relu"))};
  // The entries shared with other layers are named one by one here, and `config` adds the rest.
  nn::LayerBinding<MlpTransformationImpl>(m, "MlpTransformation",
                                          "Dense layers of the given widths, one after the other.")
      .init(params, options)
      .call()
      .config({"name", "trainable", "input_size"}, config)
      .cls()
      .def_property_readonly("layers", [](MlpTransformationImpl& s) { return nn::layer_list(s.layers); })
      .def_property_readonly("layer_sizes",
                             [](MlpTransformationImpl& s) { return py::cast(s.options.layer_sizes()); })
      .def_property_readonly("zolder", [](MlpTransformationImpl& s) { return s.options.zolder(); })
      .def_property_readonly("activation",
                             [](MlpTransformationImpl& s) { return s.options.activation(); });
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::mlp
