#include "core/pyclass.h"

#include <cstring>

#include "core/compare.h"
#include "core/unpickle.h"

namespace orvane::core {

namespace detail {

// args.cpp: the parameters of the __init__ signature made last, if not taken yet.
int take_init_params(std::vector<std::string>* names);

py::name function_name(const char* name) {
  if (std::strcmp(name, "__init__") == 0) return py::name("__init__ ");
  if (std::strcmp(name, "__setstate__") == 0) return py::name("__setstate__ ");
  return py::name(name);
}

py::object instance_method(py::cpp_function fn) {
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (m == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object class_method(py::cpp_function fn) {
  PyObject* m = PyClassMethod_New(fn.ptr());
  if (m == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object static_method(py::cpp_function fn) {
  PyObject* m = PyStaticMethod_New(fn.ptr());
  if (m == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

}  // namespace detail

ClassBuilder::ClassBuilder(py::module_& m, const char* name, std::vector<py::object> bases,
                           const char* doc)
    : module_(m), name_(name), module_name_(m.attr("__name__").cast<std::string>()),
      bases_(std::move(bases)) {
  attr("__module__", py::str(module_name_));
  attr("__qualname__", py::str(name_));
  if (doc != nullptr) attr("__doc__", py::str(doc));
}

namespace {
void set_entry(std::vector<std::pair<std::string, py::object>>& entries, const char* name, py::object value) {
  for (auto& entry : entries) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(name, std::move(value));
}
}  // namespace

// An __init__ given with a fixed parameter list names them in the class attribute
// `__init_params__` (a tuple, in order), so that a configuration's entries can be checked against
// the constructor without calling it; an __init__ of another form names none.
ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  std::vector<std::string> init_names;
  const int init = detail::take_init_params(&init_names);
  if (std::strcmp(name, "__init__") == 0) {
    py::object params = py::none();
    if (init == 1) {
      py::list names;
      for (const std::string& n : init_names) names.append(py::str(n));
      params = py::tuple(names);
    }
    set_entry(entries_, "__init_params__", params);
  }
  set_entry(entries_, name, std::move(value));
  return *this;
}

ClassBuilder& ClassBuilder::metaclass(py::object meta) {
  metaclass_ = std::move(meta);
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, py::object getter, py::object setter) {
  py::object prop = py::module_::import("builtins").attr("property")(getter, setter);
  return attr(name, prop);
}

ClassBuilder& ClassBuilder::def_state_eq() {
  return def_raw("__eq__", [](py::object self, py::object other) -> py::object {
    return state_eq(self, other);
  });
}

py::dict ClassBuilder::namespace_dict() const {
  py::dict ns;
  for (const auto& entry : entries_) ns[py::str(entry.first)] = entry.second;
  return ns;
}

py::object ClassBuilder::finish() {
  py::tuple bases(bases_.size());
  for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
  py::dict kwds;
  if (metaclass_) kwds["metaclass"] = metaclass_;
  // types.new_class runs the metaclass's __prepare__, which enum.Enum needs for its members.
  auto entries = entries_;
  py::cpp_function body([entries](py::object ns) {
    for (const auto& entry : entries) ns[py::str(entry.first)] = entry.second;
  });
  py::object cls = py::module_::import("types").attr("new_class")(name_, bases, kwds, body);
  module_.attr(name_.c_str()) = cls;
  if (unpickle_library_module(module_name_)) allow_unpickle(module_name_, name_);
  ref_.set(cls);
  return cls;
}

RecordBuilder::RecordBuilder(py::module_& m, const char* name, std::vector<py::object> bases,
                             const char* doc)
    : ClassBuilder(m, name, std::move(bases), doc) {}

RecordBuilder& RecordBuilder::field(const char* name, py::object default_value) {
  fields_.push_back({name, std::move(default_value), false});
  return *this;
}

RecordBuilder& RecordBuilder::required_field(const char* name) {
  fields_.push_back({name, py::none(), true});
  return *this;
}

py::object RecordBuilder::finish() {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object any = py::module_::import("typing").attr("Any");
  py::list fields;
  for (const Field& f : fields_) {
    if (f.required) {
      fields.append(py::make_tuple(f.name, any));
      continue;
    }
    PyObject* d = f.default_value.ptr();
    py::object spec;
    if (PyList_Check(d) || PyDict_Check(d) || PySet_Check(d)) {
      // Each instance gets its own copy of a mutable default.
      py::object factory = py::module_::import("functools").attr("partial")(
          py::module_::import("copy").attr("deepcopy"), f.default_value);
      spec = dataclasses.attr("field")(py::arg("default_factory") = factory);
    } else {
      spec = dataclasses.attr("field")(py::arg("default") = f.default_value);
    }
    fields.append(py::make_tuple(f.name, any, spec));
  }
  py::tuple bases(bases_.size());
  for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
  py::object cls = dataclasses.attr("make_dataclass")(name_, fields, py::arg("bases") = bases,
                                                      py::arg("namespace") = namespace_dict());
  cls.attr("__module__") = module_name_;
  cls.attr("__qualname__") = name_;
  module_.attr(name_.c_str()) = cls;
  if (unpickle_library_module(module_name_)) allow_unpickle(module_name_, name_);
  ref_.set(cls);
  return cls;
}

py::object lookup_class(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

void import_package_modules(const char* package) {
  py::module_ pkg = py::module_::import(package);
  py::object modules = py::module_::import("pkgutil").attr("iter_modules")(
      pkg.attr("__path__"), std::string(package) + ".");
  for (py::handle info : modules) {
    py::module_::import(py::str(info.attr("name")).cast<std::string>().c_str());
  }
}

namespace {

bool is_library_class(py::handle cls) {
  return py::str(cls.attr("__module__")).cast<std::string>().rfind("orvane.", 0) == 0;
}

std::string full_name(py::handle cls) {
  return py::str(cls.attr("__module__")).cast<std::string>() + "." +
         py::str(cls.attr("__qualname__")).cast<std::string>();
}

}  // namespace

void add_classes_by_name(py::dict by_name, py::handle classes) {
  for (py::handle cls : classes) {
    py::str name = cls.attr("__name__");
    if (by_name.contains(name)) {
      py::handle held = by_name[name];
      bool lib = is_library_class(cls), held_lib = is_library_class(held);
      if (held_lib && !lib) continue;
      if (lib == held_lib && full_name(held) <= full_name(cls)) continue;
    }
    by_name[name] = cls;
  }
}

}  // namespace orvane::core
