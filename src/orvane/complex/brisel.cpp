// The event synthesizer, `EventSynthesizer`: irregular event sequences learned as each entity's
// start time and the gaps between its events (times sorted within the entity), sample columns
// learned as k-means codes and drawn back as real training values, one entity generated per call
// with given values overwritten or imputed step by step; export and import of its model file.
// Date-time events keep the grain of the training times (whole days, seconds, ...), and in a time
// zone their gaps are spans of wall time.  A Python-level class on the state-space synthesizer.
#include <cmath>
#include <optional>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pyclass.h"
#include "orvane/common/model_entries.h"
#include "orvane/transformer/child/dates.h"

namespace orvane::complex::brisel {
namespace {

namespace dates = transformer::child::dates;
using common::synthesizer::Entry;

constexpr const char* kNoExogenous = "Exogenous variables used to train the model must also be provided during synthesis.";
constexpr const char* kShortFrame = "{} holds {} rows, but {} steps are to be generated: it needs one row per step.";
constexpr const char* kNoCluster =
    "The sample column {!r} has no cluster to draw its values from (a model file written without its clusters): "
    "this synthesizer cannot generate it.";
constexpr const char* kTimeType =
    "The time column {!r} must hold date-times or numbers to be learned as start times and gaps, got dtype {}.";

constexpr const char* kSampleNoRole =
    "The sample column {!r} is in none of event_cols and const_cols: a sample column is drawn back from the codes "
    "the engine generates for it, so it must also be an event or a constant column (or the identifier id_idx).";

constexpr const char* kUnknownSample =
    "{} gives {!r} for the sample column {!r}, a value its training column did not hold.";

constexpr const char* kTimeInRole =
    "The time column {!r} is named in {} too: the event times are learned as each entity's start time and the "
    "gaps between its events, so the time column takes no other role.";

struct Uses {
  py::object base = core::use("orvane.complex.corvith", "StateSpaceSynthesizer");
  py::object window_frame = core::use("orvane.complex.corvith", "_window_frame");
  py::object frame_meta = core::use("orvane.metadata.norrit", "DataFrameMeta");
  py::object frame_model = core::use("orvane.model.throssel", "DataFrameModel");
  py::object numpy = py::module_::import("numpy");
  py::object torch = py::module_::import("torch");
};
const Uses& uses() { return core::loaded<Uses>(); }

struct Own {
  py::object synthesizer;
  // The k-means grouping of the sample columns, looked up at first use.
  py::object cluster;
};
Own& own() { return core::held<Own>(); }

py::object cluster_class() {
  if (!own().cluster) own().cluster = core::use("orvane.common.generative.velmor", "Cluster");
  return own().cluster;
}

void check_list(py::handle value, const char* name) { core::check_arg(value, name, PyType::List, /*none_ok=*/true); }

// The name of the coarsest grain every present time of the column sits on (the date transformers'
// grains; a zoned column's wall times, so that its local days are days), none for numbers, for
// times finer than microseconds and for a column without times.
py::object time_granularity(py::handle time) {
  if (pd::dtype_kind(time) != 'M') return py::none();
  py::object wall = pd::wall_times(time).attr("to_numpy")(py::arg("dtype") = "datetime64[ns]");
  core::Column<int64_t> ns = core::datetime_column(wall, "time");
  dates::Grain grain;
  {
    py::gil_scoped_release release;
    grain = dates::grain_of(ns.data, ns.size);
  }
  return grain == dates::Grain::kNone ? py::object(py::none()) : py::object(py::str(dates::grain_name(grain)));
}

// Naive date-times moved to the nearest point of the grain's grid (halves up), missing ones kept.
py::object on_grain(py::handle times, py::handle grain) {
  if (grain.is_none()) return py::reinterpret_borrow<py::object>(times);
  core::Column<int64_t> c = core::datetime_column(times.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]"), "times");
  std::vector<int64_t> ns(c.begin(), c.end());
  dates::round_to_grain(ns.data(), static_cast<int64_t>(ns.size()), *dates::grain_named(py::str(grain)), false);
  return pd::series(core::to_numpy(std::move(ns)).attr("view")("datetime64[ns]"), times.attr("name"),
                    times.attr("index"));
}

py::str derived(py::handle time_idx, const char* suffix) {
  py::str label = py::isinstance<py::str>(time_idx) ? py::reinterpret_borrow<py::str>(time_idx) : py::str(time_idx);
  return py::str(label + py::str(suffix));
}

py::list complete_columns(py::object self, py::handle df);

void synthesizer_init(py::object self, const Bound& a) {
  core::check_arg(a["id_idx"], "id_idx", PyType::Str);
  core::check_arg(a["time_idx"], "time_idx", PyType::Str);
  for (const char* name : {"event_cols", "const_cols", "exog_cols", "sample_cols", "associations"}) {
    check_list(a[name], name);
  }
  // The base refuses a frame with repeated column names; a repeated time column is no column here.
  const bool unique = core::truth(a["df"].attr("columns").attr("is_unique"));
  // The times are rebuilt in their own type: only date-times and numbers can be.
  if (unique && pd::has_column(a["df"], a["time_idx"])) {
    py::object time = pd::column(a["df"], a["time_idx"]);
    const std::string kind = py::str(time.attr("dtype").attr("kind"));
    if (kind != "M" && kind != "i" && kind != "u" && kind != "f") {
      core::raise(PyExc_TypeError, py::str(kTimeType).format(a["time_idx"], py::str(time.attr("dtype"))));
    }
  }
  for (const char* role : {"event_cols", "const_cols", "exog_cols"}) {
    if (a[role].is_none() || !a[role].attr("__contains__")(a["time_idx"]).cast<bool>()) continue;
    core::raise(PyExc_ValueError, py::str(kTimeInRole).format(a["time_idx"], role));
  }
  // A sample column the engine generates no code for has nothing to draw its values from.
  if (!a["sample_cols"].is_none()) {
    for (py::handle name : a["sample_cols"]) {
      // A column the frame lacks is the base's KeyError.
      if (name.equal(a["id_idx"]) || !unique || !pd::has_column(a["df"], name)) continue;
      bool generated = false;
      for (const char* role : {"event_cols", "const_cols"}) {
        generated = generated || (!a[role].is_none() && a[role].attr("__contains__")(name).cast<bool>());
      }
      if (!generated) core::raise(PyExc_ValueError, py::str(kSampleNoRole).format(name));
    }
  }
  a.super().attr("__init__")(**a.kwargs());
  // The windows take a zoned column's gaps between its wall times; synthesis sums them on the
  // wall clock and puts the times on the grain of the training times.
  self.attr("_wall_gaps") = py::bool_(true);
  self.attr("_time_granularity") = time_granularity(pd::column(a["df"], a["time_idx"]));
  self.attr("_complete_columns") = complete_columns(self, a["df"]);
}

py::object preprocess_df(py::object self, const Bound& a) {
  py::object df = a["df"];
  py::list features;
  for (py::handle name : pd::column_names(df)) {
    py::object column = pd::column(df, name);
    if (pd::dtype_name(column) == "float64" && !pd::has_na(column)) features.append(name);
  }
  py::dict clusters = self.attr("clusters");
  py::object codes = self.attr("config").attr("codes");
  for (py::handle name : self.attr("sample_cols")) {
    clusters[name] = cluster_class()(name, features, py::arg("codes") = codes);
  }
  for (auto [name, cluster] : clusters) cluster.attr("fit")(df);
  py::tuple windows = uses().window_frame(df, self.attr("id_idx"), self.attr("max_time_steps"), a["pad"], 0,
                                          self.attr("constant_fill"), self.attr("const_cols"),
                                          py::arg("time_idx") = self.attr("time_idx"), py::arg("with_cut") = true);
  // What the windows leave out of the longer entities, for learn to tell.
  self.attr("_cut") = windows[1];
  py::object out = windows[0];
  for (auto [name, cluster] : clusters) {
    cluster.attr("transform")(out);
    // Codes of a padded frame can be missing: float64 whether or not any row was padded.
    if (core::truth(a["pad"])) pd::set_column(out, name, pd::astype(pd::column(out, name), "float64"));
  }
  return out;
}

py::object part(const char* name) { return uses().frame_model(uses().frame_meta(name)); }

void add_all(py::handle part, py::handle df_model, py::handle names) {
  py::dict models;
  for (py::handle name : names) models[name] = df_model[name];
  for (auto [name, model] : models) part[name] = model;
}

py::tuple split_df_model(py::object self, const Bound& a) {
  py::object df_model = a["df_model"];
  py::object id = part("id"), constant = part("const"), series = part("kelm_ric"), exog = part("exogenous");
  py::object id_model = df_model[self.attr("id_idx")];
  id[self.attr("id_idx")] = id_model;
  add_all(exog, df_model, self.attr("exog_cols"));
  add_all(constant, df_model, self.attr("const_cols"));
  add_all(series, df_model, self.attr("event_cols"));
  py::str start = derived(self.attr("time_idx"), "_0"), gap = derived(self.attr("time_idx"), "_diff");
  py::object start_model = df_model[start];
  if (!constant.attr("__contains__")(start).cast<bool>()) constant[start] = start_model;
  py::object gap_model = df_model[gap];
  if (!series.attr("__contains__")(gap).cast<bool>()) series[gap] = gap_model;
  return py::make_tuple(id, constant, series, exog);
}

// The values of a sample column drawn back from its codes by its cluster: a constant column
// draws every row from one seed (the identifier, or one draw per call without one), which the
// cluster turns into a generator of its own, the same in every process; any other column draws
// each row from NumPy's global generator.
py::object draw_back(py::handle column, py::handle cluster, bool constant, py::handle seed) {
  if (!constant) return cluster.attr("_sample_column")(column);
  py::list seeds;
  for (int64_t i = 0; i < pd::length(column); ++i) seeds.append(seed);
  return cluster.attr("_sample_column")(column, py::arg("seeds") = seeds);
}

// Whether every input column of a child transformer of the series part was given.
bool fully_given(py::handle child, const py::set& given) {
  bool full = true;
  for (py::handle name : child.attr("in_columns")) full = full && given.contains(name);
  return full;
}

// The mask of the series output space: an output is imposed only when every input column of the
// child transformer that makes it was given.
py::object overwrite_mask(py::object self, const py::list& given) {
  py::set given_set;
  for (py::handle name : given) given_set.add(name);
  py::set masked;
  for (py::handle child : self.attr("df_transformer_kelm_ric")) {
    if (!fully_given(child, given_set)) {
      for (py::handle name : child.attr("out_columns")) masked.add(name);
    }
  }
  py::list mask;
  for (py::handle item : self.attr("_engine").attr("df_value_kelm_ric").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    const bool keep = !masked.contains(kv[0]);
    const int64_t width = py::int_(kv[1].attr("learned_output_size")()).cast<int64_t>();
    for (int64_t k = 0; k < width; ++k) mask.append(py::bool_(keep));
  }
  return uses().torch.attr("tensor")(mask, py::arg("dtype") = uses().torch.attr("bool"));
}

// Each output of the series part -> its (begin, end) columns in the engine's output space;
// `width` is set to the space's width.
py::dict output_offsets(py::object self, int64_t& width) {
  py::dict offsets;
  width = 0;
  for (py::handle item : self.attr("_engine").attr("df_value_kelm_ric").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    const int64_t w = py::int_(kv[1].attr("learned_output_size")()).cast<int64_t>();
    offsets[kv[0]] = py::make_tuple(width, width + w);
    width += w;
  }
  return offsets;
}

// Without impute every value df_overwrite gives for a fully given child transformer is imposed,
// and a missing one is no number the engine can impose: refused naming the column and the row
// (the engine's own refusal speaks of its overwrite table and mask, which the caller never saw).
void refuse_missing_without_impute(py::object self, py::handle x, py::handle ow, const py::list& given, int64_t n) {
  py::set given_set;
  for (py::handle name : given) given_set.add(name);
  int64_t width = 0;
  py::dict offsets = output_offsets(self, width);
  const int64_t steps = std::min<int64_t>(n, pd::length(ow));
  for (py::handle child : self.attr("df_transformer_kelm_ric")) {
    if (!fully_given(child, given_set)) continue;
    for (py::handle name : child.attr("out_columns")) {
      if (!offsets.contains(name)) continue;
      py::tuple span = offsets[name];
      py::object cells = x.attr("reshape")(-1, width)[py::make_tuple(py::slice(0, steps, 1),
                                                                      py::slice(span[0], span[1], py::none()))];
      py::object rows = cells.attr("isnan")().attr("any")(py::arg("dim") = 1).attr("nonzero")();
      if (py::int_(rows.attr("numel")()).cast<int64_t>() == 0) continue;
      const int64_t row = py::int_(rows[py::make_tuple(0, 0)].attr("item")()).cast<int64_t>();
      py::object column = py::list(child.attr("in_columns"))[0];
      for (py::handle in : child.attr("in_columns")) {
        if (core::truth(pd::pandas().attr("isna")(pd::column(ow, in).attr("iloc")[py::int_(row)]))) {
          column = py::reinterpret_borrow<py::object>(in);
          break;
        }
      }
      core::raise_value_error("df_overwrite leaves " + core::repr_cut(column) + " missing at row position " +
                              std::to_string(row) + "; without impute every value it gives is imposed, so "
                              "each must be present (with impute=True a missing value keeps the generated one)");
    }
  }
}

// With impute, a step the caller left missing keeps what the engine generates: in the rows where
// an input column of a fully given child transformer is missing, every output of that child is
// NaN in `x` (the output space of the series part), which the engine reads as "not imposed".  The
// transform gave a missing value an indicator code, which the engine would impose as a number.
py::object unimposed_missing(py::object self, py::object x, py::handle ow, const py::list& given) {
  const Uses& u = uses();
  py::set given_set;
  for (py::handle name : given) given_set.add(name);
  int64_t width = 0;
  py::dict offsets = output_offsets(self, width);
  const int64_t rows = pd::length(ow);
  py::object blank = u.numpy.attr("zeros")(py::make_tuple(rows, width), py::arg("dtype") = "bool");
  bool any = false;
  for (py::handle child : self.attr("df_transformer_kelm_ric")) {
    if (!fully_given(child, given_set)) continue;
    py::object missing = u.numpy.attr("zeros")(rows, py::arg("dtype") = "bool");
    for (py::handle name : child.attr("in_columns")) {
      missing = missing.attr("__or__")(py::object(pd::isna(pd::column(ow, name))));
    }
    if (!core::truth(missing.attr("any")())) continue;
    for (py::handle name : child.attr("out_columns")) {
      if (!offsets.contains(name)) continue;
      py::tuple span = offsets[name];
      py::object cells = blank[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                              py::slice(span[0], span[1], py::none()))];
      cells.attr("__ior__")(missing.attr("reshape")(-1, 1));
      any = true;
    }
  }
  if (!any) return x;
  py::object where = u.torch.attr("as_tensor")(blank.attr("reshape")(x.attr("shape")));
  return u.torch.attr("where")(where, u.torch.attr("tensor")(pd::nan(), py::arg("dtype") = x.attr("dtype")), x);
}

// The result holds exactly what df_overwrite gives where it was imposed (every input column of the
// child transformer given, the value present): the engine read it through the transformers, whose
// round trip clips to the training range and does not give every number back to the last bit.
void write_given(py::object self, py::handle df, py::handle ow, const py::list& given, int64_t n) {
  py::set given_set;
  for (py::handle name : given) given_set.add(name);
  for (py::handle child : self.attr("df_transformer_kelm_ric")) {
    if (!fully_given(child, given_set)) continue;
    for (py::handle name : child.attr("in_columns")) {
      if (!pd::has_column(df, name)) continue;
      py::object values = pd::column(ow, name).attr("iloc")[py::slice(0, n, 1)];
      pd::set_column(df, name, pd::where(values, pd::notna(values), pd::column(df, name)));
    }
  }
}

// The checks that need no generation, before anything is drawn; returns the value to encode.
py::object check_entry(py::object self, const Bound& a) {
  const int64_t n = a["n"].cast<int64_t>();
  self.attr("_check_meta")();
  // The caller's constant columns: the start time, which the synthesizer made, is drawn when
  // df_const does not give it.
  py::list names = py::module_::import("builtins").attr("list")(self.attr("const_cols"));
  py::dict clusters = self.attr("clusters");
  py::object id_idx = self.attr("id_idx");
  for (py::handle name : self.attr("sample_cols")) {
    const bool needed = !name.equal(id_idx) || !a["id"].is_none();
    if (needed && !clusters.contains(name)) core::raise(PyExc_ValueError, py::str(kNoCluster).format(name));
  }
  py::object value = a["id"];
  if (!value.is_none() && clusters.contains(id_idx) && py::list(self.attr("sample_cols")).attr("__contains__")(id_idx).cast<bool>()) {
    value = clusters[id_idx].attr("custmap")[value];
  }
  self.attr("_check_const")(a["id"], a["df_const"], names);
  if (a["df_exogenous"].is_none() && py::len(self.attr("exog_cols")) > 0) core::raise_value_error(kNoExogenous);
  self.attr("_check_unnamed")(a["df_exogenous"]);
  for (const char* frame : {"df_exogenous", "df_overwrite"}) {
    if (!a[frame].is_none() && pd::length(a[frame]) < n) {
      core::raise(PyExc_ValueError, py::str(kShortFrame).format(frame, pd::length(a[frame]), n));
    }
  }
  return value;
}

// The times of the entity: its start time plus the running sum of its gaps (a missing gap adds
// nothing), in the time column's training type (`dtype`, none for a file written before the types
// were kept: then date-times when the gaps are durations, and whole numbers when the start time was
// learned as integers).  With `wall_gaps` date-times are summed on the wall clock of the start's
// zone, moved onto the training times' grain (`grain`, none: as summed) and placed in that zone; a
// model stored before gaps were wall time adds them to the start's instant, as it learned them.
py::object rebuilt_times(py::handle df, py::handle start_name, py::handle gap_name, py::handle dtype, bool whole,
                         bool wall_gaps, py::handle grain) {
  py::object gaps = pd::column(df, gap_name);
  py::object start = pd::column(df, start_name).attr("iloc")[py::int_(0)];
  // A start given back as a period (a stored type of periods) is read as the time it starts at, as
  // periods of days and finer are learned.
  if (py::isinstance(start, pd::pandas().attr("Period"))) start = start.attr("to_timestamp")();
  const std::string kind = dtype.is_none() ? std::string(py::str(gaps.attr("dtype").attr("kind")))
                                           : std::string(py::str(pd::pandas_dtype(dtype).attr("kind")));
  if (kind == "m" || kind == "M") {
    // Gaps that were never present (no entity had two timed rows) are learned as texts; they
    // come back missing, and add nothing.
    py::object durations = pd::dtype_kind(gaps) == 'm'
                               ? py::object(gaps.attr("fillna")(pd::pandas().attr("Timedelta")(0)))
                               : pd::to_timedelta(pd::to_numeric(gaps, "coerce").attr("fillna")(0));
    py::object first = pd::to_datetime(pd::series(py::make_tuple(start)));
    if (!wall_gaps) return durations.attr("cumsum")() + first.attr("iloc")[py::int_(0)];
    py::object zone = first.attr("dt").attr("tz");
    py::object clock = pd::wall_times(first).attr("iloc")[py::int_(0)];
    py::object times = on_grain(durations.attr("cumsum")() + clock, grain);
    return zone.is_none() ? times : pd::localized(times, zone);
  }
  py::object numbers = pd::pandas().attr("to_numeric")(gaps, py::arg("errors") = "coerce");
  py::object origin = pd::pandas().attr("to_numeric")(pd::series(py::make_tuple(start))).attr("iloc")[py::int_(0)];
  py::object times = numbers.attr("fillna")(0).attr("cumsum")() + origin;
  if (!dtype.is_none()) {
    py::object type = pd::pandas_dtype(dtype);
    if (kind == "f") return pd::astype(times, type);
    if (kind != "i" && kind != "u") return times;
    // Integer times are whole by construction; missing ones (a missing start) as NA; times the
    // type cannot hold (negative gaps before an unsigned start) stay numbers.
    const bool plain = py::isinstance(type, uses().numpy.attr("dtype"));
    py::object info = uses().numpy.attr("iinfo")(plain ? type : py::object(type.attr("numpy_dtype")));
    py::object rounded = times.attr("round")();
    if (core::truth(rounded.attr("lt")(info.attr("min")).attr("any")()) ||
        core::truth(rounded.attr("gt")(info.attr("max")).attr("any")())) {
      return times;
    }
    return pd::astype(rounded, (plain && pd::has_na(times)) ? py::object(py::str("Int64")) : type);
  }
  // Whole-number times (learned as integers) come back as integers, missing ones as NA.
  if (whole) times = pd::astype(times.attr("round")(), pd::has_na(times) ? "Int64" : "int64");
  return times;
}

// The series columns (event columns and the gap column) that held no missing value in the
// training frame: their missing values in the windows are padding alone, past an entity's end.
// The gap of a column of times without a missing time is missing only at each entity's first row.
py::list complete_columns(py::object self, py::handle df) {
  py::list complete;
  for (py::handle name : self.attr("event_cols")) {
    if (!pd::has_na(pd::column(df, name))) complete.append(name);
  }
  if (!pd::has_na(pd::column(df, self.attr("time_idx")))) complete.append(derived(self.attr("time_idx"), "_diff"));
  return complete;
}

// The generated entity up to its end, in place in `data`: the engine learned an entity's end as the
// windows' padding, a step at which every series output that codes missing values is at its
// missing code; from the first such step after the opening one the steps are no events, and are
// left out (the number of steps kept is returned).  Before it, a column that held no missing value
// never comes back missing: where its missing code was drawn (the gap from the second step, where
// the first is missing by construction) it takes a present code drawn from the learned
// frequencies of the present ones (the one present code of an indicator), unless the caller
// imposed that missing value (`imposed`: column -> rows).  The steps before `first` (up to the
// last one the caller gave a value for) are events whatever was drawn.
int64_t entity_end(py::object self, py::dict data, int64_t n, int64_t first, const py::list& complete,
                   const py::dict& imposed) {
  const Uses& u = uses();
  py::object np = u.numpy;
  py::str gap = derived(self.attr("time_idx"), "_diff");
  py::list coded;  // (output, its missing code)
  for (py::handle output : self.attr("df_transformer_kelm_ric").attr("outputs")) {
    if (output.attr("missing_of").is_none() || !data.contains(output.attr("name"))) continue;
    coded.append(py::make_tuple(output, output.attr("num_categories")));
  }
  int64_t end = n;
  if (py::len(coded) > 0 && n > 1) {
    py::object padding = np.attr("ones")(n, py::arg("dtype") = "bool");
    for (py::handle item : coded) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(item);
      py::object codes = data[t[0].attr("name")].attr("detach")().attr("cpu")().attr("numpy")().attr("reshape")(-1);
      padding = padding.attr("__and__")(codes.attr("__eq__")(t[1]));
    }
    padding[py::slice(0, std::min(std::max<int64_t>(first, 1), n), 1)] = py::bool_(false);
    if (core::truth(padding.attr("any")())) end = py::int_(np.attr("argmax")(padding)).cast<int64_t>();
  }
  py::set whole(complete);
  py::object values = self.attr("_engine").attr("df_value_kelm_ric");
  for (py::handle item : coded) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    py::object column = t[0].attr("missing_of"), name = t[0].attr("name");
    if (!whole.contains(column)) continue;
    const int64_t missing = py::int_(t[1]).cast<int64_t>();
    py::object codes = data[name].attr("detach")().attr("cpu")().attr("numpy")().attr("reshape")(-1).attr("copy")();
    py::object drawn = codes.attr("__eq__")(missing);
    if (column.equal(gap)) drawn[py::int_(0)] = py::bool_(false);
    if (imposed.contains(column)) drawn = drawn.attr("__and__")(imposed[column].attr("__invert__")());
    drawn[py::slice(end, n, 1)] = py::bool_(false);
    const int64_t count = py::int_(drawn.attr("sum")()).cast<int64_t>();
    if (count == 0) continue;
    // Present codes are 1 .. missing - 1 (0 is the code of a value without a code of its own).
    py::object learned = py::getattr(values[name], "frequencies", py::none());
    py::object weights = np.attr("ones")(missing + 1);
    if (!learned.is_none()) {
      py::object f = np.attr("asarray")(learned, py::arg("dtype") = "float64").attr("reshape")(-1);
      if (py::len(f) == static_cast<size_t>(missing + 1)) weights = f.attr("copy")();
    }
    weights[py::int_(0)] = py::float_(0.0);
    weights[py::int_(missing)] = py::float_(0.0);
    const double total = py::float_(weights.attr("sum")()).cast<double>();
    if (!(total > 0.0) || !std::isfinite(total)) weights[py::slice(1, missing, 1)] = py::float_(1.0);
    py::object picks = u.torch.attr("multinomial")(u.torch.attr("as_tensor")(weights), count,
                                                   py::arg("replacement") = true);
    codes[drawn] = picks.attr("numpy")();
    data[name] = u.torch.attr("as_tensor")(codes.attr("astype")("int64"));
  }
  if (end == n) return n;
  for (py::handle name : self.attr("df_transformer_kelm_ric").attr("out_columns")) {
    if (data.contains(name)) data[name] = data[name].attr("reshape")(-1)[py::slice(0, end, 1)];
  }
  return end;
}

