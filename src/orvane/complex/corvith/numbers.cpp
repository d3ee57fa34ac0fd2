// Generated numbers at their training shape.  The engine's emission gives a number's conditional
// distribution around a mean that short training pulls towards the middle, so a generated column
// comes back narrower than the one learned (stocks' largest price a fraction of the real one).
// After every learn, each number output of the time-series and constant parts gets a monotone map
// (core::NumberMap, the tabular engine's): its place among the same output of reference entities
// the engine generates from the prior under the training windows' exogenous rows, read at the same
// share of the output's training values.  Values keep their order within the entity (its steps'
// ranks, and so their rank dependence, stay exactly); every value lands within the training range.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/number_map.h"
#include "core/pandas.h"
#include "core/stored.h"
#include "orvane/complex/corvith/parts.h"

namespace orvane::complex::corvith {
namespace {

// Entities of the reference pool (one chunk of the engine's generation).
constexpr int64_t kReferenceEntities = 256;
// Values kept per output, references and targets alike, at even ranks (the extremes included).
constexpr int64_t kKept = 4096;
// The reference draws repeat for the same weights; the global generators are left as they were.
constexpr int64_t kReferenceSeed = 20240611;

using Floats = py::array_t<float, py::array::c_style>;

// The float32 values of an array (any shape), flattened into a contiguous buffer of its own
// kind: a tensor's or a NumPy array's numbers converted once, here, where the map reads them.
Floats floats(py::handle values) {
  py::object np = uses().numpy;
  py::object array = py::reinterpret_borrow<py::object>(values);
  if (py::hasattr(values, "detach")) array = values.attr("detach")().attr("cpu")().attr("numpy")();
  Floats out = Floats::ensure(np.attr("ascontiguousarray")(array, py::arg("dtype") = "float32").attr("reshape")(-1));
  if (!out) throw py::error_already_set();
  return out;
}

py::array_t<float> to_numpy(const std::vector<float>& values) {
  py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// The sorted finite values of `values` where `keep` (none: every value) is true, at most kKept.
std::vector<float> kept_values(py::handle values, py::handle keep) {
  Floats v = floats(values);
  if (keep.is_none()) return core::sorted_finite(v.data(), v.size(), kKept);
  py::array_t<bool, py::array::c_style> k = py::array_t<bool, py::array::c_style>::ensure(keep);
  if (!k || k.size() != v.size()) core::raise_value_error("the reference mask does not match its values");
  std::vector<float> chosen;
  chosen.reserve(static_cast<size_t>(v.size()));
  for (py::ssize_t i = 0; i < v.size(); ++i) {
    if (k.data()[i]) chosen.push_back(v.data()[i]);
  }
  return core::sorted_finite(chosen.data(), static_cast<int64_t>(chosen.size()), kKept);
}

// The number outputs of a part the map serves: its continuous values, the sample columns' codes
// (drawn back by their clusters) left out.
py::list number_outputs(py::handle self, const char* part) {
  py::object continuous = core::use("orvane.common.values.continuous", "ContinuousValue");
  py::list sample(self.attr("sample_cols"));
  py::list out;
  py::object value_of = self.attr("_engine").attr((std::string("df_value_") + part).c_str());
  for (py::handle value : value_of.attr("values")()) {
    if (!py::isinstance(value, continuous)) continue;
    py::object name = value.attr("name");
    if (!sample.attr("__contains__")(name).cast<bool>()) out.append(name);
  }
  return out;
}

// Which generated values stand for present cells: the part's inverse of the generated outputs
// (produce_nans on) marks a missing one as missing, as synthesis will, so a padded step or a
// missing value the engine emits a number for stays out of the reference.
py::dict present(py::handle self, const char* part, const py::dict& outputs) {
  py::dict flat;
  for (auto [name, values] : outputs) {
    flat[name] = values.attr("detach")().attr("cpu")().attr("numpy")().attr("reshape")(-1).attr("copy")();
  }
  py::object frame = pd::pandas().attr("DataFrame")(flat);
  py::object inverse = self.attr((std::string("df_transformer_") + part).c_str())
                           .attr("inverse_transform")(frame, py::arg("produce_nans") = true,
                                                      py::arg("max_workers") = max_workers(self));
  py::dict keep;
  for (py::handle name : pd::column_names(inverse)) {
    keep[name] = pd::column(inverse, name).attr("notna")().attr("to_numpy")(py::arg("dtype") = "bool");
  }
  return keep;
}

// The reference pool: kReferenceEntities entities of `length` steps from identifier latents of
// the prior, each under the exogenous rows of a training window (windows taken in turn).
py::dict reference_pool(py::handle self, const py::dict& arrays, int64_t length) {
  const Uses& u = uses();
  py::object engine = self.attr("_engine");
  py::object torch = u.torch;
  int64_t windows = 0;
  for (auto [name, array] : arrays) {
    windows = py::len(array);
    break;
  }
  py::object rows = torch.attr("arange")(kReferenceEntities).attr("remainder")(std::max<int64_t>(windows, 1));
  py::object x_exog = py::none();
  py::object exog_value = engine.attr("df_value_exog");
  if (!exog_value.attr("learned_input_size")().equal(py::int_(0))) {
    py::dict inputs;
    for (py::handle name : self.attr("df_transformer_exog").attr("out_columns")) {
      inputs[name] = torch.attr("as_tensor")(arrays[name]).attr("index_select")(0, rows);
    }
    x_exog = exog_value.attr("unify_inputs")(inputs);
  }
  return engine.attr("synthesize_batch")(py::arg("n") = length,
                                         py::arg("z_id") = engine.attr("sample_id")(py::arg("bs") = kReferenceEntities),
                                         py::arg("x_exog") = x_exog,
                                         py::arg("association_rules") = self.attr("df_meta").attr("associations"));
}

// `run` with libtorch's and NumPy's global generators seeded from kReferenceSeed and both put back
// as they were afterwards, also when it fails: the reference pool repeats for the same weights,
// and the caller's draws go on as if none had been made.
template <class Run>
void with_fixed_seeds(Run run) {
  const Uses& u = uses();
  py::object torch_state = u.torch.attr("get_rng_state")();
  py::object numpy_state = u.numpy.attr("random").attr("get_state")();
  auto restore = [&] {
    u.torch.attr("set_rng_state")(torch_state);
    u.numpy.attr("random").attr("set_state")(numpy_state);
  };
  try {
    u.torch.attr("manual_seed")(kReferenceSeed);
    u.numpy.attr("random").attr("seed")(kReferenceSeed);
    run();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace

void fit_number_maps(py::object self, const py::dict& arrays, int64_t length) {
  py::dict maps;
  self.attr("_number_maps") = maps;
  py::object engine = self.attr("_engine");
  // An engine without batched generation (a stand-in) draws as decoded.
  if (!py::hasattr(engine, "synthesize_batch") || length < 1 || py::len(arrays) == 0) return;
  std::vector<std::pair<const char*, py::list>> parts{{"kelm_ric", number_outputs(self, "kelm_ric")},
                                                     {"const", number_outputs(self, "const")}};
  py::dict targets;
  for (auto& [part, names] : parts) {
    for (py::handle name : names) {
      if (!arrays.contains(name)) continue;
      std::vector<float> values = kept_values(arrays[name], py::none());
      if (!values.empty()) targets[name] = to_numpy(values);
    }
  }
  if (py::len(targets) == 0) return;
  // The pool's inverse (which cells are present) runs under the fixed seeds too.
  with_fixed_seeds([&] {
    py::dict pool = reference_pool(self, arrays, length);
    for (auto& [part, names] : parts) {
      py::dict outputs;
      for (py::handle name : self.attr((std::string("df_transformer_") + part).c_str()).attr("out_columns")) {
        if (pool.contains(name)) outputs[name] = pool[name];
      }
      if (py::len(outputs) == 0) continue;
      py::dict keep = present(self, part, outputs);
      for (py::handle name : names) {
        if (!targets.contains(name) || !outputs.contains(name)) continue;
        py::object present_cells = keep.contains(name) ? py::object(keep[name]) : py::object(py::none());
        std::vector<float> reference = kept_values(outputs[name], present_cells);
        if (!reference.empty()) maps[name] = py::make_tuple(to_numpy(reference), targets[name]);
      }
    }
  });
}

py::object mapped_numbers(py::handle self, py::handle name, py::handle values) {
  py::object maps = py::getattr(self, "_number_maps", py::none());
  if (maps.is_none() || !py::dict(maps).contains(name)) return py::reinterpret_borrow<py::object>(values);
  py::tuple map = py::dict(maps)[name];
  Floats reference = floats(map[0]), target = floats(map[1]);
  if (reference.size() == 0 || target.size() == 0) return py::reinterpret_borrow<py::object>(values);
  Floats v = floats(values);
  py::array_t<float> out(v.size());
  std::copy(v.data(), v.data() + v.size(), out.mutable_data());
  core::NumberMap number_map(std::vector<float>(reference.data(), reference.data() + reference.size()),
                             std::vector<float>(target.data(), target.data() + target.size()));
  number_map.apply(out.mutable_data(), out.size());
  return out;
}

py::object stored_number_maps(py::handle self) {
  py::object maps = py::getattr(self, "_number_maps", py::none());
  if (maps.is_none() || py::len(maps) == 0) return py::none();
  py::dict stored;
  for (auto [name, map] : py::dict(maps)) {
    py::dict entry;
    entry["reference"] = map[py::int_(0)].attr("tolist")();
    entry["target"] = map[py::int_(1)].attr("tolist")();
    stored[name] = entry;
  }
  return stored;
}

namespace {

// A stored list of numbers, sorted and cut to kKept as the map keeps them.
std::vector<float> stored_values(const py::dict& entry, const char* key) {
  Floats v = floats(uses().numpy.attr("asarray")(core::required_key(entry, key), "float64"));
  return core::sorted_finite(v.data(), v.size(), kKept);
}

}  // namespace

py::dict restored_number_maps(py::handle stored) {
  py::dict maps;
  if (stored.is_none()) return maps;
  for (auto [name, entry] : core::dict_arg(stored, "number_maps")) {
    py::dict e = core::dict_arg(entry, "number_maps");
    std::vector<float> reference = stored_values(e, "reference"), target = stored_values(e, "target");
    if (!reference.empty() && !target.empty()) maps[name] = py::make_tuple(to_numpy(reference), to_numpy(target));
  }
  return maps;
}

}  // namespace orvane::complex::corvith
