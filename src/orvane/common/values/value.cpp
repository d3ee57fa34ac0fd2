// The learned value base: the network-facing form of one column, its stored form and the lookup
// of a learned-value class by its plain name.  `Value` is a native class over core::nn::Value;
// every hook it calls on itself goes through Python attribute lookup, so subclasses written in
// Python or C++ override it.  Also the running-mean metric and the tensor signature the values
// hand out.
#include "core/args.h"
#include "core/errors.h"
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/nn/value.h"
#include "core/pyclass.h"
#include "core/tensor.h"

namespace orvane::common::values::value {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;
using core::nn::Value;

constexpr const char* kModule = "orvane.common.values.value";

py::object value_class() { return core::lookup_class(kModule, "Value"); }

py::str class_name_of(py::handle self) { return py::type::handle_of(self).attr("__name__"); }

// "ContinuousValue" gives "continuous_value"; a name of five characters or fewer gives "_value".
std::string text_form(py::handle self) {
  std::string cls = class_name_of(self);
  std::string stem = cls.size() > 5 ? cls.substr(0, cls.size() - 5) : std::string();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return stem + "_value";
}

void check_plain_dict(py::handle d) { core::check_arg(d, "d", PyType::Dict); }

py::object item(py::handle d, const char* key) {
  py::dict dict = py::reinterpret_borrow<py::dict>(d);
  py::str k(key);
  if (!dict.contains(k)) core::raise_key_error(k);
  return dict[k];
}

// Stored weights are assigned only when there are any, so a value without variables is never
// asked to take a list.
void restore_weights(py::object value, py::handle d) {
  py::object weights = item(d, "weights");
  if (py::len(weights) > 0) value.attr("set_weights")(weights);
}

bool is_library_class(py::handle cls) {
  std::string module = py::str(cls.attr("__module__"));
  return module.rfind("orvane.", 0) == 0;
}

std::string full_name(py::handle cls) {
  return py::str(cls.attr("__module__")).cast<std::string>() + "." +
         py::str(cls.attr("__qualname__")).cast<std::string>();
}

// Every learned-value class by its plain name.  The value modules of the library are loaded
// first, so a process that imported only a synthesizer still finds every library class; where
// two classes share a name, the library's own wins (and between two of the same standing, the
// first by full name, so the choice does not depend on set order).
py::dict classes_by_name() {
  py::module_ package = py::module_::import("orvane.common.values");
  py::object modules = py::module_::import("pkgutil").attr("iter_modules")(
      package.attr("__path__"), "orvane.common.values.");
  for (py::handle info : modules) {
    py::module_::import(py::str(info.attr("name")).cast<std::string>().c_str());
  }
  py::object subclasses = py::module_::import("orvane.util.subclasses")
                              .attr("get_all_subclasses")(value_class());
  py::dict by_name;
  for (py::handle cls : subclasses) {
    py::str name = cls.attr("__name__");
    if (by_name.contains(name)) {
      py::handle held = by_name[name];
      bool lib = is_library_class(cls), held_lib = is_library_class(held);
      if (held_lib && !lib) continue;
      if (lib == held_lib && full_name(held) <= full_name(cls)) continue;
    }
    by_name[name] = cls;
  }
  return by_name;
}

py::object from_config_and_class(py::object, py::object d) {
  check_plain_dict(d);
  py::object name = item(d, "class_name");
  py::dict by_name = classes_by_name();
  if (!by_name.contains(name)) core::raise_assertion_error();
  return by_name[name].attr("from_config")(item(d, "config"));
}

py::object from_dict(py::object cls, py::object d) {
  check_plain_dict(d);
  py::object value = cls.attr("from_config")(item(d, "config"));
  restore_weights(value, d);
  return value;
}

py::object from_dict_and_class(py::object cls, py::object d) {
  check_plain_dict(d);
  py::object value = cls.attr("from_config_and_class")(d);
  restore_weights(value, d);
  return value;
}

// The variables of a sub-layer or a learned value, or none for any other object.
std::shared_ptr<torch::nn::Module> module_of(py::handle value) {
  if (py::isinstance<core::nn::TransformationImpl>(value)) {
    return value.cast<std::shared_ptr<core::nn::TransformationImpl>>();
  }
  if (py::isinstance<Value>(value)) return value.cast<Value&>().module_ptr();
  return nullptr;
}

// A sub-layer, a learned value or a torch.nn.Parameter assigned to an attribute becomes a
// variable of the value under the attribute's name, as a Keras layer tracks them, so that
// get_weights of a Python subclass covers what it holds.  A child registered already (by a C++
// constructor) is not registered twice.
bool is_parameter(py::handle value) {
  return py::isinstance(value, py::module_::import("torch").attr("nn").attr("Parameter"));
}

// The refusals of `track`, raised before the attribute is set.
Value& tracking_owner(py::handle self, const std::string& name, py::handle value) {
  auto* owner = self.cast<Value*>();
  if (owner == nullptr) {
    core::raise(PyExc_RuntimeError, "a variable was assigned before Value.__init__ was called");
  }
  if (is_parameter(value) && owner->module().named_parameters(false).contains(name)) {
    core::raise_value_error(core::format("value '%.200s' already tracks a variable '%.200s'",
                                         owner->name().c_str(), name.c_str()));
  }
  return *owner;
}

void track(py::handle self, const std::string& name, py::handle value) {
  torch::nn::Module& module = tracking_owner(self, name, value).module();
  if (is_parameter(value)) {
    module.register_parameter(name, core::tensor_arg(value, "value"));
    return;
  }
  std::shared_ptr<torch::nn::Module> child = module_of(value);
  if (!child && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
    // A list of layers or values, as a Keras layer tracks one; an empty list is tracked as well,
    // so that what is appended to it later keeps the attribute's place among the sub-layers.
    torch::nn::ModuleList list;
    for (py::handle item : value) {
      std::shared_ptr<torch::nn::Module> entry = module_of(item);
      if (!entry) return;
      list->push_back(entry);
    }
    child = list.ptr();
  }
  if (!child) return;
  for (const auto& existing : module.children()) {
    if (existing == child) return;
  }
  if (module.named_children().contains(name)) {
    module.replace_module(name, child);
  } else {
    module.register_module(name, child);
  }
}

// Lists are tracked anew before the variables are read, so that layers appended to a list after
// it was assigned (the usual way to fill `self.layers = []`) belong to the value.
void track_lists(py::handle self) {
  py::object dict = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(dict.ptr())) return;
  for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
    py::handle value = item.second;
    if (PyUnicode_Check(item.first.ptr()) && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
      track(self, item.first.cast<std::string>(), value);
    }
  }
}

