// What the files of the tabular synthesizer's module share: what it uses, its own classes and the
// methods each file defines (construction and the split of the column models, training,
// synthesis and encodings, the stored form).  Private to the module.
#pragma once

#include <cstdint>

#include "core/module.h"

namespace orvane::complex::tarsk {


constexpr const char* kModule = "orvane.complex.tarsk";
// from_dict passes this to the base constructor, and import_model checks a stored file's base
// entries against it, so changing it affects which files can be read.
constexpr const char* kName = "synthesizer";
constexpr const char* kMinVersion = "2.8";
constexpr int64_t kStepsPerEpoch = 50;

// The default initializers do the imports, so constructing a Uses runs them in the order declared,
// and the first one that fails throws out of the construction.
struct Uses {
  py::object torch = py::module_::import("torch");
  py::object tensor = core::use("torch", "Tensor");
  py::object numpy = py::module_::import("numpy");
  py::object builtins = py::module_::import("builtins");
  py::object dataclasses = py::module_::import("dataclasses");
  py::object version = core::use("packaging.version", "Version");
  py::object synthesizer = core::use("orvane.common.synthesizer", "Synthesizer");
  py::object set_step = core::use("orvane.common.summary", "set_step");
  py::object model_binary = core::use("orvane.common.yarrel", "ModelBinary");
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object meta_extractor = core::use("orvane.metadata.factory", "MetaExtractor");
  py::object not_extracted = core::use("orvane.metadata.exceptions", "MetaNotExtractedError");
  py::object association = core::use("orvane.metadata.rules.association", "Association");
  py::object config = core::use("orvane.config", "TarskConfig");
  py::object model_factory = core::use("orvane.model.factory", "ModelFactory");
  py::object warn_not_learned = core::use("orvane.model.factory", "_warn_columns_not_learned");
  py::object frame_model = core::use("orvane.model.throssel", "DataFrameModel");
  py::object continuous_model = core::use("orvane.model.base", "ContinuousModel");
  py::object discrete_model = core::use("orvane.model.base", "DiscreteModel");
  py::object enumeration = core::use("orvane.model.models.enumeration", "Enumeration");
  py::object formatted = core::use("orvane.model.models.string", "FormattedStringModel");
  py::object bank = core::use("orvane.model.models.bank", "BankModel");
  py::object address = core::use("orvane.model.models.address", "AddressModel");
  py::object person = core::use("orvane.model.models.person", "PersonModel");
  py::object gender = core::use("orvane.model.models.person", "GenderModel");
  py::object country = core::use("orvane.model.models.person", "CountryModel");
  py::object company = core::use("orvane.model.models.company", "CompanyModel");
  py::object histogram = core::use("orvane.model.models.histogram", "Histogram");
  py::object value_extractor = core::use("orvane.complex.value_extractor", "ValueExtractor");
  py::object categorical_value = core::use("orvane.common.values.categorical", "CategoricalValue");
  py::object frame_transformer = core::use("orvane.transformer.lomber", "DataFrameTransformer");
  py::object module_registry = core::use("orvane.common.module", "module_registry");
  py::object optimizers = core::use("orvane.common.optimizers.optimizers", "Optimizers");
  py::object simple_manager = core::use("orvane.common.quillan.quillan", "SimpleManager");
  py::object learning_manager = core::use("orvane.common.quillan.quillan", "LearningManager");
  py::object plateau = core::use("orvane.common.quillan.quillan", "ReduceLROnPlateau");
  py::object privacy_callback = core::use("orvane.common.yevran", "DifferentialPrivacyCallback");
  // The engine's module also binds the training stream's type, which create_tf_dataset returns.
  py::object tarsk_engine = core::use("orvane.common.generative.tarsk", "TarskEngine");
};
const Uses& uses();

// The two classes start as null objects. Restoring needs synthesizer set, because from_dict and
// import_model build that class whatever class they are called on; check_compatibility raises
// incompatible.
struct Own {
  py::object synthesizer;
  py::object incompatible;
  // The engine class the synthesizers build: TarskEngine unless register_engine said otherwise.
  py::object engine;
};
// An import builds the engine through own().engine. While that is not TarskEngine, the stored
// engine entry is only checked to be a dictionary.
Own& own();

const core::Logger& logger();

// A Python int (checked by the caller) as an int64, or ValueError naming `name` when no int64
// holds it; int64_arg checks the type first.
int64_t int64_value(py::handle value, const char* name);
int64_t int64_arg(py::handle value, const char* name);

// construction.cpp
void check_list(py::handle value, const char* name);
// from_dict calls this after the stored config is in place, since __new__ leaves a restored
// synthesizer without an optimizer.
py::object make_optimizer(py::handle self);
void init_engine(py::object self, const Bound& a);
void synthesizer_init(py::object self, const Bound& a);
py::object synthesizer_repr(py::object self);
py::object from_df(py::object cls, const Bound& a);
py::tuple split_df_model(const Bound& a);
py::object register_engine(py::object engine);

// training.cpp
bool nothing_to_learn(py::handle self);
py::dict data_feed_dict(py::object self, const Bound& a);
py::object get_losses(py::object self, const Bound& a);
// An export reads the value from the synthesizer, but a restore sets it on the engine.
py::object epsilon(py::object self);
py::object calculate_epochs(const Bound& a);
py::object n_training_epochs(py::object self);
void learn(py::object self, const Bound& a);
py::object preprocess_df(py::object self, const Bound& a);
void shallow_fit(py::object self, const Bound& a);
py::object fit_transform_df(py::object self, const Bound& a);
void build_engine(py::object self, const Bound& a);
py::object create_dataset(py::object self, const Bound& a);
py::list create_callbacks(py::object self, const Bound& a);
void fit_engine(py::object self, const Bound& a);

// synthesis.cpp
py::object synthesize(py::object self, const Bound& a);
// Gives one row per input row, the k means first and then the k deviations: k = 2 gives m_0, m_1,
// s_0, s_1. The transform works in place on a copy, which spares the caller's frame. The result
// has a fresh range index, not the input's.
py::object encode(py::object self, const Bound& a);
// The rows are renumbered from zero so that the decoded and the shallow columns line up when
// joined, and the caller's index is put back last. When produce_nans is false, gaps in the shallow
// columns are filled from a sample conditioned on the decoded rows; otherwise they stay as given.
py::object encode_deterministic(py::object self, const Bound& a);

// stored.cpp
py::dict get_variables(py::object self, const Bound& a);
// Hands the dictionary to the base class. The entries of the stored form's table are not set here:
// from_dict restores them first.
void set_variables(py::object self, const Bound& a);
void export_model(py::object self, const Bound& a);
// A missing or None version is refused like one that is too old. Versions compare by number, not
// as text, so against a minimum of 2.8 a stored 2.10 passes and 2.7 does not.
void check_compatibility(py::object cls, const Bound& a);
// Runs the base constructor but not the synthesizer's own, so a field that constructor sets must
// also be set here or by the stored form. The form is restored before the optimizer is made, which
// needs the config.
py::object from_dict(const Bound& a);
// Version, writer, cycles and the form of each entry are checked before anything is built. The
// restored parts are then checked against each other, so a synthesizer is returned only if they
// agree.
py::object import_model(py::object cls, const Bound& a);
// Shallow entries are merged first, so a name found in both models keeps the deep entry. The
// is_deep flag is written into the entries the models return.
py::dict diagnostics(py::object self, const Bound& a);

}  // namespace orvane::complex::tarsk
