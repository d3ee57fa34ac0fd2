// The metadata tree node `Meta`: a named, read-only mapping from child name to child node with a
// row count, the walk of a frame through the children inside `unfold`, the dictionary form and
// the class registry computed from the live class tree.  Python-level classes: every call a
// method makes on the node goes through attribute lookup, so Python subclasses may replace any
// of them (the hooks, `to_dict`, `children`, the mapping primitives).
#include "core/args.h"
#include "core/compare.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pyobject.h"
#include "core/stored.h"
#include "orvane/metadata/base/meta.h"

namespace orvane::metadata::base::meta {
namespace {

constexpr const char* kNotFound = "Given meta {} not found in Meta subclasses.";

// What this module uses from other modules; their modules are imported when it loads.
struct Uses {
  py::object get_all_subclasses = core::use("orvane.util", "get_all_subclasses");
};
const Uses& uses() { return core::loaded<Uses>(); }

// This module's own classes, set when they are finished.
struct Own {
  py::object meta;          // Meta
  py::object unfold_scope;  // _UnfoldScope
};
Own& own() { return core::held<Own>(); }

// --- construction and the mapping view -------------------------------------------------------

void meta_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["num_rows"], "num_rows", PyType::Int, /*none_ok=*/true);
  self.attr("name") = a["name"];
  self.attr("num_rows") = a["num_rows"];
  // A repeated name replaces the earlier child and keeps the place the name first took.
  py::dict children;
  py::object given = a["children"];
  if (!given.is_none()) {
    for (py::handle child : py::iter(given)) children[child.attr("name")] = child;
  }
  self.attr("_children") = children;
}

py::object meta_getitem(py::object self, py::object k) {
  core::check_arg(k, "k", PyType::Str);
  py::object children = self.attr("_children");
  if (PyDict_Check(children.ptr())) {
    PyObject* child = PyDict_GetItemWithError(children.ptr(), k.ptr());
    if (child == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      core::raise_key_error(k);
    }
    return py::reinterpret_borrow<py::object>(child);
  }
  return children[k];
}

// Built through the node's own iteration and lookup, so an override of either changes it too.
py::list meta_children(py::object self) {
  py::list out;
  for (py::handle name : py::iter(self)) {
    PyObject* child = PyObject_GetItem(self.ptr(), name.ptr());
    if (child == nullptr) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(child));
  }
  return out;
}

// Texts are joined as Python strings: a name may hold characters that UTF-8 cannot carry (lone
// surrogates of undecodable bytes).
py::object meta_repr(py::object self) {
  return py::str("{}(name={})").format(py::type::handle_of(self).attr("__name__"), self.attr("name"));
}

// --- the walk ---------------------------------------------------------------------------------

// Every child walks the frame as the node's own `unfold` yields it; the row count is only
// touched once the scope has been left without a failure.
void walk_children(py::object self, py::handle df, const char* method) {
  py::object scope = self.attr("unfold")(df);
  core::with_context(scope, [&](py::object frame) {
    for (py::handle child : py::list(self.attr("children"))) child.attr(method)(frame);
  });
}

py::object meta_extract(py::object self, const Bound& a) {
  py::object df = a["df"];
  walk_children(self, df, "extract");
  self.attr("num_rows") = py::int_(pd::length(df));
  return self;
}

py::object meta_update_meta(py::object self, const Bound& a) {
  py::object df = a["df"];
  walk_children(self, df, "update_meta");
  py::object rows = py::int_(pd::length(df));
  py::object previous = self.attr("num_rows");
  self.attr("num_rows") = previous.is_none() ? rows : previous + rows;
  return self;
}

// The scope object of `unfold`: the convert hook on entry; the revert hook on a normal exit only,
// so a failing body leaves the frame in the children's layout.
void scope_init(py::object self, const Bound& a) {
  self.attr("meta") = a["meta"];
  self.attr("df") = a["df"];
}

py::object scope_enter(py::object self) {
  py::object df = self.attr("df");
  self.attr("meta").attr("convert_df_for_children")(df);
  return df;
}

