// The transformer factory: the `DataFrameTransformer` of a data-frame model, with one chain of
// column transformers per column model, chosen by the kind of the column's metadata.  A
// Python-level class.
#include <cmath>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"

namespace orvane::transformer::factory {
namespace {


struct Uses {
  py::object affine = core::use("orvane.metadata.base.dovrel", "Affine");
  py::object nominal = core::use("orvane.metadata.base.dovrel", "Nominal");
  py::object date_time = core::use("orvane.metadata.value.datetime", "DateTime");
  py::object sequential = core::use("orvane.transformer.base", "SequentialTransformer");
  py::object frame_transformer = core::use("orvane.transformer.lomber", "DataFrameTransformer");
  py::object dtype = core::use("orvane.transformer.child.dtype", "DTypeTransformer");
  py::object nan = core::use("orvane.transformer.child.nan", "NanTransformer");
  py::object infinity = core::use("orvane.transformer.child.nan", "InfinityTransformer");
  py::object quantile = core::use("orvane.transformer.child.quantile", "QuantileTransformer");
  py::object scaler = core::use("orvane.transformer.child.tovric", "StandardScaler");
  py::object categorical = core::use("orvane.transformer.child.categorical", "CategoricalTransformer");
  py::object date = core::use("orvane.transformer.child.date", "DateTransformer");
  py::object drop_constant = core::use("orvane.transformer.child.kettrin", "DropConstantColumnTransformer");
  py::object postcode = core::use("orvane.transformer.child.postcode", "PostcodeTransformer");
  py::object gender = core::use("orvane.transformer.child.gender", "GenderTransformer");
  py::object postcode_model = core::use("orvane.model.models.address", "PostcodeModel");
  py::object config = core::use("orvane.config", "MetaTransformerConfig");
  py::object date_config = core::use("orvane.config", "DateTransformerConfig");
};
const Uses& uses() { return core::loaded<Uses>(); }

bool infinite(py::handle value) {
  if (!PyFloat_Check(value.ptr()) && !py::isinstance(value, pd::numpy().attr("floating"))) return false;
  return std::isinf(value.cast<double>());
}

bool has_missing(py::handle meta) { return meta.attr("nan_freq").cast<double>() > 0.0; }

// No scaler can place an infinity: a column that holds one gets an indicator of its infinities,
// which keeps their sign and share apart from the missing values.
bool has_infinities(py::handle meta) { return infinite(meta.attr("min")) || infinite(meta.attr("max")); }

// Date-times: cast, missing-value indicator where dates are missing, then the date chain (parts,
// number, scaling) with the factory's settings of parts and scaling.
py::list date_chain(py::handle meta, py::handle config) {
  const Uses& u = uses();
  py::list chain;
  chain.append(u.dtype.attr("from_meta")(meta));
  if (has_missing(meta)) chain.append(u.nan.attr("from_meta")(meta));
  py::object date_config = u.date_config(
      py::arg("continuous_only_dates") = config.attr("continuous_only_dates"),
      py::arg("quantile") = config.attr("quantile"),
      py::arg("quantile_transformer_config") = config.attr("quantile_transformer_config"),
      py::arg("tovric_transformer_config") = config.attr("tovric_transformer_config"));
  chain.append(u.date.attr("from_meta")(meta, py::arg("config") = date_config));
  return chain;
}

// A column of one value (or none) is not learned: it is dropped and written back.  Affine
// columns of one value are scaled as they are; without any value nothing could scale them.
bool constant_column(py::handle meta, bool affine) {
  py::object categories = meta.attr("categories");
  if (categories.is_none()) return false;
  const size_t count = py::len(categories);
  return count == 0 || (count == 1 && !affine);
}

// The models whose transformers are built from the model itself: the postcode keys of an
// address, and a person's gender (any model with gender `collections`), each then coded as
// categories, as many as the model has keys.
py::list model_chain(py::handle model) {
  const Uses& u = uses();
  py::list chain;
  py::object keys;
  if (py::isinstance(model, u.postcode_model)) {
    chain.append(u.postcode.attr("from_meta")(model));
    keys = model.attr("categories");
  } else if (py::hasattr(py::type::handle_of(model), "collections")) {
    chain.append(u.gender.attr("from_meta")(model));
    keys = model.attr("collections");
  } else {
    return chain;
  }
  chain.append(u.categorical(model.attr("name"), py::arg("num_categories") = py::int_(py::len(keys))));
  return chain;
}

// Numbers and time spans: cast, indicators of infinite and of missing values, then quantiles or
// standard scaling.
py::list continuous_chain(py::handle meta, py::handle config) {
  const Uses& u = uses();
  py::list chain;
  chain.append(u.dtype.attr("from_meta")(meta));
  if (has_infinities(meta)) chain.append(u.infinity.attr("from_meta")(meta));
  if (has_missing(meta)) chain.append(u.nan.attr("from_meta")(meta));
  if (py::bool_(config.attr("quantile"))) {
    chain.append(u.quantile.attr("from_meta")(meta, py::arg("config") = config.attr("quantile_transformer_config")));
  } else {
    chain.append(u.scaler.attr("from_meta")(meta, py::arg("config") = config.attr("tovric_transformer_config")));
  }
  return chain;
}

// Categories, truth values, texts and annotations: cast, then category codes.
py::list categorical_chain(py::handle meta, py::handle) {
  const Uses& u = uses();
  py::list chain;
  chain.append(u.dtype.attr("from_meta")(meta));
  chain.append(u.categorical.attr("from_meta")(meta));
  return chain;
}

// The chain of one column model; empty for a column without categories or values of its own
// (nothing to learn).
py::list column_chain(py::handle column_model, py::handle config) {
  const Uses& u = uses();
  py::list chain = model_chain(column_model);
  if (py::len(chain) > 0) return chain;
  py::object meta = column_model.attr("meta");
  const bool affine = py::isinstance(meta, u.affine);
  if (py::isinstance(meta, u.nominal) && constant_column(meta, affine)) {
    chain.append(u.drop_constant.attr("from_meta")(meta));
    return chain;
  }
  if (py::isinstance(meta, u.date_time)) return date_chain(meta, config);
  if (affine) return continuous_chain(meta, config);
  if (py::isinstance(meta, u.nominal)) return categorical_chain(meta, config);
  return chain;
}

py::object create_transformers(py::object self, const Bound& a) {
  py::object model = a["df_model"];
  if (!py::hasattr(model, "items") || !py::hasattr(model, "meta")) {
    core::raise_arg_type("df_model", "DataFrameModel", model);
  }
  const Uses& u = uses();
  py::object config = self.attr("config");
  py::list transformers;
  for (py::handle item : model.attr("items")()) {
    py::list chain = column_chain(item[py::int_(1)], config);
    if (py::len(chain) == 0) continue;
    transformers.append(u.sequential(item[py::int_(0)], py::arg("transformers") = chain));
  }
  return u.frame_transformer(model.attr("meta"), py::arg("transformers") = transformers);
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  uses();

  core::ClassBuilder f(m, "TransformerFactory", {},
                       "Builds the transformer of a frame from its data-frame model.");
  f.def("__init__", {Param("config", py::none())},
        [](py::object self, const Bound& a) {
          self.attr("config") = a["config"].is_none() ? uses().config() : a["config"];
        })
      .def("create_transformers", {Param("df_model")}, create_transformers);
  f.finish();
}

}  // namespace orvane::transformer::factory
