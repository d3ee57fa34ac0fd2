/*
 * Reads the dictionaries of a stored model and checks that its weights can fill the networks its
 * configuration describes. StoredWeights tallies the stored weights by shape, and take_values and
 * take_networks then subtract each weight the configuration implies from that one tally; the first
 * shape with none left raises a ValueError. Only shapes and their counts matter, so neither the
 * order of the weights nor any left over is reported. Configuration that cannot be read is passed
 * over without an error, and the weights it would need stay uncounted.
 */
#include "core/stored.h"

#include <cmath>
#include <limits>

#include "core/args.h"
#include "core/errors.h"

namespace orvane::core {

py::dict dict_arg(py::handle d, const char* name) {
  check_arg(d, name, PyType::Dict);
  return py::reinterpret_borrow<py::dict>(d);
}

py::object required_key(const py::dict& d, const char* key) {
  // The lookup lends its reference, so the result must be borrowed, which takes a reference of its
  // own; stealing it would release the one the dictionary holds.
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr) raise_key_error(py::str(key));
  return py::reinterpret_borrow<py::object>(v);
}

py::object optional_key(const py::dict& d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v == nullptr ? py::none() : py::reinterpret_borrow<py::object>(v);
}

namespace {

// The entry `key` of a stored dictionary, or none when `d` is no dict or lacks it.
std::optional<py::object> entry(py::handle d, const char* key) {
  if (!PyDict_Check(d.ptr())) return std::nullopt;
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr) return std::nullopt;
  return py::reinterpret_borrow<py::object>(v);
}

// An integer as the constructors read one: exactly an int, within int64.
std::optional<int64_t> exact_int(py::handle v) {
  if (!is_exact(v, PyType::Int)) return std::nullopt;
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // -1 is also a valid value, so it counts as a failure only with a Python error pending. The
  // error is cleared because callers treat an unreadable number as absent.
  if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(x);
}

// A flag as the constructors read one: its truth value.
std::optional<bool> flag(py::handle v) {
  int truth = PyObject_IsTrue(v.ptr());
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth == 1;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  // One dimension keeps Python's trailing comma: {3} gives "(3,)", {3, 4} gives "(3, 4)" and no
  // dimensions "()".
  return out + (shape.size() == 1 ? ",)" : ")");
}

// The residual stack's configuration as its constructor reads it: input width, block widths and
// each block's depth (2 unless given), and whether it normalises.
struct ResnetConfig {
  int64_t input_size = 0;
  std::vector<int64_t> sizes, depths;
  bool zolder = true;
};

