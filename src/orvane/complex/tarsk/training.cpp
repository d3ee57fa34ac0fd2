// The synthesizer's training: the feeds of a transformed frame, preparation (shallow models,
// transformer, the engine's compile and category frequencies), the training stream, the callbacks
// and the engine's run under them.
#include <algorithm>
#include <cmath>

#include "core/cells.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/nn/dataset.h"
#include "core/numeric_text.h"
#include "core/pandas.h"
#include "core/scope.h"
#include "core/tensor.h"
#include "orvane/common/synthesizer.h"
#include "orvane/complex/stored_dtypes.h"
#include "orvane/complex/tarsk/parts.h"

namespace orvane::complex::tarsk {
namespace {

namespace nn = core::nn;

constexpr int64_t kOpenEndedEpochs = 400;
constexpr double kMinDelta = 1e-4;
constexpr int64_t kPatience = 10;
constexpr int64_t kPlateauPatience = 5;
constexpr double kPlateauFactor = 0.5;
// Rows of an open-ended run over which the engine's learning rate decays to nothing: this many
// passes over the frame, at most kDecayRows, and at least one pass (docs/design.md has the
// measurements).  A small frame learns what it holds in a hundred passes; a budget of rows alone
// gave a frame of 100 rows 3,000 passes and 15 s.  From 3,000 rows on the budget is kDecayRows.
// A run of a given number of steps keeps the rate as the optimiser holds it.
constexpr int64_t kDecayRows = 300000;
constexpr int64_t kDecayPasses = 100;
// A frame of fewer rows than kBatchesAtLeast batches is batched by that share of its rows, at
// least kSmallestBatch: a batch of 256 over 100 rows holds each row two or three times, costs
// twice the step of 64 rows and learns no more from it.  Private training keeps the configured
// batch, which its accounting reads.
constexpr int64_t kBatchesAtLeast = 4;
constexpr int64_t kSmallestBatch = 64;

constexpr const char* kNotFinished =
    "Model possibly hasn't finished learning. Consider calling synth.learn(df) again to improve modelling "
    "performance.";
constexpr const char* kEmptyFrame = "The training frame holds no rows: there is nothing to learn from.";
constexpr const char* kCounters =
    "The columns {!r} hold evenly spaced whole numbers without repeats or missing values (sorted, each is the one "
    "before plus one fixed step, as row numbers or years are) and are continued as counters: synthetic rows carry "
    "their sequence on rather than draw values learned from the frame. To have one learned as values, give "
    "TarskSynthesizer type_overrides=[QuantileModel(df_meta[name])] (orvane.model.models.quantile).";

// A column of `df` as a [rows, 1] tensor of `dtype` (a torch dtype), copied.
py::object feed_tensor(py::handle df, py::handle name, py::handle dtype) {
  py::object values = uses().torch.attr("tensor")(pd::to_numpy(pd::column(df, name)), py::arg("dtype") = dtype);
  return core::to_python(core::tensor_arg(values, "df").unsqueeze(1));
}

// A column of the transformed frame as a tensor over its own buffer (made contiguous once).
torch::Tensor stream_column(py::handle df, py::handle name) {
  py::array values = py::array::ensure(pd::to_numpy(pd::column(df, name)), py::array::c_style);
  if (!values) throw py::error_already_set();
  return core::tensor_arg(uses().torch.attr("as_tensor")(values), "df_train_pre");
}

// Each categorical value's frequencies are the shares of its codes among the column's present
// cells.  A code beyond the value's categories (a training frame with categories the metadata
// did not see) has no entry: it is reported rather than dropped without a word.
void set_frequencies(py::handle value, py::handle df) {
  py::object name = value.attr("name");
  const int64_t n = py::int_(value.attr("num_categories_with_nan")).cast<int64_t>();
  std::vector<double> shares(static_cast<size_t>(n), 0.0);
  py::list outside;
  for (const auto& [code, share] : pd::value_counts(pd::column(df, name), /*normalize=*/true)) {
    const double c = py::float_(code).cast<double>();
    if (c >= 0 && c < static_cast<double>(n) && c == std::floor(c)) {
      shares[static_cast<size_t>(c)] = share;
    } else {
      outside.append(code);
    }
  }
  if (py::len(outside) > 0) {
    core::warn(py::str("Column {!r} of the training frame holds codes outside the {} codes of its learned value "
                       "(0 to {}): {!r}; their rows are left out of the category frequencies.")
                   .format(name, n, n - 1, outside)
                   .cast<std::string>());
  }
  py::list frequencies;
  for (double share : shares) frequencies.append(py::float_(share));
  value.attr("frequencies") = frequencies;
}

// A column of evenly spaced whole numbers (row numbers, but also years of a yearly table, or
// identifiers in steps of 10) becomes a counter, which synthetic rows continue past the frame's
// last value; the user is told which.
void warn_counters(py::handle self) {
  py::list counters;
  for (py::handle item : self.attr("_df_model").attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (py::isinstance(pair[1], uses().enumeration)) counters.append(pair[0]);
  }
  if (py::len(counters) > 0) core::warn(py::str(kCounters).format(counters).cast<std::string>());
}

// A column the metadata describes as numbers is learned through its reading as numbers (pandas'
// to_numeric, errors "coerce"), under which anything else is missing.  A stray text among
// numbers ("?", "n/a") is a missing value by that reading, as in extraction; a column most of
// whose present values are no numbers is not the column the metadata describes, and learning it
// would lose them all, so it is refused with one such value and its row position.  So is a column
// where the reading loses a text holding a digit ("12 kg", "1,234"): an amount, never a marker of
// a missing value, as extraction reads it too.  Only columns of Python objects are read here: a
// column of numbers has nothing to lose.
void refuse_numbers_that_are_not(py::handle self, py::handle df) {
  for (py::handle item : self.attr("df_meta").attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object dtype = py::getattr(pair[1], "dtype", py::none());
    if (dtype.is_none() || !pd::has_column(df, pair[0])) continue;
    const char kind = pd::pandas_dtype(dtype).attr("kind").cast<std::string>().at(0);
    if (kind != 'i' && kind != 'u' && kind != 'f') continue;
    py::object column = pd::column(df, pair[0]);
    if (!pd::is_series(column) || pd::dtype_kind(column) != 'O') continue;
    const core::ObjectCells cells = core::object_cells(column, core::column_label(pair[0]), core::OtherCells::Convert);
    PyObject* const* items = cells.data;
    core::Column<bool> was_missing = core::bool_column(pd::isna(column), "missing");
    core::Column<bool> is_missing = core::bool_column(pd::isna(core::to_numeric_coerce(column)), "missing");
    int64_t present = 0, lost = 0, first = -1, amount = -1;
    for (int64_t i = 0; i < was_missing.size; ++i) {
      if (was_missing[i]) continue;
      ++present;
      if (!is_missing[i]) continue;
      if (lost++ == 0) first = i;
      if (amount < 0 && PyUnicode_Check(items[i]) && core::holds_digit(items[i])) amount = i;
    }
    if (2 * lost > present) {
      core::raise_value_error(core::format(
          "Column %s is described as numbers, but its values are not numbers: %lld of its %lld values cannot be "
          "read as one, such as %s at row position %lld.",
          core::repr_cut(pair[0]).c_str(), static_cast<long long>(lost), static_cast<long long>(present),
          core::repr_cut(column.attr("iloc")[py::int_(first)]).c_str(), static_cast<long long>(first)));
    }
    if (amount >= 0) {
      core::raise_value_error(core::format(
          "Column %s is described as numbers, but %lld of its %lld values cannot be read as one, such as %s at row "
          "position %lld: a text with digits is a value, not a missing one.",
          core::repr_cut(pair[0]).c_str(), static_cast<long long>(lost), static_cast<long long>(present),
          core::repr_cut(column.attr("iloc")[py::int_(amount)]).c_str(), static_cast<long long>(amount)));
    }
  }
}

int64_t optimizer_steps(py::handle self) { return py::int_(self.attr("optimizer").attr("iterations")).cast<int64_t>(); }

}  // namespace

// "Nothing to learn": the deep value takes no input and the deep model holds no column model.
bool nothing_to_learn(py::handle self) {
  py::object width = self.attr("_engine").attr("df_value").attr("learned_input_size")();
  return width.equal(py::int_(0)) && py::len(self.attr("_df_model_deep")) == 0;
}

// ---- Feeds and losses ----------------------------------------------------------------------------

py::dict data_feed_dict(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::dict feed;
  for (py::handle value : self.attr("_engine").attr("df_value").attr("values")()) {
    feed[value.attr("name")] = feed_tensor(df, value.attr("name"), value.attr("_dtype"));
    py::object children = py::getattr(value, "child_values", py::none());
    if (children.is_none()) continue;
    for (py::handle child : children) feed[child.attr("name")] = feed_tensor(df, child.attr("name"), child.attr("_dtype"));
  }
  return feed;
}

py::object get_losses(py::object self, const Bound& a) {
  core::check_arg(a["data"], "data", PyType::Dict, /*none_ok=*/true);
  py::object result = a["data"].is_none() ? self.attr("_losses")
                                          : self.attr("_engine").attr("ml_full").attr("compute_loss")(a["data"]);
  core::check_result(result, PyType::Dict, /*none_ok=*/true);
  return result;
}

py::object epsilon(py::object self) {
  if (!core::truth(self.attr("_yevran"))) return py::none();
  py::object value = py::getattr(self.attr("_engine"), "epsilon", py::none());
  core::check_result(value, PyType::Float, /*none_ok=*/true);
  return value;
}

// ---- Training ------------------------------------------------------------------------------------

py::object calculate_epochs(const Bound& a) {
  core::check_arg(a["num_iterations"], "num_iterations", PyType::Int);
  core::check_arg(a["steps_per_epoch"], "steps_per_epoch", PyType::Int);
  py::object steps = a["steps_per_epoch"];
  py::object result = core::steal(PyNumber_FloorDivide((a["num_iterations"] + steps - py::int_(1)).ptr(), steps.ptr()));
  core::check_result(result, PyType::Int);
  return result;
}

py::object n_training_epochs(py::object self) {
  py::object steps = self.attr("_steps_per_epoch");
  if (steps.is_none()) return py::none();
  const double done = py::float_(py::int_(self.attr("_engine").attr("optimizer").attr("iterations"))).cast<double>();
  py::object result = py::int_(static_cast<int64_t>(std::trunc(done / py::float_(steps).cast<double>())));
  core::check_result(result, PyType::Int, /*none_ok=*/true);
  return result;
}

void learn(py::object self, const Bound& a) {
  common::synthesizer::check_num_iterations(a["num_iterations"]);
  common::synthesizer::check_callbacks(a["callbacks"]);
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  py::object df_train = a["df_train"];
  if (!pd::is_frame(df_train)) core::raise_arg_type("df_train", "DataFrame", df_train);
  if (pd::length(df_train) == 0) core::raise_value_error(kEmptyFrame);
  refuse_numbers_that_are_not(self, df_train);
  stored_dtypes::refuse_unstorable(df_train, self.attr("df_meta").attr("columns"));
  py::object df_train_pre = self.attr("preprocess_df")(df_train);
  uses().warn_not_learned(self.attr("_df_model"), self.attr("_df_model_shallow"), df_train);
  warn_counters(self);
  py::object data = self.attr("create_tf_dataset")(df_train_pre);
  if (data.is_none()) return;
  self.attr("_steps_per_epoch") = py::int_(kStepsPerEpoch);
  py::object epochs = py::none();
  if (!a["num_iterations"].is_none()) {
    epochs = self.attr("_calculate_epochs_from_iterations")(py::arg("num_iterations") = a["num_iterations"],
                                                            py::arg("steps_per_epoch") = kStepsPerEpoch);
  }
  // The privacy spend of this run is counted over the rows it trains on.
  self.attr("_train_rows") = py::int_(pd::length(df_train_pre));
  self.attr("fit_engine")(data, py::arg("epochs") = epochs, py::arg("steps_per_epoch") = kStepsPerEpoch,
                          py::arg("callbacks") = a["callbacks"], py::arg("verbose") = a["verbose"]);
}

py::object preprocess_df(py::object self, const Bound& a) {
  self.attr("_shallow_fit")(a["df_train"]);
  py::object df_train_pre = self.attr("_fit_transform_df")(a["df_train"]);
  self.attr("_build_engine")(df_train_pre);
  return df_train_pre;
}

void shallow_fit(py::object self, const Bound& a) {
  py::object meta = self.attr("df_meta");
  if (meta.attr("num_rows").is_none()) meta.attr("extract")(a["df_train"]);
  self.attr("_df_model_shallow").attr("fit")(py::arg("df") = a["df_train"]);
}

py::object fit_transform_df(py::object self, const Bound& a) {
  py::object transformer = self.attr("_df_transformer");
  transformer.attr("fit")(a["df_train"]);
  py::object df = transformer.attr("transform")(a["df_train"]);
  return pd::loc_columns(df, py::list(transformer.attr("out_columns")));
}


void build_engine(py::object self, const Bound& a) {
  if (nothing_to_learn(self)) return;
  py::object engine = self.attr("_engine");
  engine.attr("compile")(py::arg("optimizer") = self.attr("optimizer"),
                         py::arg("jit_compile") = self.attr("config").attr("jit_compile"));
  core::NameScope scope("categorical_frequencies");
  for (py::handle value : engine.attr("df_value").attr("values")()) {
    if (py::isinstance(value, uses().categorical_value)) set_frequencies(value, a["df_train_pre"]);
  }
}

// The stream of the transformed frame's rows: shuffled through a buffer of `shuffle_buffer` rows
// (a new order on every pass), repeated without end, in batches of [batch_size, 1] tensors (of
// fewer rows for a small frame, see kBatchesAtLeast).  Read
// by the engine natively, without the interpreter.  Each number's type is checked here, once,
// and its range by the stream's stages.
py::object create_dataset(py::object self, const Bound& a) {
  core::check_arg(a["shuffle_buffer"], "shuffle_buffer", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["prefetch_buffer_size"], "prefetch_buffer_size", PyType::Int);
  if (nothing_to_learn(self)) return py::none();
  py::object df = a["df_train_pre"];
  py::object config = self.attr("config");
  py::int_ rows(pd::length(df));
  py::object buffer_size = a["shuffle_buffer"];
  if (buffer_size.is_none()) {
    py::object configured = config.attr("buffer_size");
    buffer_size = uses().builtins.attr("min")(configured.is_none() ? py::object(rows) : configured, rows);
    core::check_result(buffer_size, PyType::Int);
  }
  int64_t batch_size = int64_arg(config.attr("batch_size"), "batch_size");
  if (!core::truth(self.attr("_yevran"))) {
    batch_size = std::min(batch_size, std::max(kSmallestBatch, pd::length(df) / kBatchesAtLeast));
  }
  core::NameScope scope("dataset");
  nn::NamedTensors columns;
  for (py::handle name : pd::column_names(df)) {
    core::check_arg(name, "df_train_pre", PyType::Str);
    columns.emplace_back(name.cast<std::string>(), stream_column(df, name));
  }
  using Kind = nn::DatasetStage::Kind;
  nn::Dataset stream = nn::Dataset(std::move(columns))
                           .then({Kind::Shuffle, int64_value(buffer_size, "shuffle_buffer")})
                           .then({Kind::Repeat, -1})
                           .then({Kind::Batch, 1})
                           .then({Kind::Batch, batch_size});
  return py::cast(std::move(stream));
}

py::list create_callbacks(py::object self, const Bound& a) {
  const Uses& u = uses();
  core::check_arg(a["num_iterations"], "num_iterations", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  py::object config = self.attr("config");
  py::list callbacks;
  if (core::truth(self.attr("_yevran"))) {
    py::object privacy = self.attr("_privacy_config");
    py::object rows = self.attr("_train_rows");
    if (rows.is_none()) rows = self.attr("df_meta").attr("num_rows");
    callbacks.append(u.privacy_callback(
        py::arg("epsilon") = privacy.attr("epsilon"), py::arg("noise_multiplier") = privacy.attr("noise_multiplier"),
        py::arg("delta") = privacy.attr("delta"), py::arg("batch_size") = config.attr("batch_size"),
        py::arg("data_size") = rows, py::arg("verbose") = a["verbose"]));
  }
  if (!a["num_iterations"].is_none()) {
    callbacks.append(u.simple_manager("total_loss", py::arg("steps") = a["num_iterations"], py::arg("verbose") = a["verbose"]));
  } else {
    callbacks.append(u.learning_manager("total_loss", kMinDelta, py::arg("patience") = kPatience,
                                        py::arg("verbose") = a["verbose"]));
    callbacks.append(u.plateau("total_loss", py::arg("factor") = kPlateauFactor, py::arg("patience") = kPlateauPatience));
  }
  return callbacks;
}


void fit_engine(py::object self, const Bound& a) {
  core::check_arg(a["epochs"], "epochs", PyType::Int, /*none_ok=*/true);
  core::check_arg(a["steps_per_epoch"], "steps_per_epoch", PyType::Int);
  check_list(a["callbacks"], "callbacks");
  core::check_arg(a["verbose"], "verbose", PyType::Int);
  if (nothing_to_learn(self)) return;
  py::object verbose = a["verbose"];
  py::object fit_verbose = py::int_(0);
  if (verbose < py::int_(0)) {
    fit_verbose = -verbose;
    verbose = py::int_(0);
  }
  py::object steps = a["steps_per_epoch"];
  py::object epochs = a["epochs"];
  py::object num_iterations = epochs.is_none() ? py::object(py::none()) : py::object(epochs * steps);
  // The caller's list stays as it was: the run gets a list of its own.
  py::list callbacks = a["callbacks"].is_none() ? py::list() : py::list(uses().builtins.attr("list")(a["callbacks"]));
  for (py::handle callback : py::list(self.attr("create_callbacks")(py::arg("num_iterations") = num_iterations,
                                                                    py::arg("verbose") = verbose))) {
    callbacks.append(callback);
  }
  py::object engine = self.attr("_engine");
  // A registered engine of another kind may have no decay.
  if (py::hasattr(engine, "learning_rate_decay_rows")) {
    int64_t rows = 0;
    if (epochs.is_none()) {
      py::object frame_rows = py::getattr(a["data"], "num_rows", py::none());
      const int64_t n = frame_rows.is_none() ? 0 : int64_value(frame_rows, "num_rows");
      rows = n == 0 ? kDecayRows : std::max(n, n >= kDecayRows / kDecayPasses ? kDecayRows : kDecayPasses * n);
    }
    engine.attr("learning_rate_decay_rows") = py::int_(rows);
  }
  if (epochs.is_none()) epochs = py::int_(kOpenEndedEpochs);
  const int64_t before = optimizer_steps(self);
  self.attr("_engine").attr("fit")(a["data"], py::arg("steps_per_epoch") = steps, py::arg("epochs") = epochs,
                                   py::arg("callbacks") = callbacks, py::arg("verbose") = fit_verbose);
  // The run used every step it was given: the count of this run, not of the optimiser's life.
  if (num_iterations.is_none() && py::int_(optimizer_steps(self) - before).equal(epochs * steps)) {
    core::warn(kNotFinished);
  }
}

}  // namespace orvane::complex::tarsk
