// Ordered string metadata: a text column whose categories carry an order of their own (that of
// an ordered pandas categorical), kept through extraction, updates and the stored form.
// A Python-level class on the ordinal kind of the base package.
#include "core/args.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/metadata/value/kinds.h"

namespace orvane::metadata::value::ordinal {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kModule = "orvane.metadata.value.ordinal";

py::object base_of(py::handle self) {
  return core::super_of(core::lookup_class(kModule, "OrderedString"), self);
}

// The categories of an ordered categorical column, in its order; None for any other column.
py::object ordered_categories(py::handle df, py::handle name) {
  py::object col = pd::column(df, name);
  py::object dtype = col.attr("dtype");
  if (!py::isinstance(dtype, pd::pandas().attr("CategoricalDtype"))) return py::none();
  if (!py::bool_(dtype.attr("ordered"))) return py::none();
  return py::list(dtype.attr("categories"));
}

bool categories_set(py::handle self) {
  try {
    py::object read = self.attr("categories");
    return true;
  } catch (py::error_already_set& e) {
    if (!core::matches(e, core::exception_class("orvane.metadata.exceptions",
                                                "MetaNotExtractedError"))) {
      throw;
    }
    return false;
  }
}

void init(py::object self, const Bound& a) {
  check_value_meta_args(a.at(0), a.at(3), a.at(4));
  base_of(self).attr("__init__")(py::arg("name") = a.at(0), py::arg("children") = a.at(1),
                                 py::arg("categories") = a.at(2), py::arg("nan_freq") = a.at(3),
                                 py::arg("num_rows") = a.at(4));
}

py::object extract(py::object self, const Bound& a) {
  py::object df = a.at(0);
  if (!categories_set(self)) {
    py::object order = ordered_categories(df, self.attr("name"));
    if (order.is_none()) {
      core::raise_bare(core::exception_class("orvane.metadata.exceptions", "ExtractionError"));
    }
    self.attr("categories") = order;
  }
  base_of(self).attr("extract")(py::arg("df") = df);
  return self;
}

bool contains(const py::list& xs, py::handle v) {
  for (py::handle x : xs) {
    if (x.equal(v)) return true;
  }
  return false;
}

// The first list's order leads; a category only the second list holds goes just before the
// next shared category that follows it there.  Each category appears once, also where the two
// orders disagree on shared categories or repeat an element.
py::list merge_ordered_categories(py::list first, py::list second) {
  if (py::len(first) == 0) return second;
  if (py::len(second) == 0) return first;
  py::list out;
  size_t start = 0;
  const size_t n2 = py::len(second);
  auto append_new = [&out](py::handle v) {
    if (!contains(out, v)) out.append(v);
  };
  for (py::handle c : first) {
    for (size_t p = start; p < n2; ++p) {
      if (!py::object(second[p]).equal(c)) continue;
      for (size_t i = start; i < p; ++i) append_new(second[i]);
      start = p + 1;
      break;
    }
    append_new(c);
  }
  for (size_t i = start; i < n2; ++i) append_new(second[i]);
  return out;
}

// Values of the column that the order does not know yet, in order of first appearance.
py::list unseen_values(py::handle df, py::handle name, const py::list& known) {
  py::object values = pd::column(df, name).attr("dropna")().attr("unique")();
  py::list out;
  for (py::handle v : values) {
    if (!contains(known, v) && !contains(out, v)) out.append(v);
  }
  return out;
}

py::object update_meta(py::object self, const Bound& a) {
  py::object df = a.at(0);
  py::object name = self.attr("name");
  py::object order = ordered_categories(df, name);
  py::list current = self.attr("categories");
  py::list merged = merge_ordered_categories(order.is_none() ? py::list() : py::list(order), current);
  // Unseen values join after the known order, so the base never falls back to sorting the
  // texts alphabetically and the order survives every update.
  for (py::handle v : unseen_values(df, name, merged)) merged.append(v);
  self.attr("categories") = merged;
  base_of(self).attr("update_meta")(py::arg("df") = df);
  return self;
}

py::object less_than(py::object self, const Bound& a) {
  core::check_arg(a.at(0), "x", PyType::Str);
  core::check_arg(a.at(1), "y", PyType::Str);
  py::list cats = self.attr("categories");
  py::object px = cats.attr("index")(a.at(0));
  py::object py_ = cats.attr("index")(a.at(1));
  return py::bool_(px.cast<int64_t>() < py_.cast<int64_t>());
}

}  // namespace

PYBIND11_MODULE(ordinal, m) {
  py::module_ dovrel = py::module_::import("orvane.metadata.base.dovrel");
  py::module_::import("orvane.metadata.exceptions");

  core::ClassBuilder ordered(m, "OrderedString", {dovrel.attr("Ordinal")},
                             "Describe a text column whose categories have an order of their own.");
  ordered.attr("dtype", py::str("object"))
      .def("__init__",
           {Param("name"), Param("children", py::none()), Param("categories", py::none()),
            Param("nan_freq", py::none()), Param("num_rows", py::none())},
           init)
      .def("extract", {Param("df")}, extract)
      .def("merge_ordered_categories", {Param("ordered_cats1"), Param("ordered_cats2")},
           [](py::object, const Bound& a) -> py::object {
             // An empty side hands back the other list itself, not a copy.
             if (py::len(a.at(0)) == 0) return a.at(1);
             if (py::len(a.at(1)) == 0) return a.at(0);
             return merge_ordered_categories(py::list(a.at(0)), py::list(a.at(1)));
           })
      .def("update_meta", {Param("df")}, update_meta)
      .def("to_dict", {}, [](py::object self, const Bound&) { return base_of(self).attr("to_dict")(); })
      .def("less_than", {Param("x"), Param("y")}, less_than);
  ordered.finish();
}

}  // namespace orvane::metadata::value::ordinal