// The number of steps up to the last one at which df_overwrite gives a value of a series column
// (0 without any).
int64_t given_steps(py::object self, py::handle ow, const py::list& given, int64_t n) {
  if (ow.is_none()) return 0;
  py::set series;
  for (py::handle name : self.attr("df_transformer_kelm_ric").attr("in_columns")) series.add(name);
  int64_t last = 0;
  for (py::handle name : given) {
    if (!series.contains(name)) continue;
    py::object present = pd::notna(pd::column(ow, name).attr("iloc")[py::slice(0, n, 1)]).attr("to_numpy")();
    py::object rows = uses().numpy.attr("flatnonzero")(present);
    if (py::len(rows) > 0) last = std::max(last, py::int_(rows[py::int_(-1)]).cast<int64_t>() + 1);
  }
  return last;
}

// The rows of df_overwrite (the first n) where the caller imposed a missing value of a column
// (without impute a given NaN is imposed), column -> NumPy bool array.
py::dict imposed_missing(const py::list& given, py::handle ow, bool impute, int64_t n) {
  py::dict out;
  if (impute || ow.is_none()) return out;
  for (py::handle name : given) {
    out[name] = py::object(pd::isna(pd::column(ow, name).attr("iloc")[py::slice(0, n, 1)]));
  }
  return out;
}

