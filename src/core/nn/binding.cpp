#include "core/nn/binding.h"

#include <pybind11/numpy.h>

#include <cstring>

namespace orvane::core::nn {

std::string text_arg(py::handle value, const char* name) {
  check_arg(value, name, PyType::Str);
  return value.cast<std::string>();
}

int64_t int_arg(py::handle value, const char* name) {
  check_arg(value, name, PyType::Int);
  return value.cast<int64_t>();
}

bool flag_arg(py::handle value) {
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();  // e.g. an array of several values
  return truth == 1;
}

std::vector<int64_t> sizes_arg(py::handle sizes, const char* entry_name) {
  py::object minus_one = py::int_(-1);
  PyObject* last = PyObject_GetItem(sizes.ptr(), minus_one.ptr());
  if (last == nullptr) throw py::error_already_set();
  Py_DECREF(last);
  std::vector<int64_t> out;
  for (py::handle s : sizes) out.push_back(int_arg(s, entry_name));
  return out;
}

std::optional<bool> training_flag(const py::kwargs& kwargs) {
  if (!kwargs.contains("training")) return std::nullopt;
  py::object flag = kwargs["training"];
  if (flag.is_none()) return std::nullopt;
  return flag_arg(flag);
}

torch::Tensor layer_input(py::handle inputs) {
  torch::Tensor x = tensor_arg(inputs, "inputs");
  return x.scalar_type() == torch::kFloat32 ? x : x.to(torch::kFloat32);
}

py::dict base_config(const TransformationImpl& layer) {
  py::dict config;
  config["name"] = layer.name();
  config["trainable"] = true;
  config["dtype"] = "float32";
  config["input_size"] = layer.input_size();
  config["output_size"] = layer.output_size();
  return config;
}

namespace {

std::string shape_text(at::IntArrayRef shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

py::list get_weights(const torch::nn::Module& module) {
  py::list out;
  for (const auto& [name, value] : weights(module)) {
    torch::Tensor t = value.detach().to(torch::kFloat32).contiguous();
    py::array_t<float> a(std::vector<py::ssize_t>(t.sizes().begin(), t.sizes().end()));
    if (t.numel() > 0) std::memcpy(a.mutable_data(), t.data_ptr<float>(), sizeof(float) * t.numel());
    out.append(std::move(a));
  }
  return out;
}

void set_weights(torch::nn::Module& module, const std::string& layer_name, py::handle values) {
  if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) {
    raise_type_error(format("set_weights expects a list of arrays, got %.200s",
                            type_name(values).c_str()));
  }
  auto targets = weights(module);
  py::sequence given = py::reinterpret_borrow<py::sequence>(values);
  if (given.size() != targets.size()) {
    raise_value_error(format("layer '%.200s' has %zu weights, but %zu were given",
                             layer_name.c_str(), targets.size(), static_cast<size_t>(given.size())));
  }
  py::module_ np = py::module_::import("numpy");
  std::vector<py::array> arrays;
  for (size_t i = 0; i < targets.size(); ++i) {
    py::array a = np.attr("ascontiguousarray")(given[i], py::arg("dtype") = "float32");
    std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
    const auto& [name, target] = targets[i];
    if (shape != target.sizes().vec()) {
      raise_value_error(format("weight '%.200s' of layer '%.200s' has shape %s, got %s",
                               name.c_str(), layer_name.c_str(),
                               shape_text(target.sizes()).c_str(), shape_text(shape).c_str()));
    }
    arrays.push_back(std::move(a));
  }
  torch::NoGradGuard no_grad;
  for (size_t i = 0; i < targets.size(); ++i) {
    torch::Tensor target = targets[i].second;
    target.copy_(torch::from_blob(const_cast<void*>(arrays[i].data()), target.sizes(),
                                  torch::kFloat32));
  }
}

void track(TransformationImpl& owner, const std::string& attr, py::handle value) {
  std::shared_ptr<torch::nn::Module> child;
  if (py::isinstance<TransformationImpl>(value)) {
    child = value.cast<std::shared_ptr<TransformationImpl>>();
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    // An empty list is tracked as well: the layers appended to it later (tracked when the
    // variables are next read) then keep the attribute's place among the sub-layers.
    torch::nn::ModuleList list;
    for (py::handle item : value) {
      if (!py::isinstance<TransformationImpl>(item)) return;
      list->push_back(item.cast<std::shared_ptr<TransformationImpl>>());
    }
    child = list.ptr();
  } else {
    return;
  }
  if (owner.named_children().contains(attr)) {
    owner.replace_module(attr, child);
  } else {
    owner.register_module(attr, child);
  }
}

}  // namespace orvane::core::nn

namespace orvane::core::nn {

void track_lists(py::handle self) {
  py::object dict = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(dict.ptr())) return;
  auto& owner = self.cast<TransformationImpl&>();
  for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
    py::handle value = item.second;
    if (!PyUnicode_Check(item.first.ptr())) continue;
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
      track(owner, item.first.cast<std::string>(), value);
    }
  }
}

}  // namespace orvane::core::nn
