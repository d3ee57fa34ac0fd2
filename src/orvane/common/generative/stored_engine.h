// What the library's engines write of their stored form, checked before anything of it is built:
// the learned values' configurations, the networks' configurations, the sizes and rates of an
// engine's record and the weights.  Each check refuses a value the writer never writes, naming
// its path from the model dictionary (`Entry`), so that the constructors and the native code
// behind them see only integers they hold, sizes that are sizes, known classes and activations,
// and finite weights.  Shared by the tabular and the sequence engine.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "orvane/common/model_entries.h"

namespace orvane::common::generative::stored {

namespace py = pybind11;
using synthesizer::Entry;

// The largest size a stored configuration may name: no stored weight has a side this long, and
// products of two such sizes stay far inside an int64.
constexpr int64_t kMaxSize = int64_t{1} << 24;
// The largest count of rows or steps a stored batch may name.
constexpr int64_t kMaxCount = int64_t{1} << 31;

// An integer (Python's or NumPy's, never a bool) between `low` and `high`.
inline int64_t stored_integer(const Entry& e, int64_t low, int64_t high = kMaxSize) {
  PyObject* o = e.value().ptr();
  const bool whole = !PyBool_Check(o) && (PyLong_Check(o) || py::isinstance(e.value(), py::module_::import("numpy").attr("integer")));
  if (!whole) e.refuse(py::str("is {}, not an integer").format(Entry::shown(e.value())));
  py::int_ v = py::module_::import("operator").attr("index")(e.value());
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0 || n < low || n > high) {
    e.refuse(py::str("is {}, not an integer from {} to {}").format(v, low, high));
  }
  return n;
}

// A real number (not a bool), finite, from `low` to `high` (`open_low`: above `low`).
inline double stored_real(const Entry& e, double low, double high, bool open_low = false) {
  PyObject* o = e.value().ptr();
  const bool real = !PyBool_Check(o) && py::isinstance(e.value(), py::module_::import("numbers").attr("Real"));
  if (!real) e.refuse(py::str("is {}, not a number").format(Entry::shown(e.value())));
  const double v = py::float_(e.value()).cast<double>();
  if (!std::isfinite(v) || v < low || v > high || (open_low && v == low)) {
    py::str range = std::isinf(high) ? py::str("{} {}").format(open_low ? "above" : "at least", low)
                                     : py::str("from {} to {}").format(low, high);
    e.refuse(py::str("is {}, not a finite number {}").format(Entry::shown(e.value()), range));
  }
  return v;
}

// A field of a configuration record or of a dictionary of fields, as the restore reads it.
inline Entry record_field(const Entry& record, const char* name) {
  if (PyDict_CheckExact(record.value().ptr())) return record.at(name);
  if (!py::hasattr(record.value(), name)) record.refuse(py::str("lacks the field {!r}").format(name));
  return record.member(py::str(name), record.value().attr(name));
}

// The activations each network of the registry knows: the dense layers' and the residual blocks'
// (which have no "none").
inline bool known_activation(const std::string& network, const std::string& name) {
  const bool residual = network == "ResnetTransformation" || network == "ResidualTransformation";
  if (name == "none") return !residual;
  return name == "relu" || name == "leaky_relu" || name == "softplus" || name == "tanh";
}

// A stored network of the module registry ({"class_name", "config"}): its sizes, its widths, its
// depths and its activation as its class's constructor takes them.
inline void check_network(const Entry& stored) {
  stored.dict();
  Entry class_name = stored.at("class_name");
  class_name.text();
  const std::string cls = py::str(class_name.value());
  Entry config = stored.at("config");
  config.dict();
  if (auto e = config.find("name")) e->text();
  for (const char* key : {"trainable", "zolder", "bias"}) {
    if (auto e = config.find(key)) e->flag();
  }
  for (const char* key : {"input_size", "output_size", "condition_size"}) {
    if (auto e = config.find(key)) stored_integer(*e, 0);
  }
  for (const char* key : {"capacity", "num_layers", "depth"}) {
    if (auto e = config.find(key)) stored_integer(*e, 1);
  }
  for (const char* key : {"layer_sizes", "depths"}) {
    std::optional<Entry> e = config.find(key);
    if (!e) continue;
    if (!PyList_CheckExact(e->value().ptr()) && !PyTuple_CheckExact(e->value().ptr())) {
      // The depths: one for every block, or none (the blocks' default).
      if (std::string(key) == "depths") {
        if (!e->is_none()) stored_integer(*e, 1);
        continue;
      }
      e->list();
    }
    py::list items(e->value());
    if (items.empty()) e->refuse(py::str("is empty"));
    for (size_t i = 0; i < items.size(); ++i) stored_integer(e->member(py::int_(i), items[i]), 1);
  }
  if (auto e = config.find("activation")) {
    e->text();
    if (!known_activation(cls, py::str(e->value()))) {
      e->refuse(py::str("is {}, which is no activation of a {}").format(Entry::shown(e->value()), cls));
    }
  }
}

