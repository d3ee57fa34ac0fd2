// The synthesizer's synthesis: the deep columns drawn by the engine in batches, under the
// association rules it can draw jointly, turned back by the frame transformer and joined with the
// shallow models' sample; and the rows' latent encodings.
#include <cstring>

#include "core/errors.h"
#include "core/indicator.h"
#include "core/pandas.h"
#include "core/tensor.h"
#include "orvane/complex/tarsk/parts.h"

namespace orvane::complex::tarsk {
namespace {

constexpr const char* kRulesIgnored =
    "Association rules are requested for the following columns that are not learned by the deep engine: {}, "
    "associations are currently only supported for columns modelled by the deep engine. These will be ignored.";
constexpr const char* kNumRows = "Given 'num_rows' must be greater than zero, given '{}'.";
constexpr const char* kNotLearned = "{} has not learned yet: call its learn(df_train, num_iterations) first.";

// A tensor's buffer as a NumPy array (no copy), the array keeping the tensor alive; `shape` is the
// array's (its elements in the tensor's order).
py::array numpy_of(torch::Tensor t, std::vector<py::ssize_t> shape) {
  t = t.detach().contiguous();
  py::dtype dtype;
  switch (t.scalar_type()) {
    case torch::kFloat32: dtype = py::dtype::of<float>(); break;
    case torch::kFloat64: dtype = py::dtype::of<double>(); break;
    case torch::kInt64: dtype = py::dtype::of<int64_t>(); break;
    case torch::kInt32: dtype = py::dtype::of<int32_t>(); break;
    case torch::kBool: dtype = py::dtype::of<bool>(); break;
    default: {
      py::array out = py::array::ensure(core::to_python(t).attr("numpy")());
      return out.reshape(shape);
    }
  }
  auto* held = new torch::Tensor(t);
  py::capsule owner(held, [](void* p) { delete static_cast<torch::Tensor*>(p); });
  return py::array(dtype, shape, t.data_ptr(), owner);
}

py::array numpy_view(const torch::Tensor& t) { return numpy_of(t, {static_cast<py::ssize_t>(t.numel())}); }

py::array numpy_matrix(const torch::Tensor& t) { return numpy_of(t, {t.size(0), t.size(1)}); }

void report(py::handle callback, py::object percent) {
  if (!callback.is_none()) callback(percent);
}

bool learned(py::handle df_value, py::handle name) { return df_value.contains(name); }

// learn fits the frame transformer, and an import restores it fitted; before that, the first
// column transformer used would report itself unfitted under its own name.  A synthesizer whose
// engine learns nothing has nothing to transform and is left to its shallow models.
void check_learned(py::handle self) {
  if (!(self.attr("_engine").attr("df_value").attr("learned_output_size")() > py::int_(0))) return;
  if (core::truth(self.attr("_df_transformer").attr("is_fitted")())) return;
  core::raise_library("orvane.transformer.exceptions", "TransformerNotFitError",
                      py::str(kNotLearned).format(py::type::handle_of(self).attr("__name__")).cast<std::string>());
}

// A rule's mask has one axis position per category of the column's metadata, while a column with
// missing values learns them as one category more, the last one (its transformer declares that
// code as the column's missing values).  For such a column the engine is given a copy of the
// rule whose axis holds a last slot for missing values, allowing a missing value with every
// combination of the other columns that the mask allows with some category of this one: the
// mask forbids nothing more among present values, and the missing values keep their share.
py::object with_missing_slots(py::handle rule, py::handle df_value, const py::dict& declared) {
  const Uses& u = uses();
  py::object mask = rule.attr("binding_mask");
  py::object names = rule.attr("associations");
  if (mask.is_none() || names.is_none()) return py::reinterpret_borrow<py::object>(rule);
  py::array array = py::array::ensure(mask);
  if (!array) throw py::error_already_set();
  bool extended = false;
  int64_t axis = 0;
  for (py::handle name : names) {
    if (axis >= array.ndim()) break;  // a mask of another shape: the engine says so
    py::object value = df_value[name];
    const int64_t positions = array.shape(axis);
    py::object output = declared.attr("get")(name);
    const bool missing_code = !output.is_none() && py::object(output.attr("missing_of")).equal(name);
    if (missing_code && py::isinstance(value, u.categorical_value) &&
        py::int_(value.attr("num_categories")).cast<int64_t>() == positions + 1) {
      py::object any = u.numpy.attr("any")(array, py::arg("axis") = axis, py::arg("keepdims") = true);
      py::array slot = py::array::ensure(any.attr("astype")(array.dtype()));
      array = u.numpy.attr("concatenate")(py::make_tuple(array, slot), py::arg("axis") = axis);
      extended = true;
    }
    ++axis;
  }
  mask = array;
  if (!extended) return py::reinterpret_borrow<py::object>(rule);
  return u.association(py::arg("associations") = names, py::arg("nan_associations") = rule.attr("nan_associations"),
                       py::arg("binding_mask") = mask);
}

// A rule reaches the engine only when every column it binds, and every missing-value indicator
// it binds, is learned there: a rule over a column the engine does not produce cannot be drawn
// jointly.  The others are named in one warning.
py::list engine_rules(py::handle df_value, py::handle rules, py::handle outputs) {
  py::dict declared;
  for (py::handle output : py::iter(outputs)) declared[output.attr("name")] = output;
  py::list kept, left_out;
  for (py::handle rule : rules) {
    bool all = true;
    py::object names = rule.attr("associations");
    if (!names.is_none()) {
      for (py::handle name : names) all = all && learned(df_value, name);
    }
    py::object nans = rule.attr("nan_associations");
    if (!nans.is_none()) {
      for (py::handle name : nans) all = all && learned(df_value, core::nan_indicator(name));
    }
    if (all) {
      kept.append(with_missing_slots(rule, df_value, declared));
    } else if (!names.is_none()) {
      for (py::handle name : names) left_out.append(name);
    }
  }
  if (py::len(kept) != py::len(rules)) {
    logger().warning(py::str(kRulesIgnored).format(py::repr(left_out)));
  }
  return kept;
}

py::object engine_call(py::handle engine, int64_t n, py::handle rules) {
  py::object count = core::to_python(torch::scalar_tensor(n, torch::kInt64));
  return engine.attr("synthesize")(count, py::arg("association_rules") = rules);
}

// A column of the engine as a one-dimensional NumPy array (a tensor's own buffer, no copy).
py::object flat_array(py::handle values) {
  if (py::isinstance(values, uses().tensor)) return numpy_view(core::tensor_arg(values, "values"));
  py::array array = py::array::ensure(values);
  if (!array) throw py::error_already_set();
  return array.reshape({array.size()});
}

// The deep columns of `num_rows` rows, in one engine call or in batches of `batch` rows (the
// remainder first), joined per column.
py::dict engine_output(py::handle self, int64_t num_rows, py::handle rules, py::handle callback) {
  const Uses& u = uses();
  py::object engine = self.attr("_engine");
  py::object batch = self.attr("config").attr("synthesis_batch_size");
  if (batch.is_none() || int64_value(batch, "synthesis_batch_size") > num_rows) {
    py::dict out = engine_call(engine, num_rows, rules);
    report(callback, py::int_(98));
    return out;
  }
  const int64_t b = int64_value(batch, "synthesis_batch_size");
  py::dict pieces;
  // A signal (Ctrl-C) is handled between two calls: its handler's error ends the synthesis and
  // leaves nothing of it behind.
  auto collect = [&](py::handle result) {
    if (result.is_none()) core::raise_assertion_error();
    for (auto [name, tensor] : py::dict(py::reinterpret_borrow<py::object>(result))) {
      if (!pieces.contains(name)) pieces[name] = py::list();
      py::list(pieces[name]).append(tensor);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  if (num_rows % b > 0) collect(engine_call(engine, num_rows % b, rules));
  const int64_t n_batches = num_rows / b;
  for (int64_t k = 0; k < n_batches; ++k) {
    collect(engine_call(engine, b, rules));
    report(callback, u.builtins.attr("round")(py::float_(static_cast<double>(k + 1) * 98.0 / static_cast<double>(n_batches))));
  }
  // Joined by NumPy, one copy on the calling thread: a libtorch join of a large column opens a
  // parallel region per column, which a busy machine makes slower than the copy itself.
  py::dict out;
  for (auto [name, list] : pieces) {
    py::list arrays;
    for (py::handle values : list) arrays.append(flat_array(values));
    out[name] = u.numpy.attr("concatenate")(arrays);
  }
  return out;
}

// The engine's columns as a frame over their own buffers, one block per column: the frame
// transformer replaces every column, and a column of a shared block would be deleted from it by
// copying the block's other columns.
py::object to_frame(py::dict columns) {
  py::dict data;
  for (auto [name, values] : columns) data[name] = flat_array(values);
  return pd::frame(data, /*copy=*/false);
}

// The columns of the synthetic frame in the metadata's order, each from the shallow sample when
// it holds it, else from the deep part.  Every column is a new array of this call, so the frame
// takes them as they are, one block each; a frame of more columns than pandas lets pass before
// it warns that a frame is fragmented (on the caller's next insert) is copied into one block per
// dtype instead.  None when a name is repeated or found in neither part, or a part holds it
// twice: the caller then joins the parts as pandas does and reports what pandas reports.
py::object ordered_columns(py::handle deep, py::handle sampled, py::handle columns) {
  constexpr size_t kFragmentedBlocks = 100;
  py::dict data;
  for (py::handle name : columns) {
    if (data.contains(name)) return py::none();
    py::handle part = pd::has_column(sampled, name) ? sampled : deep;
    if (!pd::has_column(part, name)) return py::none();
    py::object column = pd::column(part, name);
    if (!pd::is_series(column)) return py::none();
    data[name] = column;
  }
  return pd::frame(data, /*copy=*/data.size() > kFragmentedBlocks);
}

void check_synthesis_batch(py::handle config) {
  py::object batch = config.attr("synthesis_batch_size");
  core::check_arg(batch, "synthesis_batch_size", PyType::Int, /*none_ok=*/true);
  if (!batch.is_none() && batch <= py::int_(0)) {
    core::raise(PyExc_ValueError,
                py::str("synthesis_batch_size must be a positive number of rows or None, not {!r}.").format(batch));
  }
}

// Python's unpacking of a result into two names, with its texts.
std::pair<py::object, py::object> unpack_pair(py::handle result) {
  py::list items(py::reinterpret_borrow<py::object>(result));
  const size_t n = items.size();
  if (n > 2) core::raise_value_error("too many values to unpack (expected 2)");
  if (n < 2) core::raise_value_error(core::format("not enough values to unpack (expected 2, got %zu)", n));
  return {items[0], items[1]};
}

}  // namespace

py::object synthesize(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object num_rows = a["num_rows"];
  core::check_arg(num_rows, "num_rows", PyType::Int);
  py::object callback = a["progress_callback"];
  report(callback, py::int_(0));
  if (num_rows <= py::int_(0)) core::raise(PyExc_ValueError, py::str(kNumRows).format(num_rows));
  check_synthesis_batch(self.attr("config"));
  const int64_t n = int64_value(num_rows, "num_rows");
  py::object meta = self.attr("df_meta");
  py::list rules(meta.attr("associations"));
  if (py::len(rules) > 0) u.association.attr("_validate_association_rules")(rules);
  py::object columns = meta.attr("columns");
  if (columns.is_none()) core::raise_assertion_error();
  py::object range = u.builtins.attr("range")(num_rows);
  if (py::len(columns) == 0) return pd::empty_frame(range);
  check_learned(self);
  py::object df_value = self.attr("_engine").attr("df_value");
  // Without any output of the engine the inverse still runs: the columns of one value it dropped
  // are written back from the row count alone.
  py::object engine_frame = pd::empty_frame(range);
  if (df_value.attr("learned_output_size")() > py::int_(0)) {
    py::list kept_rules = engine_rules(df_value, rules, self.attr("_df_transformer").attr("outputs"));
    engine_frame = to_frame(engine_output(self, n, kept_rules, callback));
  }
  py::object deep = self.attr("_df_transformer").attr("inverse_transform")(
      engine_frame, py::arg("produce_nans") = a["produce_nans"], py::arg("inplace") = true);
  py::object sampled = self.attr("_df_model_shallow").attr("sample")(
      py::arg("n") = num_rows, py::arg("produce_nans") = a["produce_nans"], py::arg("conditions") = deep);
  py::object result = ordered_columns(deep, sampled, columns);
  if (result.is_none()) {
    py::list overlap;
    for (py::handle name : pd::column_names(deep)) {
      if (pd::has_column(sampled, name)) overlap.append(name);
    }
    if (py::len(overlap) > 0) pd::drop_columns(deep, overlap);
    result = pd::select_columns(pd::concat_columns(py::make_tuple(deep, sampled)), columns);
  }
  report(callback, py::int_(100));
  return result;
}

// ---- Latent encodings ----------------------------------------------------------------------------

py::object encode(py::object self, const Bound& a) {
  const Uses& u = uses();
  py::object copy = pd::copy(a["df_encode"]);
  py::object df = self.attr("_df_transformer").attr("transform")(py::arg("df") = copy, py::arg("inplace") = true);
  py::dict data = self.attr("_get_data_feed_dict")(df);
  auto [mean, stddev] = unpack_pair(self.attr("_engine").attr("encode")(py::arg("xs") = data));
  torch::Tensor m = core::tensor_arg(u.torch.attr("as_tensor")(mean), "mean");
  torch::Tensor s = core::tensor_arg(u.torch.attr("as_tensor")(stddev), "stddev");
  const int64_t rows = m.size(0);
  const int64_t k = m.size(-1);
  torch::Tensor latent = torch::cat({m, s}, -1).reshape({rows, 2 * k});
  py::list names;
  for (const char* prefix : {"m_", "s_"}) {
    for (int64_t i = 0; i < k; ++i) names.append(py::str(prefix + std::to_string(i)));
  }
  return pd::pandas().attr("DataFrame")(numpy_matrix(latent), py::arg("columns") = names);
}

py::object encode_deterministic(py::object self, const Bound& a) {
  check_learned(self);
  py::object df_orig = a["df_encode"];
  py::object positional = pd::reset_index(df_orig);
  py::object transformed = self.attr("_df_transformer").attr("transform")(py::arg("df") = positional);
  py::dict data = self.attr("_get_data_feed_dict")(transformed);
  py::dict decoded = self.attr("_engine")(data, py::arg("deterministic") = true);
  py::object reconstructed = self.attr("_df_transformer").attr("inverse_transform")(
      to_frame(decoded), py::arg("produce_nans") = a["produce_nans"], py::arg("inplace") = true);
  // The columns the shallow models give, as the rows hold them; a column the synthesizer never
  // saw is left out here, as it is of the result, and the imputer names it if it has cells to fill.
  py::object columns = self.attr("df_meta").attr("columns");
  py::set known;
  for (py::handle name : columns) known.add(name);
  py::list others;
  for (py::handle name : df_orig.attr("columns")) {
    if (known.contains(name) && !pd::has_column(reconstructed, name)) others.append(name);
  }
  py::object independent = pd::select_columns(positional, others);
  if (!core::truth(a["produce_nans"])) {
    py::object sampled = self.attr("_df_model_shallow").attr("sample")(
        py::arg("n") = pd::length(reconstructed), py::arg("produce_nans") = false, py::arg("conditions") = reconstructed);
    independent = pd::fillna(independent, pd::select_columns(sampled, others));
  }
  py::object joined = pd::concat_columns(py::make_tuple(reconstructed, independent));
  py::object result = pd::select_columns(joined, columns);
  pd::set_index(result, pd::copy(pd::index(df_orig)));
  return result;
}

}  // namespace orvane::complex::tarsk
