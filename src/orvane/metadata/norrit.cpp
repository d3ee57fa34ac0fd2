// The metadata of a whole frame, `DataFrameMeta`: a mutable mapping from column name to column
// metadata with the frame-level record (counts, labels, index columns, aliases, annotations and
// associations), the annotation exchange, extraction over a shallow copy of the caller's frame,
// the id/time index layouts and the stored form.  A Python-level class on `Meta`: every call it
// makes on itself goes through attribute lookup, so Python subclasses may replace any step.
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/metadata/base/meta.h"

namespace orvane::metadata::norrit {
namespace {

// What this module uses from other modules; their modules are imported when it loads.
struct Uses {
  py::object meta = core::use("orvane.metadata.base.meta", "Meta");
  py::object value_meta = core::use("orvane.metadata.base.dovrel", "ValueMeta");
  py::object association = core::use("orvane.metadata.rules.association", "Association");
  py::object unknown_index = core::use("orvane.metadata.exceptions", "UnknownIndexMetaError");
  py::object mutable_mapping = core::use("collections.abc", "MutableMapping");
  py::object dict = core::use("builtins", "dict");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Messages name metas and annotations: they are made as Python strings (str.format), so that a
// name UTF-8 cannot carry (lone surrogates) stays as it is.
constexpr const char* kNamesMismatch =
    "Children metas ({}) don't match the given indices/aliases/annotations ({})";
constexpr const char* kAlreadyApplied = "Annotation {!r} already applied.";
constexpr const char* kNotInFrame = "The children of Annotation {!r} aren't in this dataframe.";
constexpr const char* kCannotStrip = "Annotation {!r} cannot be stripped as it isn't in the DF Meta.";

// The fields that are never taken for child names by attribute access and listing.
constexpr const char* kInternalNames[] = {"_children", "name",        "id_index",
                                          "time_index", "column_aliases", "annotations",
                                          "columns",   "num_columns", "num_rows"};

[[noreturn]] void raise_value_error(const char* text, py::handle first, py::handle second = py::none()) {
  core::raise(PyExc_ValueError, py::str(text).format(first, second));
}

// --- the record --------------------------------------------------------------------------------

// DataFrameMeta(name, children=None, id_index=None, time_index=None, column_aliases=None,
// columns=None, num_columns=None, num_rows=None, annotations=None, associations=None)
const core::Params& frame_params() {
  static const core::Params params =
      metadata::base::meta::meta_params()
          .after("children", {Param("id_index", py::none()), Param("time_index", py::none()),
                              Param("column_aliases", py::none()), Param("columns", py::none()),
                              Param("num_columns", py::none())})
          .plus({Param("annotations", py::none()), Param("associations", py::none())});
  return params;
}

void frame_init(py::object self, const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  core::check_arg(a["id_index"], "id_index", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["time_index"], "time_index", PyType::Str, /*none_ok=*/true);
  core::check_arg(a["column_aliases"], "column_aliases", PyType::Dict, /*none_ok=*/true);
  core::check_arg(a["num_columns"], "num_columns", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["num_rows"], "num_rows", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["annotations"], "annotations", PyType::List, /*none_ok=*/true);
  core::check_arg(a["associations"], "associations", PyType::List, /*none_ok=*/true);

  py::list child_names;
  if (!a["children"].is_none()) {
    for (py::handle child : py::iter(a["children"])) child_names.append(child.attr("name"));
  }
  py::object annotations = a["annotations"].is_none() ? py::list() : a["annotations"];
  py::object aliases = a["column_aliases"].is_none() ? py::dict() : a["column_aliases"];

  // Every index name, annotation name and alias key must name a given child.
  py::list named;
  named.append(a["id_index"]);
  named.append(a["time_index"]);
  for (py::handle n : annotations) named.append(n);
  for (auto item : py::reinterpret_borrow<py::dict>(aliases)) named.append(item.first);
  for (py::handle n : named) {
    if (n.is_none() || child_names.contains(n)) continue;
    raise_value_error(kNamesMismatch, child_names, annotations);
  }

  a.super().attr("__init__")(**a.kwargs(metadata::base::meta::meta_params()));
  self.attr("id_index") = a["id_index"];
  self.attr("time_index") = a["time_index"];
  self.attr("column_aliases") = aliases;
  self.attr("columns") = a["columns"];
  self.attr("num_columns") = a["num_columns"];
  self.attr("num_rows") = a["num_rows"];
  self.attr("annotations") = annotations;
  py::object associations = a["associations"];
  bool given = !associations.is_none() && py::len(associations) > 0;
  self.attr("associations") = given ? associations : py::list();
}

// Each element under its own name, a repeated name keeping the place it first took; the new
// dictionary is complete before it replaces the old one.
py::dict children_by_name(py::handle children) {
  py::dict out;
  for (py::handle child : py::iter(children)) out[child.attr("name")] = child;
  return out;
}

py::list get_children(py::object self) {
  py::list out;
  for (py::handle key : py::iter(self)) {
    PyObject* child = PyObject_GetItem(self.ptr(), key.ptr());
    if (child == nullptr) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(child));
  }
  return out;
}

void set_children(py::object self, py::object children) {
  self.attr("_children") = children_by_name(children);
}

void frame_setitem(py::object self, py::object k, py::object v) {
  core::check_arg(k, "k", PyType::Str);
  self.attr("_children")[k] = v;
}

void frame_delitem(py::object self, py::object k) {
  core::check_arg(k, "k", PyType::Str);
  py::object children = self.attr("_children");
  if (!children.contains(k)) core::raise_key_error(k);
  children.attr("__delitem__")(k);
  py::object annotations = self.attr("annotations");
  if (annotations.contains(k)) annotations.attr("remove")(k);
}

// The names the DataFrameMeta class itself declares: they, like the record's fields, are never
// reached as children, whatever class the object at hand is of.
bool internal_or_own(const core::ClassRef& own, py::handle name) {
  py::handle cls = own.get();
  return cls.attr("_internal_names_set").contains(name) || cls.attr("__dict__").contains(name);
}

py::object generic_getattr(py::handle self, py::handle name) {
  PyObject* v = PyObject_GenericGetAttr(self.ptr(), name.ptr());
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Reached only after the ordinary lookup found nothing.
py::object frame_getattr(const core::ClassRef& own, py::object self, py::object name) {
  core::check_arg(name, "name", PyType::Str);
  if (internal_or_own(own, name) || !self.contains(name)) return generic_getattr(self, name);
  return py::object(self[name]);
}

py::list frame_dir(const core::ClassRef& own, py::object self) {
  py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  py::set names(object_type.attr("__dir__")(self));
  for (py::handle key : py::iter(self)) {
    if (!internal_or_own(own, key)) names.add(key);
  }
  py::list out(names);
  out.attr("sort")();
  return out;
}

// --- annotations, hooks, extraction ----------------------------------------------------------------

py::str frame_repr(py::object self) {
  return py::str("DataFrameMeta(name='{}', num_columns={}, num_rows={}, annotations={})")
      .format(self.attr("name"), self.attr("num_columns"), self.attr("num_rows"),
              self.attr("annotations"));
}

// Statistics are taken on a shallow copy, so the caller's frame is never converted for the
// annotations or rewritten by them, whether a step succeeds or fails; the associations learn on
// the same copy.
py::object frame_extract(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::object frame = pd::copy(df, /*deep=*/false);
  a.super().attr("extract")(frame);
  py::object columns = df.attr("columns");
  self.attr("columns") = columns;
  self.attr("num_columns") = py::int_(py::len(columns));
  self.attr("num_rows") = py::int_(pd::length(df));
  for (py::handle association : py::list(self.attr("associations"))) {
    association.attr("extract")(frame, py::arg("df_meta") = self);
  }
  return self;
}

py::object frame_update_meta(py::object self, const Bound& a) {
  a.super().attr("update_meta")(pd::copy(a["df"], /*deep=*/false));
  return self;
}

void visit_annotations(py::object self, py::handle df, const char* hook) {
  for (py::handle name : py::iter(self.attr("annotations"))) self[name].attr(hook)(df);
}

// Every member must be held, as the very object the annotation holds, before anything is
// removed: a refused annotation leaves the frame metadata as it was.
void frame_annotate(py::object self, const Bound& a) {
  py::object annotation = a["annotation"];
  py::object name = annotation.attr("name");
  if (self.attr("annotations").contains(name)) raise_value_error(kAlreadyApplied, annotation);
  py::list members(py::iter(annotation));
  py::list held = annotation.attr("children");
  for (py::handle member : members) {
    if (!self.contains(member)) core::raise_key_error(member);
  }
  bool same = py::len(members) == py::len(held);
  for (size_t i = 0; same && i < py::len(members); ++i) {
    same = py::object(self[members[i]]).ptr() == py::object(held[i]).ptr();
  }
  if (!same) raise_value_error(kNotInFrame, annotation);
  for (py::handle member : members) self.attr("pop")(member);
  self[name] = annotation;
  self.attr("annotations").attr("append")(name);
}

void frame_unannotate(py::object self, const Bound& a) {
  py::object annotation = a["annotation"];
  py::object name = annotation.attr("name");
  if (!self.attr("annotations").contains(name)) raise_value_error(kCannotStrip, annotation);
  for (py::handle item : py::iter(annotation.attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    self[pair[0]] = pair[1];
  }
  self.attr("pop")(name);
}

py::dict frame_diagnostics(py::object self, const Bound&) {
  py::dict out;
  for (py::handle child : py::list(self.attr("children"))) {
    out[child.attr("name")] = child.attr("diagnostics")();
  }
  return out;
}

// --- index metas and layouts -----------------------------------------------------------------------

py::object index_meta(py::object self, const char* field) {
  py::object name = self.attr(field);
  return name.is_none() ? py::object(py::none()) : py::object(self[name]);
}

py::list frame_indices(py::object self) {
  py::list out;
  for (const char* property : {"id_meta", "time_meta"}) {
    py::object meta = self.attr(property);
    if (!meta.is_none()) out.append(meta);
  }
  return out;
}

[[noreturn]] void raise_unknown_index() { core::raise_bare(uses().unknown_index); }

// An id that the id metadata has not seen stays an entity of its own: the level's categories are
// extended with such ids, in order of first appearance, after the known ones.
py::object keep_unseen_ids(py::object level, py::handle ids) {
  py::object pandas = pd::pandas();
  if (!py::isinstance(level, pandas.attr("CategoricalIndex")) || py::len(level) != py::len(ids)) {
    return level;
  }
  py::module_ np = pd::numpy();
  py::object lost = np.attr("logical_and")(level.attr("isna")(), np.attr("logical_not")(pd::isna(ids)));
  if (!lost.attr("any")().cast<bool>()) return level;
  py::object raw = np.attr("asarray")(ids)[lost];
  py::object unseen = pandas.attr("Index")(pandas.attr("unique")(raw));
  py::object categories = level.attr("categories");
  py::object extended = categories.attr("append")(unseen);
  py::object codes = np.attr("array")(level.attr("codes"), py::arg("dtype") = "int64");
  py::object positions = unseen.attr("get_indexer")(raw);
  codes[lost] = positions + py::int_(py::len(categories));
  py::object values = pandas.attr("Categorical").attr("from_codes")(
      codes, py::arg("categories") = extended, py::arg("ordered") = level.attr("ordered"));
  return pandas.attr("CategoricalIndex")(values, py::arg("name") = level.attr("name"));
}

py::object frame_set_indices(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::list metas = self.attr("indices");
  py::list index_names;
  for (py::handle meta : metas) index_names.append(meta.attr("name"));
  if (index_names.empty()) raise_unknown_index();

  py::list current(df.attr("index").attr("names"));
  if (!index_names.equal(current)) {
    py::list to_columns;
    for (py::handle level : current) {
      if (!level.is_none() && self.contains(level)) to_columns.append(level);
    }
    if (!to_columns.empty()) df.attr("reset_index")(py::arg("level") = to_columns, py::arg("inplace") = true);
    py::object id_meta = self.attr("id_meta");
    py::list levels;
    for (py::handle meta : metas) {
      py::object level = meta.attr("create_index")(df);
      if (meta.ptr() == id_meta.ptr()) level = keep_unseen_ids(level, df[meta.attr("name")]);
      levels.append(level);
    }
    df.attr("index") = pd::pandas().attr("MultiIndex").attr("from_arrays")(levels);
  }
  py::list to_drop;
  for (py::handle n : index_names) {
    if (pd::has_column(df, n)) to_drop.append(n);
  }
  if (!to_drop.empty()) pd::drop_columns(df, to_drop);
  return df;
}

py::object frame_make_kelm_ric(py::object self, const Bound& a) {
  py::object df = a["df"];
  if (self.attr("time_meta").is_none() || self.attr("id_meta").is_none()) raise_unknown_index();
  self.attr("set_indices")(df);
  df.attr("sort_index")(py::arg("inplace") = true);
  return df.attr("unstack")(py::arg("level") = 0);
}

// --- stored form, listing, copy ---------------------------------------------------------------------

// The annotation kinds, whose members a frame metadata holds folded: each such child is
// unfolded only when the frame's annotations name it.
constexpr const char* kAnnotationKinds[][2] = {{"orvane.metadata.value.annotation", "Person"},
                                               {"orvane.metadata.value.annotation", "Address"},
                                               {"orvane.metadata.value.annotation", "Company"},
                                               {"orvane.metadata.value.bank", "Bank"}};

bool is_annotation_kind(py::handle child) {
  for (const auto& kind : kAnnotationKinds) {
    if (py::isinstance(child, py::module_::import(kind[0]).attr(kind[1]))) return true;
  }
  return false;
}

// A stored frame metadata's annotations, as the writer stores them: each the name of one of its
// annotation children, once, and every annotation child among them.  Synthesis folds and unfolds
// the frame by this list.
void check_stored_annotations(py::handle name, py::handle children, py::handle stored) {
  if (!stored.is_none() && !PyList_Check(stored.ptr())) return;  // the constructor refuses its type
  py::list annotations = stored.is_none() ? py::list() : py::reinterpret_borrow<py::list>(stored);
  py::list seen;
  for (py::handle entry : annotations) {
    if (!PyUnicode_Check(entry.ptr())) {
      core::raise(PyExc_ValueError, py::str("The annotations {!r} of DataFrameMeta {!r} hold {!r}, which is no name "
                                            "of an annotation.")
                                        .format(annotations, name, entry));
    }
    if (seen.contains(entry)) {
      core::raise(PyExc_ValueError, py::str("The annotations {!r} of DataFrameMeta {!r} name {!r} twice.")
                                        .format(annotations, name, entry));
    }
    seen.append(entry);
  }
  if (children.is_none()) return;
  for (py::handle child : children) {
    if (!is_annotation_kind(child) || seen.contains(child.attr("name"))) continue;
    core::raise(PyExc_ValueError,
                py::str("DataFrameMeta {!r} holds the {} {!r}, which its annotations {!r} do not name.")
                    .format(name, py::type::handle_of(child).attr("__name__"), child.attr("name"), annotations));
  }
}

py::object frame_get_config(py::object self, const Bound&) {
  py::dict registry = uses().meta.attr("get_registry")();
  py::dict key_of;
  for (auto item : registry) key_of[item.second] = item.first;
  py::dict listing;
  for (py::handle child : py::list(self.attr("children"))) {
    py::object key = key_of[py::type::handle_of(child)];
    if (!listing.contains(key)) listing[key] = py::list();
    py::dict entry;
    entry["name"] = child.attr("name");
    listing[key].attr("append")(entry);
  }
  return listing;
}

py::object frame_to_dict(py::object self, const Bound& a) {
  py::object d = a.super().attr("to_dict")();
  py::list associations;
  for (py::handle association : py::list(self.attr("associations"))) {
    associations.append(association.attr("to_dict")());
  }
  for (const char* field : {"id_index", "time_index", "column_aliases", "columns", "num_columns",
                            "num_rows", "annotations"}) {
    d[py::str(field)] = self.attr(field);
  }
  d["associations"] = associations;
  return d;
}

py::object frame_from_dict(py::object cls, const Bound& a) {
  core::check_arg(a["d"], "d", PyType::Dict);
  py::dict d = py::reinterpret_borrow<py::dict>(a["d"]);
  if (!d.contains("name")) core::raise_key_error(py::str("name"));
  auto get = [&](const char* key) { return d.attr("get")(key); };
  py::object children = cls.attr("children_from_dict")(d);
  py::object stored = get("associations");
  py::object associations = py::none();
  if (!stored.is_none()) {
    py::list rebuilt;
    for (py::handle entry : py::iter(stored)) rebuilt.append(uses().association.attr("from_dict")(entry));
    associations = rebuilt;
  }
  check_stored_annotations(d["name"], children, get("annotations"));
  return cls(py::arg("name") = d["name"], py::arg("num_rows") = get("num_rows"),
             py::arg("num_columns") = get("num_columns"), py::arg("children") = children,
             py::arg("id_index") = get("id_index"), py::arg("time_index") = get("time_index"),
             py::arg("column_aliases") = get("column_aliases"), py::arg("columns") = get("columns"),
             py::arg("annotations") = get("annotations"), py::arg("associations") = associations);
}

// pybind11's list and dict constructors borrow an object that already is one: copy for real.
py::object new_list(py::handle seq) {
  PyObject* out = PySequence_List(seq.ptr());
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}
py::object new_dict(py::handle d) {
  return uses().dict(d);
}

// A DataFrameMeta, whatever class the object at hand is of.
py::object frame_copy(const core::ClassRef& own, py::object self) {
  py::object columns = self.attr("columns");
  return own.get()(
      py::arg("name") = self.attr("name"), py::arg("children") = self.attr("children"),
      py::arg("id_index") = self.attr("id_index"), py::arg("time_index") = self.attr("time_index"),
      py::arg("column_aliases") = new_dict(self.attr("column_aliases")),
      py::arg("columns") = columns.is_none() ? columns : columns.attr("copy")(),
      py::arg("num_columns") = self.attr("num_columns"), py::arg("num_rows") = self.attr("num_rows"),
      py::arg("annotations") = new_list(self.attr("annotations")),
      py::arg("associations") = new_list(self.attr("associations")));
}

}  // namespace

PYBIND11_MODULE(norrit, m) {
  const Uses& use = uses();

  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::set internal_names;
  for (const char* n : kInternalNames) internal_names.add(py::str(n));

  core::ClassBuilder frame(
      m, "DataFrameMeta",
      {use.meta[use.value_meta], use.mutable_mapping[py::make_tuple(str_type, use.value_meta)]},
      "The metadata of a whole frame: its column metadata by name, with annotations, index "
      "columns and associations.");
  const core::ClassRef& own = frame.ref();
  frame.attr("_internal_names_set", internal_names)
      .def("__init__", frame_params(), frame_init)
      .def_raw("__repr__", frame_repr)
      .def("extract", {Param("df")}, frame_extract,
           "Reads the frame into this metadata: its columns' and the frame's statistics.")
      .def("update_meta", {Param("df")}, frame_update_meta,
           "Updates the metadata's statistics from the frame.")
      .def("convert_df_for_children", {Param("df")},
           [](py::object self, const Bound& a) { visit_annotations(self, a["df"], "revert_df_from_children"); },
           "The frame as the column metadata read it, annotations split into their columns.")
      .def("revert_df_from_children", {Param("df")},
           [](py::object self, const Bound& a) { visit_annotations(self, a["df"], "convert_df_for_children"); },
           "The frame as the caller gave it, from the column metadata's form.")
      .def("annotate", {Param("annotation")}, frame_annotate, "Adds an annotation, whose columns it groups.")
      .def("unannotate", {Param("annotation")}, frame_unannotate,
           "Removes an annotation, its columns back among the frame's.")
      .def_property("children", get_children, set_children)
      .def_raw("__setitem__", frame_setitem)
      .def_raw("__delitem__", frame_delitem)
      .def_raw("__getattr__", [own](py::object self, py::object name) { return frame_getattr(own, self, name); })
      .def_raw("__dir__", [own](py::object self) { return frame_dir(own, self); })
      .def_property("id_meta", [](py::object self) { return index_meta(self, "id_index"); })
      .def_property("time_meta", [](py::object self) { return index_meta(self, "time_index"); })
      .def_property("indices", frame_indices)
      .def("set_indices", {Param("df")}, frame_set_indices,
           "The frame indexed by the metadata's id and time indices.")
      .def("make_kelm_ric", {Param("df")}, frame_make_kelm_ric,
           "The metadata's time series form of the frame, indexed by id and time.")
      .def("diagnostics", {}, frame_diagnostics, "The metadata's statistics, as a dictionary for inspection.")
      .def("get_config", {}, frame_get_config, "The configuration the metadata was built with.")
      .def("to_dict", {}, frame_to_dict, "The metadata as a plain dictionary, which from_dict reads back.")
      .def_classmethod("from_dict", {Param("d")}, frame_from_dict,
                       "Metadata rebuilt from the dictionary that to_dict gives.")
      .def("copy", {}, [own](py::object self, const Bound&) { return frame_copy(own, self); },
           "A copy of the metadata.");
  frame.finish();
}

}  // namespace orvane::metadata::norrit
