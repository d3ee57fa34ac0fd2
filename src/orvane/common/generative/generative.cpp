// The base of the generative engines, `Generative`: a native class over GenerativeImpl holding
// the learned value of a whole frame, the abstract training step and generation (run inside the
// name scope of the engine and method), the cached list of trainable variables, the weights in one
// fixed order and the stored form.
#include "orvane/common/generative/generative.h"

#include "core/errors.h"
#include "core/module.h"
#include "core/nn/binding.h"
#include "core/nn/scoped.h"
#include "core/nn/value.h"
#include "core/stored.h"

namespace orvane::common::generative::generative {
namespace {


struct Uses {
  py::object torch = py::module_::import("torch");
  py::object module = py::module_::import("orvane.common.module");
  py::object value = py::module_::import("orvane.common.values.value");
  py::object frame_value = core::use("orvane.common.values.frindle", "DataFrameValue");  // from_dict
};
const Uses& uses() { return core::loaded<Uses>(); }

// The class, kept for from_dict, which always builds a plain Generative.
struct Own {
  py::object generative;
};
Own& own() { return core::held<Own>(); }

GenerativeImpl& native(py::handle self) { return self.cast<GenerativeImpl&>(); }

core::nn::MadeValue<GenerativeImpl> make_generative(const std::string&, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  auto engine = std::make_shared<GenerativeImpl>(a["name"].cast<std::string>());
  py::object df_value = a["df_value"];
  if (py::isinstance<core::nn::Value>(df_value)) {
    engine->hold_df_value(df_value.cast<core::nn::Value&>().module_ptr());
  }
  return {engine, {{"df_value", df_value}, {"_trainable_variables", py::none()}}};
}

py::list trainable_variables(py::object self) {
  py::list out;
  for (const auto& p : native(self).parameters()) {
    if (p.requires_grad()) out.append(py::cast(p));
  }
  return out;
}

py::object get_trainable_variables(py::object self) {
  if (self.attr("_trainable_variables").is_none()) {
    self.attr("_trainable_variables") = self.attr("trainable_variables");
  }
  return self.attr("_trainable_variables");
}

py::dict get_config(py::object self) {
  py::dict d;
  d["name"] = py::str(native(self).name());
  d["df_value"] = self.attr("df_value").attr("get_config")();
  return d;
}

py::dict to_dict(py::object self) {
  py::dict d;
  d["config"] = self.attr("get_config")();
  d["weights"] = self.attr("get_weights")();
  return d;
}

// Reads the form to_dict writes: the name and the data-frame value's configuration.  The weights
// are left to the engines, which build their networks before setting them (a frame value read
// from its configuration has no variables yet).
py::object from_dict(py::object d_in) {
  py::dict d = core::dict_arg(d_in, "d");
  py::object config = core::required_key(d, "config");
  core::check_result(config, PyType::Dict);
  py::dict c = py::reinterpret_borrow<py::dict>(config);
  py::object name = core::required_key(c, "name");
  py::object value_config = core::required_key(c, "df_value");
  return own().generative(name, uses().frame_value.attr("from_config")(value_config));
}

}  // namespace

PYBIND11_MODULE(generative, m) {
  uses();
  py::object module = uses().module;

  py::class_<GenerativeImpl, std::shared_ptr<GenerativeImpl>> cls(m, "Generative", py::dynamic_attr(),
                                                                  "Base class for generative models.");
  core::nn::def_native_init<GenerativeImpl>(cls, {Param("name"), Param("df_value")}, make_generative);
  cls.def_property_readonly("name", [](GenerativeImpl& self) { return self.name(); })
      .def_property_readonly("_name", [](GenerativeImpl& self) { return self.name(); })
      .def_property(
          "stop_training", [](GenerativeImpl& self) { return self.stop_training.load(); },
          [](GenerativeImpl& self, py::object flag) { self.stop_training.store(py::bool_(flag)); })
      .def_property_readonly("trainable_variables", trainable_variables)
      .def("get_trainable_variables", get_trainable_variables)
      .def("get_weights", [](GenerativeImpl& self) { return core::nn::get_weights(self); })
      .def("set_weights",
           [](GenerativeImpl& self, py::object weights) { core::nn::set_weights(self, self.name(), weights); },
           py::arg("weights"))
      .def("get_config", get_config)
      .def("to_dict", to_dict)
      .def_static("from_dict", from_dict, py::arg("d"));
  core::nn::def_scoped(cls, module, "learn", [](py::object, py::object xs) {
    core::check_arg(xs, "xs", PyType::Dict);
    core::raise_not_implemented();
  }, py::arg("xs"));
  core::nn::def_scoped(cls, module, "synthesize", [](py::object, py::object, py::object cs) {
    core::check_arg(cs, "cs", PyType::Dict);
    core::raise_not_implemented();
  }, py::arg("n"), py::arg("cs"));
  own().generative = cls;
  core::describe_functions(m);
}

}  // namespace orvane::common::generative::generative
