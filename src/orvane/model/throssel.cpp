// `DataFrameModel`: the model of a whole frame, an ordered mutable mapping from column name to
// column model beside its own copy of the frame metadata.  A Python-level class on `Model` and
// `MutableMapping`: it fits, updates and samples its column models one after the other on the
// frame as collapsed by the metadata's `unfold`, and every call it makes on itself, on the
// metadata or on a column model goes through Python attribute lookup.
#include <string>

#include "core/args.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"
#include "orvane/model/base.h"
#include "orvane/model/stored_forms.h"

namespace orvane::model::throssel {
namespace {

constexpr const char* kNoRows = "One of 'n' or 'conditions' must not be None.";
// The width of a column's plot, and the height of the figure, in inches.
constexpr int kPlotWidth = 6;
constexpr int kPlotHeight = 8;

// What this module uses from other modules.  The factory module loads this one, so these are
// resolved by the first constructor call, not when the module loads (init imports the rest).
struct Uses {
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object model = core::use("orvane.model.base", "Model");  // its class lookup rebuilds stored models
  // Its ModelBuilder is read at each construction, as a Python import inside the constructor
  // would, so that a builder put in its place is the one asked.
  py::object factory = core::use("orvane.model.factory");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Plotting needs matplotlib, which is slow to import: loaded by the first plot.
struct PlotUses {
  py::object pyplot = core::use("matplotlib.pyplot");
  py::object axes_grid = core::use("orvane.util.plotting", "axes_grid");
};
const PlotUses& plot_uses() { return core::loaded<PlotUses>(); }

// Each model under its own name; a later model of an earlier one's name takes its place.
py::dict by_name(py::handle models) {
  py::dict out;
  for (py::handle model : py::iter(models)) out[model.attr("name")] = model;
  return out;
}

py::dict children_of(py::handle self) { return self.attr("_children"); }

void check_key(py::handle k) { core::check_arg(k, "k", PyType::Str); }

void frame_model_init(py::object self, const Bound& a) {
  py::object meta = a["meta"];
  if (!py::isinstance(meta, uses().frame_meta)) core::raise_arg_type("meta", "DataFrameMeta", meta);
  py::object models = a["models"];
  if (!models.is_none() && (PyUnicode_Check(models.ptr()) || !PySequence_Check(models.ptr()))) {
    core::raise_arg_type("models", "a sequence of models", models);
  }
  a.super().attr("__init__")(py::arg("meta") = meta.attr("copy")());
  if (models.is_none()) {
    py::object builder = uses().factory.attr("ModelBuilder")();
    py::object annotations = meta.attr("annotations");
    py::list built;
    for (py::handle item : meta.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      built.append(annotations.contains(pair[0]) ? builder.attr("_from_annotation")(pair[1])
                                                 : builder(pair[1]));
    }
    models = built;
  }
  self.attr("_children") = by_name(models);
}

// The frame the column models work on: a shallow copy of the caller's (no column data is
// copied), so that collapsing the annotations never rewrites the caller's frame and a failing
// column model cannot leave it collapsed.
py::object working_copy(py::handle df) {
  base::check_frame(df);
  return pd::copy(df, /*deep=*/false);
}

// Every column model's column must be in the collapsed frame before any model learns from it.
void check_columns(py::handle self, py::handle frame) {
  py::list missing;
  for (py::handle model : py::list(self.attr("children"))) {
    py::object name = model.attr("name");
    if (!pd::has_column(frame, name)) missing.append(name);
  }
  if (!missing.empty()) {
    core::raise(PyExc_ValueError, py::str("The frame has no column for the models {!r}.").format(missing));
  }
}

// Runs `method` of every column model with the frame, inside the metadata's unfold.
void visit_models(py::object self, py::handle frame, const char* method) {
  core::with_context(self.attr("_meta").attr("unfold")(py::arg("df") = frame), [&](py::object) {
    check_columns(self, frame);
    for (py::handle model : py::list(self.attr("children"))) model.attr(method)(py::arg("df") = frame);
  });
}

py::object frame_model_fit(py::object self, const Bound& a) {
  py::object frame = working_copy(a["df"]);
  a.super().attr("fit")(py::arg("df") = a["df"]);
  visit_models(self, frame, "fit");
  return self;
}

// The rows are counted once every column model has taken the frame in.
py::object frame_model_update_model(py::object self, const Bound& a) {
  py::object frame = working_copy(a["df"]);
  visit_models(self, frame, "update_model");
  py::object meta = self.attr("_meta");
  py::object rows = meta.attr("num_rows");
  int64_t held = rows.is_none() ? 0 : rows.cast<int64_t>();
  meta.attr("num_rows") = py::int_(held + pd::length(a["df"]));
  return self;
}

// A column model's frame on the index 0 .. n-1; one of another length is refused, since joining
// it would spread its rows over missing cells.
py::object aligned(py::handle model, py::object frame, int64_t n) {
  if (!pd::is_frame(frame)) {
    core::raise(PyExc_TypeError, py::str("The model of {!r} sampled {}, not a DataFrame.")
                                     .format(model.attr("name"), core::type_name(frame)));
  }
  if (pd::length(frame) != n) {
    core::raise(PyExc_ValueError, py::str("The model of {!r} sampled {} rows instead of {}.")
                                      .format(model.attr("name"), pd::length(frame), n));
  }
  return pd::positional(frame);
}

py::object frame_model_sample(py::object self, const Bound& a) {
  py::object n = a["n"], conditions = a["conditions"];
  core::check_arg(n, "n", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["produce_nans"], "produce_nans", PyType::Bool);
  if (!conditions.is_none() && !pd::is_frame(conditions)) {
    core::raise_arg_type("conditions", "DataFrame", conditions);
  }
  if (n.is_none()) {
    if (conditions.is_none()) core::raise_value_error(kNoRows);
    n = py::int_(pd::length(conditions));
  }
  int64_t rows = n.cast<int64_t>();
  if (rows < 0) core::raise_value_error(core::format("n must not be negative, got %lld", static_cast<long long>(rows)));
  // The models see the conditions row by row, on the index their own samples have (a shallow
  // copy: the models read the conditions, and a deep copy of a large frame costs more than
  // every model's sample).
  if (!conditions.is_none()) conditions = pd::positional(conditions);

  py::list frames;
  for (py::handle model : py::list(self.attr("children"))) {
    py::object frame = model.attr("sample")(py::arg("n") = n, py::arg("produce_nans") = a["produce_nans"],
                                            py::arg("conditions") = conditions);
    frames.append(aligned(model, frame, rows));
  }
  if (frames.empty()) {
    return pd::pandas().attr("DataFrame")(py::arg("index") = pd::pandas().attr("RangeIndex")(rows));
  }
  py::object joined = pd::pandas().attr("concat")(frames, py::arg("axis") = 1);
  self.attr("_meta").attr("revert_df_from_children")(joined);
  return joined;
}

py::list get_children(py::object self) { return py::list(children_of(self).attr("values")()); }

void set_children(py::object self, py::object models) { self.attr("_children") = by_name(models); }

py::object frame_model_getitem(py::object self, py::object k) {
  check_key(k);
  py::dict children = children_of(self);
  if (!children.contains(k)) core::raise_key_error(k);
  return children[k];
}

// The metadata copy takes the model's meta first: a model without one, or a refused key, leaves
// both containers as they were.
void frame_model_setitem(py::object self, py::object k, py::object v) {
  check_key(k);
  py::object meta = v.attr("meta");
  self.attr("_meta")[k] = meta;
  children_of(self)[k] = v;
}

// Both containers must hold the key before either loses it.
void frame_model_delitem(py::object self, py::object k) {
  check_key(k);
  py::dict children = children_of(self);
  py::object meta = self.attr("_meta");
  if (!children.contains(k) || !meta.contains(k)) core::raise_key_error(k);
  meta.attr("__delitem__")(k);
  children.attr("__delitem__")(k);
}

// One row of axes inside the cell of `ax`, one per column model, titled by the model's key; `ax`
// itself is turned off and keeps only its title.
py::list column_axes(py::object self, py::object ax) {
  py::list keys(py::iter(self));
  py::list row_titles;
  row_titles.append("");
  return plot_uses().axes_grid(ax, py::arg("col_titles") = keys, py::arg("row_titles") = row_titles,
                               py::arg("sharey") = false, py::arg("wspace") = 0.5);
}

py::object frame_model_plot(py::object self, const Bound& a) {
  py::object plt = plot_uses().pyplot;
  py::object ax = a["ax"], fig;
  py::list models = self.attr("children");
  if (ax.is_none()) {
    py::tuple made = plt.attr("subplots")(py::arg("figsize") = py::make_tuple(kPlotWidth * py::len(models), kPlotHeight));
    fig = made[0];
    ax = made[1];
  } else {
    fig = ax.attr("get_figure")();
  }
  if (models.empty()) return fig;
  py::list axes = column_axes(self, ax);
  for (size_t i = 0; i < py::len(models); ++i) models[i].attr("plot")(axes[i]);
  plt.attr("tight_layout")();
  return fig;
}

py::dict frame_model_diagnostics(py::object self, const Bound&) {
  py::dict out;
  for (py::handle model : py::list(self.attr("children"))) {
    py::object d = model.attr("diagnostics")();
    out[model.attr("name")] = d;
  }
  return out;
}

py::dict frame_model_get_config(py::object self, const Bound&) {
  py::dict groups;
  for (py::handle model : py::list(self.attr("children"))) {
    py::object config = model.attr("get_config")();
    py::object type = config.attr("pop")("type");
    py::dict entry;
    entry["name"] = model.attr("name");
    for (auto item : py::reinterpret_borrow<py::dict>(config)) {
      if (py::str(item.first).equal(py::str("name"))) {
        core::raise_type_error("The configuration of a column model holds a second 'name'.");
      }
      entry[item.first] = item.second;
    }
    if (!groups.contains(type)) groups[type] = py::list();
    groups[type].cast<py::list>().append(entry);
  }
  return groups;
}

py::dict frame_model_to_dict(py::object self, const Bound&) {
  py::dict d;
  d["class_name"] = py::type::handle_of(self).attr("__name__");
  d["meta"] = self.attr("_meta").attr("to_dict")();
  py::dict children;
  for (py::handle model : py::list(self.attr("children"))) children[model.attr("name")] = model.attr("to_dict")();
  d["children"] = children;
  return d;
}

// Always a DataFrameModel, whatever class it is called on and whatever "class_name" says.
py::object frame_model_from_dict(py::object, const Bound& a, const core::ClassRef& own) {
  py::dict d = core::dict_arg(a["d"]);
  stored_forms::check_from_dict(own.get(), d, "DataFrameModel");
  py::object meta = uses().frame_meta.attr("from_dict")(core::required_key(d, "meta"));
  py::dict children = core::dict_arg(core::required_key(d, "children"), "children");
  py::list models;
  py::object model = uses().model;
  for (auto item : children) models.append(model.attr("from_dict_with_class_name")(item.second));
  return own.get()(py::arg("meta") = meta, py::arg("models") = models);
}

}  // namespace

PYBIND11_MODULE(throssel, m) {
  py::module_ model_base = py::module_::import("orvane.model.base");
  py::module_ norrit = py::module_::import("orvane.metadata.norrit");
  py::module_ abc = py::module_::import("collections.abc");

  core::ClassBuilder b(m, "DataFrameModel",
                       {model_base.attr("Model")[norrit.attr("DataFrameMeta")], abc.attr("MutableMapping")},
                       "The model of a frame: one column model per column or annotation.");
  b.def("__init__", base::model_params().plus({Param("models", py::none())}), frame_model_init)
      .def("fit", {Param("df")}, frame_model_fit)
      .def("update_model", {Param("df")}, frame_model_update_model)
      .def("sample", base::sample_params(), frame_model_sample)
      .def_property("children", get_children, set_children)
      .def("plot", {Param("ax", py::none())}, frame_model_plot)
      .def("diagnostics", {}, frame_model_diagnostics)
      .def_raw("__getitem__", frame_model_getitem)
      .def_raw("__iter__", [](py::object self) { return py::iter(self.attr("_children")); })
      .def_raw("__len__", [](py::object self) { return py::len(self.attr("_children")); })
      .def_raw("__setitem__", frame_model_setitem)
      .def_raw("__delitem__", frame_model_delitem)
      .def("get_config", {}, frame_model_get_config)
      .def("to_dict", {}, frame_model_to_dict)
      .def_classmethod("from_dict", {Param("d")}, [own = b.ref()](py::object cls, const Bound& a) {
        return frame_model_from_dict(cls, a, own);
      });
  b.finish();
}

}  // namespace orvane::model::throssel
