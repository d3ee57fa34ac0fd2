// Post-processing of the difference transformer: synthetic difference rows regrouped into new
// entities of requested row counts, their transitions turned back into categories and their
// differences into running sums from per-category start values.
#include <cmath>
#include <unordered_map>

#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "orvane/transformer/kelmric/kelmric.h"
#include "orvane/transformer/kelmric/kernels.h"

namespace orvane::transformer::kelmric::postprocess {
namespace {

using core::Bound;
using core::Param;
using core::PyType;

// Python's str.format fills the braces in these texts, so their number and order must agree with
// the arguments at the calls to check.
constexpr const char* kNoCategory =
    "One of the inputted desired categories '{}' does not exist in thesynthetic dataset's categories '{}'.";
constexpr const char* kNotPositive =
    "Cannot have a negative category count value but one category count value was < 0: '{}'";
constexpr const char* kTooFew =
    "Require {} synthetic rows to be generated but only {} synthetic records are available. Please synthesize more.";
constexpr const char* kTakeTooFew = "More rows required for num_rows = {} category. Have {} rows but require {} rows.";
constexpr const char* kBadJoin =
    "{} and num_repetitions should match in all cases from a correct join but they do not match";
constexpr const char* kRowCount = "Expected to have {} rows but actually have {}";
// Serves as a column name as well as a word in kBadJoin: construct_joined adds the column to
// compare it with the category, and postprocess drops it at the end.
constexpr const char* kRepetitions = "num_repetitions";

// The borrow does not look at the type, so check_arg has to come before it. The helper methods
// take their counts through here because Python can call them directly, without going through
// postprocess.
py::dict counts_arg(py::handle counts) {
  core::check_arg(counts, "desired_category_counts", PyType::Dict);
  return py::reinterpret_borrow<py::dict>(counts);
}

// No base object is given, so pybind11 copies the values and the array outlives the vector.
py::array_t<int64_t> int64_array(const std::vector<int64_t>& v) {
  return py::array_t<int64_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Counts hold whole numbers of entities: a fraction or a text would otherwise fail deep inside
// the repetition with a message that names neither the category nor the count.
void check_whole_counts(const py::dict& counts) {
  // Stops at the first count that is not an int. A count of 2.0 is refused here, although
  // category_of accepts 2.0 as a category.
  for (auto item : counts) {
    if (!core::is_exact(item.second, PyType::Int)) {
      core::raise_type_error(core::format(
          "desired_category_counts maps category %.200s to %.200s, which is not a number of entities (an int)",
          core::repr_cut(item.first).c_str(), core::repr_cut(item.second).c_str()));
    }
  }
}

// A category is an entity's row count.  Counts taken from a column that holds a missing value are
// floats, so a whole float reads as that integer; anything else names no row count.
py::object category_of(py::handle key) {
  PyObject* k = key.ptr();
  // An integer, or an object with __index__ such as a numpy integer, comes back as the very same
  // object; whole_categories relies on that identity.
  if (PyLong_Check(k) || (!PyFloat_Check(k) && PyIndex_Check(k))) return py::reinterpret_borrow<py::object>(key);
  // numpy's float64 derives from Python's float but float32 does not, hence the second test.
  if (PyFloat_Check(k) || py::isinstance(key, uses().numpy.attr("floating"))) {
    const double v = py::float_(py::reinterpret_borrow<py::object>(key)).cast<double>();
    // 3.0 becomes 3, while 2.5, NaN and infinity fall through to the error.
    if (std::isfinite(v) && std::trunc(v) == v) return py::int_(py::float_(v));
  }
  core::raise(PyExc_ValueError,
              py::str("desired_category_counts holds the category {}, which is not a whole number of rows.")
                  .format(py::str(core::repr_cut(key))));
}

// The counts with every category an integer; the very mapping when all already are.
py::dict whole_categories(const py::dict& counts) {
  bool all = true;
  // Pointers are compared because 3 and 3.0 are equal in Python, so an equality test would let a
  // float pass. After the first key that differs the rest are skipped; the second loop converts
  // them and raises for a bad one.
  for (auto item : counts) all = all && category_of(item.first).ptr() == item.first.ptr();
  if (all) return counts;
  py::dict out;
  // Two keys cannot merge here: 3 and 3.0 are equal and hash alike, so one dict cannot hold both.
  // Insertion order is kept, and it later sets the order of the new entities.
  for (auto item : counts) out[category_of(item.first)] = item.second;
  return out;
}

// --- checks ---------------------------------------------------------------------------------------

void verify_counts(py::object self, const Bound& a) {
  py::dict counts = counts_arg(a["desired_category_counts"]);
  py::list present(uses().pandas.attr("unique")(a["df_synth"][self.attr("category_column")]));
  py::list keys(counts.attr("keys")()), values(counts.attr("values")());
  bool all = true;
  // Membership goes by Python equality, so the category 3 is found in a column that holds 3.0.
  for (py::handle k : keys) all = all && present.contains(k);
  check(all, py::str(kNoCategory).format(keys, present));
  bool positive = true;
  // Zero is refused as well as negative numbers: a category without entities has to be left out of
  // the mapping.
  for (py::handle v : values) positive = positive && py::reinterpret_borrow<py::object>(v) > py::int_(0);
  check(positive, py::str(kNotPositive).format(values));
}

void verify_enough(py::object self, const Bound& a) {
  py::dict counts = counts_arg(a["desired_category_counts"]);
  py::object available = a["df_synth"][self.attr("category_column")].attr("value_counts")();
  for (auto item : counts) {
    py::object k = py::reinterpret_borrow<py::object>(item.first);
    // An entity of category k uses k + 1 synthetic rows: k that stay and one first row that
    // carries the start value and is dropped by postprocess. Five entities of category 3 need (3 +
    // 1) * 5 = 20 rows.
    py::object needed = (k + py::int_(1)) * py::reinterpret_borrow<py::object>(item.second);
    // A category absent from the column counts as 0 rows, so a positive need fails the comparison
    // with a clear message.
    py::object have = available.attr("get")(k, 0);
    check(have >= needed, py::str(kTooFew).format(needed, have));
  }
}

// --- the joined frame -----------------------------------------------------------------------------

// Each category's rows are taken from its own block of the frame sorted by category, wherever
// that block lies: the counts may list their categories in any order and skip any.
py::object get_indexes_to_keep(py::object, const Bound& a) {
  py::dict counts = counts_arg(a["desired_category_counts"]);
  py::object synthetic = a["synthetic_rows_per_category"], repetitions = a["repetition_rows_per_category"];
  py::object by_category = synthetic.attr("sort_index")();
  // The running total less the category's own count is where its block begins. With 9 rows of
  // category 2 and 8 of category 3 the totals are 9 and 17, and the blocks start at 0 and 9.
  py::object starts = by_category.attr("cumsum")() - by_category;
  std::vector<int64_t> positions;
  for (auto item : counts) {
    py::object available = synthetic.attr("get")(item.first, 0);
    py::object needed = repetitions.attr("get")(item.first, 0);
    // Without this test the positions would run on into the next category's block and hand out its
    // rows.
    check(available >= needed, py::str(kTakeTooFew).format(item.first, available, needed));
    const auto start = starts.attr("get")(item.first, 0).cast<int64_t>();
    const auto count = needed.cast<int64_t>();
    // Positions follow the order of the counts. construct_joined repeats its ids in that same
    // order, and the two halves are later set side by side row by row.
    for (int64_t i = 0; i < count; ++i) positions.push_back(start + i);
  }
  return core::to_numpy(std::move(positions)).attr("tolist")();
}

// Builds two halves of equal height, the repeated ids and the synthetic rows chosen for them, and
// glues them together by position. The ids must be as many as the entities in the counts, since
// numpy's repeat pairs them one to one.
py::object construct_joined(py::object self, const Bound& a) {
  py::dict counts = counts_arg(a["desired_category_counts"]);
  const Uses& u = uses();
  py::object cat = self.attr("category_column"), uid = self.attr("unique_id_column");
  std::vector<int64_t> rows_per_entity;
  for (auto item : counts) {
    // Counts of {2: 2, 3: 1} give 3, 3, 4: two entities of three rows and one of four, ten rows in
    // all.
    const auto k = category_of(item.first).cast<int64_t>(), n = item.second.cast<int64_t>();
    rows_per_entity.insert(rows_per_entity.end(), static_cast<size_t>(n), k + 1);
  }
  py::array_t<int64_t> reps = int64_array(rows_per_entity);
  py::object ids = a["df_unique_ids"][uid].attr("to_numpy")();
  py::dict repetition;
  repetition[uid] = u.numpy.attr("repeat")(ids, reps);
  // With 3, 3, 4 this column reads 2 six times and then 3 four times, which is the category
  // expected in the synthetic row beside it.
  repetition[kRepetitions] = u.numpy.attr("repeat")(reps - py::int_(1), reps);
  py::object rep = u.pandas.attr("DataFrame")(repetition);

  // A stable sort keeps the synthetic order inside a category, so the rows taken are the first
  // ones of that category.
  py::object sorted = a["df_synth"].attr("sort_values")(cat, py::arg("kind") = "mergesort");
  py::object positions = self.attr("_get_indexes_to_keep")(counts, sorted[cat].attr("value_counts")(),
                                                           rep[kRepetitions].attr("value_counts")());
  py::object taken = sorted.attr("take")(positions);
  // concat along the columns aligns by label. The taken rows still carry their old labels, so
  // without fresh ones they would be matched to the wrong ids.
  taken.attr("index") = u.pandas.attr("RangeIndex")(py::len(taken));
  py::object joined = u.pandas.attr("concat")(py::make_tuple(rep, taken), py::arg("axis") = 1);
  // Proves that the two halves were listed in the same category order; one row of another category
  // is enough to fail it.
  bool match = core::truth(joined[cat].attr("eq")(joined[kRepetitions]).attr("all")());
  check(match, py::str(kBadJoin).format(cat));
  return joined;
}

// --- undifferencing -------------------------------------------------------------------------------

// Each row takes the category its transition leads to: the one its differences were learned
// with.
py::object undiff_categorical(py::object self, const Bound& a) {
  py::dict columns = self.attr("categorical_columns_to_diff_map");
  py::object df = a["df_synth"];
  // With nothing to turn back the frame itself is returned, not a copy.
  if (py::len(columns) == 0) return df;
  const Uses& u = uses();
  // A shallow copy takes the new columns without adding them to the frame passed in, while the
  // existing data need not be duplicated.
  py::object out = pd::copy(df, /*deep=*/false);
  // A merge numbers its result afresh, so the lookup path starts from the same labels 0, 1, 2 and
  // on. undiff_continuous later finds the first rows by label.
  out.attr("index") = u.pandas.attr("RangeIndex")(py::len(out));
  py::dict tables = self.attr("categorical_column_mappings");
  for (auto item : columns) {
    py::object table = tables[item.first];
    py::str current = py::str("{}_2").format(item.first);
    py::object keys = u.pandas.attr("Index")(table[item.second]);
    // The quick lookup needs one table row per transition and a free column name. Otherwise
    // pandas' merge settles repeated transitions and clashing names.
    if (pd::has_column(out, item.first) || !core::truth(keys.attr("is_unique"))) {
      py::list pick;
      pick.append(item.second);
      pick.append(current);
      py::dict rename;
      rename[current] = item.first;
      // Renaming before the merge brings the category led to in under the original column's name;
      // the category come from is left behind.
      py::object right = table[pick].attr("rename")(py::arg("columns") = rename);
      out = out.attr("merge")(right, py::arg("on") = item.second, py::arg("how") = "left");
      continue;
    }
    // A transition that is not in the table gets position -1. The cast fixes the width, as numpy's
    // own index type varies by platform.
    py::array_t<int64_t> at = keys.attr("get_indexer")(out[item.second]).attr("astype")("int64");
    std::vector<int64_t> rows(at.data(), at.data() + at.size());
    out.attr("__setitem__")(item.first, take(table[current].attr("to_numpy")(), rows));
  }
  return out;
}

// The start value of each new entity is the mean of its category's source rows; its first row
// takes it in place of the difference drawn for it, and the column is the running sum of the
// differences within the entity.
struct Starts {
  std::vector<int64_t> positions;  // of the first rows
  std::vector<int64_t> category;   // per first row: its index among the requested categories, -1 none
  // The requested categories as doubles, in the order of the counts. The means are computed from
  // this list, so an index in category also picks the matching mean.
  std::vector<double> requested;
};

Starts starts_of(py::object df, py::handle first_rows, const py::dict& counts, py::handle cat) {
  Starts s;
  for (auto item : counts) s.requested.push_back(py::float_(py::reinterpret_borrow<py::object>(item.first)).cast<double>());
  // first_rows holds index labels, while the kernels work on positions in plain arrays, so the
  // labels are translated once here.
  py::array_t<int64_t> at = df.attr("index").attr("get_indexer")(first_rows).attr("astype")("int64");
  s.positions.assign(at.data(), at.data() + at.size());
  for (size_t i = 0; i < s.positions.size(); ++i) {
    // get_indexer marks an unknown label with -1, which would otherwise be used as an array
    // position; the error names the label itself.
    if (s.positions[i] < 0) core::raise_key_error(py::list(py::reinterpret_borrow<py::object>(first_rows))[i]);
  }
  // Missing categories become NaN, which equals nothing, so the search in the map fails and the
  // entity gets -1 and a missing start.
  py::array cats = df[cat].attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
  auto* c = static_cast<const double*>(cats.data());
  std::unordered_map<double, int64_t> where;
  for (size_t j = 0; j < s.requested.size(); ++j) where.emplace(s.requested[j], static_cast<int64_t>(j));
  for (int64_t p : s.positions) {
    auto it = where.find(c[p]);
    s.category.push_back(it == where.end() ? -1 : it->second);
  }
  return s;
}

// A column may be a strided view into a wider block. The callers read it through a raw pointer, so
// it is made contiguous first.
py::array floats_of(py::handle column) {
  return uses().numpy.attr("ascontiguousarray")(
      column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan()));
}

// Time spans as int64 nanoseconds; numbers are read as nanoseconds too.
py::array nanoseconds_of(py::handle column) {
  // A column that already holds time spans goes through unconverted; to_timedelta reads plain
  // numbers as nanoseconds by default.
  const Uses& u = uses();
  py::object spans = pd::dtype_kind(column) == 'm' ? py::reinterpret_borrow<py::object>(column)
                                                   : u.pandas.attr("to_timedelta")(column);
  return u.numpy.attr("ascontiguousarray")(py::object(spans).attr("to_numpy")()).attr("view")("int64");
}

// Source and source_categories must run row for row, as both come from df_augmented. For a mean of
// 10 and differences 7, 2, -1 in one entity, the 7 is replaced and the sums are 10, 12, 11.
void rebuild_numbers(py::object df, py::handle c, py::handle d, py::handle source, const Starts& s,
                     const std::vector<int64_t>& groups, const std::vector<double>& source_categories) {
  py::array x = floats_of(source);
  const std::vector<double> means = means_by_category(source_categories.data(), static_cast<const double*>(x.data()),
                                                      static_cast<int64_t>(x.size()), s.requested);
  py::array diffs = floats_of(df[d]);
  auto* from = static_cast<const double*>(diffs.data());
  // Works on a copy, so the frame's own buffer is not written to while its column is still in use.
  std::vector<double> firsted(from, from + diffs.size());
  for (size_t i = 0; i < s.positions.size(); ++i) {
    firsted[s.positions[i]] = s.category[i] < 0 ? pd::nan().cast<double>() : means[s.category[i]];
  }
  // The sums have to be taken before firsted is moved away into its numpy array.
  std::vector<double> sums = running_sums(groups.data(), firsted.data(), static_cast<int64_t>(firsted.size()));
  df.attr("__setitem__")(d, core::to_numpy(std::move(firsted)));
  df.attr("__setitem__")(c, core::to_numpy(std::move(sums)));
}

// Date-times and time spans in nanoseconds: exact sums, and the source's own zone.
void rebuild_times(py::object df, py::handle c, py::handle d, py::handle source, const Starts& s,
                   const std::vector<int64_t>& groups, const std::vector<double>& source_categories) {
  const Uses& u = uses();
  const bool dates = pd::dtype_kind(source) == 'M';
  // For a zoned source, values gives UTC instants, so means and sums are formed in UTC and the
  // zone is put back at the end.
  py::array x = u.numpy.attr("ascontiguousarray")(source.attr("values")).attr("view")("int64");
  const std::vector<int64_t> means = means_by_category_ns(
      source_categories.data(), static_cast<const int64_t*>(x.data()), static_cast<int64_t>(x.size()), s.requested);
  py::array diffs = nanoseconds_of(df[d]);
  auto* from = static_cast<const int64_t*>(diffs.data());
  std::vector<int64_t> firsted(from, from + diffs.size());
  for (size_t i = 0; i < s.positions.size(); ++i) {
    // An entity without a requested category starts from the missing time, the counterpart of NaN
    // in rebuild_numbers.
    firsted[s.positions[i]] = s.category[i] < 0 ? kNaT : means[s.category[i]];
  }
  std::vector<int64_t> sums = running_sums_ns(groups.data(), firsted.data(), static_cast<int64_t>(firsted.size()));
  df.attr("__setitem__")(d, core::to_numpy(std::move(firsted)).attr("view")("timedelta64[ns]"));
  py::object rebuilt = core::to_numpy(std::move(sums)).attr("view")(dates ? "datetime64[ns]" : "timedelta64[ns]");
  py::object zone = dates ? py::getattr(source.attr("dtype"), "tz", py::none()) : py::none();
  if (!zone.is_none()) {
    // Assigning a Series aligns it by label, so it is built on the frame's own index to put each
    // value back in its row.
    rebuilt = pd::in_zone(pd::series(rebuilt, py::none(), df.attr("index")), zone);
  }
  df.attr("__setitem__")(c, rebuilt);
}

// Writes into the frame it is given and returns that same frame. The means come from df_augmented,
// not from the synthetic rows.
py::object undiff_continuous(py::object self, const Bound& a) {
  py::dict counts = counts_arg(a["desired_category_counts"]);
  py::object df = a["df_synth"];
  py::dict columns = self.attr("continuous_columns_to_diff_map");
  if (py::len(columns) == 0) return df;
  py::object cat = self.attr("category_column");
  // Start positions, groups and source categories do not depend on the column being rebuilt, so
  // they are worked out once before the loop.
  const Starts s = starts_of(df, a["first_rows_of_each_person_idx"], counts, cat);
  const std::vector<int64_t> groups = factorize(df[self.attr("unique_id_column")]).first;
  py::object augmented = self.attr("df_augmented");
  py::array source_cats = floats_of(augmented[cat]);
  auto* sc = static_cast<const double*>(source_cats.data());
  const std::vector<double> categories(sc, sc + source_cats.size());
  for (auto item : columns) {
    py::object source = augmented[item.first];
    const char kind = pd::dtype_kind(source);
    // Times take the integer route because doubles are too coarse: nanoseconds since 1970 for
    // present dates exceed 2^60, where neighbouring doubles lie 256 apart.
    if (kind == 'M' || kind == 'm') rebuild_times(df, item.first, item.second, source, s, groups, categories);
    else rebuild_numbers(df, item.first, item.second, source, s, groups, categories);
  }
  return df;
}

// --- the public entry -------------------------------------------------------------------------------

py::object postprocess(py::object self, const Bound& a) {
  py::object df_synth = a["df_synth"], given = a["desired_category_counts"];
  core::check_arg(given, "desired_category_counts", PyType::Dict, /*none_ok=*/true);
  // None and an empty dict both mean the entity counts held by the object itself.
  py::dict counts = given.is_none() || py::len(given) == 0 ? py::dict(self.attr("category_counts"))
                                                           : py::reinterpret_borrow<py::dict>(given);
  check_whole_counts(counts);
  counts = whole_categories(counts);
  py::list needed;
  needed.append(self.attr("primary_id_column"));
  for (py::handle name : self.attr("diff_col_names")) needed.append(name);
  self.attr("verify_columns_exist_in_df")(df_synth, needed);
  self.attr("_verify_desired_category_counts_categories_exist_and_numbers_are_valid")(df_synth, counts);
  self.attr("_verify_there_is_enough_synthetic_data_to_recombine_desired_structures")(df_synth, counts);
  // The steps that follow work on this deep copy, so the caller's frame keeps its values.
  py::object work = pd::copy(df_synth, /*deep=*/true);

  const Uses& u = uses();
  int64_t entities = 0, rows = 0;
  for (auto item : counts) {
    entities += item.second.cast<int64_t>();
    // For {2: 2, 3: 1} this gives 3 entities and 2 * 2 + 3 * 1 = 7 rows. The joined frame has 10,
    // and dropping one first row per entity leaves 7.
    rows += item.first.cast<int64_t>() * item.second.cast<int64_t>();
  }
  py::object uid = self.attr("unique_id_column");
  py::dict ids;
  ids[uid] = u.numpy.attr("arange")(1, entities + 1, py::arg("dtype") = "int64");
  // The steps are looked up on self by their Python names, so a subclass that overrides one of
  // them is respected.
  py::object joined = self.attr("_construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_performance_enhancements")(
      work, u.pandas.attr("DataFrame")(ids), counts);
  // Taken before undifferencing and used twice: to place the start values, then to drop those
  // rows. The labels must therefore still mean the same rows after the categorical step.
  py::object first = self.attr("_get_indexes_of_first_row_of_each_unique_id")(joined, uid);
  py::object out = self.attr("_undiff_categorical_columns")(joined);
  out = self.attr("_undiff_continuous_columns")(out, counts, first);
  // The first rows can go only after the running sums, which begin from the values they carry.
  out = out.attr("drop")(py::arg("index") = first);
  py::list drop;
  for (py::handle name : self.attr("diff_col_names")) drop.append(name);
  drop.append(self.attr("category_column"));
  drop.append(kRepetitions);
  out = out.attr("drop")(py::arg("columns") = drop).attr("reset_index")(py::arg("drop") = true);
  // Catches a row count changed along the way, for instance by a merge on a table that repeats a
  // transition.
  check(pd::length(out) == rows, py::str(kRowCount).format(rows, pd::length(out)));
  return out;
}

}  // namespace

// These names are also the ones the methods use to call each other through self, so a name changed
// here must be changed at those calls too.
void define(core::ClassBuilder& b) {
  b.def("postprocess_kelmric_difference_method",
        {Param("df_synth"), Param("desired_category_counts", py::none())}, postprocess)
      .def("_verify_desired_category_counts_categories_exist_and_numbers_are_valid",
           {Param("df_synth"), Param("desired_category_counts")}, verify_counts)
      .def("_verify_there_is_enough_synthetic_data_to_recombine_desired_structures",
           {Param("df_synth"), Param("desired_category_counts")}, verify_enough)
      .def("_construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_performance_enhancements",
           {Param("df_synth"), Param("df_unique_ids"), Param("desired_category_counts")}, construct_joined)
      .def_classmethod("_get_indexes_to_keep",
                       {Param("desired_category_counts"), Param("synthetic_rows_per_category"),
                        Param("repetition_rows_per_category")},
                       get_indexes_to_keep)
      .def("_undiff_categorical_columns", {Param("df_synth")}, undiff_categorical)
      .def("_undiff_continuous_columns",
           {Param("df_synth"), Param("desired_category_counts"), Param("first_rows_of_each_person_idx")},
           undiff_continuous);
}

}  // namespace orvane::transformer::kelmric::postprocess
