// The latent encoding base: a network layer from input_size to an encoding_size latent code,
// bound to the training step when it is built, with the warm-up multiplier of the divergence
// weight and the divergence of diagonal Gaussians.  A native class over core/nn/encoding.h,
// derived from the native Transformation.
#include "orvane/common/encodings/encoding.h"

#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/tensor.h"

namespace orvane::common::encodings::encoding {
namespace {

namespace nn = core::nn;
using nn::EncodingImpl;

// What this module uses from other modules; torch first, for the tensor casters.
struct Uses {
  py::object tensor = core::use("torch", "Tensor");
};
const Uses& uses() { return core::loaded<Uses>(); }

double number(py::handle value, const char* name) {
  if (py::isinstance(value, uses().tensor)) {
    return core::tensor_arg(value, name).item<double>();
  }
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

// None becomes an undefined tensor, the native side's mark for an argument not given; any other
// value must pass the same tensor check as the required arguments.
torch::Tensor optional_tensor(py::handle value, const char* name) {
  return value.is_none() ? torch::Tensor() : core::tensor_arg(value, name);
}

}  // namespace

PYBIND11_MODULE(encoding, m) {
  uses();
  py::module_ module = py::module_::import("orvane.common.module");
  // Imported for its effect: pybind11 must already know TransformationImpl when the class below
  // names it as its base, or the definition raises and the module fails to import.
  py::module_::import("orvane.common.transformations.transformation");

  py::class_<EncodingImpl, nn::TransformationImpl, std::shared_ptr<EncodingImpl>> cls(
      m, "Encoding", "A latent encoding: a layer from hidden vectors to latent codes.",
      py::dynamic_attr(), py::multiple_inheritance());
  def_encoding_init<EncodingImpl>(
      cls, {Param("input_size"), Param("encoding_size"), Param("name", py::str("encoding"))},
      [](const Bound& a) -> Made<EncodingImpl> {
        nn::EncodingOptions o(nn::int_arg(a["input_size"], "input_size"),
                              nn::int_arg(a["encoding_size"], "encoding_size"));
        o.name(nn::text_arg(a["name"], "name"));
        // The empty list means that no Python attributes are set after construction; encoding_size
        // is read from the native object instead.
        return {std::make_shared<EncodingImpl>(o), {}};
      });
  cls.def_property_readonly("encoding_size", &EncodingImpl::encoding_size)
      .def_property_readonly("global_step",
                             [](const EncodingImpl& s) { return core::to_python(s.global_step()); })
      .def("get_config", [](EncodingImpl& self) {
        py::dict config = nn::base_config(self, nn::kBaseConfig);
        // The constructor takes neither dtype nor output_size, so both leave the config and
        // encoding_size goes in. Deleting a missing key raises KeyError, so base_config has to
        // supply both.
        config.attr("__delitem__")("dtype");
        config.attr("__delitem__")("output_size");
        config["encoding_size"] = self.encoding_size();
        return config;
      });
  // Here call and sample only raise; a derived class supplies the work, as VariationalEncoding
  // does for both.
  nn::def_scoped(
      cls, module, "call", [](py::object, py::object, py::object) { core::raise_not_implemented(); },
      py::arg("x"), py::arg("condition") = py::tuple());
  nn::def_scoped(
      cls, module, "sample",
      [](py::object, py::object, py::object, py::object) { core::raise_not_implemented(); },
      py::arg("n"), py::arg("condition") = py::tuple(), py::arg("identifier") = py::none());
  nn::def_scoped(
      cls, module, "increase_beta_multiplier",
      [](const EncodingImpl& self, py::object t_start, py::object t_end) {
        double start = number(t_start, "t_start"), end = number(t_end, "t_end");
        return core::to_python(self.increase_beta_multiplier(start, end));
      },
      py::arg("t_start") = 0, py::arg("t_end") = 500);
  // Wrapped as a static method so that no instance is passed as mu_1. The second mean and
  // deviation default to None separately, so either can be given without the other.
  cls.attr("diagonal_normal_kl_divergence") = py::staticmethod(py::cpp_function(
      [](py::object mu_1, py::object stddev_1, py::object mu_2, py::object stddev_2) {
        torch::Tensor m1 = core::tensor_arg(mu_1, "mu_1"), s1 = core::tensor_arg(stddev_1, "stddev_1");
        torch::Tensor m2 = optional_tensor(mu_2, "mu_2"), s2 = optional_tensor(stddev_2, "stddev_2");
        torch::Tensor out;
        {
          // All arguments are native tensors by now, so the computation touches no Python object
          // and can run without the interpreter lock. The result is declared outside this block
          // because to_python needs the lock back.
          py::gil_scoped_release release;
          out = EncodingImpl::diagonal_normal_kl_divergence(m1, s1, m2, s2);
        }
        return core::to_python(out);
      },
      py::name("diagonal_normal_kl_divergence"), py::arg("mu_1"), py::arg("stddev_1"),
      py::arg("mu_2") = py::none(), py::arg("stddev_2") = py::none()));
  core::describe_functions(m);
}

}  // namespace orvane::common::encodings::encoding
