// The column metadata `ValueMeta` and its chain of kinds: `Nominal` (categories), `Ordinal`
// (order, min, max), `Affine` (the unit metadata of the steps between values), `Scale`
// (precision) and `Ring`.  Python-level classes: each kind extends its base through super(), and
// every call a kind makes on itself (`extract`, `sort`, `_predicate`, `less_than`,
// `_create_unit_meta`, the accessors) goes through the object, so derived kinds in C++ or Python
// replace them inside inherited code.
#include "core/args.h"
#include "core/column_stats.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/pyobject.h"
#include "core/stored.h"
#include "orvane/metadata/base/dovrel.h"

namespace orvane::metadata::base::dovrel {
namespace {

constexpr const char* kNanFreqNotExtracted =
    "Meta for {} has not been extracted. Please call meta.extract().";
constexpr const char* kCategoriesNotExtracted = "Meta '{}' hasn't been extracted yet.";

// What this module uses from other modules; their modules are imported when it loads.
struct Uses {
  py::object meta = core::use("orvane.metadata.base.meta", "Meta");  // ValueMeta's base
  py::object not_extracted = core::use("orvane.metadata.exceptions", "MetaNotExtractedError");
  py::object sorted = core::use("builtins", "sorted");
  py::object cmp_to_key = core::use("functools", "cmp_to_key");
};
const Uses& uses() { return core::loaded<Uses>(); }

// This module's own classes and the methods whose replacement decides how Ordinal sorts, set when
// the classes are finished.
struct Own {
  py::object value_meta;     // ValueMeta
  py::object scale;          // Scale: the unit kind of Affine and its registry
  py::object less_than;      // Ordinal.less_than
  py::object predicate;      // Ordinal._predicate
};
Own& own() { return core::held<Own>(); }

bool is_not_extracted(const py::error_already_set& e) { return e.matches(uses().not_extracted); }

// Whether the accessor `statistic` of the meta reads a learned value (it raises
// MetaNotExtractedError while the value is unset).
bool extracted(py::handle self, const char* statistic) {
  try {
    py::object value = self.attr(statistic);  // an accessor is read only when converted
    return true;
  } catch (py::error_already_set& e) {
    if (!is_not_extracted(e)) throw;
    return false;
  }
}

// Names and the texts made of them stay Python strings: a name may hold characters that UTF-8
// cannot carry (lone surrogates of undecodable bytes).
py::str name_of(py::handle self) { return py::str(self.attr("name")); }
py::str suffixed(py::handle self, const char* suffix) {
  return py::str(name_of(self).attr("__add__")(py::str(suffix)));
}

[[noreturn]] void raise_not_extracted(const char* message, py::handle self) {
  core::raise(uses().not_extracted, py::str(message).format(name_of(self)));
}

py::object kind_repr(const char* prefix, py::handle self) {
  return py::str("<{}[{}]: {}(name={})>")
      .format(prefix, py::str(self.attr("dtype")), py::type::handle_of(self).attr("__name__"),
              name_of(self));
}

// A new list of the items (py::list of a list would share it).
py::list new_list(py::handle items) {
  PyObject* out = PySequence_List(items.ptr());
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(out);
}

py::object own_column(py::handle self, py::handle df) { return df[self.attr("name")]; }

// sorted(values), or the values as they were when two of them cannot be compared.
py::list sorted_or_as_is(const py::list& values) {
  try {
    return uses().sorted(values);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return values;
  }
}

// Whether every new value is among the current ones, by value equality.  Hashing is only a fast
// path: values that cannot be hashed are looked up by ==.
bool all_contained(const py::list& values, const py::list& current) {
  if (values.empty()) return true;
  py::object pool = current;
  try {
    pool = py::set(current);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  for (py::handle v : values) {
    int r = PySequence_Contains(pool.ptr(), v.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) return false;
  }
  return true;
}

// The current values in their order, then the new ones in order of first appearance: the same
// list on every run, whatever the hashes of the values.
py::list ordered_union(const py::list& current, const py::list& values) {
  py::list both = current;
  both = py::list(both + values);
  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  return py::list(dict_type.attr("fromkeys")(both));
}

// Values of a NumPy dtype (the kinds' int64, float64, datetime64[ns] and timedelta64[ns]) are
// totally ordered, so their sorted union does not depend on the order of the merge: the test of
// containment and the union run on arrays.  Returns false when the dtype is another.
bool sorted_merge_on_arrays(const py::list& current, const py::list& values, py::handle dtype,
                            py::object* merged) {
  std::string d = py::str(dtype);
  if (d != "int64" && d != "float64" && d != "datetime64[ns]" && d != "timedelta64[ns]") return false;
  py::module_ np = pd::numpy();
  py::object cur = np.attr("array")(current, py::arg("dtype") = dtype);
  py::object add = np.attr("array")(values, py::arg("dtype") = dtype);
  if (py::len(values) == 0 || core::truth(np.attr("isin")(add, cur).attr("all")())) {
    *merged = py::none();
  } else {
    *merged = py::list(np.attr("unique")(np.attr("concatenate")(py::make_tuple(cur, add))));
  }
  return true;
}

// --- ValueMeta ---------------------------------------------------------------------------------

void value_meta_init(py::object self, const Bound& a) {
  check_value_args(a);
  a.super().attr("__init__")(**a.kwargs(meta::meta_params()));
  self.attr("_nan_freq") = a["nan_freq"];
}

py::object nan_freq_get(py::object self) {
  py::object v = self.attr("_nan_freq");
  if (v.is_none()) {
    raise_not_extracted(kNanFreqNotExtracted, self);
  }
  return v;
}

void nan_freq_set(py::object self, py::object value) {
  if (py::isinstance(value, pd::numpy().attr("float64"))) value = py::float_(value.cast<double>());
  self.attr("_nan_freq") = value;
}

py::object value_meta_extract(py::object self, const Bound& a) {
  py::object df = a["df"];
  if (self.attr("_nan_freq").is_none()) {
    int64_t rows = pd::length(df);
    double share = 0.0;
    if (rows > 0) share = static_cast<double>(core::count_missing(own_column(self, df))) / rows;
    self.attr("nan_freq") = py::float_(share);
  }
  a.super().attr("extract")(df);
  return self;
}

// The frame is read and the merged share computed before anything changes, so a missing column
// or an unusable row count leaves the meta as it was.
py::object value_meta_update_meta(py::object self, const Bound& a) {
  py::object df = a["df"];
  try {
    py::object previous_rows = self.attr("num_rows");
    py::object previous = self.attr("nan_freq");
    py::int_ missing(core::count_missing(own_column(self, df)));
    py::int_ rows(pd::length(df));
    py::object total = previous_rows.is_none() ? py::object(rows) : previous_rows + rows;
    py::object share;
    if (total.equal(py::int_(0))) {
      share = py::float_(0.0);
    } else if (previous > py::int_(0)) {
      share = (missing + previous * previous_rows) / total;
    } else {
      share = missing / total;
    }
    a.super().attr("update_meta")(df);
    self.attr("nan_freq") = share;
  } catch (py::error_already_set& e) {
    if (!is_not_extracted(e)) throw;
    self.attr("extract")(df);
  }
  return self;
}

py::object value_meta_to_dict(py::object self, const Bound& a) {
  py::object d = a.super().attr("to_dict")();
  d["nan_freq"] = self.attr("_nan_freq");
  return d;
}

py::object value_meta_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  py::object name = core::required_key(d, "name");
  return cls(py::arg("name") = name, py::arg("children") = cls.attr("children_from_dict")(d),
             py::arg("num_rows") = core::optional_key(d, "num_rows"),
             py::arg("nan_freq") = core::optional_key(d, "nan_freq"));
}

// --- Nominal -----------------------------------------------------------------------------------

// The base checks every argument before anything is stored.
void nominal_init(py::object self, const Bound& a) {
  a.super().attr("__init__")(**a.kwargs(value_meta_params()));
  self.attr("_categories") = a["categories"];
}

py::object categories_get(py::object self) {
  py::object v = self.attr("_categories");
  if (v.is_none()) {
    raise_not_extracted(kCategoriesNotExtracted, self);
  }
  return new_list(v);
}

void categories_set(py::object self, py::object c) { self.attr("_categories") = c; }

py::list distinct_values(py::handle self, py::handle df) {
  return core::distinct_values(own_column(self, df), self.attr("dtype"));
}

py::object nominal_extract(py::object self, const Bound& a) {
  py::object df = a["df"];
  if (self.attr("_categories").is_none()) {
    bool sorted = false;
    py::list values = core::distinct_values(own_column(self, df), self.attr("dtype"), &sorted);
    self.attr("categories") = sorted ? values : sorted_or_as_is(values);
  }
  a.super().attr("extract")(df);
  return self;
}

py::object nominal_update_meta(py::object self, const Bound& a) {
  py::object df = a["df"];
  // The values are read first: a column that cannot be converted fails before any merge.
  py::list values = distinct_values(self, df);
  // A meta whose base statistics are known but whose categories are not cannot be merged: the
  // accessor's error is raised before the base merges rows and share, so that a parent which
  // extracts its subtree on that error finds this meta as it was.  A meta that has learned
  // nothing at all is extracted by the base update instead.
  if (extracted(self, "nan_freq")) {
    py::object known = self.attr("categories");  // raises while the categories are unset
  }
  a.super().attr("update_meta")(df);
  py::list current = self.attr("categories");
  py::object merged;
  if (sorted_merge_on_arrays(current, values, self.attr("dtype"), &merged)) {
    if (!merged.is_none()) self.attr("categories") = merged;
    return self;
  }
  if (all_contained(values, current)) return self;
  self.attr("categories") = sorted_or_as_is(ordered_union(current, values));
  return self;
}

py::object nominal_create_index(py::object self, const Bound& a) {
  return pd::pandas().attr("CategoricalIndex")(own_column(self, a["df"]),
                                               py::arg("categories") = self.attr("categories"));
}

py::object nominal_to_dict(py::object self, const Bound& a) {
  py::object d = a.super().attr("to_dict")();
  py::object stored = self.attr("_categories");
  d["categories"] = stored.is_none() ? py::object(py::none()) : py::object(new_list(stored));
  return d;
}

py::object nominal_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  py::object name = core::required_key(d, "name");
  return cls(py::arg("name") = name, py::arg("children") = cls.attr("children_from_dict")(d),
             py::arg("num_rows") = core::optional_key(d, "num_rows"),
             py::arg("nan_freq") = core::optional_key(d, "nan_freq"),
             py::arg("categories") = core::optional_key(d, "categories"));
}

// --- Ordinal -----------------------------------------------------------------------------------

// min and max are accepted for the callers' sake; they always follow the categories.
void ordinal_init(py::object self, const Bound& a) {
  a.super().attr("__init__")(**a.kwargs(nominal_params()));
}

py::object ordinal_step(py::object self, const Bound& a, const char* step) {
  a.super().attr(step)(a["df"]);
  self.attr("categories") = self.attr("sort")(self.attr("categories"));
  return self;
}

py::object ordinal_bound(py::object self, bool first) {
  py::object c = self.attr("categories");
  if (c.is_none() || py::len(c) == 0) return py::none();
  return c[py::int_(first ? 0 : static_cast<ssize_t>(py::len(c)) - 1)];
}

py::object ordinal_less_than(py::object, const Bound& a) {
  PyObject* r = PyObject_RichCompare(a["x"].ptr(), a["y"].ptr(), Py_LT);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

int ordinal_predicate(py::object self, const Bound& a) {
  py::object x = a["x"], y = a["y"];
  if (core::truth(self.attr("less_than")(x, y))) return 1;
  return x.equal(y) ? 0 : -1;
}

// A stable sort, descending in the three-way comparison: ascending in `less_than`, equal values
// in their given order.  With the library's own `less_than` (x < y) that is the stable ascending
// sort of the values, done natively in one call; a replaced `less_than` or `_predicate` is called
// for each comparison.
py::object ordinal_sort(py::object self, const Bound& a) {
  py::object sr = a["sr"];
  if (py::len(sr) == 0) return sr;
  if (method_is(self, "less_than", own().less_than) && method_is(self, "_predicate", own().predicate)) {
    py::list out = new_list(sr);
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
  }
  py::object key = uses().cmp_to_key(self.attr("_predicate"));
  return uses().sorted(sr, py::arg("key") = key, py::arg("reverse") = true);
}

// --- Affine ------------------------------------------------------------------------------------

// The base checks every argument before anything is stored.
void affine_init(py::object self, const Bound& a) {
  a.super().attr("__init__")(**a.kwargs(nominal_params()));
  self.attr("_unit_meta") = a["unit_meta"];
}

py::object unit_meta_get(py::object self) {
  py::object v = self.attr("_unit_meta");
  if (v.is_none()) core::raise_bare(uses().not_extracted);
  return v;
}

py::object ensure_unit_meta(py::object self) {
  if (self.attr("_unit_meta").is_none()) self.attr("_unit_meta") = self.attr("_create_unit_meta")();
  return self.attr("unit_meta");
}

py::list step_list(py::handle self, py::handle unit_meta, py::handle df) {
  return core::distinct_steps(own_column(self, df), self.attr("dtype"), unit_meta.attr("dtype"));
}

py::object affine_extract(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object unit = ensure_unit_meta(self);
  unit.attr("categories") = step_list(self, unit, df);
  a.super().attr("extract")(df);
  return self;
}

py::object affine_update_meta(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object unit = ensure_unit_meta(self);
  py::list steps = step_list(self, unit, df);
  py::list current;
  try {
    current = unit.attr("categories");
  } catch (py::error_already_set& e) {
    if (!is_not_extracted(e)) throw;
  }
  py::object merged;
  if (sorted_merge_on_arrays(current, steps, unit.attr("dtype"), &merged)) {
    if (!merged.is_none()) unit.attr("categories") = merged;
  } else if (!all_contained(steps, current)) {
    unit.attr("categories") = uses().sorted(ordered_union(current, steps));
  }
  a.super().attr("update_meta")(df);
  return self;
}

py::object affine_create_unit_meta(py::object self, const Bound&) {
  return own().scale(suffixed(self, "'"), py::arg("unit_meta") = own().scale(suffixed(self, "''")));
}

py::object affine_sort(py::object, const Bound& a) {
  py::object sr = a["sr"];
  if (py::len(sr) == 0) return sr;
  return py::list(pd::numpy().attr("sort")(sr));
}

py::object affine_to_dict(py::object self, const Bound& a) {
  py::object d = a.super().attr("to_dict")();
  py::object unit = self.attr("_unit_meta");
  d["unit_meta"] = unit.is_none() ? py::object(py::none()) : py::object(unit.attr("to_dict")());
  return d;
}

// The unit meta keeps its stored class through the registry of Scale, and with it its own unit
// meta through that class's reader.
py::object affine_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  py::object name = core::required_key(d, "name");
  py::object unit = py::none();
  py::object stored_unit = core::optional_key(d, "unit_meta");
  if (!stored_unit.is_none()) {
    py::dict ud = core::dict_arg(stored_unit);
    unit = own().scale.attr("from_name_and_dict")(core::required_key(ud, "class_name"), ud);
  }
  return cls(py::arg("name") = name,
             py::arg("children") = own().value_meta.attr("children_from_dict")(d),
             py::arg("num_rows") = core::optional_key(d, "num_rows"),
             py::arg("nan_freq") = core::optional_key(d, "nan_freq"),
             py::arg("categories") = core::optional_key(d, "categories"), py::arg("unit_meta") = unit);
}

// --- Scale and Ring ----------------------------------------------------------------------------

// The first positive category; without categories, the stored precision (an instance value from
// the setter, else the kind's class-level default).
py::object scale_precision_get(py::object self) {
  py::dict fields = self.attr("__dict__");
  py::object categories = fields.contains("_categories") ? py::object(fields["_categories"])
                                                         : py::object(py::none());
  if (!categories.is_none()) {
    py::object zero = pd::numpy().attr("array")(0, py::arg("dtype") = self.attr("dtype"))[py::tuple()];
    for (py::handle c : categories) {
      if (py::reinterpret_borrow<py::object>(c) > zero) return py::reinterpret_borrow<py::object>(c);
    }
    core::raise_bare(PyExc_ValueError);
  }
  py::object stored = self.attr("_precision");
  if (stored.is_none()) core::raise_bare(PyExc_ValueError);
  return stored;
}

void scale_precision_set(py::object self, py::object x) { self.attr("_precision") = x; }

py::object scale_create_unit_meta(py::object self, const Bound&) {
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  py::object inner = cls(suffixed(self, "''"));
  return cls(suffixed(self, "'"), py::arg("unit_meta") = inner);
}

}  // namespace

