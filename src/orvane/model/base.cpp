// The column-model bases: `Model` (generic in its meta type), `DiscreteModel` and
// `ContinuousModel`.  Python-level classes: a model keeps its column metadata as `_meta` and
// its fitted flag as `_fitted` in the instance __dict__; every call a base method makes on the
// model (`sample` from `plot`, `to_dict` of the meta, the class's `from_dict`) goes through the
// object, so derived models in C++ or Python replace any step.
#include "orvane/model/base.h"

#include "core/args.h"
#include "core/compare.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "core/stored.h"

namespace orvane::model::base {
namespace {

constexpr const char* kModelsPackage = "orvane.model.models";
// Modules outside the models package whose classes are models too.
constexpr const char* kOtherModelModules[] = {"orvane.model.throssel"};
// The sample a plot of a model draws.
constexpr int64_t kPlotSample = 1000;
constexpr int64_t kPlotCategories = 20;

// What this module uses besides the helpers' (base_uses).  The model modules it loads by name to
// find a stored model's class are not among them: they load this one.
struct Uses {
  py::object get_all_subclasses = core::use("orvane.util.subclasses", "get_all_subclasses");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Plotting needs matplotlib, which is slow to import: loaded by the first plot.
struct PlotUses {
  py::object pyplot = core::use("matplotlib.pyplot");
};
const PlotUses& plot_uses() { return core::loaded<PlotUses>(); }

py::object meta_class() { return base_uses().meta; }

py::str class_name(py::handle obj) { return py::type::handle_of(obj).attr("__name__"); }

// The names of the constructor arguments besides `meta`, which the stored form and the
// configuration carry under their own names.
py::tuple init_params(py::handle obj) {
  py::object params = py::type::handle_of(obj).attr("_init_params");
  return py::tuple(params);
}

void model_init(py::object self, const Bound& a) {
  py::object meta = a["meta"];
  if (!py::isinstance(meta, meta_class())) core::raise_arg_type("meta", "Meta", meta);
  self.attr("_meta") = meta;
  self.attr("_fitted") = py::bool_(false);
}

py::object model_fit(py::object self, const Bound& a) {
  check_frame(a["df"]);
  learn_zone(self, a["df"]);
  self.attr("_fitted") = py::bool_(true);
  return self;
}

// Models that learn nothing from data have nothing to update; those that learn replace this.
py::object model_update_model(py::object self, const Bound& a) {
  check_frame(a["df"]);
  learn_zone(self, a["df"]);
  self.attr("_fitted") = py::bool_(true);
  return self;
}

// A histogram of a sample of the model: bars of the most frequent values for values without an
// order, bins for numbers and date-times.
py::object model_plot(py::object self, const Bound& a) {
  py::object ax = a["ax"];
  if (ax.is_none()) {
    py::tuple made = plot_uses().pyplot.attr("subplots")();
    ax = made[1];
  }
  py::object sample = self.attr("sample")(py::arg("n") = kPlotSample,
                                          py::arg("produce_nans") = false);
  py::object values = pd::column(sample, self.attr("name")).attr("dropna")();
  char kind = pd::dtype_kind(values);
  if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'M' || kind == 'm') {
    ax.attr("hist")(pd::to_numpy(values), py::arg("bins") = 30);
  } else {
    py::object counts = values.attr("astype")("str").attr("value_counts")().attr("head")(kPlotCategories);
    py::object labels = py::list(counts.attr("index"));
    py::object positions = pd::numpy().attr("arange")(py::len(labels));
    ax.attr("bar")(positions, pd::to_numpy(counts));
    ax.attr("set_xticks")(positions);
    ax.attr("set_xticklabels")(labels, py::arg("rotation") = 90);
  }
  return ax.attr("get_figure")();
}

py::dict model_diagnostics(py::object self, const Bound&) {
  py::dict d;
  d["fitted"] = self.attr("_fitted");
  return d;
}

py::dict model_get_config(py::object self, const Bound&) {
  py::dict d;
  d["type"] = class_name(self);
  for (py::handle k : init_params(self)) d[k] = self.attr(k);
  return d;
}

py::dict model_to_dict(py::object self, const Bound&) {
  py::dict d;
  d["class_name"] = class_name(self);
  d["meta"] = self.attr("_meta").attr("to_dict")();
  for (py::handle k : init_params(self)) d[k] = self.attr(k);
  if (!self.attr("_zone").is_none()) d["zone"] = self.attr("_zone");
  return d;
}

// The meta rebuilt by the class its own dictionary names.
py::object meta_from_dict(py::handle stored) {
  py::dict d = core::dict_arg(stored, "meta");
  return meta_class().attr("from_name_and_dict")(core::required_key(d, "class_name"), d);
}

py::object model_from_dict(py::object cls, const Bound& a) {
  py::dict d = core::dict_arg(a["d"]);
  py::dict kwargs;
  kwargs["meta"] = meta_from_dict(core::required_key(d, "meta"));
  for (py::handle k : py::tuple(cls.attr("_init_params"))) {
    kwargs[k] = core::optional_key(d, py::str(k).cast<std::string>().c_str());
  }
  py::object model = cls(**kwargs);
  restore_zone(model, d);
  return model;
}

// Every model class by its plain name.  The model modules of the library are loaded first, so a
// process that imported one synthesizer still finds every library class; where two classes share
// a name, the library's own wins, and between two of the same standing the first by full name.
py::dict classes_by_name(py::handle model_class) {
  core::import_package_modules(kModelsPackage);
  for (const char* other : kOtherModelModules) core::use(other);
  py::object subclasses = uses().get_all_subclasses(model_class);
  py::dict by_name;
  by_name[model_class.attr("__name__")] = model_class;
  core::add_classes_by_name(by_name, subclasses);
  return by_name;
}

py::object model_from_dict_with_class_name(py::object cls, const Bound& a, const core::ClassRef& own) {
  py::dict d = core::dict_arg(a["d"]);
  py::object name = core::required_key(d, "class_name");
  core::check_arg(name, "class_name", PyType::Str);
  py::dict by_name = classes_by_name(own.get());
  if (!by_name.contains(name)) {
    core::raise(PyExc_ValueError, py::str("No column model class is named {!r}.").format(name));
  }
  return by_name[name].attr("from_dict")(d);
}

py::str model_repr(py::object self) {
  py::list parts;
  parts.append(py::str("meta={!r}").format(self.attr("_meta")));
  for (py::handle k : init_params(self)) parts.append(py::str("{}={!r}").format(k, self.attr(k)));
  return py::str("{}({})").format(class_name(self), py::str(", ").attr("join")(parts));
}

}  // namespace

PYBIND11_MODULE(base, m) {
  base_uses();
  uses();
  py::module_ typing = py::module_::import("typing");

  py::object type_var = typing.attr("TypeVar");
  py::object generic = typing.attr("Generic");
  py::object meta_type = type_var("MetaType", py::arg("bound") = meta_class());
  py::object value_type = type_var("ValueType");
  m.attr("MetaType") = meta_type;
  m.attr("ValueType") = value_type;

  core::ClassBuilder model(m, "Model", {generic[meta_type]},
                           "The model of a column (or of a group of columns) described by a meta.");
  model.attr("_init_params", py::tuple())
      .attr("_zone", py::none())
      .def("__init__", model_params(), model_init)
      .def_property("meta", [](py::object self) { return self.attr("_meta"); })
      .def_property("name", [](py::object self) { return self.attr("_meta").attr("name"); })
      .def_property("nan_freq", [](py::object self) { return self.attr("_meta").attr("nan_freq"); })
      .def_property("num_rows", [](py::object self) { return self.attr("_meta").attr("num_rows"); })
      // NumPy's global generator, so that np.random.seed reproduces what a model draws.
      .def_property("_rng", [](py::object) {
        return pd::numpy().attr("random").attr("mtrand").attr("_rand");
      })
      .def("fit", {Param("df")}, model_fit)
      .def("update_model", {Param("df")}, model_update_model)
      .def("sample", sample_params(),
           [](py::object, const Bound&) -> py::object { core::raise_not_implemented(); })
      .def("plot", {Param("ax", py::none())}, model_plot)
      .def("diagnostics", {}, model_diagnostics)
      .def("get_config", {}, model_get_config)
      .def("to_dict", {}, model_to_dict)
      .def_classmethod("from_dict", {Param("d")}, model_from_dict)
      .def_classmethod("from_dict_with_class_name", {Param("d")},
                       [own = model.ref()](py::object cls, const Bound& a) {
                         return model_from_dict_with_class_name(cls, a, own);
                       })
      .def_raw("__repr__", model_repr)
      .def_state_eq();
  py::object model_cls = model.finish();
  m.def("_model_classes", [own = model.ref()] { return classes_by_name(own.get()); },
        "Every column model class by its plain name, as the restores look them up.");

  core::ClassBuilder discrete(m, "DiscreteModel",
                              {model_cls[meta_type], generic[py::make_tuple(meta_type, value_type)]},
                              "The model of a column of categories.");
  discrete.def_property("categories", [](py::object self) {
    return self.attr("_meta").attr("categories");
  });
  discrete.finish();

  core::ClassBuilder continuous(
      m, "ContinuousModel", {model_cls[meta_type], generic[py::make_tuple(meta_type, value_type)]},
      "The model of a column of values with a difference: numbers, date-times, time spans.");
  continuous.finish();
}

}  // namespace orvane::model::base
