// The time-series difference transformer, `KelmricDifferenceTransformer`: it sorts a frame of
// multi-row entities by identifier and time, tags each row with its entity's row count and turns
// chosen columns into first differences and category transitions (here), rebuilds synthetic
// entities of requested sizes (kelmric/postprocess.cpp) and finds the longest chain of rows whose
// transitions connect (kelmric/search.cpp).  A Python-level class; the loops over rows are native
// (kelmric/kernels.cpp, kelmric/paths.cpp).
#include "orvane/transformer/kelmric/kelmric.h"

#include "core/cells.h"
#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "orvane/transformer/kelmric/kernels.h"

namespace orvane::transformer::kelmric {
namespace {

using core::Bound;
using core::Param;
using core::PyType;

// The placeholders are filled by Python's str.format, first with the set of wanted names and then
// with the frame's columns.
constexpr const char* kMissingColumn = "One of the columns '{}' does not exist in the dataframe '{}'.";
constexpr const char* kDuplicateColumns =
    "Input DataFrame contains duplicate columns. Ensure each column has a unique name.";

// --- column checks, free names, date conversion, the split ------------------------------------

py::object verify_columns_exist_in_df(py::object, const Bound& a) {
  core::check_arg(a["columns"], "columns", PyType::List);
  py::object df = a["df"];
  // Sets make the test independent of order and repetition, so a name listed twice counts once. An
  // empty list passes, because nothing is left to be absent.
  py::set wanted(a["columns"]);
  py::set present(df.attr("columns"));
  bool all = true;
  for (py::handle name : wanted) all = all && present.contains(name);
  check(all, py::str(kMissingColumn).format(wanted, df.attr("columns")));
  return py::none();
}

// Tries the desired name first and then numbered variants of it. With columns X and X_1 present, X
// becomes X_2: the counter is appended to the desired name, not to the last candidate, so X_1_1
// never arises.
py::object get_safe_column_name(py::object, const Bound& a) {
  py::object desired = a["desired_column_name"];
  core::check_arg(desired, "desired_column_name", PyType::Str);
  py::object columns = a["df"].attr("columns");
  py::object candidate = desired;
  for (int64_t counter = 1; core::truth(columns.attr("__contains__")(candidate)); ++counter) {
    candidate = py::str("{}_{}").format(desired, counter);
  }
  return candidate;
}

// Every column is parsed before any is written back, so a value that cannot be parsed leaves the
// frame as it was.
py::object convert_columns_to_time_dtype(py::object, const Bound& a) {
  // The columns are replaced in the frame passed in, and that same frame is returned. The
  // constructor therefore passes its shallow copy, which keeps the caller's frame unchanged at
  // that point.
  py::object df = a["df"], columns = a["kelmric_columns"];
  core::check_arg(columns, "kelmric_columns", PyType::List);
  py::list parsed;
  for (py::handle name : columns) parsed.append(pd::to_datetime(df[name]));
  for (size_t i = 0; i < py::len(columns); ++i) df.attr("__setitem__")(columns[py::int_(i)], parsed[i]);
  return df;
}

// Maps each source column to the name of its difference column, in the order given: price becomes
// price_diff, or price_diff_1 if the frame already has a price_diff. Names that are not text are
// formatted into it, so 5 gives 5_diff.
py::dict get_safe_col_diff_names(py::object self, const Bound& a) {
  core::check_arg(a["columns_to_diff"], "columns_to_diff", PyType::List);
  py::dict out;
  py::object df = self.attr("df");
  for (py::handle name : a["columns_to_diff"]) {
    out[name] = self.attr("get_safe_column_name")(df, py::str("{}_diff").format(name));
  }
  return out;
}

// Numbers (booleans excepted), date-times and time spans have differences; every other column
// (objects, categories, strings, booleans) is a category with transitions.
bool is_continuous(py::handle column) {
  // These are NumPy's kind letters: i and u for integers, f for floats, c for complex, M for
  // date-times and m for time spans. Booleans have kind b and so fall to the categories.
  const char kind = pd::dtype_kind(column);
  return kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c' || kind == 'M' || kind == 'm';
}

// The dtypes are read from self.df, so this has to run after the date conversion: a text column
// parsed into dates then counts as continuous. Both lists keep the order of columns_to_diff.
py::tuple split_columns(py::object self, const Bound&) {
  py::object df = self.attr("df");
  py::list continuous, categorical;
  for (py::handle name : self.attr("columns_to_diff")) {
    (is_continuous(df[name]) ? continuous : categorical).append(name);
  }
  return py::make_tuple(continuous, categorical);
}

// --- grouping, split, differencing, counting ---------------------------------------------------

// The row count of every row's entity: int64, or float64 with NaN where rows have no identifier.
py::object row_counts(const std::vector<int64_t>& codes, const Entities& e) {
  // A negative code marks a row without an identifier. Codes [0, 0, 1] with entity sizes [2, 1]
  // give the integers [2, 2, 1]; codes [0, 0, -1] give the floats [2.0, 2.0, NaN].
  bool missing = false;
  for (int64_t c : codes) missing = missing || c < 0;
  if (!missing) {
    std::vector<int64_t> out(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) out[i] = e.rows_of[codes[i]];
    return core::to_numpy(std::move(out));
  }
  // An int64 array has no way to hold NaN, so one missing identifier turns the whole result into
  // floats. The NaN fill stands for the rows that the loop below skips.
  std::vector<double> out(codes.size(), pd::nan().cast<double>());
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] >= 0) out[i] = static_cast<double>(e.rows_of[codes[i]]);
  }
  return core::to_numpy(std::move(out));
}