PYBIND11_MODULE(dovrel, m) {
  uses();
  py::module_ typing = py::module_::import("typing");
  py::module_ np = py::module_::import("numpy");

  // Value-type bounds and type variables.
  py::object Union = typing.attr("Union");
  py::object TypeVar = typing.attr("TypeVar");
  py::object Generic = typing.attr("Generic");
  auto union_of = [&](std::vector<py::object> types) {
    py::tuple t(types.size());
    for (size_t i = 0; i < types.size(); ++i) t[i] = types[i];
    return Union[t];
  };
  py::object RTypes = union_of({np.attr("int64"), np.attr("float64")});
  py::object STypes = union_of({np.attr("timedelta64"), RTypes});
  py::object ATypes = union_of({np.attr("datetime64"), STypes});
  py::object OTypes = union_of({py::module_::import("builtins").attr("str"), np.attr("bool_"), ATypes});
  py::object NTypes = OTypes;
  py::object DTypes = NTypes;
  m.attr("RTypes") = RTypes;
  m.attr("STypes") = STypes;
  m.attr("ATypes") = ATypes;
  m.attr("OTypes") = OTypes;
  m.attr("NTypes") = NTypes;
  m.attr("DTypes") = DTypes;
  py::object RType = TypeVar("RType", py::arg("bound") = RTypes);
  py::object SType = TypeVar("SType", py::arg("bound") = STypes);
  py::object AType = TypeVar("AType", py::arg("bound") = ATypes);
  py::object OType = TypeVar("OType", py::arg("bound") = OTypes);
  py::object NType = TypeVar("NType", py::arg("bound") = NTypes);
  py::object DType = TypeVar("DType", py::arg("bound") = DTypes, py::arg("covariant") = true);
  py::object ValueMetaType =
      TypeVar("ValueMetaType", py::arg("bound") = "ValueMeta", py::arg("covariant") = true);
  m.attr("RType") = RType;
  m.attr("SType") = SType;
  m.attr("AType") = AType;
  m.attr("OType") = OType;
  m.attr("NType") = NType;
  m.attr("DType") = DType;
  m.attr("ValueMetaType") = ValueMetaType;
  for (const char* cls : {"Nominal", "Ordinal", "Affine", "Scale", "Ring"}) {
    std::string var = std::string(cls) + "Type";
    m.attr(var.c_str()) = TypeVar(var, py::arg("bound") = cls, py::arg("covariant") = true);
  }

  py::tuple vm_params = py::make_tuple(DType, ValueMetaType);
  core::ClassBuilder value_meta(m, "ValueMeta",
                                {uses().meta[ValueMetaType], Generic[vm_params]},
                                "The metadata of one column, with its share of missing values.");
  value_meta.attr("dtype", py::str("object"))
      .attr("pd_dtype", py::str("object"))
      .def("__init__", value_meta_params(), value_meta_init)
      .def_raw("__repr__", [](py::object self) { return kind_repr("Generic", self); })
      .def("to_dict", {}, value_meta_to_dict)
      .def_classmethod("from_dict", {Param("d")}, value_meta_from_dict)
      .def("extract", {Param("df")}, value_meta_extract)
      .def("update_meta", {Param("df")}, value_meta_update_meta)
      .def_property("nan_freq", nan_freq_get, nan_freq_set);
  py::object value_meta_cls = value_meta.finish();
  own().value_meta = value_meta_cls;

  core::ClassBuilder nominal(m, "Nominal", {value_meta_cls[py::make_tuple(NType, ValueMetaType)]},
                             "Column metadata of values that can only be told apart.");
  nominal.def("__init__", nominal_params(), nominal_init)
      .def_property("categories", categories_get, categories_set)
      .def("extract", {Param("df")}, nominal_extract)
      .def("update_meta", {Param("df")}, nominal_update_meta)
      .def("create_index", {Param("df")}, nominal_create_index)
      .def("to_dict", {}, nominal_to_dict)
      .def_classmethod("from_dict", {Param("d")}, nominal_from_dict)
      .def_raw("__repr__", [](py::object self) { return kind_repr("Nominal", self); });
  py::object nominal_cls = nominal.finish();

  core::ClassBuilder ordinal(m, "Ordinal", {nominal_cls[py::make_tuple(OType, value_meta_cls)]},
                             "Column metadata of values in an order of their own.");
  ordinal.def("__init__", ordinal_params(), ordinal_init)
      .def("extract", {Param("df")},
           [](py::object self, const Bound& a) { return ordinal_step(self, a, "extract"); })
      .def("update_meta", {Param("df")},
           [](py::object self, const Bound& a) { return ordinal_step(self, a, "update_meta"); })
      .def_property("min", [](py::object self) { return ordinal_bound(self, true); })
      .def_property("max", [](py::object self) { return ordinal_bound(self, false); })
      .def("less_than", {Param("x"), Param("y")}, ordinal_less_than)
      .def("_predicate", {Param("x"), Param("y")}, ordinal_predicate)
      .def("sort", {Param("sr")}, ordinal_sort)
      .def_raw("__repr__", [](py::object self) { return kind_repr("Ordinal", self); });
  py::object ordinal_cls = ordinal.finish();
  own().less_than = ordinal_cls.attr("less_than");
  own().predicate = ordinal_cls.attr("_predicate");

  core::ClassBuilder affine(m, "Affine", {ordinal_cls[AType], Generic[AType]},
                            "Column metadata of values between which steps are defined.");
  affine.def("__init__", affine_params(), affine_init)
      .def("extract", {Param("df")}, affine_extract)
      .def("update_meta", {Param("df")}, affine_update_meta)
      .def("_create_unit_meta", {}, affine_create_unit_meta)
      .def_property("unit_meta", unit_meta_get)
      .def_raw("__repr__", [](py::object self) { return kind_repr("Affine", self); })
      .def("sort", {Param("sr")}, affine_sort)
      .def("create_index", {Param("df")},
           [](py::object self, const Bound& a) {
             return pd::pandas().attr("Index")(own_column(self, a["df"]));
           })
      .def("to_dict", {}, affine_to_dict)
      .def_classmethod("from_dict", {Param("d")}, affine_from_dict);
  py::object affine_cls = affine.finish();

  // Scale and Ring add nothing to Affine's constructor.
  core::ClassBuilder scale(m, "Scale", {affine_cls[SType]},
                           "Column metadata of values that can be scaled, with a precision.");
  scale.attr("_precision", py::none())
      .def_property("precision", scale_precision_get, scale_precision_set)
      .def("_create_unit_meta", {}, scale_create_unit_meta)
      .def_raw("__repr__", [](py::object self) { return kind_repr("Scale", self); });
  py::object scale_cls = scale.finish();
  own().scale = scale_cls;

  core::ClassBuilder ring(m, "Ring", {scale_cls[RType]}, "Column metadata of plain numbers.");
  ring.def_raw("__repr__", [](py::object self) { return kind_repr("Ring", self); });
  ring.finish();
}

}  // namespace orvane::metadata::base::dovrel