// The caller's constants as the constant part's transformer reads them: the columns of df_const
// that it reads (the start time among them when given), the first row, a sample column's value
// as its cluster's code; none without df_const.
py::object given_constants(py::object self, py::handle df_const) {
  if (df_const.is_none()) return py::none();
  py::dict clusters = self.attr("clusters");
  py::list sample(self.attr("sample_cols"));
  py::dict row;
  for (py::handle name : self.attr("df_transformer_const").attr("in_columns")) {
    if (!pd::has_column(df_const, name)) continue;
    py::object column = pd::column(df_const, name).attr("iloc")[py::slice(0, 1, 1)].attr("reset_index")(py::arg("drop") = true);
    if (sample.contains(name) && clusters.contains(name)) {
      py::object value = column.attr("iloc")[py::int_(0)];
      py::object custmap = clusters[name].attr("custmap");
      if (!custmap.attr("__contains__")(value).cast<bool>()) {
        core::raise(PyExc_ValueError, py::str(kUnknownSample).format("df_const", value, name));
      }
      column = pd::series(py::list(py::make_tuple(custmap[value])), name, pd::pandas().attr("RangeIndex")(1));
      column = pd::astype(column, "float64");
    }
    row[name] = column;
  }
  return pd::pandas().attr("DataFrame")(row);
}

