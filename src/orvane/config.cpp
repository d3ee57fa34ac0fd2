// Configuration records: dataclass-like Python-level classes whose fields carry their defaults.
// Each group of records is defined by a function of its own, called from the module init.
#include "core/pyclass.h"

namespace orvane::config {
namespace {

namespace py = pybind11;

// The default share of rows that may be missing or unreadable as numbers, exclusive, for a text
// column to be taken as numeric.  A quarter keeps columns of numbers with a few stray texts
// ("n/a", "unknown") numeric, while a column with more texts than that stays text, so that real
// text values are never thrown away as missing numbers.
constexpr double kParsingNanFractionThreshold = 0.25;

// The records that metadata extraction and the annotation metadata read.
void define_metadata_records(py::module_& m) {
  core::RecordBuilder factory(m, "MetaFactoryConfig", {},
                              "Configuration of the inference of column metadata.");
  factory.field("parsing_nan_fraction_threshold", py::float_(kParsingNanFractionThreshold));
  factory.finish();

  // Field order matters: it is the order of an annotation's member columns.
  core::RecordBuilder bank(m, "BankLabels", {}, "Columns that hold the parts of a bank account.");
  bank.field("bic", py::none()).field("sort_code", py::none()).field("account", py::none());
  bank.finish();

  core::RecordBuilder person(m, "PersonLabels", {}, "Columns that describe a person.");
  for (const char* f : {"gender", "title", "country", "firstname", "lastname", "fullname", "email",
                        "username", "password", "mobile_number", "home_number", "work_number"}) {
    person.field(f, py::none());
  }
  person.finish();

  core::RecordBuilder address(m, "AddressLabels", {}, "Columns that describe a postal address.");
  for (const char* f : {"postcode", "county", "city", "district", "street", "house_number", "flat",
                        "house_name", "full_address"}) {
    address.field(f, py::none());
  }
  address.finish();

  core::RecordBuilder company(m, "CompanyLabels", {}, "Columns that describe a company.");
  for (const char* f : {"name", "suffix", "country", "full_name"}) company.field(f, py::none());
  company.finish();
}

// The loss weights of the continuous learned values.  A decomposed value weighs the sum of its
// two component losses by `continuous_weight` and each component by its own weight.
void define_value_configs(py::module_& m) {
  core::RecordBuilder continuous(m, "ContinuousConfig", {},
                                 "Settings of a continuous learned value.");
  continuous.field("continuous_weight", py::float_(1.0));
  continuous.finish();

  core::RecordBuilder decomposed(m, "DecomposedContinuousConfig", {},
                                 "Settings of a decomposed continuous learned value.");
  decomposed.field("continuous_weight", py::float_(1.0))
      .field("low_freq_weight", py::float_(1.0))
      .field("high_freq_weight", py::float_(1.0));
  decomposed.finish();
}

// --- column models ------------------------------------------------------------------------------

// The levels at which the continuous column model keeps a column's quantiles: a column of at most
// this many distinct values (plus one) is kept exactly.
constexpr int64_t kModelQuantiles = 1000;

// The record the model builder and the model factory read.
void define_model_records(py::module_& m) {
  core::RecordBuilder builder(m, "ModelBuilderConfig", {},
                              "Configuration of the choice and the settings of the column models.");
  builder.field("n_quantiles", py::int_(kModelQuantiles));
  builder.finish();
}

// --- person model -------------------------------------------------------------------------------

// Patterns of the gender keys, matched against whole values without regard to case: a gender
// column ("F", "female", "woman") and a title column ("Mrs", "mr.").  The optional full stop is
// escaped, so that "mrs" is never read as "mr" followed by any character.
constexpr const char* kGenderFemaleRegex = R"(^(f|female|w|woman)$)";
constexpr const char* kGenderMaleRegex = R"(^(m|male|man)$)";
constexpr const char* kGenderNonBinaryRegex = R"(^(nb|non[- ]?binary|x)$)";
constexpr const char* kTitleFemaleRegex = R"(^(mrs|ms|miss)\.?$)";
constexpr const char* kTitleMaleRegex = R"(^(mr)\.?$)";
constexpr const char* kTitleNonBinaryRegex = R"(^(ind|mx|per)\.?$)";

// The record the person model reads: its gender patterns, the keys of its uniform gender model,
// its phone-number formats ("x" stands for a digit; the defaults are those of the default
// locale, en_GB) and the length range of its passwords.
void define_person_records(py::module_& m) {
  core::RecordBuilder person(m, "PersonModelConfig", {},
                             "Configuration of the model of a person's columns.");
  py::list genders;
  genders.append("F");
  genders.append("M");
  person.field("gender_female_regex", py::str(kGenderFemaleRegex))
      .field("gender_male_regex", py::str(kGenderMaleRegex))
      .field("gender_non_binary_regex", py::str(kGenderNonBinaryRegex))
      .field("title_female_regex", py::str(kTitleFemaleRegex))
      .field("title_male_regex", py::str(kTitleMaleRegex))
      .field("title_non_binary_regex", py::str(kTitleNonBinaryRegex))
      .field("genders", genders)
      .field("mobile_number_format", py::str("07xxxxxxxxx"))
      .field("home_number_format", py::str("01xxxxxxxxx"))
      .field("work_number_format", py::str("02xxxxxxxxx"))
      .field("pwd_length", py::make_tuple(8, 16))
      .field("dict_cache_size", py::int_(10000));
  person.finish();
}

}  // namespace

PYBIND11_MODULE(config, m) {
  define_metadata_records(m);
  define_value_configs(m);
  define_model_records(m);

  // --- transformer configurations: the column scalers and the transformer factory -------------
  // A nested configuration left as None means that transformer's default configuration.
  core::RecordBuilder quantile(m, "QuantileTransformerConfig", {},
                               "Settings of the quantile transformer of a continuous column.");
  quantile.field("n_quantiles", py::int_(1000))
      .field("distribution", py::str("normal"))
      .field("noise", py::none());
  quantile.finish();

  core::RecordBuilder scaler(m, "StandardScalerTransformerConfig", {},
                             "Settings of the standard scaler of a continuous column.");
  scaler.field("with_mean", py::bool_(true)).field("with_std", py::bool_(true)).field("noise", py::none());
  scaler.finish();

  core::RecordBuilder meta_transformer(m, "MetaTransformerConfig", {},
                                       "Settings of the transformers the transformer factory builds.");
  meta_transformer.field("quantile", py::bool_(true))
      .field("quantile_transformer_config", py::none())
      .field("tovric_transformer_config", py::none())
      .field("continuous_only_dates", py::bool_(false));
  meta_transformer.finish();

  // ---- Optimisers and differential privacy ----
  // The settings an engine builds its optimiser from (the name in the optimiser table, the
  // learning rate, Keras' clipnorm; and the private optimiser's clip, noise and microbatches),
  // and the privacy budget of private training.  No microbatch count means one microbatch per
  // row, so that the budget holds for each row on its own.
  {
    core::RecordBuilder optimizer(m, "OptimizerConfig", {},
                                  "Settings of the optimiser of an engine, ordinary or private.");
    optimizer.field("optimizer", py::str("adam"))
        .field("learning_rate", py::float_(0.001))
        .field("clip_gradients", py::float_(1.0))
        .field("noise_multiplier", py::float_(1.0))
        .field("num_microbatches", py::none())
        .field("l2_norm_clip", py::float_(1.0));
    optimizer.finish();

    core::RecordBuilder privacy(m, "DifferentialPrivacyConfig", {},
                                "The privacy budget of differentially private training.");
    privacy.field("epsilon", py::float_(1.0))
        .field("noise_multiplier", py::float_(1.0))
        .field("delta", py::none());
    privacy.finish();
  }
  // The person model.
  define_person_records(m);
  // --- the date transformer chain ---------------------------------------------------------------
  // Part columns (hour, weekday, day, month) unless continuous_only_dates; the number in `unit`
  // (a pandas time-delta unit name); then quantiles or standard scaling, as for numbers.
  core::RecordBuilder date(m, "DateTransformerConfig", {},
                           "Settings of the transformer chain of a date-time column.");
  date.field("continuous_only_dates", py::bool_(false))
      .field("unit", py::str("days"))
      .field("quantile", py::bool_(true))
      .field("quantile_transformer_config", py::none())
      .field("tovric_transformer_config", py::none());
  date.finish();

  // ---- Categorical learned values ----
  // The loss factor of a categorical column and the divisor of its logits inside the loss.
  {
    core::RecordBuilder categorical(m, "CategoricalConfig", {},
                                    "Settings of a categorical learned value.");
    categorical.field("categorical_weight", py::float_(1.0)).field("temperature", py::float_(1.0));
    categorical.finish();
  }

  // ---- The tabular synthesizer ----
  // The value extractor's settings, and the synthesizer's record with its nested records.  A
  // nested record left as None becomes its own default record; one given as a dictionary (the
  // stored form, as dataclasses.asdict writes it) is rebuilt from it, so that the record
  // rebuilt by name from its stored field dictionary equals the one that was stored.
  {
    core::RecordBuilder values(m, "ValueFactoryConfig", {},
                               "Settings of the learned values the value extractor builds.");
    values.field("dates_as_continuous", py::bool_(false));
    values.finish();

    py::dict nested;
    nested["model_builder_config"] = m.attr("ModelBuilderConfig");
    nested["value_factory_config"] = m.attr("ValueFactoryConfig");
    nested["meta_transformer_config"] = m.attr("MetaTransformerConfig");
    nested["privacy_config"] = m.attr("DifferentialPrivacyConfig");

    core::RecordBuilder tarsk(m, "TarskConfig", {}, "Settings of the tabular synthesizer and its engine.");
    tarsk.field("model_builder_config", py::none())
        .field("value_factory_config", py::none())
        .field("meta_transformer_config", py::none())
        // The networks: width, latent code, hidden layers, residual depth, activation, batch
        // normalisation, and the name of the network class in the module registry.
        .field("capacity", py::int_(128))
        .field("latent_size", py::int_(32))
        .field("num_layers", py::int_(2))
        .field("residual_depths", py::int_(2))
        .field("activation", py::str("relu"))
        .field("zolder", py::bool_(true))
        .field("network", py::str("resnet"))
        // Training and synthesis batches: the training batch is the one that reached the best
        // score soonest on the measured frames (larger batches took more steps to stop, each
        // dearer), a synthesis batch bounds the engine's working memory; no shuffle buffer bound
        // means all training rows.
        .field("batch_size", py::int_(256))
        .field("buffer_size", py::none())
        .field("synthesis_batch_size", py::int_(1048576))
        .field("optimizer", py::str("adam"))
        .field("learning_rate", py::float_(0.01))
        .field("clip_gradients", py::float_(1.0))
        // Differentially private training: the flag, the budget, and the private optimiser's
        // noise, microbatches (none: one per row) and clip.
        .field("yevran", py::bool_(false))
        .field("privacy_config", py::none())
        .field("noise_multiplier", py::float_(1.0))
        .field("num_microbatches", py::none())
        .field("l2_norm_clip", py::float_(1.0))
        .field("jit_compile", py::bool_(false));
    tarsk.def("__post_init__", {}, [nested](py::object self, const core::Bound&) {
      for (auto [field, record] : nested) {
        py::object value = self.attr(field);
        if (value.is_none()) {
          self.attr(field) = record();
        } else if (PyDict_Check(value.ptr())) {
          self.attr(field) = record(**py::reinterpret_borrow<py::dict>(value));
        }
      }
    });
    tarsk.finish();

    // ---- The sequence synthesizers and their deep state-space engine ----
    // Windows per batch and their length bound, how windows are padded, shuffled and
    // transformed, the k-means codes of the event synthesizer's sample columns, the networks'
    // widths and depths, step dropout, the l2 factor and the optimiser.  The defaults are those
    // that reached the best held-out loss soonest on the sequences of the shared data sets
    // (figures in docs/design.md).  Nested records as in TarskConfig.
    py::dict seq_nested;
    seq_nested["model_builder_config"] = m.attr("ModelBuilderConfig");
    seq_nested["value_factory_config"] = m.attr("ValueFactoryConfig");
    seq_nested["meta_transformer_config"] = m.attr("MetaTransformerConfig");
    core::RecordBuilder deep(m, "DeepStateConfig", {},
                             "Settings of the sequence synthesizers and their deep state-space engine.");
    deep.field("model_builder_config", py::none())
        .field("value_factory_config", py::none())
        .field("meta_transformer_config", py::none())
        .field("batch_size", py::int_(32))
        .field("max_time_steps", py::int_(100))
        .field("constant_fill", py::bool_(false))
        .field("low_memory", py::bool_(false))
        .field("shuffle", py::bool_(true))
        .field("codes", py::int_(50))
        .field("capacity", py::int_(64))
        .field("id_capacity", py::int_(64))
        .field("latent_size", py::int_(8))
        .field("num_id_layers", py::int_(2))
        .field("num_time_layers", py::int_(1))
        .field("dropout_rate", py::float_(0.05))
        .field("regularization_weight", py::float_(1e-6))
        .field("learning_rate", py::float_(0.01))
        .field("clipnorm", py::float_(1.0));
    deep.def("__post_init__", {}, [seq_nested](py::object self, const core::Bound&) {
      for (auto [field, record] : seq_nested) {
        py::object value = self.attr(field);
        if (value.is_none()) {
          self.attr(field) = record();
        } else if (PyDict_Check(value.ptr())) {
          self.attr(field) = record(**py::reinterpret_borrow<py::dict>(value));
        }
      }
    });
    deep.finish();
  }
}

}  // namespace orvane::config