// Returns the sorted frame with the row count added as a column, and a table with one row per
// entity giving its identifier and its count. The second is what split_frames expects as
// group_counts.
py::tuple add_groupings(py::object self, const Bound&) {
  py::object id = self.attr("primary_id_column"), cat = self.attr("category_column");
  py::list by;
  by.append(id);
  by.append(self.attr("primary_kelmric_column"));
  // Sorting by identifier and then time puts each entity's rows in time order, which the later
  // step from a row to its previous one relies on. Rows without an identifier go last, and fresh
  // labels 0, 1, 2 and so on replace the old index. The result is a new frame, so self.df does not
  // gain the count column.
  py::object sorted = self.attr("df").attr("sort_values")(
      by, py::arg("kind") = "mergesort", py::arg("na_position") = "last", py::arg("ignore_index") = true);
  auto [codes, uniques] = factorize(sorted[id]);
  const Entities e = entities(codes.data(), static_cast<int64_t>(codes.size()));
  sorted.attr("__setitem__")(cat, row_counts(codes, e));
  // The identifiers and the counts are paired by position, so uniques and rows_of must follow the
  // same entity numbering.
  py::dict groups;
  groups[id] = uniques;
  groups[cat] = core::to_numpy(std::vector<int64_t>(e.rows_of));
  return py::make_tuple(sorted, uses().pandas.attr("DataFrame")(groups));
}

// Turns a mask into row positions for take: [true, false, true] gives [0, 2] when value is true
// and [1] when it is false.
py::array_t<int64_t> positions_where(py::handle mask, bool value) {
  py::object m = uses().numpy.attr("asarray")(mask, py::arg("dtype") = "bool");
  if (!value) m = uses().numpy.attr("logical_not")(m);
  return uses().numpy.attr("flatnonzero")(m);
}

// Separates the entities that have exactly one row, and so no difference to learn, from the rest.
// It reads self.df_augmented, which must be set beforehand.
py::tuple split_frames(py::object self, const Bound& a) {
  py::object id = self.attr("primary_id_column"), cat = self.attr("category_column");
  py::object groups = a["group_counts"];
  py::object single_ids = groups[id][groups[cat].attr("__eq__")(1)];
  py::object augmented = self.attr("df_augmented");
  // Rows are matched by identifier, not by their own count. Whatever is not matched goes to the
  // multi-row frame, so no row is lost between the two.
  py::object mask = augmented[id].attr("isin")(single_ids);
  py::list drop;
  drop.append(cat);
  // The count column is dropped here because it would be 1 in every row; the multi-row frame keeps
  // it as the tag of the entity's size.
  py::object single = augmented.attr("take")(positions_where(mask, true)).attr("drop")(py::arg("columns") = drop);
  py::object multi = augmented.attr("take")(positions_where(mask, false));
  return py::make_tuple(single, multi);
}

// A column's differences within entities, with the dtype pandas gives them: time spans for
// date-times and time spans, float64 for numbers.  Complex numbers take pandas' own group-wise
// difference.
py::object column_differences(py::handle column, const Entities& e, py::handle ids) {
  // The kind of the dtype picks the path, and each path returns an array with one entry per row of
  // the column, so the caller can assign it back by position.
  const Uses& u = uses();
  const char kind = pd::dtype_kind(column);
  if (kind == 'M' || kind == 'm') {
    // A zoned column's values are its UTC instants.
    py::array ns = u.numpy.attr("ascontiguousarray")(column.attr("values")).attr("view")("int64");
    auto* x = static_cast<const int64_t*>(ns.data());
    // The int64 results are reinterpreted as nanoseconds, not converted: 3600000000000 reads as
    // one hour.
    return core::to_numpy(differences_ns(x, e.previous)).attr("view")("timedelta64[ns]");
  }
  if (kind == 'c') return column.attr("groupby")(ids).attr("diff")().attr("to_numpy")();
  // Naming both the dtype and the missing value lets pandas' nullable number columns through, with
  // their missing entries as NaN. The kernel walks a raw pointer, hence the contiguous array on
  // the next line.
  py::array values = column.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = pd::nan());
  values = u.numpy.attr("ascontiguousarray")(values);
  return core::to_numpy(differences(static_cast<const double*>(values.data()), e.previous));
}