// The series columns that are sample columns with a cluster: the engine reads their codes.
py::list coded_samples(py::object self) {
  py::dict clusters = self.attr("clusters");
  py::list events(self.attr("event_cols")), out;
  for (py::handle name : self.attr("sample_cols")) {
    if (events.contains(name) && clusters.contains(name)) out.append(name);
  }
  return out;
}

// df_overwrite (read by position) as the series part's transformer reads it: a sample column's
// values as its cluster's codes (missing ones kept missing), a value its training column did not
// hold refused naming the column.  The caller's values are kept in `ow`.
py::object overwrite_codes(py::object self, py::handle ow) {
  py::list samples = coded_samples(self);
  py::list present;
  for (py::handle name : samples) {
    if (pd::has_column(ow, name)) present.append(name);
  }
  if (py::len(present) == 0) return py::reinterpret_borrow<py::object>(ow);
  py::dict clusters = self.attr("clusters");
  py::object coded = pd::copy(ow, /*deep=*/false);
  for (py::handle name : present) {
    py::object values = pd::column(ow, name);
    py::object codes = values.attr("map")(clusters[name].attr("custmap"));
    py::object unknown = pd::notna(values).attr("__and__")(codes.attr("isna")()).attr("to_numpy")();
    if (core::truth(unknown.attr("any")())) {
      py::object first = values.attr("iloc")[uses().numpy.attr("argmax")(unknown)];
      core::raise(PyExc_ValueError, py::str(kUnknownSample).format("df_overwrite", first, name));
    }
    pd::set_column(coded, name, pd::astype(codes, "float64"));
  }
  return coded;
}

