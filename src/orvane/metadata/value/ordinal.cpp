// Ordered string metadata: a text column whose categories carry an order of their own (that of
// an ordered pandas categorical), kept through extraction, updates and the stored form.
// A Python-level class on the ordinal kind of the base package.  Membership and order are
// answered by hashing, so an update meeting many new texts costs one pass over them.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/metadata/base/dovrel.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

namespace orvane::metadata::value::ordinal {
namespace {

// What this module uses from other modules; their modules are imported when it loads.
struct Uses {
  py::object ordinal = core::use("orvane.metadata.base.dovrel", "Ordinal");  // the base kind
  py::object predicate = ordinal.attr("_predicate");  // which the comparison sort goes through
  py::object extraction_error = core::use("orvane.metadata.exceptions", "ExtractionError");
  py::object not_extracted = core::use("orvane.metadata.exceptions", "MetaNotExtractedError");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object less_than;  // OrderedString.less_than
};
Own& own() { return core::held<Own>(); }

// OrderedString(name, children=None, categories=None, nan_freq=None, num_rows=None): Ordinal's
// list without the bounds, which follow from the categories.
const core::Params& ordered_params() {
  static const core::Params params = base::dovrel::ordinal_params().without({"min", "max"});
  return params;
}

// hash(v), or nothing for a value that cannot be hashed.
bool hashable(py::handle v) {
  if (PyObject_Hash(v.ptr()) != -1) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

bool equal(py::handle x, py::handle v) {
  int r = PyObject_RichCompareBool(x.ptr(), v.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A growing collection answering `v in items` as a list does (x == v for some member x): a set
// answers for hashable values, a scan for values or members that cannot be hashed.
class Members {
 public:
  bool contains(py::handle v) const {
    if (hashable(v)) {
      int r = PySet_Contains(hashed_.ptr(), v.ptr());
      if (r < 0) throw py::error_already_set();
      if (r == 1) return true;
      return scan(unhashable_, v);
    }
    return scan(all_, v);
  }
  void add(py::handle v) {
    all_.append(v);
    if (hashable(v)) {
      hashed_.add(v);
    } else {
      unhashable_.append(v);
    }
  }

 private:
  static bool scan(const py::list& items, py::handle v) {
    for (py::handle x : items) {
      if (equal(x, v)) return true;
    }
    return false;
  }
  py::set hashed_;
  py::list all_;
  py::list unhashable_;
};

// The positions of a list's values, for the first position at or after `start` where a value
// equal to `c` stands (the list's own scan, answered by hashing when every value can be hashed).
class Positions {
 public:
  explicit Positions(const py::list& items) : items_(items) {
    for (size_t i = 0; i < py::len(items_); ++i) {
      py::handle v = items_[i];
      if (!hashable(v)) {
        index_.reset();
        return;
      }
      PyObject* found = PyDict_GetItemWithError(index_->ptr(), v.ptr());
      if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
      size_t slot = found ? py::reinterpret_borrow<py::int_>(found).cast<size_t>() : lists_.size();
      if (!found) {
        (*index_)[v] = py::int_(slot);
        lists_.emplace_back();
      }
      lists_[slot].push_back(i);
    }
  }

  std::optional<size_t> at_or_after(py::handle c, size_t start) const {
    if (index_ && hashable(c)) {
      PyObject* found = PyDict_GetItemWithError(index_->ptr(), c.ptr());
      if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
      }
      const auto& at = lists_[py::reinterpret_borrow<py::int_>(found).cast<size_t>()];
      auto p = std::lower_bound(at.begin(), at.end(), start);
      if (p == at.end()) return std::nullopt;
      return *p;
    }
    for (size_t p = start; p < py::len(items_); ++p) {
      if (equal(items_[p], c)) return p;
    }
    return std::nullopt;
  }

 private:
  py::list items_;
  std::optional<py::dict> index_ = py::dict();
  std::vector<std::vector<size_t>> lists_;
};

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
    if (!e.matches(uses().not_extracted)) throw;
    return false;
  }
}

py::object extract(py::object self, const Bound& a) {
  py::object df = a["df"];
  if (!categories_set(self)) {
    py::object order = ordered_categories(df, self.attr("name"));
    if (order.is_none()) core::raise_bare(uses().extraction_error);
    self.attr("categories") = order;
  }
  a.super().attr("extract")(py::arg("df") = df);
  return self;
}

// The first list's order leads; a category only the second list holds goes just before the
// next shared category that follows it there.  Each category appears once, also where the two
// orders disagree on shared categories or repeat an element.
py::list merge_ordered_categories(py::list first, py::list second) {
  if (py::len(first) == 0) return second;
  if (py::len(second) == 0) return first;
  py::list out;
  Members seen;
  auto append_new = [&](py::handle v) {
    if (seen.contains(v)) return;
    out.append(v);
    seen.add(v);
  };
  const Positions positions(second);
  const size_t n2 = py::len(second);
  size_t start = 0;
  for (py::handle c : first) {
    if (std::optional<size_t> p = positions.at_or_after(c, start)) {
      for (size_t i = start; i < *p; ++i) append_new(second[i]);
      start = *p + 1;
    }
    append_new(c);
  }
  for (size_t i = start; i < n2; ++i) append_new(second[i]);
  return out;
}

// Values of the column that the order does not know yet, in order of first appearance.
py::list unseen_values(py::handle df, py::handle name, const py::list& known) {
  py::object values = pd::column(df, name).attr("dropna")().attr("unique")();
  Members seen;
  for (py::handle v : known) seen.add(v);
  py::list out;
  for (py::handle v : values) {
    if (seen.contains(v)) continue;
    out.append(v);
    seen.add(v);
  }
  return out;
}

py::object update_meta(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object name = self.attr("name");
  py::object order = ordered_categories(df, name);
  py::list current = self.attr("categories");
  py::list merged = merge_ordered_categories(order.is_none() ? py::list() : py::list(order), current);
  // Unseen values join after the known order, so the base never falls back to sorting the
  // texts alphabetically and the order survives every update.
  for (py::handle v : unseen_values(df, name, merged)) merged.append(v);
  self.attr("categories") = merged;
  a.super().attr("update_meta")(py::arg("df") = df);
  return self;
}

py::object less_than(py::object self, const Bound& a) {
  py::object x = a["x"], y = a["y"];
  core::check_arg(x, "x", PyType::Str);
  core::check_arg(y, "y", PyType::Str);
  py::list cats = self.attr("categories");
  py::object px = cats.attr("index")(x);
  py::object py_ = cats.attr("index")(y);
  return py::bool_(px.cast<int64_t>() < py_.cast<int64_t>());
}

// The values in the order of their first places among the categories, equal values as given: what
// the comparison sort through `less_than` gives.  Nothing when that sort has a comparison to make
// that fails (a value that is no text or not a category, no categories yet) or when a category
// cannot be hashed: the comparison sort then runs and fails as it does.
py::object sort_by_position(py::handle self, py::handle sr) {
  if (py::len(sr) < 2) return py::object();
  py::list values = py::reinterpret_steal<py::list>(PySequence_List(sr.ptr()));
  if (!values) throw py::error_already_set();
  const size_t n = py::len(values);
  for (py::handle v : values) {
    if (!PyUnicode_CheckExact(v.ptr())) return py::object();
  }
  py::list cats;
  try {
    cats = self.attr("categories");
  } catch (py::error_already_set&) {
    return py::object();
  }
  py::dict first_place;
  for (size_t i = 0; i < py::len(cats); ++i) {
    py::handle c = cats[i];
    if (!hashable(c)) return py::object();
    if (PyDict_SetDefault(first_place.ptr(), c.ptr(), py::int_(i).ptr()) == nullptr) {
      throw py::error_already_set();
    }
  }
  std::vector<int64_t> place(n);
  for (size_t i = 0; i < n; ++i) {
    PyObject* found = PyDict_GetItemWithError(first_place.ptr(), values[i].ptr());
    if (found == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::object();
    }
    place[i] = PyLong_AsLongLong(found);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return place[i] < place[j]; });
  py::list out(n);
  for (size_t k = 0; k < n; ++k) out[k] = values[order[k]];
  return out;
}

// With the kind's own `less_than` the values are sorted natively by their places; a replaced
// `less_than` or `_predicate` goes through the base's comparison sort.
py::object sort(py::object self, const Bound& a) {
  py::object sr = a["sr"];
  if (base::dovrel::method_is(self, "less_than", own().less_than) &&
      base::dovrel::method_is(self, "_predicate", uses().predicate)) {
    if (py::object sorted = sort_by_position(self, sr)) return sorted;
  }
  return a.super().attr("sort")(sr);
}

}  // namespace