// The transitions of one categorical column: the text of each row's (previous, current) pair, and
// the table of the distinct transitions between present categories.
py::tuple column_transitions(py::handle column, const Entities& e, py::handle labels,
                             py::handle name, py::handle diff_name) {
  // Works on integer codes and turns them into text only at the end. The pairs in t are distinct
  // transitions, and pair_of_row says which one each row has, so each text is built once and
  // shared by its rows.
  Categories c = categories(column);
  const Transitions t = transitions(c.codes.data(), c.missing, e.previous);
  const core::ObjectCells items = core::object_cells(c.objects, "values");
  std::vector<py::object> reprs;
  reprs.reserve(c.first_rows.size());
  // One repr per category, taken from the first row that holds it, instead of one per row.
  for (int64_t row : c.first_rows) reprs.push_back(py::repr(items[row]));
  py::str absent("None"), open("("), comma(", "), close(")");
  std::vector<py::object> texts;
  texts.reserve(t.current.size());
  for (size_t p = 0; p < t.current.size(); ++p) {
    // A negative previous code is written as None, without quotes. Going from 'a' to 'b' reads
    // ('a', 'b'), and 'b' with nothing before it reads (None, 'b').
    py::object prev = t.previous[p] < 0 ? py::object(absent) : reprs[t.previous[p]];
    texts.push_back(py::str("").attr("join")(py::make_tuple(open, prev, comma, reprs[t.current[p]], close)));
  }
  std::vector<int64_t> previous_rows, table_pairs;
  // Each row listed in table_rows stands for one transition. The row before it supplies the
  // left-hand category, so the table holds the original objects next to the text that encodes
  // them.
  for (int64_t row : t.table_rows) {
    previous_rows.push_back(e.previous[row]);
    table_pairs.push_back(t.pair_of_row[row]);
  }
  py::dict table;
  // For a column named state the table has the columns state_1 and state_2, followed by the column
  // of texts under the name of the difference column.
  table[py::str("{}_1").format(name)] = objects_at(c.objects, previous_rows);
  table[py::str("{}_2").format(name)] = objects_at(c.objects, t.table_rows);
  table[diff_name] = objects_by_code(texts, table_pairs);
  // The table is indexed by the frame's own labels of the rows it was taken from, so an entry can
  // be traced back to its row.
  py::object index = labels.attr("take")(py::array_t<int64_t>(static_cast<py::ssize_t>(t.table_rows.size()), t.table_rows.data()));
  py::object frame = uses().pandas.attr("DataFrame")(table, py::arg("index") = index);
  return py::make_tuple(objects_by_code(texts, t.pair_of_row), frame);
}

// Adds the difference columns to the frame it is given, drops the rows whose differences are
// incomplete and then the source columns. It returns the remaining rows and one transition table
// per categorical column.
py::tuple get_diff(py::object self, const Bound& a) {
  py::object df = a["df_multi_entry_per_group"];
  py::object ids = df[self.attr("primary_id_column")];
  // The entities are numbered again because row positions in this frame differ from those in
  // df_augmented, and e.previous holds positions.
  auto [codes, uniques] = factorize(ids);
  const Entities e = entities(codes.data(), static_cast<int64_t>(codes.size()));
  std::vector<uint8_t> keep(codes.size(), 1);
  for (auto item : py::reinterpret_borrow<py::dict>(self.attr("continuous_columns_to_diff_map"))) {
    py::object diffs = column_differences(df[item.first], e, ids);
    py::array missing = uses().pandas.attr("isna")(diffs);
    auto* m = static_cast<const bool*>(missing.data());
    // A row survives only if every continuous difference is present. Differences [NaN, 3, 7] keep
    // rows 1 and 2, and a NaN in a second column at row 2 would then leave row 1 alone.
    for (size_t i = 0; i < keep.size(); ++i) keep[i] = keep[i] && !m[i];
    df.attr("__setitem__")(item.second, diffs);
  }
  py::dict tables;
  // Transitions do not touch keep. With no continuous column every row stays, including those
  // whose transition starts from None.
  for (auto item : py::reinterpret_borrow<py::dict>(self.attr("categorical_columns_to_diff_map"))) {
    py::tuple made = column_transitions(df[item.first], e, df.attr("index"), item.first, item.second);
    df.attr("__setitem__")(item.second, made[0]);
    tables[item.first] = made[1];
  }
  std::vector<int64_t> rows;
  for (size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) rows.push_back(static_cast<int64_t>(i));
  }
  // take selects by position but carries the labels along, so the remaining rows still match the
  // index of the transition tables.
  py::object kept = df.attr("take")(py::array_t<int64_t>(static_cast<py::ssize_t>(rows.size()), rows.data()));
  kept = kept.attr("drop")(py::arg("columns") = self.attr("columns_to_diff"));
  return py::make_tuple(kept, tables);
}