py::object synthesize(py::object self, const Bound& a) {
  core::check_arg(a["n"], "n", PyType::Int);
  check_list(a["expression_rules"], "expression_rules");
  py::object value = check_entry(self, a);
  const int64_t n = a["n"].cast<int64_t>();
  // Given frames are read by position, for the engine and the result alike; the caller's frames
  // stay as they were.
  py::object exog = a["df_exogenous"].is_none() ? py::object(py::none()) : pd::reset_index(a["df_exogenous"]);
  // An identifier draws its latent and constants from a generator of its own, the same in every
  // process.  (Without one the latent, the overwrite and the exogenous inputs are made in that
  // order, as before: their transforms may draw too.)
  py::object z_id, x_exog, fixed = py::none();
  if (a["id"].is_none()) {
    z_id = self.attr("_entity_latent")(value, a["df_const"]);
  } else {
    x_exog = self.attr("_part_inputs")("exog", exog);
    py::tuple drawn = self.attr("_identified")(a["id"], value, given_constants(self, a["df_const"]), x_exog);
    z_id = drawn[0];
    fixed = drawn[1];
  }
  py::object engine = self.attr("_engine");
  // `ow` holds the caller's values, `coded` the codes of its sample columns in their place.
  py::object x_overwrite = py::none(), mask = py::none(), ow = py::none(), coded = py::none();
  py::list given;
  if (!a["df_overwrite"].is_none()) {
    ow = pd::reset_index(a["df_overwrite"]);
    given = pd::column_names(ow);
    coded = overwrite_codes(self, ow);
    for (py::handle name : self.attr("df_transformer_kelm_ric").attr("in_columns")) {
      if (!pd::has_column(coded, name)) pd::set_column(coded, name, uses().numpy.attr("full")(pd::length(coded), pd::nan()));
    }
    py::object transformed = self.attr("df_transformer_kelm_ric").attr("transform")(coded, py::arg("max_workers") = py::none());
    py::dict inputs;
    for (py::handle name : pd::column_names(transformed)) inputs[name] = pd::column(transformed, name);
    x_overwrite = engine.attr("df_value_kelm_ric").attr("pass_inputs_to_y")(inputs);
    if (core::truth(a["impute"])) {
      x_overwrite = unimposed_missing(self, x_overwrite, coded, given);
    } else {
      refuse_missing_without_impute(self, x_overwrite, coded, given, n);
    }
    mask = overwrite_mask(self, given);
  }
  if (!x_exog) x_exog = self.attr("_part_inputs")("exog", exog);
  py::object data = engine.attr("synthesize")(
      py::arg("n") = a["n"], py::arg("z_id") = z_id, py::arg("x_exog") = x_exog,
      py::arg("x_kelm_ric") = py::none(), py::arg("x_overwrite") = x_overwrite, py::arg("mask") = mask,
      py::arg("impute") = a["impute"], py::arg("association_rules") = self.attr("df_meta").attr("associations"));
  if (!fixed.is_none()) data.attr("update")(fixed);
  int64_t steps_kept = n;
  py::object complete = py::getattr(self, "_complete_columns", py::none());
  if (!complete.is_none()) {
    steps_kept = entity_end(self, data, n, given_steps(self, coded, given, n), py::list(complete),
                            imposed_missing(given, coded, core::truth(a["impute"]), n));
  }
  py::object df = self.attr("_generated")(data, py::int_(steps_kept), a["produce_nans"]);
  // A sample column takes the given codes now and the given values once its codes are drawn back.
  if (!ow.is_none()) write_given(self, df, coded, given, steps_kept);
  if (!exog.is_none()) {
    py::object steps = exog.attr("iloc")[py::slice(0, steps_kept, 1)];
    for (py::handle name : pd::column_names(steps)) pd::set_column(df, name, pd::column(steps, name));
  }
  py::str start = derived(self.attr("time_idx"), "_0"), gap = derived(self.attr("time_idx"), "_diff");
  py::object start_meta = self.attr("df_meta")[start];
  const bool whole = py::str(py::type::handle_of(start_meta).attr("__name__")).cast<std::string>() == "Integer";
  py::object dtypes = py::getattr(self, "column_dtypes", py::none());
  py::object time_dtype = dtypes.is_none() ? py::object(py::none())
                                           : py::object(dtypes.attr("get")(self.attr("time_idx")));
  pd::set_column(df, self.attr("time_idx"), rebuilt_times(df, start, gap, time_dtype, whole,
                                                         core::truth(self.attr("_wall_gaps")),
                                                         self.attr("_time_granularity")));
  pd::drop_columns(df, py::list(py::make_tuple(start, gap)));
  py::object id_idx = self.attr("id_idx");
  py::object seed = a["id"].is_none() ? uses().numpy.attr("random").attr("randint")(py::int_(uint64_t{1} << 32), py::arg("dtype") = "uint64")
                                      : a["id"];
  py::dict clusters = self.attr("clusters");
  py::list const_cols(self.attr("const_cols"));
  // With an identifier the constants the caller gave are the entity's.
  py::object df_const = a["id"].is_none() ? py::object(py::none()) : a["df_const"];
  self.attr("_keep_given")(df, df_const, const_cols);
  for (py::handle name : self.attr("sample_cols")) {
    if (name.equal(id_idx)) continue;
    if (!df_const.is_none() && const_cols.contains(name) && pd::has_column(df_const, name)) continue;
    const bool constant = const_cols.attr("__contains__")(name).cast<bool>();
    pd::set_column(df, name, draw_back(pd::column(df, name), clusters[name], constant, seed));
  }
  if (!ow.is_none()) {
    py::list given_samples;
    for (py::handle name : coded_samples(self)) {
      if (given.contains(name)) given_samples.append(name);
    }
    if (py::len(given_samples)) write_given(self, df, ow, given_samples, steps_kept);
  }
  return self.attr("_finish")(df, a["id"], a["expression_rules"]);
}

