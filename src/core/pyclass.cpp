/*
 * Builds Python classes and dataclasses from C++ at run time, and gives functions bound with
 * pybind11 text signatures that inspect.signature and help() can read. A builder gathers named
 * entries in order; finish makes the class through types.new_class, or dataclasses.make_dataclass
 * for records, stores it in the module and registers it for unpickling where its module qualifies.
 * The signature code edits method definitions in place, and a class's signature is cut from that
 * of its __init__, so __init__ has to be described first.
 */
#include "core/pyclass.h"

#include <pybind11/attr.h>

#include <cstdlib>
#include <cstring>

#include "core/compare.h"
#include "core/unpickle.h"

namespace orvane::core {

namespace detail {

// args.cpp: the parameters of the __init__ signature made last, if not taken yet.
int take_init_params(std::vector<std::string>* names);

// pybind11 treats functions named exactly __init__ or __setstate__ as constructors of its own
// bound types and expects such an instance as self. The trailing space avoids that for classes
// made by Python's type machinery; set_signature restores the real name.
py::name function_name(const char* name) {
  if (std::strcmp(name, "__init__") == 0) return py::name("__init__ ");
  if (std::strcmp(name, "__setstate__") == 0) return py::name("__setstate__ ");
  return py::name(name);
}

// A built-in function is no descriptor, so stored bare in a class it would not receive self; the
// instancemethod wrapper binds it. PyInstanceMethod_New returns a new reference, which
// reinterpret_steal takes over.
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

namespace {

// Unwraps one instancemethod layer and returns a borrowed pointer, null for anything else than a
// built-in function, such as None or a function written in Python.
PyCFunctionObject* builtin_of(PyObject* fn) {
  if (PyInstanceMethod_Check(fn)) fn = PyInstanceMethod_GET_FUNCTION(fn);
  return PyCFunction_Check(fn) ? reinterpret_cast<PyCFunctionObject*>(fn) : nullptr;
}

// pybind11's record of a function it made: the unnamed capsule it holds as __self__, whose
// record is the one behind the function's method definition.
const py::detail::function_record* record_of(PyCFunctionObject* f) {
  PyObject* self = f->m_self;
  // Other C code may also use an unnamed capsule as self, so the record is accepted only once its
  // def points at this function's method definition too.
  if (self == nullptr || !PyCapsule_CheckExact(self) || PyCapsule_GetName(self) != nullptr) return nullptr;
  auto* rec = static_cast<const py::detail::function_record*>(PyCapsule_GetPointer(self, nullptr));
  if (rec == nullptr) {
    // A failed PyCapsule_GetPointer leaves a Python exception set, which would surface at a later,
    // unrelated call.
    PyErr_Clear();
    return nullptr;
  }
  return rec->def == f->m_ml ? rec : nullptr;
}

// Whether the docstring opens with a text signature ("name(...)\n--\n\n"), as CPython finds it.
bool has_signature(const char* name, const char* doc) {
  if (doc == nullptr) return false;
  const char* dot = std::strrchr(name, '.');
  if (dot != nullptr) name = dot + 1;
  const size_t n = std::strlen(name);
  if (std::strncmp(doc, name, n) != 0 || doc[n] != '(') return false;
  const char* end = std::strstr(doc, ")\n--\n\n");
  const char* para = std::strstr(doc, "\n\n");
  // The first blank line must be the one closing the signature. In "f(x)\n--\n\nText" the
  // parenthesis is at 3 and the blank line at 7, so it counts; a marker after an earlier blank
  // line is ordinary prose.
  return end != nullptr && para > end;
}

bool has_signature(const PyMethodDef* ml) { return has_signature(ml->ml_name, ml->ml_doc); }

// The parameter list of a function pybind11 bound, as a def statement writes it.
std::string record_text(const py::detail::function_record& rec, const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  size_t last_positional_only = 0;  // one past it; 0 for none
  bool star = false;
  for (size_t i = 0; i < rec.nargs; ++i) {
    const py::detail::argument_record* arg = i < rec.args.size() ? &rec.args[i] : nullptr;
    const char* given = arg != nullptr ? arg->name : nullptr;
    // nargs_pos counts the parameters ahead of *args or of the keyword-only ones, so the one at
    // that index is *args itself or needs a bare * before it. A final **kwargs is handled in
    // between, since a bare * directly before it is a syntax error.
    if (rec.has_args && i == rec.nargs_pos) {
      parts.push_back(std::string("*") + (given != nullptr ? given : "args"));
      star = true;
      continue;
    }
    if (rec.has_kwargs && i + 1 == rec.nargs) {
      parts.push_back(std::string("**") + (given != nullptr ? given : "kwargs"));
      continue;
    }
    if (i == rec.nargs_pos && !star) {
      parts.emplace_back("*");
      star = true;
    }
    std::string name;
    if (given != nullptr) {
      name = given;
    } else if (i == 0 && rec.is_method) {
      name = "self";
    } else if (i < names.size()) {
      name = names[i];
    } else {
      // The number leaves out self: the second parameter of a method is arg0, as is the first of a
      // plain function.
      name = "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
    }
    // An argument without a name cannot be given by keyword.
    if ((given == nullptr || i < rec.nargs_pos_only) && !star) last_positional_only = parts.size() + 1;
    if (arg != nullptr && arg->value) name += "=" + literal_text(arg->value);
    parts.push_back(std::move(name));
  }
  // The slash makes everything before it positional-only. A method whose self has no recorded
  // name, with an argument named a, gives 1 and "(self, /, a)"; if that argument is unnamed too,
  // it gives 2 and "(self, arg0, /)".
  if (last_positional_only > 0) parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(last_positional_only), "/");
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
  return out + ")";
}

}  // namespace

// params comes with its parentheses. CPython recognises the signature only when the docstring
// opens with the function's own name, so the name is restored before the text is built.
void set_signature(py::handle fn, const std::string& params, const char* doc) {
  PyCFunctionObject* f = builtin_of(fn.ptr());
  if (f == nullptr) throw std::logic_error("a text signature for an object that is no built-in function");
  PyMethodDef* ml = f->m_ml;
  // Python sees the real name of the methods function_name renamed for pybind11's sake.
  if (std::strcmp(ml->ml_name, "__init__ ") == 0) ml->ml_name = "__init__";
  if (std::strcmp(ml->ml_name, "__setstate__ ") == 0) ml->ml_name = "__setstate__";
  // The new text is complete before the old docstring is freed, so doc may point into the old one.
  std::string text = std::string(ml->ml_name) + params + "\n--\n\n";
  if (doc != nullptr) text += doc;
  // pybind11 made the docstring with strdup and frees it with free.
  std::free(const_cast<char*>(ml->ml_doc));
  ml->ml_doc = strdup(text.c_str());
}

// Passes silently over None, Python functions, built-ins pybind11 did not make and functions that
// already have a signature, so a second call changes nothing. names serve only arguments bound
// without a name.
void describe_bound(py::handle fn, const std::vector<std::string>& names) {
  PyCFunctionObject* f = builtin_of(fn.ptr());
  if (f == nullptr || has_signature(f->m_ml)) return;
  const py::detail::function_record* rec = record_of(f);
  if (rec == nullptr) return;
  // Starts from the record's docstring because ml_doc opens with pybind11's own signature line,
  // which CPython does not parse.
  std::string doc = rec->doc != nullptr ? rec->doc : "";
  set_signature(fn, record_text(*rec, names), doc.empty() ? nullptr : doc.c_str());
}

void describe_constructor(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Static types are left out: their tp_doc is not PyObject_Malloc memory, and the old one is
  // freed below.
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || has_signature(type->tp_name, type->tp_doc)) return;
  // Only the type's own dictionary is searched, so a class that merely inherits __init__ gets no
  // signature here.
  PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__");  // borrowed
  PyCFunctionObject* f = init == nullptr ? nullptr : builtin_of(init);
  if (f == nullptr || !has_signature(f->m_ml)) return;
  // The parameters after self: "(self, a, /, b)" gives "(a, /, b)", "(self, /)" gives "()".
  const char* rest = f->m_ml->ml_doc + std::strlen(f->m_ml->ml_name) + 1;
  if (std::strncmp(rest, "self", 4) != 0) return;
  rest += 4;
  while (*rest == ',' || *rest == ' ') ++rest;
  // A slash with no parameter before it is invalid, so it goes together with self: "(self, /, a)"
  // becomes "(a)".
  if (*rest == '/') {
    ++rest;
    while (*rest == ',' || *rest == ' ') ++rest;
  }
  const char* end = std::strstr(rest, ")\n--\n\n");
  const char* name = std::strrchr(type->tp_name, '.');
  name = name == nullptr ? type->tp_name : name + 1;
  // inspect.signature and help() read a class's parameters from the text signature opening
  // tp_doc, the type's own copy of its docstring; __doc__ reads the class dictionary, which
  // keeps the docstring alone.
  const char* old = type->tp_doc != nullptr ? type->tp_doc : "";
  std::string text = std::string(name) + "(" + std::string(rest, end) + ")\n--\n\n" + old;
  char* doc = static_cast<char*>(PyObject_Malloc(text.size() + 1));
  if (doc == nullptr) throw std::bad_alloc();
  std::memcpy(doc, text.c_str(), text.size() + 1);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = doc;
}