// Gives nullopt for any entry it cannot read and leaves no Python error pending, so the caller can
// skip the network and carry on.
std::optional<ResnetConfig> resnet_config(py::handle config) {
  ResnetConfig r;
  auto input = entry(config, "input_size");
  auto sizes = entry(config, "layer_sizes");
  if (!input || !sizes) return std::nullopt;
  auto in = exact_int(*input);
  if (!in) return std::nullopt;
  r.input_size = *in;
  py::object minus_one = py::int_(-1);
  // The widths must answer [-1]: an empty list or a set fails here, before anything is iterated.
  // Only success matters, so the item is released at once.
  PyObject* last = PyObject_GetItem(sizes->ptr(), minus_one.ptr());
  if (last == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_DECREF(last);
  try {
    for (py::handle s : *sizes) {
      auto width = exact_int(s);
      if (!width) return std::nullopt;
      r.sizes.push_back(*width);
    }
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
  // A single integer serves every block, None means 2 for each, and anything else is indexed by
  // block number: widths [64, 32] with depths [3, 1] give depth 3 to the first block and 1 to the
  // second. Too few depths make the whole configuration unreadable, while extra ones are ignored.
  py::object depths = entry(config, "depths").value_or(py::int_(2));
  for (size_t n = 0; n < r.sizes.size(); ++n) {
    if (depths.is_none()) {
      r.depths.push_back(2);
      continue;
    }
    py::object d = depths;
    if (!PyLong_Check(depths.ptr())) {
      PyObject* item = PyObject_GetItem(depths.ptr(), py::int_(n).ptr());
      if (item == nullptr) {
        PyErr_Clear();
        return std::nullopt;
      }
      d = py::reinterpret_steal<py::object>(item);
    }
    auto depth = exact_int(d);
    if (!depth) return std::nullopt;
    r.depths.push_back(*depth);
  }
  auto zolder = flag(entry(config, "zolder").value_or(py::bool_(true)));
  if (!zolder) return std::nullopt;
  r.zolder = *zolder;
  return r;
}

}  // namespace

void set_stored_weights(py::handle engine, py::handle weights) {
  try {
    engine.attr("set_weights")(weights);
  } catch (py::error_already_set& e) {
    // Only a ValueError is reworded as a mismatch in the file; other errors pass through
    // unchanged.
    if (!e.matches(PyExc_ValueError)) throw;
    std::string said = py::str(e.value());
    raise_value_error("The model file's entry 'engine' does not fit its weights: " + said +
                      (said.empty() || said.back() != '.' ? "." : ""));
  }
}

StoredWeights::StoredWeights(py::handle weights) {
  // Anything but a list or tuple adds nothing to the tally, so the first take afterwards raises.
  if (!PyList_Check(weights.ptr()) && !PyTuple_Check(weights.ptr())) return;
  py::object shape_of = py::module_::import("numpy").attr("shape");
  for (py::handle w : weights) {
    Shape shape;
    try {
      for (py::handle d : shape_of(w)) shape.push_back(d.cast<int64_t>());
    } catch (py::error_already_set&) {
      continue;  // no array: restoring refuses it when it writes the weights
    } catch (py::cast_error&) {
      continue;
    }
    ++left_[shape];
    ++stored_;
  }
}

void StoredWeights::take(const Shape& shape, const std::string& part) {
  auto it = left_.find(shape);
  // A shape that is used up stays in the map with count 0, so both cases mean none is left: with
  // two weights of shape (8,) stored, the third take of (8,) raises. The message gives the number
  // stored, not the number remaining.
  if (it == left_.end() || it->second == 0) {
    raise_value_error(format("The model file's entry 'engine' does not fit its weights: its %s needs a weight of "
                             "shape %s that its %zu stored weights do not hold.",
                             part.c_str(), shape_text(shape).c_str(), stored_));
  }
  --it->second;
}

void StoredWeights::take_batch_norm(int64_t width, const std::string& part) {
  for (int k = 0; k < 4; ++k) take({width}, part);  // gamma, beta, moving mean and variance
}

// A dense layer with normalisation has no bias: the normalisation's offset takes its place.
void StoredWeights::take_dense(int64_t in, int64_t out, bool zolder, const std::string& part) {
  // For 8 inputs and 4 outputs this takes (8, 4), then one (4,) without normalisation or four with
  // it.
  take({in, out}, part);
  if (zolder) {
    take_batch_norm(out, part);
  } else {
    take({out}, part);
  }
}

std::optional<std::pair<int64_t, int64_t>> StoredWeights::take_resnet(py::handle stored, const std::string& part) {
  auto class_name = entry(stored, "class_name");
  auto config = entry(stored, "config");
  if (!class_name || !config || !PyUnicode_Check(class_name->ptr()) ||
      class_name->cast<std::string>() != "ResnetTransformation") {
    return std::nullopt;
  }
  std::optional<ResnetConfig> r = resnet_config(*config);
  // The configuration is read in full before the first take, so an unreadable one leaves the tally
  // untouched.
  if (!r) return std::nullopt;
  // Each block: depth - 1 dense layers of its input width, one to its output width, a linear
  // shortcut where the widths differ and a normalisation of its output.
  int64_t previous = r->input_size;
  // Input width 16 with one normalised block of width 8 and depth 2 takes (16, 16) once, (16,)
  // four times, (16, 8) twice (dense layer and shortcut) and (8,) eight times. A depth below 1
  // takes the same as depth 1.
  for (size_t n = 0; n < r->sizes.size(); ++n) {
    const int64_t out = r->sizes[n];
    for (int64_t i = 0; i < r->depths[n] - 1; ++i) take_dense(previous, previous, r->zolder, part);
    take_dense(previous, out, r->zolder, part);
    if (previous != out) take({previous, out}, part);
    if (r->zolder) take_batch_norm(out, part);
    previous = out;
  }
  if (r->sizes.empty()) return std::nullopt;
  // The outer widths, input first, which take_networks needs to size the layers joining the
  // networks.
  return std::make_pair(r->input_size, previous);
}

void StoredWeights::take_values(py::handle df_value_config) {
  auto values = entry(df_value_config, "values");
  if (!values || !PyDict_Check(values->ptr())) return;
  for (auto [column, stored] : py::reinterpret_borrow<py::dict>(*values)) {
    auto class_name = entry(stored, "class_name");
    auto config = entry(stored, "config");
    if (!class_name || !config || !PyUnicode_Check(class_name->ptr())) continue;
    const std::string kind = class_name->cast<std::string>();
    const bool sampled = kind == "SampledCategoricalValue";
    if (kind != "CategoricalValue" && !sampled) continue;
    auto num = entry(*config, "num_categories");
    if (!num) continue;
    // The upper limit keeps the addition of one row below from overflowing.
    auto n = exact_int(*num);
    // A negative count is refused by the value itself before it allocates.
    if (!n || *n < 0 || *n >= std::numeric_limits<int64_t>::max() / 2) continue;
    const int64_t rows = *n + 1;  // code 0 is the missing value
    int64_t width = 0;
    py::object given = entry(*config, "embedding_size").value_or(py::none());
    if (given.is_none()) {
      auto similarity = flag(entry(*config, "similarity_based").value_or(py::bool_(false)));
      if (!similarity) continue;
      // For 9 categories there are 10 rows: the similarity width is 2 * ln(11) = 4.79, cut to 4,
      // and otherwise the width equals the 10 rows.
      width = *similarity ? static_cast<int64_t>(2.0 * std::log(static_cast<double>(rows) + 1.0)) : rows;
    } else {
      auto e = exact_int(given);
      if (!e || *e < 0) continue;
      width = *e;
    }
    const std::string part = "value " + repr_cut(column);
    take({rows, width}, part);  // the embeddings
    take({rows}, part);         // the frequencies
    // With 10 rows and width 4 a sampled value takes (10, 4) a second time, then (4, 4) and (4,)
    // twice each for its two dense layers.
    if (sampled) {
      take({rows, width}, part);  // the embeddings' deviations
      take_dense(width, width, false, part);
      take_dense(width, width, false, part);
    }
  }
}

void StoredWeights::take_networks(py::handle engine_config, py::handle df_value) {
  auto encoder_entry = entry(engine_config, "encoder");
  auto decoder_entry = entry(engine_config, "decoder");
  auto encoder = encoder_entry ? take_resnet(*encoder_entry, "encoder") : std::nullopt;
  auto decoder = decoder_entry ? take_resnet(*decoder_entry, "decoder") : std::nullopt;
  // Both widths must be known. An encoder ending at 32 and a decoder starting at 8 make each head
  // take (32, 8) and (8,).
  if (encoder && decoder) {
    // The latent Gaussian: a mean and a deviation head from the encoder's width to the code's.
    take_dense(encoder->second, decoder->first, false, "encoding");
    take_dense(encoder->second, decoder->first, false, "encoding");
  }
  std::optional<int64_t> learned_in, learned_out;
  // Both sizes are asked for before either projection is taken, so an error from one skips both; a
  // size that is no exact integer skips only its own.
  try {
    learned_in = exact_int(df_value.attr("learned_input_size")());
    learned_out = exact_int(df_value.attr("learned_output_size")());
  } catch (py::error_already_set&) {
    return;  // the engine asks the frame value the same and fails there
  }
  if (encoder && learned_in) take_dense(*learned_in, encoder->first, false, "input projection");
  if (decoder && learned_out) take_dense(decoder->second, *learned_out, false, "output projection");
}

py::dict dict_copy(py::handle mapping) {
  // Calls dict(mapping), so pairs are accepted as well as mappings. The copy is shallow: the
  // values are shared with the source.
  PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(made);
}

py::dict with_record(py::handle d, const char* key, py::handle record) {
  // The outer dictionary is copied first, so replacing the entry with the record leaves the
  // caller's dictionary as it was. A missing key raises KeyError.
  py::dict args = dict_copy(d);
  py::dict fields = dict_copy(required_key(args, key));
  args[key] = record(**fields);
  return args;
}

void refuse_other_writer(py::handle writer, py::handle reader) {
  // A writer of None passes, as there is nothing to compare; otherwise the two are compared with
  // Python's ==, not by identity.
  if (writer.is_none() || writer.equal(reader)) return;
  raise(PyExc_ValueError,
        py::str("The model file was written by {} and cannot be read as {}: import it with {}.import_model.")
            .format(writer, reader, writer));
}

}  // namespace orvane::core
