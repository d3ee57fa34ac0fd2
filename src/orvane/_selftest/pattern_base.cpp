// Guards of the Python-level class patterns, used by the tests only: a mapping base whose C++
// methods call hooks through the object, an enum, a library exception and a configuration
// record.  A derived class lives in orvane._selftest.pattern_derived.
#include "core/args.h"
#include "core/errors.h"
#include "core/pyclass.h"
#include "core/unpickle.h"
#include "orvane/_selftest/pattern_base.h"

namespace orvane::_selftest::pattern_base {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

// The three checks come before the first assignment, so an argument they refuse leaves the object
// without any new attribute. `size` and `tags` may be None, `name` may not.
void shape_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["size"], "size", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["tags"], "tags", PyType::List, /*none_ok=*/true);
  self.attr("name") = a["name"];
  self.attr("size") = a["size"];
  // None becomes a new empty list for this object. A list passed in is not copied, since py::list
  // over an existing list only takes a reference, so later changes by the caller show in `tags`.
  self.attr("tags") = a["tags"].is_none() ? py::list() : py::list(a["tags"]);
  // `__getitem__`, `__iter__`, `__len__` and `add` work on this dict, so a subclass must run this
  // constructor before using them.
  self.attr("_parts") = py::dict();
}

// A missing key has to end in KeyError: the `in` test and `get` that Mapping supplies call
// `__getitem__` and read that exception as absence.
py::object shape_getitem(py::object self, py::object k) {
  core::check_arg(k, "k", PyType::Str);
  py::dict parts = self.attr("_parts");
  if (!parts.contains(k)) core::raise_key_error(k);
  return parts[k];
}

// The hook goes through attribute lookup, so a subclass's override is the one called.
std::string shape_describe(py::object self, const Bound&) {
  std::string hook = py::str(self.attr("hook")());
  return py::str(self.attr("name")).cast<std::string>() + ": " + hook;
}

}  // namespace

PYBIND11_MODULE(pattern_base, m) {
  py::module_ abc = py::module_::import("collections.abc");
  py::module_ enum_mod = py::module_::import("enum");

  // `fail` below and the derived module's constructor look this exception up by module and name as
  // text, so renaming it means changing those strings too.
  core::define_exception(m, "ShapeError", PyExc_ValueError, "A shape was given a bad value.");

  // Mapping builds `keys`, `items`, `values`, `get` and `in` on the three raw methods defined
  // below.
  core::ClassBuilder shape(m, "Shape", {abc.attr("Mapping")}, "A named shape owning parts.");
  shape.def("__init__", shape_params(), shape_init)
      .def_raw("__getitem__", shape_getitem)
      .def_raw("__iter__", [](py::object self) { return self.attr("_parts").attr("__iter__")(); })
      .def_raw("__len__", [](py::object self) { return py::len(self.attr("_parts")); })
      .def_state_eq()
      .def("add", {Param("name"), Param("part")},
           [](py::object self, const Bound& a) {
             // Keys are held to text here because `__getitem__` accepts text only. Adding a name
             // again replaces the earlier part.
             core::check_arg(a["name"], "name", PyType::Str);
             self.attr("_parts")[a["name"]] = a["part"];
           })
      .def("describe", {}, shape_describe)
      .def("hook", {}, [](py::object, const Bound&) { core::raise_not_implemented(); })
      .def_property("area",
                    [](py::object self) -> py::object {
                      // The product is taken on Python objects, so a large int cannot overflow:
                      // size 3 gives 9, and None stays None.
                      py::object size = self.attr("size");
                      if (size.is_none()) return py::none();
                      return size * size;
                    })
      .def_property(
          "label", [](py::object self) { return self.attr("__dict__").attr("get")("_label"); },
          [](py::object self, py::object value) {
            // The constructor sets no `_label`; the getter's `__dict__.get` therefore gives None
            // until a label is assigned.
            core::check_arg(value, "label", PyType::Str);
            self.attr("_label") = value;
          })
      .def_classmethod("from_dict", {Param("d")},
                       [](py::object cls, const Bound& a) {
                         core::check_arg(a["d"], "d", PyType::Dict);
                         py::dict d = a["d"];
                         // Calling `cls` rather than Shape lets a subclass build its own kind; the
                         // dict's keys must be that constructor's parameter names.
                         return cls(**d);
                       })
      .def_staticmethod("unit", {}, [](const Bound&) { return "cm"; });
  shape.finish();

  core::ClassBuilder kind(m, "ShapeKind", {enum_mod.attr("Enum")});
  kind.attr("CIRCLE", py::int_(1))
      .attr("SQUARE", py::int_(2))
      .def("label", {}, [](py::object self, const Bound&) {
        // The member's own name is lowered, so CIRCLE gives "circle".
        return py::str(self.attr("name")).attr("lower")();
      });
  kind.finish();

  core::RecordBuilder config(m, "DemoConfig");
  config.field("name", py::str("demo"))
      .field("size", py::int_(3))
      .field("tags", py::list())
      .def_property("double_size", [](py::object self) { return py::object(self.attr("size")) * py::int_(2); });
  config.finish();

  m.def("fail", [](py::object message) {
    core::check_arg(message, "message", PyType::Str);
    core::raise_library("orvane._selftest.pattern_base", "ShapeError", message.cast<std::string>());
  });
  // The tests load their own classes too, which no stored model may name.
  m.def("loads", [](py::bytes data) { return core::restricted_loads_with_test_classes(data); });
  m.def("dumps", [](py::object obj) { return core::dumps(obj); });
}

}  // namespace orvane::_selftest::pattern_base