void set_attribute(py::object self, py::str name, py::object value) {
  std::string text = name.cast<std::string>();
  tracking_owner(self, text, value);
  // Set first: an attribute that cannot be set (a read-only property) must leave the variables
  // as they were.
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
  track(self, text, value);
}

py::dict to_dict(py::object self) {
  py::dict d;
  d["class_name"] = class_name_of(self);
  d["config"] = self.attr("get_config")();
  d["weights"] = self.attr("get_weights")();
  return d;
}

}  // namespace

PYBIND11_MODULE(value, m) {
  py::module_::import("torch");
  py::module_ module = py::module_::import("orvane.common.module");
  py::module_::import("orvane.common.transformations.transformation");  // sub-layers' type

  py::class_<core::nn::Mean, std::shared_ptr<core::nn::Mean>>(
      m, "Mean", "The running mean of a column's loss.")
      .def(py::init([](py::object name) {
             core::check_arg(name, "name", PyType::Str);
             return std::make_shared<core::nn::Mean>(name.cast<std::string>());
           }),
           py::arg("name"))
      .def_property_readonly("name", &core::nn::Mean::name)
      .def("update_state",
           [](core::nn::Mean& self, py::object values) {
             self.update_state(core::tensor_arg(values, "values"));
           },
           py::arg("values"))
      .def("result", [](const core::nn::Mean& self) {
        return core::to_python(torch::tensor(self.result(), torch::kFloat32));
      })
      .def("reset_state", &core::nn::Mean::reset_state);

  // What a symbolic input or a layer's output signature describes: a shape whose unknown lengths
  // are None, and an element type.
  core::RecordBuilder spec(m, "TensorSpec", {}, "The shape and element type of a tensor.");
  spec.field("shape", py::tuple())
      .field("dtype", core::nn::dtype_to_python(torch::kFloat32))
      .field("name", py::none());
  py::object tensor_spec = spec.finish();

  core::Signature init_sig("__init__", {Param("name")});
  py::class_<Value, std::shared_ptr<Value>> cls(m, "Value", py::dynamic_attr(),
                                                "The base of every learned value.");
  cls.def("__init__",
          [init_sig](py::detail::value_and_holder& v_h, py::args args, py::kwargs kwargs) {
            Bound a = init_sig.bind(args, kwargs);
            core::check_arg(a.at(0), "name", PyType::Str);
            std::string name = a.at(0).cast<std::string>();
            core::nn::construct_native<Value>(v_h, [&](const std::string& cls_name) {
              return std::make_shared<Value>(core::nn::value_layer_name(cls_name, name), name);
            });
          },
          py::detail::is_new_style_constructor())
      .def("__str__", [](py::object self) { return text_form(self); })
      .def_property_readonly("name", &Value::name)
      .def_property_readonly("_name", &Value::name)
      .def_readwrite("built", &Value::built)
      .def_property(
          "_dtype", [](const Value& self) { return core::nn::dtype_to_python(self.dtype); },
          [](Value& self, py::object dtype) { self.dtype = core::nn::dtype_arg(dtype, "_dtype"); })
      .def("columns", [](const Value& self) {
        py::list out;
        out.append(self.name());
        return out;
      })
      .def("learned_input_size", [](py::object) { return 0; })
      .def("learned_output_size", [](py::object) { return 0; })
      // Calling a value as a layer builds it and runs `call`.
      .def("__call__",
           [](py::object self, py::args args, py::kwargs kwargs) {
             self.cast<Value&>().built = true;
             return self.attr("call")(*args, **kwargs);
           })
      // Named arguments of the layer framework (a training flag) reach no value's inputs.
      .def("call",
           [](py::object self, py::object inputs, py::kwargs) {
             return self.attr("unify_inputs")(inputs);
           },
           py::arg("inputs"))
      .def("input_tensors",
           [tensor_spec](const Value& self) {
             py::dict out;
             out[py::str(self.name())] =
                 tensor_spec(py::arg("shape") = py::make_tuple(py::none()),
                             py::arg("dtype") = core::nn::dtype_to_python(self.dtype),
                             py::arg("name") = "Input_" + self.name());
             return out;
           })
      .def("loss",
           [](py::object, py::object, py::object) {
             return core::to_python(torch::tensor(0.0, torch::kFloat32));
           },
           py::arg("y"), py::arg("xs"))
      .def_property_readonly("regularization_losses",
                             [](const Value& self) {
                               py::list out;
                               for (const auto& v : self.regularization_losses()) {
                                 out.append(core::to_python(v));
                               }
                               return out;
                             })
      .def("add_regularization_weight",
           [](Value& self, py::object variable) {
             self.add_regularization_weight(core::tensor_arg(variable, "variable"));
             return variable;
           },
           py::arg("variable"))
      .def("get_config", [](const Value& self) {
        py::dict d;
        d["name"] = self.name();
        return d;
      })
      .def("get_weights",
           [](py::object self) {
             track_lists(self);
             return core::nn::get_weights(self.cast<Value&>().module());
           })
      .def("set_weights",
           [](py::object self, py::object weights) {
             track_lists(self);
             Value& value = self.cast<Value&>();
             core::nn::set_weights(value.module(), value.layer_name(), weights);
           },
           py::arg("weights"))
      .def("to_dict", to_dict)
      .def("__setattr__", set_attribute);

  py::object value_cls = cls;
  auto def_classmethod = [&](const char* name, py::object (*f)(py::object, py::object)) {
    value_cls.attr(name) = core::detail::class_method(py::cpp_function(f, py::name(name), py::arg("cls"), py::arg("d")));
  };
  // The layer framework's rebuild from a configuration: its entries as named arguments.
  value_cls.attr("from_config") = core::detail::class_method(py::cpp_function(
      [](py::object cls, py::object config) { return cls(**py::dict(config)); },
      py::name("from_config"), py::arg("cls"), py::arg("config")));
  def_classmethod("from_dict", from_dict);
  def_classmethod("from_config_and_class", from_config_and_class);
  def_classmethod("from_dict_and_class", from_dict_and_class);

  core::nn::def_scoped(
      value_cls, module, "unify_inputs", [](py::object, py::object) { core::raise_not_implemented(); },
      py::arg("xs"));
  core::nn::def_scoped(
      value_cls, module, "output_tensors", [](py::object, py::object, py::kwargs) { return py::tuple(); },
      py::arg("y"));
}

}  // namespace orvane::common::values::value