// A stored learned value's class name: one of `classes`, the learned-value classes by name that
// the value restore looks them up in.
inline void check_value_class(const Entry& class_name, const py::dict& classes) {
  class_name.text();
  if (!classes.contains(class_name.value())) {
    class_name.refuse(py::str("is {}, which is no class of learned value").format(Entry::shown(class_name.value())));
  }
}

// One stored learned value ({"class_name", "config"}): its class one of the library's, and the
// configuration of a categorical or continuous value as its constructor takes it.
inline void check_value(const Entry& stored, const py::dict& classes) {
  stored.dict();
  Entry class_name = stored.at("class_name");
  check_value_class(class_name, classes);
  const std::string cls = py::str(class_name.value());
  Entry config = stored.at("config");
  config.dict();
  if (auto e = config.find("name")) e->text();
  const bool categorical = cls == "CategoricalValue" || cls == "SampledCategoricalValue";
  // The value's own record, which its restore reads as the fields of its configuration record (the
  // writer stores the record's fields, never None).
  std::optional<Entry> record = config.at("config");
  {
    record->dict();
    // Its fields are those of the record its class's restore builds (a categorical value's record
    // under a continuous value's class reached the record's constructor through the catch-all).
    const char* record_class = cls == "ContinuousValue"  ? "ContinuousConfig"
                               : categorical              ? "CategoricalConfig"
                                                          : nullptr;
    if (record_class != nullptr) {
      py::set fields;
      for (py::handle f : py::module_::import("dataclasses").attr("fields")(py::module_::import("orvane.config").attr(record_class))) {
        fields.add(f.attr("name"));
      }
      for (py::handle key : py::list(record->value())) {
        if (fields.contains(key)) continue;
        record->refuse(py::str("holds the field {}, which a {}'s record {} does not have")
                           .format(Entry::shown(key), py::str(cls), py::str(record_class)));
      }
    }
    for (const char* key : {"categorical_weight", "continuous_weight", "low_freq_weight", "high_freq_weight"}) {
      if (auto e = record->find(key)) stored_real(*e, 0.0, std::numeric_limits<double>::infinity());
    }
    if (auto e = record->find("temperature")) {
      stored_real(*e, 0.0, std::numeric_limits<double>::infinity(), /*open_low=*/true);
    }
  }
  if (!categorical) return;
  Entry count = config.at("num_categories");
  stored_integer(count, 0);
  if (auto e = config.find("similarity_based")) e->flag();
  if (auto e = config.find("embedding_size"); e && !e->is_none()) stored_integer(*e, 0);
  if (auto e = config.find("frequencies"); e && !e->is_none()) {
    e->list();
    py::list shares(e->value());
    // One share per code and one for the missing code, as the value learns them (the constructor's
    // refusal, through the restore's catch-all, before).
    const py::int_ codes = py::reinterpret_borrow<py::int_>(count.value());
    if (!py::int_(shares.size()).equal(codes + py::int_(1))) {
      e->refuse(py::str("holds {} shares, but its {} codes and the missing code take {}")
                    .format(shares.size(), codes, codes + py::int_(1)));
    }
    for (size_t i = 0; i < shares.size(); ++i) {
      stored_real(e->member(py::int_(i), shares[i]), 0.0, std::numeric_limits<double>::infinity());
    }
  }
}

// A stored frame value ({"name", "values"}), each of its values.
inline void check_learned_values(const Entry& stored) {
  stored.dict();
  Entry values = stored.at("values");
  values.dict();
  py::dict classes = py::module_::import("orvane.common.values.value").attr("_value_classes")();
  for (py::handle column : py::list(values.value())) check_value(values.at(column), classes);
}