// Counts entities, not rows, for each entity size: entities with 1, 2, 2 and 3 rows give {2: 2, 3:
// 1}. Size 1 is left out because those entities are held in df_1_entry_per_group.
py::dict get_counts_of_categories(py::object self, const Bound&) {
  py::object id = self.attr("primary_id_column"), cat = self.attr("category_column");
  py::object counts = self.attr("df_augmented").attr("groupby")(cat)[id].attr("nunique")();
  py::dict out;
  for (auto item : counts.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    // The sizes are floats when some row has no identifier, so the conversion makes the key 2 and
    // not 2.0.
    py::int_ key(pair[0]);
    if (key.equal(py::int_(1))) continue;
    out[key] = py::int_(pair[1]);
  }
  return out;
}

// The first row of each entity (entities in ascending identifier order, missing identifiers
// none), then stably sorted by row count.
py::object first_rows_of_ids(py::object self, const Bound& a) {
  py::object df = a["df"], id_name = a["id_column_name"];
  core::check_arg(id_name, "id_column_name", PyType::Str);
  auto [codes, uniques] = factorize(df[id_name], /*sort=*/true);
  const Entities e = entities(codes.data(), static_cast<int64_t>(codes.size()));
  py::array_t<int64_t> rows(static_cast<py::ssize_t>(e.first.size()), e.first.data());
  // The frame must already carry the count column. Its value at an entity's first row serves for
  // the whole entity.
  py::object counts = df[self.attr("category_column")].attr("to_numpy")().attr("take")(rows);
  // A stable sort keeps identifier order among equal counts: entities A, B and C with 3, 2 and 3
  // rows come out as B, A, C.
  py::object order = uses().numpy.attr("argsort")(counts, py::arg("kind") = "stable");
  // The result holds index labels, not positions, so callers have to look the rows up by label.
  return df.attr("index").attr("take")(rows.attr("take")(order));
}

// --- construction --------------------------------------------------------------------------------

const core::Params& init_params() {
  static const core::Params p{Param("df"), Param("primary_id_column"), Param("primary_kelmric_column"),
                              Param("columns_to_diff"),
                              Param("columns_to_cast_to_kelmric_datatypes", py::none())};
  return p;
}

