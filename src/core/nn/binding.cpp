/*
 * Reads Python arguments into native values, copies variables to and from NumPy arrays, and
 * mirrors layers kept in Python attributes as children of a torch module. The code touches Python
 * objects throughout, so the caller must hold the GIL. Reading and writing weights both walk
 * weights(module), whose order is the link between an array and its variable. Tracking asks
 * module_of what counts as a child, and a list is wrapped anew on each pass, so later appends
 * reach the module.
 */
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
  // The item was fetched only to provoke the error; PyObject_GetItem returned a new reference,
  // which must be dropped here.
  Py_DECREF(last);
  std::vector<int64_t> out;
  for (py::handle s : sizes) out.push_back(int_arg(s, entry_name));
  return out;
}

std::vector<int64_t> shape_arg(py::handle shape) {
  if (!PyList_Check(shape.ptr()) && !PyTuple_Check(shape.ptr())) {
    raise_arg_type("shape", "tuple", shape);
  }
  std::vector<int64_t> out;
  for (py::handle d : shape) {
    out.push_back(int_arg(d, "shape"));
    if (out.back() < 0) raise_value_error("a shape holds no negative sizes");
  }
  return out;
}

// An empty result is not the same as false: training=0 gives false, while training=None gives no
// value at all.
std::optional<bool> training_flag(const py::dict& kwargs) {
  if (!kwargs.contains("training")) return std::nullopt;
  py::object flag = kwargs["training"];
  if (flag.is_none()) return std::nullopt;
  return flag_arg(flag);
}

torch::Tensor layer_input(py::handle inputs, const char* name) {
  torch::Tensor x = tensor_arg(inputs, name);
  return x.scalar_type() == torch::kFloat32 ? x : x.to(torch::kFloat32);
}

py::list tensor_list(const std::vector<torch::Tensor>& values) {
  py::list out;
  for (const torch::Tensor& t : values) out.append(to_python(t));
  return out;
}

const ConfigKeys kBaseConfig{"name", "trainable", "dtype", "input_size", "output_size"};
const ConfigKeys kLayerConfig{"name", "trainable", "input_size", "output_size"};

py::dict base_config(const TransformationImpl& layer, const ConfigKeys& keys) {
  auto wanted = [&](const char* key) {
    for (const char* k : keys) {
      if (std::strcmp(k, key) == 0) return true;
    }
    return false;
  };
  py::dict config;
  if (wanted("name")) config["name"] = layer.name();
  if (wanted("trainable")) config["trainable"] = true;
  if (wanted("dtype")) config["dtype"] = "float32";
  if (wanted("input_size")) config["input_size"] = layer.input_size();
  if (wanted("output_size")) config["output_size"] = layer.output_size();
  return config;
}

py::list get_weights(const torch::nn::Module& module) {
  py::list out;
  for (const auto& [name, value] : weights(module)) {
    torch::Tensor t = value.detach().to(torch::kFloat32).contiguous();
    py::array_t<float> a(std::vector<py::ssize_t>(t.sizes().begin(), t.sizes().end()));
    // An empty tensor may have no buffer, and memcpy must not be given a null pointer even for
    // zero bytes.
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
  // Guards the indexing of given[i] below; surplus arrays would otherwise be ignored silently.
  if (given.size() != targets.size()) {
    raise_value_error(format("layer '%.200s' has %zu weights, but %zu were given",
                             layer_name.c_str(), targets.size(), static_cast<size_t>(given.size())));
  }
  py::module_ np = py::module_::import("numpy");
  std::vector<py::array> arrays;
  for (size_t i = 0; i < targets.size(); ++i) {
    // Row-major float32 is what from_blob assumes below, so lists, float64 arrays and transposed
    // views are converted here.
    py::array a = np.attr("ascontiguousarray")(given[i], py::arg("dtype") = "float32");
    std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
    const auto& [name, target] = targets[i];
    if (shape != target.sizes().vec()) {
      raise_value_error(format("weight '%.200s' of layer '%.200s' has shape %s, got %s",
                               name.c_str(), layer_name.c_str(),
                               shape_text(target.sizes()).c_str(), shape_text(shape).c_str()));
    }
    // from_blob neither copies nor owns memory, so the converted arrays must stay alive until the
    // second loop has copied them.
    arrays.push_back(std::move(a));
  }
  // Autograd refuses an in-place write to a leaf that requires a gradient unless gradients are
  // off.
  torch::NoGradGuard no_grad;
  for (size_t i = 0; i < targets.size(); ++i) {
    // This handle shares storage with the variable, so copy_ changes the variable itself.
    torch::Tensor target = targets[i].second;
    target.copy_(torch::from_blob(const_cast<void*>(arrays[i].data()), target.sizes(),
                                  torch::kFloat32));
  }
}

namespace {

bool is_list(py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

bool is_parameter(py::handle value) {
  static py::handle parameter =
      py::object(py::module_::import("torch").attr("nn").attr("Parameter")).release();  // lives with torch
  return py::isinstance(value, parameter);
}

}  // namespace

std::shared_ptr<torch::nn::Module> module_of(py::handle value, Owner owner) {
  if (py::isinstance<TransformationImpl>(value)) {
    return value.cast<std::shared_ptr<TransformationImpl>>();
  }
  if (owner == Owner::Value && py::isinstance<Value>(value)) {
    return value.cast<Value&>().module_ptr();
  }
  return nullptr;
}

// Looks one level deep and needs a single hit: [layer, 3] gives true although track would register
// nothing for it, and [[layer]] gives false.
bool holds_layers(py::handle value) {
  if (py::isinstance<TransformationImpl>(value)) return true;
  if (!is_list(value)) return false;
  for (py::handle item : value) {
    if (py::isinstance<TransformationImpl>(item)) return true;
  }
  return false;
}

void track(torch::nn::Module& module, Owner owner, const std::string& attr, py::handle value) {
  // For a layer owner a Parameter falls through: it has no module and is no list, so nothing is
  // registered.
  if (owner == Owner::Value && is_parameter(value)) {
    module.register_parameter(attr, tensor_arg(value, "value"));
    return;
  }
  std::shared_ptr<torch::nn::Module> child = module_of(value, owner);
  if (!child && is_list(value)) {
    // An empty list is tracked as well: the layers appended to it later (tracked when the
    // variables are next read) then keep the attribute's place among the sub-layers.
    torch::nn::ModuleList list;
    for (py::handle item : value) {
      std::shared_ptr<torch::nn::Module> entry = module_of(item, owner);
      // One entry without a module drops the whole list; nothing has been registered yet, so the
      // owner is unchanged.
      if (!entry) return;
      list->push_back(entry);
    }
    child = list.ptr();
  }
  if (!child) return;
  // Compares pointers. A list never matches, since its ModuleList was made just above, so it goes
  // on to the name check.
  for (const auto& existing : module.children()) {
    if (existing == child) return;
  }
  // register_module throws on a name already taken. Replacing keeps the position: after
  // self.layers = [a] and an append of b, the list of two takes the old one's slot.
  if (module.named_children().contains(attr)) {
    module.replace_module(attr, child);
  } else {
    module.register_module(attr, child);
  }
}

void track_lists(py::handle self, torch::nn::Module& module, Owner owner) {
  py::object dict = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(dict.ptr())) return;
  for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
    if (PyUnicode_Check(item.first.ptr()) && is_list(item.second)) {
      track(module, owner, item.first.cast<std::string>(), item.second);
    }
  }
}

}  // namespace orvane::core::nn