// The model dictionary of the base, with the grain of the event times after its entries.  A file
// written before the grain was learned has no entry: its gaps are spans between instants, and its
// times are not moved onto a grain (an imported one writes none either).
py::dict get_variables(py::object self, const Bound& a) {
  py::dict d = a.super().attr("_get_variables")();
  if (core::truth(self.attr("_wall_gaps"))) d["time_granularity"] = self.attr("_time_granularity");
  py::object complete = self.attr("_complete_columns");
  if (!complete.is_none()) d["complete_columns"] = py::list(complete);
  return d;
}

// The base's restore, then the grain of the event times when the file holds one (checked: a grain's
// name or None).
py::object from_dict(const Bound& a) {
  py::object self = uses().base.attr("_restore")(own().synthesizer, a["variables"]);
  std::optional<Entry> stored = Entry(a["variables"]).find("time_granularity");
  if (stored) {
    stored->text(/*none_ok=*/true);
    if (!stored->is_none() && !dates::grain_named(py::str(stored->value()))) {
      stored->refuse(
          py::str("is {}, not the name of a grain of date-times or None").format(Entry::shown(stored->value())));
    }
    self.attr("_wall_gaps") = py::bool_(true);
    self.attr("_time_granularity") = stored->value();
  }
  // The series columns that held no missing value: a list of the event columns and the gap column.
  std::optional<Entry> complete = Entry(a["variables"]).find("complete_columns");
  if (!complete) return self;
  complete->list();
  py::set series;
  for (py::handle name : self.attr("event_cols")) series.add(name);
  series.add(derived(self.attr("time_idx"), "_diff"));
  for (py::handle name : complete->value()) {
    if (PyObject_Hash(name.ptr()) == -1) {
      PyErr_Clear();
    } else if (series.contains(name)) {
      continue;
    }
    complete->refuse(py::str("names {}, which is neither an event column nor the gap column").format(Entry::shown(name)));
  }
  self.attr("_complete_columns") = py::list(complete->value());
  return self;
}

