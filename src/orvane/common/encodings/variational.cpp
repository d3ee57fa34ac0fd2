// The variational encoding: a Gaussian head from hidden vectors to the mean and standard
// deviation of a diagonal Gaussian over the latent code, the divergence weight beta, and codes
// drawn from the standard-normal prior.  A native class over core/nn/encoding.h, derived from
// the native Encoding.
#include "orvane/common/encodings/encoding.h"

#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/tensor.h"

namespace orvane::common::encodings::variational {
namespace {

namespace nn = core::nn;
using encoding::Made;
using nn::VariationalEncodingImpl;

// What this module uses from other modules; torch first, for the tensor casters.
struct Uses {
  py::object torch = core::use("torch");
  py::object tensor = core::use("torch", "Tensor");
  py::object encoding = core::use("orvane.common.encodings.encoding", "Encoding");
  py::object tensor_spec = core::use("orvane.common.values.value", "TensorSpec");
};
const Uses& uses() { return core::loaded<Uses>(); }

// beta is kept as given; the native weight is its number when it has one.
double native_beta(py::handle beta) {
  PyObject* number = PyNumber_Float(beta.ptr());
  if (number == nullptr) {
    PyErr_Clear();
    return 1.0;
  }
  double out = PyFloat_AsDouble(number);
  Py_DECREF(number);
  return out;
}

int64_t count_arg(py::handle n) {
  if (py::isinstance(n, uses().tensor)) {
    torch::Tensor t = core::tensor_arg(n, "n");
    if (t.dim() != 0 || t.is_floating_point()) core::raise_arg_type("n", "int", n);
    return t.item<int64_t>();
  }
  return nn::int_arg(n, "n");
}

}  // namespace

PYBIND11_MODULE(variational, m) {
  uses();
  py::module_ module = py::module_::import("orvane.common.module");
  py::module_::import("orvane.common.transformations.rillow");  // the head's type

  py::class_<VariationalEncodingImpl, nn::EncodingImpl, std::shared_ptr<VariationalEncodingImpl>> cls(
      m, "VariationalEncoding", "A Gaussian latent encoding with a standard-normal prior.",
      py::dynamic_attr(), py::multiple_inheritance());
  encoding::def_encoding_init<VariationalEncodingImpl>(
      cls,
      {Param("input_size"), Param("encoding_size"), Param("beta", py::float_(1.0)),
       Param("name", py::str("variational_encoding"))},
      [](const Bound& a) -> Made<VariationalEncodingImpl> {
        nn::EncodingOptions o(nn::int_arg(a["input_size"], "input_size"),
                              nn::int_arg(a["encoding_size"], "encoding_size"));
        o.name(nn::text_arg(a["name"], "name")).beta(native_beta(a["beta"]));
        auto made = std::make_shared<VariationalEncodingImpl>(o);
        return {made, {{"beta", a["beta"]}, {"gaussian", py::cast(made->gaussian.ptr())}}};
      });
  // Set directly: the base's call is the decorated one, which pybind11 will not overload.
  cls.attr("call") = py::cpp_function(
          [](VariationalEncodingImpl& self, py::object inputs) {
            torch::Tensor x = nn::layer_input(inputs);
            std::pair<torch::Tensor, torch::Tensor> out;
            {
              py::gil_scoped_release release;
              out = self.encode(x);
            }
            return core::to_python(out);
          },
          py::name("call"), py::is_method(cls), py::arg("inputs"));
  cls.def("compute_output_signature",
           [](const VariationalEncodingImpl& self, py::object input_signature) {
             py::object batch = input_signature.attr("shape")[py::int_(0)];
             return uses().tensor_spec(py::arg("shape") = py::make_tuple(batch, self.encoding_size()),
                                       py::arg("dtype") = nn::dtype_to_python(torch::kFloat32));
           },
           py::arg("input_signature"))
      .def("get_config", [](py::object self) {
        py::dict config = uses().encoding.attr("get_config")(self);
        config["beta"] = self.attr("beta");
        return config;
      });
  nn::def_scoped(
      cls, module, "sample",
      [](VariationalEncodingImpl& self, py::object n) {
        int64_t count = count_arg(n);
        torch::Tensor out;
        {
          py::gil_scoped_release release;
          out = self.sample(count);
        }
        return core::to_python(out);
      },
      py::arg("n"));
  core::describe_functions(m);
}

}  // namespace orvane::common::encodings::variational
