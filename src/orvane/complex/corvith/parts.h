// What the files of the state-space synthesizer's module share: what it uses, its own classes and
// the methods each file defines (construction and the engine's parts, training, the stored form,
// the window and array kernels).  Private to the module.
#pragma once

#include <cstdint>

#include "core/module.h"

namespace orvane::complex::corvith {

constexpr const char* kModule = "orvane.complex.corvith";
constexpr const char* kName = "statespace_synthesizer";
constexpr const char* kMinVersion = "2.8";

struct Uses {
  py::object numpy = py::module_::import("numpy");
  py::object pandas_index = core::use("pandas", "Index");
  py::object builtins = py::module_::import("builtins");
  py::object dataclasses = py::module_::import("dataclasses");
  py::object version = core::use("packaging.version", "Version");
  py::object synthesizer = core::use("orvane.common.synthesizer", "Synthesizer");
  py::object model_binary = core::use("orvane.common.yarrel", "ModelBinary");
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object meta_extractor = core::use("orvane.metadata.factory", "MetaExtractor");
  py::object model_factory = core::use("orvane.model.factory", "ModelFactory");
  py::object frame_model = core::use("orvane.model.throssel", "DataFrameModel");
  py::object value_extractor = core::use("orvane.complex.value_extractor", "ValueExtractor");
  py::object frame_transformer = core::use("orvane.transformer.lomber", "DataFrameTransformer");
  py::object simple_manager = core::use("orvane.common.quillan.quillan", "SimpleManager");
  // The native training stream's type is bound by the tabular engine's module.
  py::object dataset = core::use("orvane.common.generative.tarsk", "Dataset");
  py::object categorical_value = core::use("orvane.common.values.categorical", "CategoricalValue");
  py::object torch = py::module_::import("torch");
};
const Uses& uses();

struct Own {
  py::object synthesizer;
  py::object incompatible;
  py::object wrong_class;
  // The engine class the synthesizers build: DeepStateSpaceModel unless register_engine said
  // otherwise.  Looked up at first use, so the module loads before the engine's module exists.
  py::object engine;
  py::object config;
};
Own& own();

py::object engine_class();
py::object config_class();

void check_list(py::handle value, const char* name);
// Sets df_model_id, df_model_const, df_model_kelm_ric and df_model_exog from df_model.
void set_part_models(py::handle self);
py::object max_workers(py::handle self);

// windows.cpp
py::object window_frame(const Bound& a);
py::dict training_arrays(py::object df, const py::list& series, const py::list& other, int64_t length);

// dtypes.cpp
py::dict column_dtypes(py::handle df);
py::object in_training_dtype(py::handle column, py::handle dtype_text);
// The identifier column of n rows holding `value`: a categorical identifier's value in the training
// column's categories and order, any other as objects.
py::object identifier_column(py::handle self, py::handle value, py::handle index);

// training.cpp
py::object learn(py::object self, const Bound& a);

// numbers.cpp: the maps of generated numbers onto their training shape (`_number_maps`: output
// name -> (sorted references, sorted targets), float32 arrays).
void fit_number_maps(py::object self, const py::dict& arrays, int64_t length);
// `values` of the output `name` through its map (a float32 array of their own), or as given
// when the output has none.
py::object mapped_numbers(py::handle self, py::handle name, py::handle values);
py::object stored_number_maps(py::handle self);
py::dict restored_number_maps(py::handle stored);

// stored.cpp
py::dict get_variables(py::object self, const Bound& a);
void set_variables(py::object self, const Bound& a);
py::object restore(const Bound& a);
void check_import(py::object cls, py::object d);
void export_file(py::object self, const Bound& a);
py::object import_file(py::object cls, const Bound& a);

}  // namespace orvane::complex::corvith