// Everything is built on a shallow copy that carries the converted date columns; the caller's
// frame receives them only once construction has succeeded.
void init(py::object self, const Bound& a) {
  // The order of the steps matters, as the methods called here take their input from attributes
  // set earlier. They are reached through self, so a Python subclass can override them.
  py::object df = a["df"], dates = a["columns_to_cast_to_kelmric_datatypes"];
  core::check_arg(a["primary_id_column"], "primary_id_column", PyType::Str);
  core::check_arg(a["primary_kelmric_column"], "primary_kelmric_column", PyType::Str);
  core::check_arg(a["columns_to_diff"], "columns_to_diff", PyType::List);
  core::check_arg(dates, "columns_to_cast_to_kelmric_datatypes", PyType::List, /*none_ok=*/true);
  py::object work = pd::copy(df, /*deep=*/false);
  // A repeated label selects a frame where every step expects a column.
  if (core::truth(work.attr("columns").attr("duplicated")().attr("any")())) core::raise_value_error(kDuplicateColumns);
  // For the duration of the construction self.df is the working copy, because the helper methods
  // read the frame from there; the last line puts the caller's frame in its place.
  self.attr("df") = work;
  self.attr("primary_id_column") = a["primary_id_column"];
  self.attr("primary_kelmric_column") = a["primary_kelmric_column"];
  self.attr("columns_to_diff") = a["columns_to_diff"];
  self.attr("kelmric_columns") = dates;

  py::list needed;
  needed.append(a["primary_id_column"]);
  needed.append(a["primary_kelmric_column"]);
  for (py::handle name : a["columns_to_diff"]) needed.append(name);
  self.attr("verify_columns_exist_in_df")(work, needed);
  // None and an empty list both mean that there is nothing to convert, in which case the caller's
  // frame is not written to at all.
  const bool convert = !dates.is_none() && py::len(dates) > 0;
  if (convert) {
    self.attr("verify_columns_exist_in_df")(work, dates);
    self.attr("df") = self.attr("convert_columns_to_time_dtype")(work, dates);
  }
  // The free names are chosen once the frame has its final columns, and before the grouping step,
  // which writes the count column under this name.
  self.attr("category_column") = self.attr("get_safe_column_name")(self.attr("df"), "NUM_GROUP_ENTRIES");
  self.attr("unique_id_column") = self.attr("get_safe_column_name")(self.attr("df"), "UNIQUE_ID");
  py::tuple split = self.attr("_split_columns_to_diff_into_continuous_and_categorical")();
  self.attr("continuous_columns_to_diff") = split[0];
  self.attr("categorical_columns_to_diff") = split[1];
  py::dict continuous = self.attr("_get_safe_col_diff_names")(split[0]);
  py::dict categorical = self.attr("_get_safe_col_diff_names")(split[1]);
  // Both maps must be in place before _get_diff, which reads them to learn which columns to
  // process and where to write the results.
  self.attr("continuous_columns_to_diff_map") = continuous;
  self.attr("categorical_columns_to_diff_map") = categorical;
  py::list names;
  for (auto item : continuous) names.append(item.second);
  for (auto item : categorical) names.append(item.second);
  self.attr("diff_col_names") = names;

  py::tuple grouped = self.attr("_add_groupings_defined_by_number_of_entries")();
  // Set before the split and the category counts, since both read df_augmented from self.
  self.attr("df_augmented") = grouped[0];
  py::tuple parts = self.attr("_split_df_into_single_and_multi_entry_dfs")(grouped[1]);
  self.attr("df_1_entry_per_group") = parts[0];
  py::tuple diffed = self.attr("_get_diff")(parts[1]);
  self.attr("df_multi_entry_per_group_diff") = diffed[0];
  self.attr("categorical_column_mappings") = diffed[1];
  self.attr("category_counts") = self.attr("_get_counts_of_categories")();

  // The converted frame has to be picked up before self.df is reassigned. Only the date columns
  // are written back, and self.df then refers to the caller's own frame object, not to a copy.
  py::object converted = self.attr("df");
  if (convert) {
    for (py::handle name : dates) df.attr("__setitem__")(name, converted[name]);
  }
  self.attr("df") = df;
}

}  // namespace

PYBIND11_MODULE(kelmric, m) {
  uses();
  core::ClassBuilder b(
      m, "KelmricDifferenceTransformer", {},
      "Prepares a frame of entities spread over several rows for a synthesizer that learns rows "
      "one by one: first differences and category transitions within each entity, tagged with "
      "the entity's row count; rebuilds synthetic entities of requested sizes from such rows.");
  b.def("__init__", init_params(), init)
      .def_classmethod("verify_columns_exist_in_df", {Param("df"), Param("columns")}, verify_columns_exist_in_df)
      .def_classmethod("get_safe_column_name", {Param("df"), Param("desired_column_name")}, get_safe_column_name)
      .def_classmethod("convert_columns_to_time_dtype", {Param("df"), Param("kelmric_columns")},
                       convert_columns_to_time_dtype)
      .def("_get_safe_col_diff_names", {Param("columns_to_diff")}, get_safe_col_diff_names)
      .def("_split_columns_to_diff_into_continuous_and_categorical", {}, split_columns)
      .def("_add_groupings_defined_by_number_of_entries", {}, add_groupings)
      .def("_split_df_into_single_and_multi_entry_dfs", {Param("group_counts")}, split_frames)
      .def("_get_diff", {Param("df_multi_entry_per_group")}, get_diff)
      .def("_get_counts_of_categories", {}, get_counts_of_categories)
      .def("_get_indexes_of_first_row_of_each_unique_id", {Param("df"), Param("id_column_name")},
           first_rows_of_ids);
  // The methods for rebuilding entities and for the chain search are added to the same builder, so
  // both calls must come before finish.
  postprocess::define(b);
  search::define(b);
  py::object cls = b.finish();
  // Reading the class __dict__ gives the method's wrapper without binding it, and __func__ is the
  // plain function inside. It is kept so that native code can call it directly, and it exists only
  // once the class is finished.
  own().join_df = cls.attr("__dict__")["join_df"].attr("__func__");
}

}  // namespace orvane::transformer::kelmric
