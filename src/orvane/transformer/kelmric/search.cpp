// Path discovery of the difference transformer: each row's transition as an edge between two
// categories, the join of paths that connect, the linear, doubling and combined search rounds,
// and the longest path found.  The frames of paths hold lists of row numbers; the joins run
// natively over category codes (kelmric/paths.cpp) and build lists only for what they hand back.
#include <algorithm>
#include <cmath>

#include "core/cells.h"
#include "core/args.h"
#include "core/bridge.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/pandas.h"
#include "orvane/transformer/kelmric/kelmric.h"
#include "orvane/transformer/kelmric/paths.h"

namespace orvane::transformer::kelmric::search {
namespace {

using core::Bound;
using core::Param;
using core::PyType;

constexpr const char* kOneCategory =
    "Currently consistent paths created via only 1 category are supported, but multiple categories "
    "with potential paths are present in the current dataset: '{}'.";
constexpr const char* kLinearStop =
    "The previous max path length was {} and this did not change in the last iteration which means we "
    "have reached the longest length possible so the loop will stop early.";
constexpr const char* kRound =
    "The previous max path length was {} and the last iteration resulted in {} rows produced and max path length {}{}";
constexpr const char* kReturnPrevious = " so returning the previous iteration instead.";
constexpr const char* kSwitch = " so switching to linear expansion instead.";
constexpr const char* kLinearEnd = "End of linear run too";
constexpr const char* kNoStart = "There are no paths to search: the starting frame has no rows.";
constexpr const char* kNoPaths = "There is no path to retrieve: the frame of paths has no rows.";
// How many of the longest paths a round of the combined search carries on. It bounds the next
// join: at most ten paths are extended, however many the last round produced.
constexpr int64_t kKept = 10;

// --- frames of paths and their native form -----------------------------------------------------

// The row numbers of one cell: a list (of a derived type too) or a single number.
void cell_entries(py::handle cell, std::vector<int64_t>& out) {
  // Clearing first lets callers reuse one buffer from cell to cell.
  out.clear();
  if (PyList_Check(cell.ptr())) {
    for (py::handle item : py::reinterpret_borrow<py::list>(cell)) out.push_back(whole_number(item, "a path"));
  } else {
    out.push_back(whole_number(cell, "a path"));
  }
}

// Paths read from a frame's list column, with the category codes each begins and ends at.
Paths read_paths(py::handle cells, const std::vector<int64_t>& left, const std::vector<int64_t>& right) {
  // Both code vectors need one entry per cell. The array is kept in a local because the cells are
  // read from it throughout the loop.
  py::array objects = values_of(cells, /*as_object=*/true);
  const core::ObjectCells items = core::object_cells(objects, "values");
  Paths p;
  std::vector<int64_t> entries;
  for (py::ssize_t i = 0; i < objects.size(); ++i) {
    cell_entries(items[i], entries);
    // A path just read is its own source at both ends, and its row number is its label.
    p.add(entries.data(), static_cast<int64_t>(entries.size()), left[i], right[i], i, i, i);
  }
  return p;
}

// Codes of two category columns over one sorted set of categories (a missing one: -1).
std::pair<std::vector<int64_t>, std::vector<int64_t>> joint_codes(py::handle a, py::handle b, int64_t* keys) {
  // The columns are coded together so that equal categories get equal codes. For x, y and y, z the
  // codes are 0, 1 and 1, 2 with three keys. Sorting the categories gives the join its ascending
  // order.
  const Uses& u = uses();
  py::object both = u.pandas.attr("concat")(py::make_tuple(a.attr("reset_index")(py::arg("drop") = true),
                                                           b.attr("reset_index")(py::arg("drop") = true)),
                                            py::arg("ignore_index") = true);
  auto [codes, uniques] = factorize(both, /*sort=*/true);
  *keys = static_cast<int64_t>(py::len(uniques));
  // The first n codes belong to the first column and the rest to the second, whatever the lengths
  // of the two.
  const auto n = static_cast<size_t>(pd::length(a));
  return {std::vector<int64_t>(codes.begin(), codes.begin() + n), std::vector<int64_t>(codes.begin() + n, codes.end())};
}

py::object paths_frame(const Paths& p, py::handle left_values, py::handle right_values, py::handle left,
                       py::handle right, py::handle index) {
  const Uses& u = uses();
  // numpy fills a new object array with None, so there is a valid object in every slot to release
  // below.
  py::array lists = u.numpy.attr("empty")(static_cast<py::ssize_t>(p.size()), py::arg("dtype") = "object");
  PyObject** items = core::writable_object_cells(lists, "values");
  for (int64_t i = 0; i < p.size(); ++i) {
    py::list entries(p.length(i));
    for (int64_t j = 0; j < p.length(i); ++j) entries[j] = py::int_(p.begin(i)[j]);
    Py_XDECREF(items[i]);
    // The slot takes over the list's reference. Both reference counts are changed by hand, so the
    // interpreter lock must be held here.
    items[i] = entries.release().ptr();
  }
  py::dict columns;
  // End categories are fetched through the source rows instead of being decoded, so they keep the
  // values of the original column. A source of -1 stands for an end without a category row.
  columns[left] = take(left_values, p.left_source);
  columns[right] = take(right_values, p.right_source);
  columns[index] = lists;
  // Labels are positions among all combinations, so dropped ones leave gaps: if the second of
  // three is dropped, the index reads 0, 2.
  py::object labels = u.pandas.attr("Index")(core::to_numpy(std::vector<int64_t>(p.labels)));
  return u.pandas.attr("DataFrame")(columns, py::arg("index") = labels);
}

// The number of entries of each path, the filler counted (as the searches measure); the longest,
// NaN for a frame without rows.
py::object longest_length(py::handle df, py::handle index) {
  // Used by the linear and exponential searches. A cell that is not a list counts as one entry.
  py::array objects = values_of(df[index], /*as_object=*/true);
  const core::ObjectCells items = core::object_cells(objects, "values");
  if (objects.size() == 0) return pd::nan();
  int64_t longest = 0;
  for (py::ssize_t i = 0; i < objects.size(); ++i) {
    longest = std::max<int64_t>(longest, PyList_Check(items[i]) ? PyList_GET_SIZE(items[i]) : 1);
  }
  return py::int_(longest);
}

// The rows of each path: its entries but the filler.
std::vector<int64_t> rows_of(py::handle cells) {
  // The combined search measures by this: [4, 7, -1] has two rows here, while longest_length gives
  // it three.
  py::array objects = values_of(cells, /*as_object=*/true);
  const core::ObjectCells items = core::object_cells(objects, "values");
  std::vector<int64_t> out, entries;
  for (py::ssize_t i = 0; i < objects.size(); ++i) {
    cell_entries(items[i], entries);
    out.push_back(static_cast<int64_t>(std::count_if(entries.begin(), entries.end(), [](int64_t e) { return e != -1; })));
  }
  return out;
}

int64_t limit_of(py::handle value) {
  // PyNumber_Index refuses a float, so a limit such as 2.5 is an error instead of being cut to 2.
  py::object index = core::steal(PyNumber_Index(value.ptr()));
  long long v = PyLong_AsLongLong(index.ptr());
  // -1 is also a legal value, so it means failure only when Python has an error set, as for a
  // number too large for 64 bits.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The ending fills the last pair of braces and tells what the search does next.
void print_round(py::handle current, py::handle rows, py::handle longest, const char* ending) {
  core::print(py::str(kRound).format(current, rows, longest, ending).cast<std::string>());
}

// --- joins ------------------------------------------------------------------------------------------

py::object make_element_a_list(py::object, const Bound& a) {
  py::object item = a["item"];
  // A list comes back as the same object, not a copy.
  if (PyList_Check(item.ptr())) return item;
  py::list out;
  out.append(item);
  return out;
}

// Joins where a path of df_l ends and a path of df_r begins: the right column of the one against
// the left column of the other, coded over one set of categories.
py::object join_df(py::object, const Bound& a) {
  for (const char* name : {"left", "right", "index"}) core::check_arg(a[name], name, PyType::Str);
  py::object df_l = a["df_l"], df_r = a["df_r"];
  py::object left = a["left"], right = a["right"], index = a["index"];
  int64_t keys = 0;
  auto [l_right, r_left] = joint_codes(df_l[right], df_r[left], &keys);
  // The outer ends play no part in the matching, so they get no codes; their values are fetched by
  // source row when the frame is built.
  const std::vector<int64_t> none_l(l_right.size(), -1), none_r(r_left.size(), -1);
  const Paths l = read_paths(df_l[index], none_l, l_right);
  const Paths r = read_paths(df_r[index], r_left, none_r);
  Paths joined;
  {
    // The paths are plain C++ data by now, so other Python threads may run during the join.
    py::gil_scoped_release release;
    joined = join_all(l, r, keys);
  }
  return paths_frame(joined, df_l[left].attr("array"), df_r[right].attr("array"), left, right, index);
}

// Adds the starting paths once per round, so one-entry paths grow by one entry each time: 1, 2, 3.
// Without df_start the frame passed in serves as both sides at first and stays the right side.
py::object linear(py::object cls, const Bound& a) {
  py::object df = a["df"], start = a["df_start"].is_none() ? a["df"] : a["df_start"], index = a["index"];
  py::object current = py::int_(0);
  const int64_t rounds = limit_of(a["max_path_length"]);
  // Two frames without rows give a join without paths, which has no length to measure.
  if (rounds > 0 && pd::length(df) == 0 && pd::length(start) == 0) core::raise_value_error(kNoStart);
  for (int64_t i = 0; i < rounds; ++i) {
    df = cls.attr("join_df")(df, start, py::arg("index") = index);
    py::object longest = longest_length(df, index);
    // The join is assigned before the comparison, so the frame returned after an early stop is
    // that of the last round. exponential instead goes back to the round before.
    if (longest.equal(current)) {
      core::print(py::str(kLinearStop).format(current).cast<std::string>());
      break;
    }
    current = longest;
  }
  return df;
}

// Joins the paths with themselves, so lengths can double: 1, 2, 4, 8. Ten rounds can reach 2^10 =
// 1024 entries from single ones.
py::object exponential(py::object cls, const Bound& a) {
  py::object df = a["df_start"], index = a["index"];
  py::object current = py::int_(0);
  const int64_t rounds = limit_of(a["max_path_order"]);
  if (rounds > 0 && pd::length(df) == 0) core::raise_value_error(kNoStart);
  for (int64_t i = 0; i < rounds; ++i) {
    py::object joined = cls.attr("join_df")(df, df, py::arg("index") = index);
    py::object rows = py::int_(py::len(joined));
    py::object longest = longest_length(joined, index);
    // An empty join is tested by its row count, since its length is NaN and no comparison with NaN
    // holds. A length that merely stays the same does not end this loop.
    if (py::len(joined) == 0 || longest < current) {
      print_round(current, rows, longest, kReturnPrevious);
      return df;
    }
    df = joined;
    current = longest;
  }
  return df;
}

// --- the combined search ----------------------------------------------------------------------------

// A round that does not grow leaves the best paths as they are: doubling rounds switch to adding
// one starting edge per round from them, and the linear rounds end by returning them.  Paths are
// measured by their rows: one that ends in a filler can no longer be extended there, and must not
// outrank one as long that can.
py::object combined_frames(py::object cls, py::object start, py::object index, int64_t rounds) {
  // The slower twin of combined_native, used when a subclass has its own join_df. Both must take
  // the same decisions, so a change to the rules of one belongs in the other too.
  const Uses& u = uses();
  py::object left = start, right = start;
  int64_t current = 0;
  bool linear = false;
  for (int64_t i = 0; i < rounds; ++i) {
    py::object joined = cls.attr("join_df")(left, right, py::arg("index") = index);
    py::object rows = py::int_(py::len(joined));
    const std::vector<int64_t> counts = rows_of(joined[index]);
    // -1 lies below any real count, so an empty join cannot pass for growth.
    const int64_t most = counts.empty() ? -1 : *std::max_element(counts.begin(), counts.end());
    py::object longest = counts.empty() ? pd::nan() : py::object(py::int_(most));
    if (counts.empty() || most <= current) {
      if (linear) {
        core::print(kLinearEnd);
        break;
      }
      print_round(py::int_(current), rows, longest, kSwitch);
      // left keeps the best paths found so far, and the failed round still counts against the
      // limit. If paths of 4 rows do not join to longer ones, the next rounds try 4 + 1.
      right = start;
      linear = true;
      continue;
    }
    py::object lengths = core::to_numpy(std::vector<int64_t>(counts));
    // Keeps the longest paths alone, the first ten in join order. Shorter ones are given up, which
    // makes the search quick but not exhaustive.
    py::object pruned = joined[u.numpy.attr("equal")(lengths, most)].attr("head")(kKept);
    left = pruned;
    // While doubling, the best paths are joined with themselves; in linear rounds the right side
    // stays the starting edges.
    if (!linear) right = pruned;
    current = most;
  }
  return left;
}

// Runs the same rounds as combined_frames on native paths and builds one frame at the very end,
// instead of one in each round.
py::object combined_native(py::object start, py::object index, int64_t rounds) {
  if (pd::length(start) == 0) core::raise_value_error(kNoStart);
  int64_t keys = 0;
  auto [lefts, rights] = joint_codes(start["left"], start["right"], &keys);
  const Paths edges = read_paths(start[index], lefts, rights);
  const SingletonIndex singles = singleton_index(edges);
  // The edges do not change, so they are grouped once for all rounds; the best paths are regrouped
  // in the rounds that use them.
  const Groups by_left = group_by(edges.left, keys), by_right = group_by(edges.right, keys);
  // Left unusable by default, and passed when the right side is not the starting edges, which are
  // what singles describes.
  const SingletonIndex none;
  Paths best;
  // The flags tell which side is still the starting edges, so the edges need not be copied into
  // best.
  bool best_is_start = true, right_is_start = true, linear = false;
  int64_t current = 0;
  for (int64_t i = 0; i < rounds; ++i) {
    // Both references may point at best, so the result goes into a separate round and replaces
    // best only after the join is done.
    const Paths& l = best_is_start ? edges : best;
    const Paths& r = right_is_start ? edges : best;
    Best round;
    {
      py::gil_scoped_release release;
      Groups l_groups, r_groups;
      if (!best_is_start) l_groups = group_by(l.right, keys);
      if (!right_is_start) r_groups = group_by(r.left, keys);
      // The left side is grouped by where its paths end and the right side by where they begin,
      // the two ends that have to meet.
      round = join_best(l, r, keys, kKept, best_is_start ? by_right : l_groups,
                        right_is_start ? by_left : r_groups, right_is_start ? singles : none);
    }
    // A round without growth switches from doubling to linear at first and ends the search the
    // second time, with best left untouched.
    if (round.count == 0 || round.longest <= current) {
      if (linear) {
        core::print(kLinearEnd);
        break;
      }
      py::object longest = round.count == 0 ? pd::nan() : py::object(py::int_(round.longest));
      print_round(py::int_(current), py::int_(round.count), longest, kSwitch);
      right_is_start = true;
      linear = true;
      continue;
    }
    best = std::move(round.kept);
    best_is_start = false;
    if (!linear) right_is_start = false;
    current = round.longest;
  }
  // If no round grew, the caller gets the very frame it passed in.
  if (best_is_start) return start;
  // The source rows in best refer to the starting frame, however many rounds have been joined
  // since, so both end columns are read from it.
  return paths_frame(best, start["left"].attr("array"), start["right"].attr("array"), py::str("left"),
                     py::str("right"), index);
}

py::object combined(py::object cls, const Bound& a) {
  py::object start = a["df_start"], index = a["index"];
  const int64_t rounds = limit_of(a["max_path_iterations"]);
  // Comes before the test for an empty frame: with no rounds to run, even an empty frame is handed
  // back.
  if (rounds <= 0) return start;
  // The native search stands for the library's own join only.
  py::object join = py::getattr(cls.attr("join_df"), "__func__", py::none());
  // Compares the function behind the class's join_df with the one defined here. An override
  // differs, and the search then goes through frames so that the override is called.
  if (join.ptr() == own().join_df.ptr()) return combined_native(start, index, rounds);
  if (pd::length(start) == 0) core::raise_value_error(kNoStart);
  return combined_frames(cls, start, index, rounds);
}

// --- edges, the starting frame, the longest path ---------------------------------------------------

// The transitions looked up by text; a frame or table that does not fit the plain lookup (a
// table with other columns or repeated texts, a frame already holding the category columns)
// takes pandas' own join.
py::object expand(py::object, const Bound& a) {
  py::object mappings = a["categorical_column_mappings"];
  core::check_arg(mappings, "categorical_column_mappings", PyType::Dict);
  const Uses& u = uses();
  py::object out = pd::copy(a["df"], /*deep=*/true);
  for (auto item : py::reinterpret_borrow<py::dict>(mappings)) {
    py::object table = py::reinterpret_borrow<py::object>(item.second);
    py::str key = py::str("{}_diff").format(item.first);
    py::str before = py::str("{}_1").format(item.first), after = py::str("{}_2").format(item.first);
    py::set expected;
    for (py::handle n : {py::handle(key), py::handle(before), py::handle(after)}) expected.add(n);
    // The column count is checked besides the set, because a set would hide a column name that
    // occurs twice.
    bool plain = pd::has_column(out, key) && !pd::has_column(out, before) && !pd::has_column(out, after) &&
                 py::len(table.attr("columns")) == 3 && py::set(table.attr("columns")).equal(expected);
    // The index is built just for a fitting table, as the key column may not exist in another one.
    py::object keys = plain ? u.pandas.attr("Index")(table[key]) : py::object(py::none());
    if (!plain || !core::truth(keys.attr("is_unique"))) {
      out = out.attr("merge")(table, py::arg("on") = key, py::arg("how") = "left");
      continue;
    }
    py::array_t<int64_t> at = keys.attr("get_indexer")(out[key]).attr("astype")("int64");
    std::vector<int64_t> rows(at.data(), at.data() + at.size());
    // Taking from the array instead of a numpy conversion keeps pandas types such as categoricals.
    // A transition not in the table has position -1.
    out.attr("__setitem__")(before, take(table[before].attr("array"), rows));
    out.attr("__setitem__")(after, take(table[after].attr("array"), rows));
    // A merge would number the rows afresh, so this does too. starting_frame turns these labels
    // into the row numbers that paths are made of.
    out.attr("index") = u.pandas.attr("RangeIndex")(py::len(out));
  }
  return out;
}

py::object starting_frame(py::object, const Bound& a) {
  py::object mappings = a["categorical_column_mappings"];
  py::list names(py::iter(mappings));
  // Exactly one category is accepted, so an empty mapping is refused as well as one with several.
  check(names.size() == 1, py::str(kOneCategory).format(names));
  py::list pick;
  pick.append(py::str("{}_1").format(names[0]));
  pick.append(py::str("{}_2").format(names[0]));
  // reset_index puts the row labels in front as a column, which is then renamed to index. Each row
  // thus becomes a path of one entry, running from its earlier category to its later one.
  py::object out = a["df_expanded"][pick].attr("reset_index")();
  py::list columns;
  for (const char* n : {"index", "left", "right"}) columns.append(n);
  out.attr("columns") = columns;
  return out;
}

// A path's length is the number of its rows: the filler is no row.
py::object retrieve_longest_path(py::object, const Bound& a) {
  py::object original = a["df_original"], paths = a["df_paths"], index = a["index"];
  py::object cells = paths[index];
  py::array objects = values_of(cells, /*as_object=*/true);
  const core::ObjectCells items = core::object_cells(objects, "values");
  std::vector<int64_t> lengths, entries;
  for (py::ssize_t i = 0; i < objects.size(); ++i) {
    cell_entries(items[i], entries);
    lengths.push_back(static_cast<int64_t>(std::count_if(entries.begin(), entries.end(), [](int64_t e) { return e != -1; })));
  }
  // The lengths are written into the caller's frame of paths, and this happens before an empty
  // frame raises.
  paths.attr("__setitem__")("path_length", core::to_numpy(std::vector<int64_t>(lengths)));
  if (lengths.empty()) core::raise_value_error(kNoPaths);
  // Among paths of equal length the first one wins.
  const auto best = std::max_element(lengths.begin(), lengths.end()) - lengths.begin();
  py::handle chosen = items[best];
  if (PyList_Check(chosen.ptr()) && py::reinterpret_borrow<py::list>(chosen).contains(py::int_(-1))) {
    // Takes the filler out of the list object held in the cell, not out of a copy.
    chosen.attr("remove")(-1);
  }
  cell_entries(chosen, entries);
  std::vector<int64_t> rows;
  for (int64_t e : entries) {
    if (e != -1) rows.push_back(e);
  }
  // Entries are used as positions, so they must count rows from 0, as the labels set by expand do.
  // The rows come back in path order, not in their original order.
  return original.attr("iloc")[core::to_numpy(std::move(rows))];
}

// Chains the steps from transitions to the longest path. They are called through cls so that
// overrides apply, and the rows returned are those of the original frame, without the added
// category columns.
py::object get_valid_path(py::object cls, const Bound& a) {
  py::object mappings = a["categorical_column_mappings"];
  py::object expanded = cls.attr("expand_category_edges_in_df")(a["df"], mappings);
  py::object start = cls.attr("create_starting_df_for_path_discovery")(expanded, mappings);
  py::object paths = cls.attr("iteratively_discover_paths_combined")(start);
  return cls.attr("retrieve_longest_path")(a["df"], paths);
}

}  // namespace

// The default column names match those starting_frame gives, so get_valid_path can chain the steps
// without naming them.
void define(core::ClassBuilder& b) {
  py::str index("index");
  b.def_classmethod("get_valid_path", {Param("df"), Param("categorical_column_mappings")}, get_valid_path)
      .def_classmethod("expand_category_edges_in_df", {Param("df"), Param("categorical_column_mappings")}, expand)
      .def_classmethod("create_starting_df_for_path_discovery",
                       {Param("df_expanded"), Param("categorical_column_mappings")}, starting_frame)
      .def_classmethod("retrieve_longest_path", {Param("df_original"), Param("df_paths"), Param("index", index)},
                       retrieve_longest_path)
      .def_classmethod("make_element_a_list", {Param("item")}, make_element_a_list)
      .def_classmethod("join_df",
                       {Param("df_l"), Param("df_r"), Param("left", py::str("left")), Param("right", py::str("right")),
                        Param("index", index)},
                       join_df)
      .def_classmethod("iteratively_discover_paths_linear",
                       {Param("df"), Param("df_start", py::none()), Param("max_path_length", py::int_(10)),
                        Param("index", index)},
                       linear)
      .def_classmethod("iteratively_discover_paths_exponential",
                       {Param("df_start"), Param("max_path_order", py::int_(10)), Param("index", index)}, exponential)
      .def_classmethod("iteratively_discover_paths_combined",
                       {Param("df_start"), Param("max_path_iterations", py::int_(100)), Param("index", index)},
                       combined);
}

}  // namespace orvane::transformer::kelmric::search