py::object scope_exit(py::object self, py::object exc_type, py::object, py::object) {
  if (exc_type.is_none()) self.attr("meta").attr("revert_df_from_children")(self.attr("df"));
  return py::bool_(false);
}

py::object meta_unfold(py::object self, const Bound& a) {
  return own().unfold_scope(self, a["df"]);
}

// --- reports and equality -----------------------------------------------------------------------

py::object meta_diagnostics(py::object self, const Bound&) {
  py::object d = self.attr("to_dict")();
  py::object meta_type = d.attr("pop")("class_name");
  d[py::str("meta_type")] = meta_type;
  for (const char* key : {"name", "categories", "unit_meta"}) d.attr("pop")(key, py::none());
  return d;
}

// Every instance field takes part, the class does not; children compare as a map.
py::object meta_eq(py::object self, py::object other) {
  if (!py::isinstance(other, own().meta)) return py::bool_(false);
  auto fields = [](py::handle obj) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(obj.attr("__dict__"))) {
      if (core::truth(py::str(item.first).attr("startswith")("__"))) continue;
      out[item.first] = item.second;
    }
    return out;
  };
  return py::bool_(core::values_equal(fields(self), fields(other)));
}

// --- dictionary form and registry ---------------------------------------------------------------

py::object meta_to_dict(py::object self, const Bound&) {
  py::dict d;
  d["name"] = self.attr("name");
  d["class_name"] = py::type::handle_of(self).attr("__name__");
  d["num_rows"] = self.attr("num_rows");
  py::list children = self.attr("children");
  if (children.empty()) {
    d["children"] = py::none();
  } else {
    py::dict nested;
    for (py::handle child : children) nested[child.attr("name")] = child.attr("to_dict")();
    d["children"] = nested;
  }
  return d;
}

py::object meta_from_dict(py::object cls, const Bound& a) {
  py::object d = a["d"];
  core::check_arg(d, "d", PyType::Dict);
  py::object name = core::required_key(d, "name");
  py::object num_rows = core::optional_key(d, "num_rows");
  py::object children = cls.attr("children_from_dict")(d);
  return cls(py::arg("name") = name, py::arg("children") = children,
             py::arg("num_rows") = num_rows);
}

// Children are rebuilt through the registry of every metadata class, whatever class this runs on.
py::object meta_children_from_dict(py::object, const Bound& a) {
  py::object d = a["d"];
  core::check_arg(d, "d", PyType::Dict);
  py::object stored = core::optional_key(d, "children");
  if (stored.is_none()) return py::none();
  core::check_arg(stored, "children", PyType::Dict);
  py::handle meta = own().meta;
  py::list out;
  for (auto item : py::reinterpret_borrow<py::dict>(stored)) {
    py::dict child = core::dict_arg(item.second);
    py::object class_name = core::required_key(child, "class_name");
    out.append(meta.attr("from_name_and_dict")(class_name, item.second));
  }
  return out;
}

py::object meta_from_name_and_dict(py::object cls, const Bound& a) {
  py::object class_name = a["class_name"];
  core::check_arg(class_name, "class_name", PyType::Str);
  py::dict registry = cls.attr("get_registry")();
  PyObject* found = PyDict_GetItemWithError(registry.ptr(), class_name.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    core::raise(PyExc_ValueError, py::str(kNotFound).format(class_name));
  }
  return py::reinterpret_borrow<py::object>(found).attr("from_dict")(a["d"]);
}

// The substitution of "([a-zA-Z])([A-Z])" by "\1_\2", then lower-casing.  Bytes of UTF-8
// sequences are never ASCII letters, so scanning bytes matches the pattern on code points.
py::str snake_case(const std::string& name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::string out;
  out.reserve(name.size() + 4);
  size_t i = 0;
  while (i < name.size()) {
    if (i + 1 < name.size() && letter(name[i]) && capital(name[i + 1])) {
      out += name[i];
      out += '_';
      out += name[i + 1];
      i += 2;
    } else {
      out += name[i++];
    }
  }
  return py::str(out).attr("lower")();
}

