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

nn::GaussianTransformationOptions head_options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "__init__", {Param("input_size"), Param("output_size"),
                   Param("name", py::str("gaussian-transformation"))});
  Bound b = sig.bind(args, kwargs);
  int64_t input_size = nn::int_arg(b.at(0), "input_size");
  int64_t output_size = nn::int_arg(b.at(1), "output_size");
  std::string name = nn::text_arg(b.at(2), "name");
  return nn::GaussianTransformationOptions(input_size, output_size).name(name);
}

nn::GaussianEncoderOptions encoder_options(const py::args& args, const py::kwargs& kwargs) {
  static const core::Signature sig(
      "__init__", {Param("input_size"), Param("output_size"), Param("capacity"),
                   Param("num_layers"), Param("name", py::str("gaussian-encoder"))});
  Bound b = sig.bind(args, kwargs);
  int64_t input_size = nn::int_arg(b.at(0), "input_size");
  int64_t output_size = nn::int_arg(b.at(1), "output_size");
  int64_t capacity = nn::int_arg(b.at(2), "capacity");
  int64_t num_layers = nn::int_arg(b.at(3), "num_layers");
  std::string name = nn::text_arg(b.at(4), "name");
  // The perceptron takes its output width from the last of its layer sizes, and there is none.
  if (num_layers <= 0) core::raise(PyExc_IndexError, "list index out of range");
  return nn::GaussianEncoderOptions(input_size, output_size, capacity, num_layers).name(name);
}

// A call whose result is the pair (mu, sigma): the training flag reaches every sub-layer, the
// work runs without the GIL.
template <class F>
py::object call_pair(const py::args& args, const py::kwargs& kwargs, F&& gaussian) {
  static const core::Signature sig("call", {Param("inputs")}, /*is_method=*/true,
                                   /*var_args=*/false, /*var_kwargs=*/true);
  Bound b = sig.bind(args, kwargs);
  torch::Tensor x = nn::layer_input(b.at(0));
  nn::TrainingScope scope(nn::training_flag(kwargs));
  std::pair<torch::Tensor, torch::Tensor> out;
  {
    py::gil_scoped_release release;
    out = gaussian(x);
  }
  return py::make_tuple(core::to_python(out.first), core::to_python(out.second));
}

py::list tensors(const std::vector<torch::Tensor>& values) {
  py::list out;
  for (const torch::Tensor& t : values) out.append(core::to_python(t));
  return out;
}

}  // namespace

PYBIND11_MODULE(rillow, m) {
  py::module_::import("orvane.common.transformations.dense");
  py::module_::import("orvane.common.transformations.mlp");

  nn::layer_class<GaussianTransformationImpl>(
      m, "GaussianTransformation", "The mean and standard deviation of a diagonal Gaussian.")
      .def(nn::layer_init<GaussianTransformationImpl>(&head_options))
      .def("call",
           [](GaussianTransformationImpl& self, py::args args, py::kwargs kwargs) {
             return call_pair(args, kwargs, [&](const torch::Tensor& x) { return self.gaussian(x); });
           })
      .def_property_readonly("regularization_losses",
                             [](GaussianTransformationImpl& s) { return tensors(s.regularization_losses()); })
      .def("get_config",
           [](GaussianTransformationImpl& self) {
             py::dict config = nn::base_config(self);
             PyDict_DelItemString(config.ptr(), "dtype");
             return config;
           })
      .def_property_readonly("mean", [](GaussianTransformationImpl& s) { return py::cast(s.mean.ptr()); })
      .def_property_readonly("stddev",
                             [](GaussianTransformationImpl& s) { return py::cast(s.stddev.ptr()); });

  nn::layer_class<GaussianEncoderImpl>(
      m, "GaussianEncoder", "A perceptron followed by a Gaussian head.")
      .def(nn::layer_init<GaussianEncoderImpl>(&encoder_options))
      .def("call",
           [](GaussianEncoderImpl& self, py::args args, py::kwargs kwargs) {
             return call_pair(args, kwargs, [&](const torch::Tensor& x) { return self.gaussian_of(x); });
           })
      .def_property_readonly("regularization_losses",
                             [](GaussianEncoderImpl& s) { return tensors(s.regularization_losses()); })
      .def_property_readonly("network", [](GaussianEncoderImpl& s) { return py::cast(s.network.ptr()); })
      .def_property_readonly("gaussian",
                             [](GaussianEncoderImpl& s) { return py::cast(s.gaussian.ptr()); });
}

}  // namespace orvane::common::transformations::rillow