void describe_class(py::handle cls) {
  py::object items = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "__dict__"));
  if (!items) throw py::error_already_set();
  for (py::handle item : items.attr("values")()) {
    if (PyObject_TypeCheck(item.ptr(), &PyProperty_Type)) {
      describe_bound(item.attr("fget"));
      // The names matter for a setter bound without any, whose value would otherwise show as a
      // numbered argument. An absent accessor is None, which describe_bound ignores.
      describe_bound(item.attr("fset"), {"self", "value"});
      describe_bound(item.attr("fdel"));
    } else if (PyObject_TypeCheck(item.ptr(), &PyStaticMethod_Type) ||
               PyObject_TypeCheck(item.ptr(), &PyClassMethod_Type)) {
      describe_bound(item.attr("__func__"));
    } else {
      describe_bound(item);
    }
  }
  // Runs last because it reads the signature the loop may just have given __init__.
  describe_constructor(cls);
}

// For a name outside the table only self is named, and record_text numbers the remaining
// parameters.
std::vector<std::string> slot_names(const char* name) {
  static const std::vector<std::pair<const char*, std::vector<std::string>>> kSlots{
      {"__eq__", {"self", "value"}},         {"__ne__", {"self", "value"}},
      {"__add__", {"self", "value"}},        {"__radd__", {"self", "value"}},
      {"__getitem__", {"self", "key"}},      {"__delitem__", {"self", "key"}},
      {"__contains__", {"self", "key"}},     {"__setitem__", {"self", "key", "value"}},
      {"__getattr__", {"self", "name"}},     {"__setattr__", {"self", "name", "value"}},
      {"__exit__", {"self", "exc_type", "exc_value", "traceback"}},
      {"__setstate__", {"self", "state"}},   {"__reduce_ex__", {"self", "protocol"}},
  };
  for (const auto& slot : kSlots) {
    if (std::strcmp(slot.first, name) == 0) return slot.second;
  }
  return {"self"};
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
// Replacing keeps the entry's place, so each name occurs once, in order of first definition, the
// order in which finish fills the class body.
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
  // Taken on every call, whatever the name, so that parameters left pending by an earlier
  // signature are not credited to a later __init__.
  const int init = detail::take_init_params(&init_names);
  if (std::strcmp(name, "__init__") == 0) {
    // None is stored rather than nothing, so that a subclass does not inherit its base's tuple for
    // an __init__ of another form.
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

// Python sets __hash__ to None in a class that defines __eq__ alone, so instances are unhashable
// unless a __hash__ entry is added as well.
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
  // The callback holds its own copy of the entries and assigns them one by one to the mapping from
  // __prepare__, which need not be a plain dict; an enum's mapping records members as they are
  // assigned.
  py::cpp_function body([entries](py::object ns) {
    for (const auto& entry : entries) ns[py::str(entry.first)] = entry.second;
  });
  py::object cls = py::module_::import("types").attr("new_class")(name_, bases, kwds, body);
  detail::describe_constructor(cls);
  module_.attr(name_.c_str()) = cls;
  if (unpickle_library_module(module_name_)) allow_unpickle(module_name_, name_);
  ref_.set(cls);
  return cls;
}

RecordBuilder::RecordBuilder(py::module_& m, const char* name, std::vector<py::object> bases,
                             const char* doc)
    : ClassBuilder(m, name, std::move(bases), doc) {}

// Fields keep the order of these calls; dataclasses raises TypeError in finish when a required
// field follows one with a default, inherited fields included.
RecordBuilder& RecordBuilder::field(const char* name, py::object default_value) {
  fields_.push_back({name, std::move(default_value), false});
  return *this;
}

RecordBuilder& RecordBuilder::required_field(const char* name) {
  // The None is a placeholder that finish does not read, whereas field with None makes None a real
  // default.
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
    // dataclasses refuses a list, dict or set as a plain default with a ValueError, so these go
    // through a factory.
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
  // make_dataclass generates __init__, __repr__ and __eq__ only where the namespace lacks them, so
  // entries added with attr win.
  py::object cls = dataclasses.attr("make_dataclass")(name_, fields, py::arg("bases") = bases,
                                                      py::arg("namespace") = namespace_dict());
  // pickle finds a class by its module and qualified name, so both must match the module attribute
  // set below.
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

// Imports the direct children only: for a package "a.b" the prefix gives names such as "a.b.c",
// and a subpackage is imported without its own modules. A failing import stops the loop and
// propagates.
void import_package_modules(const char* package) {
  py::module_ pkg = py::module_::import(package);
  py::object modules = py::module_::import("pkgutil").attr("iter_modules")(
      pkg.attr("__path__"), std::string(package) + ".");
  for (py::handle info : modules) {
    py::module_::import(py::str(info.attr("name")).cast<std::string>().c_str());
  }
}

namespace {

// rfind from position 0 is a prefix test; the dot keeps out names such as "orvanes.x".
bool is_library_class(py::handle cls) {
  return py::str(cls.attr("__module__")).cast<std::string>().rfind("orvane.", 0) == 0;
}

std::string full_name(py::handle cls) {
  return py::str(cls.attr("__module__")).cast<std::string>() + "." +
         py::str(cls.attr("__qualname__")).cast<std::string>();
}

}  // namespace

// Fills the caller's dict, as py::dict passed by value still refers to the same object. On a name
// clash a library class beats any other, whichever comes first.
void add_classes_by_name(py::dict by_name, py::handle classes) {
  for (py::handle cls : classes) {
    py::str name = cls.attr("__name__");
    if (by_name.contains(name)) {
      py::handle held = by_name[name];
      bool lib = is_library_class(cls), held_lib = is_library_class(held);
      if (held_lib && !lib) continue;
      // Between two of the same kind the smaller full name stays, which makes the result
      // independent of order: "orvane.a.X" is kept over "orvane.b.X".
      if (lib == held_lib && full_name(held) <= full_name(cls)) continue;
    }
    by_name[name] = cls;
  }
}

// Call it once the module's functions and classes are in place, as it sees only what the module
// dictionary holds. Classes whose __module__ is another module are skipped.
void describe_functions(py::module_& m) {
  py::object name = m.attr("__name__");
  for (auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) {
    py::handle value = item.second;
    if (PyType_Check(value.ptr())) {
      if (py::getattr(value, "__module__", py::none()).equal(name)) detail::describe_class(value);
    } else {
      detail::describe_bound(value);
    }
  }
}

}  // namespace orvane::core
