// The columns of a frame's metadata split into categorical and continuous ones, as the model
// factory would model them; the index columns of a time series are neither.
#include "core/module.h"

namespace orvane::insight::dataset {
namespace {

struct Uses {
  py::object factory = core::use("orvane.model.factory", "ModelFactory");
  py::object discrete = core::use("orvane.model.base", "DiscreteModel");
  py::object continuous = core::use("orvane.model.base", "ContinuousModel");
};
const Uses& uses() { return core::loaded<Uses>(); }

// (categorical, continuous): the metadata of each column whose model is discrete, and of each
// whose model is continuous, in column order; a model of neither kind is in neither list.
py::object categorical_or_continuous_values(const Bound& a) {
  const Uses& u = uses();
  py::object df_meta = a["df_meta"];
  py::object df_model = u.factory()(df_meta);
  py::list index_names;
  for (const char* index : {"id_index", "time_index"}) {
    py::object name = py::getattr(df_meta, index, py::none());
    if (!name.is_none()) index_names.append(name);
  }
  py::list categorical, continuous;
  for (py::handle model : df_model.attr("children")) {
    if (index_names.contains(model.attr("name"))) continue;
    py::object meta = df_meta[model.attr("name")];
    if (py::isinstance(model, u.discrete)) {
      categorical.append(meta);
    } else if (py::isinstance(model, u.continuous)) {
      continuous.append(meta);
    }
  }
  return py::make_tuple(categorical, continuous);
}

}  // namespace

PYBIND11_MODULE(dataset, m) {
  uses();
  core::def_function(m, "categorical_or_continuous_values", {Param("df_meta")},
                     "The metadata of the categorical and of the continuous columns of `df_meta`, as the\n"
                     "model factory models them, the index columns left out.",
                     categorical_or_continuous_values);
}

}  // namespace orvane::insight::dataset
