// The learned value base: the network-facing form of one column, its stored form and the lookup
// of a learned-value class by its plain name.  `Value` is a native class over core::nn::Value;
// every hook it calls on itself goes through Python attribute lookup, so subclasses written in
// Python or C++ override it.  Also the running-mean metric and the tensor signature the values
// hand out.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/nn/value.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "core/tensor.h"

namespace orvane::common::values::value {
namespace {

using core::nn::Value;

// What this module uses from other modules; torch first, for the tensor casters.  The value
// modules it loads by name to find a stored value's class are not among them: they load this one.
struct Uses {
  py::object parameter = core::use("torch", "nn").attr("Parameter");
  py::object get_all_subclasses = core::use("orvane.util.subclasses", "get_all_subclasses");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object value;  // Value
};
Own& own() { return core::held<Own>(); }

py::str class_name_of(py::handle self) { return py::type::handle_of(self).attr("__name__"); }

// "ContinuousValue" gives "continuous_value"; a name of five characters or fewer gives "_value".
std::string text_form(py::handle self) {
  std::string cls = class_name_of(self);
  std::string stem = cls.size() > 5 ? cls.substr(0, cls.size() - 5) : std::string();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return stem + "_value";
}

// Stored weights are assigned only when there are any, so a value without variables is never
// asked to take a list.
void restore_weights(py::object value, py::handle d) {
  py::object weights = core::required_key(core::dict_arg(d), "weights");
  if (py::len(weights) > 0) value.attr("set_weights")(weights);
}

// Every learned-value class by its plain name.  The value modules of the library are loaded
// first, so a process that imported only a synthesizer still finds every library class; where
// two classes share a name, the library's own wins (and between two of the same standing, the
// first by full name, so the choice does not depend on set order).
py::dict classes_by_name() {
  core::import_package_modules("orvane.common.values");
  py::object subclasses = uses().get_all_subclasses(own().value);
  py::dict by_name;
  core::add_classes_by_name(by_name, subclasses);
  return by_name;
}

py::object from_config_and_class(py::object, py::object d) {
  py::dict stored = core::dict_arg(d);
  py::object name = core::required_key(stored, "class_name");
  py::dict by_name = classes_by_name();
  if (!by_name.contains(name)) core::raise_assertion_error();
  return by_name[name].attr("from_config")(core::required_key(stored, "config"));
}

py::object from_dict(py::object cls, py::object d) {
  py::object value = cls.attr("from_config")(core::required_key(core::dict_arg(d), "config"));
  restore_weights(value, d);
  return value;
}

py::object from_dict_and_class(py::object cls, py::object d) {
  core::dict_arg(d);
  py::object value = cls.attr("from_config_and_class")(d);
  restore_weights(value, d);
  return value;
}

bool is_parameter(py::handle value) {
  return py::isinstance(value, uses().parameter);
}

// The refusals of tracking, raised before the attribute is set.
Value& tracking_owner(py::handle self, const std::string& name, py::handle value) {
  std::shared_ptr<Value> owner = core::nn::held<Value>(self);
  if (owner == nullptr) {
    core::raise(PyExc_RuntimeError, "a variable was assigned before Value.__init__ was called");
  }
  if (is_parameter(value) && owner->module().named_parameters(false).contains(name)) {
    core::raise_value_error(core::format("value '%.200s' already tracks a variable '%.200s'",
                                         owner->name().c_str(), name.c_str()));
  }
  return *owner;
}

// A sub-layer, a learned value or a torch.nn.Parameter assigned to an attribute becomes a
// variable of the value under the attribute's name, as a Keras layer tracks them, so that
// get_weights of a Python subclass covers what it holds.
void set_attribute(py::object self, py::str name, py::object value) {
  std::string text = name.cast<std::string>();
  Value& owner = tracking_owner(self, text, value);
  // Set first: an attribute that cannot be set (a read-only property) must leave the variables
  // as they were.
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
  core::nn::track(owner.module(), core::nn::Owner::Value, text, value);
}

// The value of a value object, its lists of layers and values tracked anew.
Value& tracked(py::handle self) {
  auto& value = self.cast<Value&>();
  core::nn::track_lists(self, value.module(), core::nn::Owner::Value);
  return value;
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
  uses();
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

  py::class_<Value, std::shared_ptr<Value>> cls(m, "Value", py::dynamic_attr(),
                                                "The base of every learned value.");
  own().value = cls;
  core::nn::def_value_init<Value>(cls, {Param("name")}, [](const std::string& cls_name, const Bound& a) {
    std::string name = core::nn::text_arg(a["name"], "name");
    return std::make_shared<Value>(core::nn::value_layer_name(cls_name, name), name);
  });
  cls      .def("__str__", [](py::object self) { return text_form(self); })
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
                               return core::nn::tensor_list(self.regularization_losses());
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
      .def("get_weights", [](py::object self) { return core::nn::get_weights(tracked(self).module()); })
      .def("set_weights",
           [](py::object self, py::object weights) {
             Value& value = tracked(self);
             core::nn::set_weights(value.module(), value.layer_name(), weights);
           },
           py::arg("weights"))
      .def("to_dict", to_dict)
      .def("__setattr__", set_attribute);

  // The layer framework's rebuild from a configuration: its entries as named arguments.
  core::nn::def_classmethod(
      cls, "from_config", [](py::object cls, py::object config) { return cls(**py::dict(config)); },
      py::arg("config"));
  core::nn::def_classmethod(cls, "from_dict", from_dict, py::arg("d"));
  core::nn::def_classmethod(cls, "from_config_and_class", from_config_and_class, py::arg("d"));
  core::nn::def_classmethod(cls, "from_dict_and_class", from_dict_and_class, py::arg("d"));
  m.def("_value_classes", classes_by_name, "Every learned-value class by its plain name, as the restores look them up.");

  core::nn::def_scoped(
      cls, module, "unify_inputs", [](py::object, py::object) { core::raise_not_implemented(); },
      py::arg("xs"));
  core::nn::def_scoped(
      cls, module, "output_tensors", [](py::object, py::object, py::kwargs) { return py::tuple(); },
      py::arg("y"));
  core::describe_functions(m);
}

}  // namespace orvane::common::values::value
