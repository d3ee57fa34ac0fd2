// Joint sampling of the columns of association rules from the network's logits, as module
// functions over core/nn/hesvin.h (the data-frame value calls the same kernels natively).
#include "core/nn/hesvin.h"

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/tensor.h"

namespace orvane::common::values::hesvin {
namespace {

namespace nn = core::nn;

// What this module uses from other modules; torch first, for the tensor casters.  The association
// rules it reads are duck-typed: their module is the caller's.
struct Uses {
  py::object as_tensor = core::use("torch", "as_tensor");
  py::object asarray = core::use("numpy", "asarray");
};
const Uses& uses() { return core::loaded<Uses>(); }

template <class F>
auto without_gil(F&& f) {
  // Released for the length of the call and taken back when this object is destroyed, after the
  // result has been built. `f` must therefore touch no Python object; the result is returned by
  // value, so it does not refer to anything local to the call.
  py::gil_scoped_release release;
  return f();
}

py::dict output_association_tensors(py::object association_rule, py::object y_dict) {
  core::check_arg(y_dict, "y_dict", PyType::Dict);
  // The rule is read into a native structure while the GIL is held, since its attributes are
  // Python objects.
  nn::AssociationRule rule = nn::association_rule_arg(association_rule);
  nn::Slices slices;
  for (auto [name, slice] : py::reinterpret_borrow<py::dict>(y_dict)) {
    // Keys that are not strings are skipped without an error; the native slices are looked up by
    // text name.
    if (PyUnicode_Check(name.ptr())) {
      slices.emplace(py::str(name).cast<std::string>(), core::tensor_arg(slice, "y_dict"));
    }
  }
  nn::NamedTensors drawn = without_gil([&] { return nn::output_association_tensors(rule, slices); });
  py::dict out;
  for (const auto& [name, codes] : drawn) out[py::str(name)] = core::to_python(codes);
  return out;
}

py::object joint_prob_tensor(py::args args) {
  std::vector<torch::Tensor> probs;
  // Any number of positional arguments is taken, and their order is passed on unchanged.
  for (py::handle p : args) probs.push_back(core::tensor_arg(p, "args"));
  return core::to_python(without_gil([&] { return nn::joint_prob_tensor(probs); }));
}

py::object masked_probs(py::object jp, py::object mask) {
  torch::Tensor joint = core::tensor_arg(jp, "jp");
  // The mask goes through NumPy first, so nested lists work as well as arrays: [[True, False],
  // [False, True]] becomes a boolean 2 x 2 tensor.
  torch::Tensor allowed = core::tensor_arg(uses().as_tensor(uses().asarray(mask)), "mask");
  return core::to_python(without_gil([&] { return nn::masked_probs(joint, allowed); }));
}

py::list unflatten_joint_sample(py::object flattened_sample, py::object binding_mask_shape) {
  torch::Tensor flat = core::tensor_arg(flattened_sample, "flattened_sample");
  core::check_arg(binding_mask_shape, "binding_mask_shape", PyType::Tuple);
  std::vector<int64_t> shape;
  // Each size passes through Python's int, so a NumPy integer is accepted, and the shape ends up
  // as plain numbers usable without the GIL.
  for (py::handle size : binding_mask_shape) shape.push_back(py::int_(py::reinterpret_borrow<py::object>(size)).cast<int64_t>());
  std::vector<torch::Tensor> axes =
      without_gil([&] { return nn::unflatten_joint_sample(flat.to(torch::kInt64), shape); });
  py::list out;
  for (const torch::Tensor& axis : axes) out.append(core::to_python(axis));
  return out;
}

}  // namespace

PYBIND11_MODULE(hesvin, m) {
  // Looks up torch and NumPy at import, before any function can be handed a tensor.
  uses();

  m.def("output_association_tensors", output_association_tensors, py::arg("association_rule"),
        py::arg("y_dict"));
  // The Python names of this function and the next carry a `tf_` prefix that the C++ names lack;
  // callers depend on the former.
  m.def("tf_joint_prob_tensor", joint_prob_tensor);
  m.def("tf_masked_probs", masked_probs, py::arg("jp"), py::arg("mask"));
  m.def("unflatten_joint_sample", unflatten_joint_sample, py::arg("flattened_sample"),
        py::arg("binding_mask_shape"));
  core::describe_functions(m);
}

}  // namespace orvane::common::values::hesvin