PYBIND11_MODULE(ordinal, m) {
  const Uses& use = uses();

  core::ClassBuilder ordered(m, "OrderedString", {use.ordinal},
                             "Describe a text column whose categories have an order of their own.");
  ordered.attr("dtype", py::str("object"))
      .def("__init__", ordered_params(),
           [](py::object, const Bound& a) { a.super().attr("__init__")(**a.kwargs()); })
      .def("extract", {Param("df")}, extract)
      .def("merge_ordered_categories", {Param("ordered_cats1"), Param("ordered_cats2")},
           [](py::object, const Bound& a) -> py::object {
             py::object first = a["ordered_cats1"], second = a["ordered_cats2"];
             // An empty side hands back the other list itself, not a copy.
             if (py::len(first) == 0) return second;
             if (py::len(second) == 0) return first;
             return merge_ordered_categories(py::list(first), py::list(second));
           })
      .def("update_meta", {Param("df")}, update_meta)
      .def("to_dict", {}, [](py::object, const Bound& a) { return a.super().attr("to_dict")(); })
      .def("less_than", {Param("x"), Param("y")}, less_than)
      .def("sort", {Param("sr")}, sort);
  py::object cls = ordered.finish();
  own().less_than = cls.attr("less_than");
}

}  // namespace orvane::metadata::value::ordinal