// The subclass walk's set, in a fixed order (depth first, in the order classes were defined), so
// that which of two same-named classes takes a key does not change from run to run.
py::list ordered_walk(py::handle cls, py::handle subclasses) {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  PyObject* copy = PySet_New(subclasses.ptr());
  if (copy == nullptr) throw py::error_already_set();
  py::set members = py::reinterpret_steal<py::set>(copy);
  py::set seen;
  py::list out;
  out.append(cls);
  std::vector<py::object> stack{py::reinterpret_borrow<py::object>(cls)};
  while (!stack.empty()) {
    py::object top = stack.back();
    stack.pop_back();
    py::list direct = type.attr("__subclasses__")(top);
    for (ssize_t i = static_cast<ssize_t>(direct.size()) - 1; i >= 0; --i) {
      py::object sub = direct[i];
      if (seen.contains(sub)) continue;
      seen.add(sub);
      stack.push_back(sub);
    }
    if (top.ptr() != cls.ptr() && members.contains(top)) {
      out.append(top);
      if (PySet_Discard(members.ptr(), top.ptr()) < 0) throw py::error_already_set();
    }
  }
  for (py::handle rest : members) out.append(rest);
  return out;
}

py::object meta_get_registry(py::object cls, const Bound&) {
  py::object walk = uses().get_all_subclasses(cls);
  py::dict registry;
  for (py::handle c : ordered_walk(cls, walk)) registry[c.attr("__name__")] = c;
  py::list entries = registry.attr("items")();
  for (py::handle entry : entries) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
    registry[snake_case(kv[0].cast<std::string>())] = kv[1];
  }
  return registry;
}

}  // namespace

PYBIND11_MODULE(meta, m) {
  uses();
  py::module_ abc = py::module_::import("collections.abc");
  py::module_ typing = py::module_::import("typing");

  py::object type_var = typing.attr("TypeVar");
  py::object meta_type = type_var("MetaType", py::arg("bound") = "Meta", py::arg("covariant") = true);
  m.attr("MetaType") = meta_type;
  m.attr("MetaTypeArg") = type_var("MetaTypeArg", py::arg("bound") = "Meta");

  core::ClassBuilder scope(m, "_UnfoldScope", {},
                           "The scope in which a frame is in a node's children's layout.");
  scope.def("__init__", {Param("meta"), Param("df")}, scope_init)
      .def_raw("__enter__", scope_enter)
      .def_raw("__exit__", scope_exit);
  own().unfold_scope = scope.finish();

  core::ClassBuilder meta(m, "Meta", {abc.attr("Mapping"), typing.attr("Generic")[meta_type]},
                          "A named node of the metadata tree, mapping child names to children.");
  meta.def("__init__", meta_params(), meta_init)
      .def_property("children", meta_children)
      .def_raw("__repr__", meta_repr)
      .def("extract", {Param("df")}, meta_extract)
      .def("update_meta", {Param("df")}, meta_update_meta)
      .def("convert_df_for_children", {Param("df")}, [](py::object, const Bound&) {})
      .def("revert_df_from_children", {Param("df")}, [](py::object, const Bound&) {})
      .def("unfold", {Param("df")}, meta_unfold)
      .def("diagnostics", {}, meta_diagnostics)
      .def_raw("__getitem__", meta_getitem)
      .def_raw("__iter__", [](py::object self) { return py::iter(self.attr("_children")); })
      .def_raw("__len__", [](py::object self) { return py::len(self.attr("_children")); })
      .def("to_dict", {}, meta_to_dict)
      .def_classmethod("from_dict", {Param("d")}, meta_from_dict)
      .def_classmethod("children_from_dict", {Param("d")}, meta_children_from_dict)
      .def_classmethod("from_name_and_dict", {Param("class_name"), Param("d")},
                       meta_from_name_and_dict)
      .def_classmethod("get_registry", {}, meta_get_registry)
      .def_raw("__eq__", meta_eq);
  own().meta = meta.finish();
}

}  // namespace orvane::metadata::base::meta