// The stored weights: a list of arrays of finite numbers that a float32 holds (the variables'
// type), so that no NaN or infinity reaches a distribution drawn from.
inline void check_weights(const Entry& weights) {
  weights.list();
  py::object numpy = py::module_::import("numpy");
  py::list arrays(weights.value());
  const double largest = std::numeric_limits<float>::max();
  for (size_t i = 0; i < arrays.size(); ++i) {
    Entry weight = weights.member(py::int_(i), arrays[i]);
    if (!py::isinstance(arrays[i], numpy.attr("ndarray"))) {
      weight.refuse(py::str("is {}, not an array").format(Entry::shown(arrays[i])));
    }
    const std::string kind = py::str(arrays[i].attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u" || kind == "b") continue;
    if (kind != "f") weight.refuse(py::str("is an array of {}, not of numbers").format(arrays[i].attr("dtype")));
    if (py::int_(arrays[i].attr("size")).cast<int64_t>() == 0) continue;
    const double top = py::float_(numpy.attr("max")(numpy.attr("abs")(arrays[i]))).cast<double>();
    if (!(top <= largest)) {  // NaN as well
      weight.refuse(py::str("holds {}, not only finite numbers of a float32").format(
          std::isnan(top) ? py::str("NaN") : py::str("the magnitude {}").format(top)));
    }
  }
}

// A stored record of the sequence engine (a DeepStateConfig, or a dictionary of its fields): its
// batch and window sizes, widths, depths and rates as the engine's constructor takes them.
inline void check_sequence_record(const Entry& record) {
  for (const char* key : {"batch_size", "max_time_steps", "codes"}) {
    stored_integer(record_field(record, key), 1, kMaxCount);
  }
  for (const char* key : {"id_capacity", "latent_size", "num_id_layers", "num_time_layers"}) {
    stored_integer(record_field(record, key), 1);
  }
  Entry capacity = record_field(record, "capacity");
  if (stored_integer(capacity, 2) % 2 != 0) capacity.refuse(py::str("is {}, not an even width").format(capacity.value()));
  for (const char* key : {"constant_fill", "low_memory", "shuffle"}) record_field(record, key).flag();
  const double unbounded = std::numeric_limits<double>::infinity();
  Entry dropout = record_field(record, "dropout_rate");
  if (stored_real(dropout, 0.0, 1.0) == 1.0) dropout.refuse(py::str("is 1.0, not a rate below 1"));
  stored_real(record_field(record, "regularization_weight"), 0.0, unbounded);
  stored_real(record_field(record, "learning_rate"), 0.0, unbounded);
  Entry clipnorm = record_field(record, "clipnorm");
  if (!clipnorm.is_none()) stored_real(clipnorm, 0.0, unbounded, /*open_low=*/true);
}

// A stored record of the tabular synthesizer (a dictionary of a TarskConfig's fields), each
// field it holds of the networks and batches: what its engine and synthesis are built from.
inline void check_tabular_record(const Entry& record) {
  record.dict();
  for (const char* key : {"capacity", "latent_size", "num_layers", "residual_depths"}) {
    if (auto e = record.find(key)) stored_integer(*e, 1);
  }
  // Counts of rows: whatever an int64 holds above 0 (synthesis and training take no more rows
  // than there are), or None where the reader takes its default.
  const int64_t rows = std::numeric_limits<int64_t>::max();
  for (const char* key : {"batch_size", "synthesis_batch_size", "buffer_size", "num_microbatches"}) {
    if (auto e = record.find(key); e && !e->is_none()) stored_integer(*e, 1, rows);
  }
  // The activation of the networks the record names (residual stacks unless another class of the
  // registry is named; its own check is its constructor's).
  std::optional<Entry> network = record.find("network");
  const bool residual = !network || py::str(network->value()).equal(py::str("resnet"));
  if (auto e = record.find("activation"); e && residual) {
    e->text();
    if (!known_activation("ResnetTransformation", py::str(e->value()))) {
      e->refuse(py::str("is {}, which is no activation of a ResnetTransformation").format(Entry::shown(e->value())));
    }
  }
  const double unbounded = std::numeric_limits<double>::infinity();
  for (const char* key : {"learning_rate", "clip_gradients", "noise_multiplier", "l2_norm_clip"}) {
    if (auto e = record.find(key); e && !e->is_none()) stored_real(*e, 0.0, unbounded);
  }
}

// The tabular engine's stored form as its `to_dict` writes it: its learned values, its two
// networks, finite weights and the finite training values its numbers are mapped onto.
inline void check_tabular_engine(const Entry& engine) {
  engine.dict();
  Entry config = engine.at("config");
  config.dict();
  check_learned_values(config.at("df_value"));
  for (const char* network : {"encoder", "decoder"}) check_network(config.at(network));
  check_weights(engine.at("weights"));
  if (auto targets = engine.find("number_targets")) {
    targets->dict();
    const double largest = std::numeric_limits<float>::max();
    for (py::handle column : py::list(targets->value())) {
      Entry values = targets->at(column);
      values.list();
      py::list numbers(values.value());
      for (size_t i = 0; i < numbers.size(); ++i) stored_real(values.member(py::int_(i), numbers[i]), -largest, largest);
    }
  }
}

// The sequence engine's stored form as its `to_dict` writes it: its four frames' learned values,
// its record and finite weights.
inline void check_sequence_engine(const Entry& engine) {
  engine.dict();
  Entry config = engine.at("config");
  config.dict();
  for (const char* part : {"df_value_id", "df_value_const", "df_value_kelm_ric", "df_value_exog"}) {
    check_learned_values(config.at(part));
  }
  check_sequence_record(config.at("engine_config"));
  check_weights(engine.at("weights"));
}

// The entry of the model dictionary that the running restore reads (`restoring`), named
// `fallback` when none is: the engine's restore checks its dictionary under that name.
inline Entry restored_entry(py::handle d, const char* fallback) {
  py::dict holder;
  const char* key = synthesizer::restoring_entry != nullptr ? synthesizer::restoring_entry : fallback;
  holder[py::str(key)] = d;
  return Entry(holder).at(key);
}

}  // namespace orvane::common::generative::stored
