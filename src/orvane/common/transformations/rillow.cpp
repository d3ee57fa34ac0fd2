// The Gaussian head GaussianTransformation and the Gaussian encoder GaussianEncoder (a
// perceptron in front of a head): layers whose call gives the pair (mean, standard deviation).
// Native classes over core/nn/rillow.h.
#include "core/nn/rillow.h"

#include "core/nn/binding.h"

namespace orvane::common::transformations::rillow {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
namespace nn = core::nn;
using nn::GaussianEncoderImpl;
using nn::GaussianTransformationImpl;

nn::GaussianTransformationOptions head_options(const Bound& a) {
  return nn::GaussianTransformationOptions(nn::int_arg(a["input_size"], "input_size"),
                                           nn::int_arg(a["output_size"], "output_size"))
      .name(nn::text_arg(a["name"], "name"));
}

nn::GaussianEncoderOptions encoder_options(const Bound& a) {
  int64_t input_size = nn::int_arg(a["input_size"], "input_size");
  int64_t output_size = nn::int_arg(a["output_size"], "output_size");
  int64_t capacity = nn::int_arg(a["capacity"], "capacity");
  int64_t num_layers = nn::int_arg(a["num_layers"], "num_layers");
  std::string name = nn::text_arg(a["name"], "name");
  // The perceptron takes its output width from the last of its layer sizes, and there is none.
  if (num_layers <= 0) core::raise(PyExc_IndexError, "list index out of range");
  return nn::GaussianEncoderOptions(input_size, output_size, capacity, num_layers).name(name);
}

torch::Tensor read(const Bound& a) { return nn::layer_input(a["inputs"]); }

}  // namespace

PYBIND11_MODULE(rillow, m) {
  py::module_::import("orvane.common.transformations.dense");
  py::module_::import("orvane.common.transformations.mlp");

  nn::LayerBinding<GaussianTransformationImpl>(
      m, "GaussianTransformation", "The mean and standard deviation of a diagonal Gaussian.")
      .init({Param("input_size"), Param("output_size"),
             Param("name", py::str("gaussian-transformation"))},
            head_options)
      .call({Param("inputs")}, read,
            [](GaussianTransformationImpl& self, const torch::Tensor& x) { return self.gaussian(x); })
      .config(nn::kLayerConfig)
      .cls()
      .def_property_readonly("mean", [](GaussianTransformationImpl& s) { return py::cast(s.mean.ptr()); })
      .def_property_readonly("stddev",
                             [](GaussianTransformationImpl& s) { return py::cast(s.stddev.ptr()); });

  // The configuration is the base class's (Keras' base entries, "dtype" included).
  nn::LayerBinding<GaussianEncoderImpl>(m, "GaussianEncoder",
                                        "A perceptron followed by a Gaussian head.")
      .init({Param("input_size"), Param("output_size"), Param("capacity"), Param("num_layers"),
             Param("name", py::str("gaussian-encoder"))},
            encoder_options)
      .call({Param("inputs")}, read,
            [](GaussianEncoderImpl& self, const torch::Tensor& x) { return self.gaussian_of(x); })
      .cls()
      .def_property_readonly("network", [](GaussianEncoderImpl& s) { return py::cast(s.network.ptr()); })
      .def_property_readonly("gaussian",
                             [](GaussianEncoderImpl& s) { return py::cast(s.gaussian.ptr()); });
  core::describe_functions(m);
}

}  // namespace orvane::common::transformations::rillow