void export_model(py::object self, const Bound& a) {
  self.attr("_export_file")(a["fp"], a["title"], a["description"], a["author"]);
}

py::object import_model(py::object cls, const Bound& a) { return cls.attr("_import_file")(a["fp"]); }

}  // namespace

PYBIND11_MODULE(brisel, m) {
  const Uses& u = uses();
  core::ClassBuilder b(m, "EventSynthesizer", {u.base},
                       "Learns irregular event sequences of entities and generates new entities event by event.");
  // A synthesizer restored from a file written before the grain was learned answers these.
  b.attr("_wall_gaps", py::bool_(false)).attr("_time_granularity", py::none());
  // And this, from a file written before an entity's end was kept: its steps are given back as drawn.
  b.attr("_complete_columns", py::none());
  b.def("__init__",
        {Param("df"), Param("id_idx"), Param("time_idx"), Param("event_cols", py::none()),
         Param("const_cols", py::none()), Param("exog_cols", py::none()), Param("sample_cols", py::none()),
         Param("config", py::none()), Param("associations", py::none())},
        synthesizer_init)
      .def("preprocess_df", {Param("df"), Param("pad", py::bool_(true))}, preprocess_df,
           "The frame transformed into the padded event sequences of each entity.")
      .def("_split_df_model", {Param("df_model")}, split_df_model)
      .def("synthesize",
           {Param("n"), Param("produce_nans", py::bool_(true)), Param("id", py::none()), Param("df_const", py::none()),
            Param("df_kelm_ric", py::none()), Param("df_exogenous", py::none()),
            Param("expression_rules", py::none()), Param("df_overwrite", py::none()), Param("impute", py::bool_(false))},
           synthesize,
           "Generates the event sequence of an entity, at most n events: the entity ends where the engine "
           "generates the end it learned.\n\n"
           "With id, the entity's latent and constants are drawn from the identifier alone (the same in every "
           "process); df_const may give any of the constant columns (in one row), which are kept, and the others "
           "are drawn. df_overwrite gives values of the event columns to impose, one row per step; with impute "
           "only its non-missing values are imposed and the other steps keep the generated values.")
      .def("_get_variables", {}, get_variables)
      .def_staticmethod("_from_dict", {Param("variables")}, from_dict)
      .def("export_model",
           {Param("fp"), Param("title", py::str("EventSynthesizer")), Param("description", py::none()),
            Param("author", py::none())},
           export_model,
           "Writes what the synthesizer learned to a model file (a path, an os.PathLike or an open binary file).")
      .def_classmethod("import_model", {Param("fp")}, import_model,
                       "Reads a synthesizer back from a model file (a path, an os.PathLike or an open binary file).");
  own().synthesizer = b.finish();
}

}  // namespace orvane::complex::brisel
