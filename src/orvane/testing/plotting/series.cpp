// The series plots: the grid of per-entity time series of frames under one metadata (one row per
// column, continuous rows first, one cell per entity), the row and cell drawers it is made of,
// and the plots of single sequences.  Module functions and two plain enumerations.
#include <string>

#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyobject.h"

namespace orvane::testing::plotting::series {
namespace {

// The index level that holds the entity. The cells select with xs and no level, which reads the
// outermost one, so this number can't change without changing them.
constexpr int kIdIndexIdx = 0;

struct Uses {
  py::object enum_base = core::use("enum", "Enum");
  py::object builtins = core::use("builtins");
  py::object pandas = core::use("pandas");
  py::object numpy = core::use("numpy");
  py::object split = core::use("orvane.insight.dataset", "categorical_or_continuous_values");
  py::object style = core::use("orvane.testing.plotting.style", "set_plotting_style");
  py::object axes_grid = core::use("orvane.util.plotting", "axes_grid");
};
const Uses& uses() { return core::loaded<Uses>(); }

// Matplotlib and seaborn, loaded by the first drawing.
struct PlotUses {
  py::object plt = core::use("matplotlib.pyplot");
  py::object colormaps = core::use("matplotlib", "colormaps");
  py::object seaborn = core::use("seaborn");
};
const PlotUses& plot_uses() { return core::loaded<PlotUses>(); }

// State filled once by the module's init and read by the drawers. Both enumerations have to be in
// place before a plot runs. The module is a borrowed handle, through which the functions call each
// other by name, so a replaced attribute takes effect.
struct Own {
  py::object share;      // ShareSetting
  py::object plot_type;  // PlotType
  py::handle module;
};
Own& own() { return core::held<Own>(); }

py::object share(const char* member) { return own().share.attr(member); }
py::object kind(const char* member) { return own().plot_type.attr(member); }
// Enum members are single objects, so comparing pointers is enough. A plain number doesn't match:
// 1 is not taken for ShareSetting.PLOT.
bool is(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

// Duplicates and order are lost, which is what the comparisons below want. The values must be
// hashable.
py::object set_of(py::handle values) { return uses().builtins.attr("set")(values); }

// --- checks -------------------------------------------------------------------------------------

py::object verify_df_meta_has_required_parameters_set(const Bound& a) {
  py::object df_meta = a["df_meta"];
  py::object columns = df_meta.attr("columns");
  // None is tested first because it has no length.
  if (columns.is_none() || py::len(columns) == 0) {
    core::raise(PyExc_ValueError, py::str("df_meta must have column values set but this df_meta does not: {}").format(df_meta));
  }
  if (py::len(df_meta.attr("children")) == 0) {
    core::raise(PyExc_ValueError, py::str("df_meta must have child values set but this df_meta does not: {}").format(df_meta));
  }
  return py::none();
}

py::object verify_df_meta_applies_to_dfs(const Bound& a) {
  // Compared as sets in both directions: with columns a and b in the metadata, a frame with a, b
  // and c fails, and so does one with a alone. The order of the columns plays no part. The grid
  // runs this before set_indices, on the columns as the caller gave them.
  py::object allowed = set_of(a["df_meta"].attr("columns"));
  for (py::handle df : a["dfs"]) {
    py::object columns = set_of(df.attr("columns"));
    if (!allowed.equal(columns)) {
      core::raise(PyExc_ValueError, py::str("Meta provided must apply to all dataframes provided. df_meta received had "
                                            "columns {} whilst one dataframe had the following columns {}.")
                                        .format(allowed, columns));
    }
  }
  return py::none();
}

py::object verify_columns_exist_in_df_meta(const Bound& a) {
  // One direction only: metadata columns that weren't asked for are fine, and so is a name given
  // twice.
  py::object missing = set_of(a["columns"]).attr("difference")(a["df_meta"].attr("columns"));
  if (py::len(missing) > 0) {
    core::raise(PyExc_ValueError,
                py::str("The following columns were specified that were not found in the df_meta: {}").format(missing));
  }
  return py::none();
}

py::object verify_names_exist_in_df_index(const Bound& a) {
  // The names are entity values here, looked up in the outermost index level. They match by
  // equality, so the text "1" doesn't find the number 1.
  py::object present = a["df"].attr("index").attr("get_level_values")(kIdIndexIdx);
  py::object missing = set_of(a["names"]).attr("difference")(present);
  if (py::len(missing) > 0) {
    core::raise(PyExc_ValueError,
                py::str("The following columns were specified that were not found in the df: {}").format(missing));
  }
  return py::none();
}

// --- cells --------------------------------------------------------------------------------------

py::object plot_continuous(const Bound& a) {
  // xs picks the entity's rows and drops the entity level, so what remains of the index becomes
  // the horizontal axis. The series is returned because plot_row takes the axis label from its
  // index name.
  py::object sr = a["df"].attr("xs")(a["id_name"])[a["plot_name"]];
  a["axis"].attr("plot")(sr.attr("index"), sr.attr("values"), py::arg("label") = a["id_name"]);
  return sr;
}

// The number of the entity's rows holding each value of the column, values ascending and the
// missing ones last as "Null".  The column itself is counted, so a frame of that column alone
// draws bars too, and numbers with missing cells are never sorted against a text.
py::object plot_categorical(const Bound& a) {
  py::object sr = a["df"].attr("xs")(a["id_name"])[a["plot_name"]];
  // Missing values are kept in the count and separated by a mask on the index. The values b, a, b,
  // None count as b 2, a 1 and one missing; the result has the labels a, b, Null with the heights
  // 1, 2, 1.
  py::object counts = sr.attr("value_counts")(py::arg("dropna") = false);
  py::object missing = counts.attr("index").attr("isna")();
  py::object present = counts.attr("__getitem__")(missing.attr("__invert__")());
  // Heights and labels both come from the same sorted counts, so they stay paired by position.
  py::object values = present.attr("sort_index")().attr("tolist")();
  py::list labels = present.attr("sort_index")().attr("index").attr("tolist")();
  py::list heights = values;
  const bool any_missing = core::truth(missing.attr("any")());
  if (any_missing) {
    labels.append(py::str("Null"));
    // Summed because more than one kind of missing label may be in the index; they share the one
    // "Null" bar.
    heights.append(counts.attr("__getitem__")(missing).attr("sum")());
  }
  // The object type lets numbers and the text "Null" stand in one index. Its name is the column's,
  // which plot_row later writes under the bars.
  py::object out = uses().pandas.attr("Series")(heights, py::arg("index") = uses().pandas.attr("Index")(
                                                             labels, py::arg("name") = a["plot_name"], py::arg("dtype") = "object"));
  // Drawn as texts: one category axis for the values of every frame drawn into this cell.
  py::list texts;
  for (py::handle label : labels) texts.append(py::str(label));
  // Equal texts land on the same position of the category axis, so bars of a later frame are drawn
  // over those of an earlier one.
  a["axis"].attr("bar")(texts, heights);
  return out;
}

// Picks the cell drawer by identity of the enum member and returns what it drew. A bare 0 or 1
// isn't a member and ends in the error.
py::object plot_column(const Bound& a) {
  py::object plot_type = a["plot_type"];
  py::dict kw;
  // The keys double as keyword names in the call, so they have to equal the parameters of both
  // cell drawers.
  for (const char* k : {"axis", "df", "id_name", "plot_name"}) kw[k] = a[k];
  if (is(plot_type, kind("CONTINUOUS"))) return own().module.attr("_plot_continuous")(**kw);
  if (is(plot_type, kind("CATEGORICAL"))) return own().module.attr("_plot_categorical")(**kw);
  core::raise(PyExc_ValueError, py::str("Unknown PlotType {}. PlotType has to be either {} or {}")
                                    .format(plot_type, kind("CONTINUOUS"), kind("CATEGORICAL")));
}

// --- rows ---------------------------------------------------------------------------------------

void show_x_labels(py::handle target, py::handle drawn) {
  // Turns the tick labels on explicitly, for major and minor ticks, because shared axes or an
  // earlier step may have hidden them. The title is the index name of the drawn data: that of the
  // remaining index for lines, the column name for bars.
  target.attr("xaxis").attr("set_tick_params")(py::arg("which") = "both", py::arg("labelbottom") = true);
  target.attr("set_xlabel")(drawn.attr("index").attr("name"));
}

// Splits one cell of the outer grid into a cell per entity, draws the frames into each, then
// settles which axis labels stay visible. The position of `ax` in the outer grid steers this, so
// `ax` must belong to a subplot grid, and at least one frame is needed to label from.
py::object plot_row(const Bound& a) {
  core::check_arg(a["name"], "name", PyType::Str);
  py::object dfs = a["dfs"], name = a["name"], ids = a["ids"], ax = a["ax"], share_setting = a["share"];
  py::object plot_type = a["plot_type"];
  const bool last_row = core::truth(a["last_row"]);
  py::list row_titles;
  // Bars have counts on the vertical axis, so they are titled "Count"; their column name appears
  // below the cell instead.
  row_titles.append(is(plot_type, kind("CONTINUOUS")) ? name : py::str("Count"));
  py::object spec = ax.attr("get_subplotspec")();
  py::list col_titles;
  const bool first_row = core::truth(spec.attr("is_first_row")());
  // Entity headings stand above the top row only. Lower rows get empty texts rather than none,
  // since the number of titles sets the number of cells.
  for (py::handle id : ids) col_titles.append(first_row ? py::str(id) : py::str(""));
  // One empty title yields one cell, into which the entities are drawn together and told apart by
  // the legend.
  if (is(share_setting, share("PLOT"))) col_titles = py::list(py::make_tuple(py::str("")));
  const bool sharey = is(share_setting, share("AXES"));
  // Without sharing, each cell shows its own vertical tick labels and needs the wider gap.
  const double wspace = is(share_setting, share("NONE")) ? 0.1 : 0.05;
  py::list axs = uses().axes_grid(py::arg("ax") = ax, py::arg("row_titles") = row_titles,
                                  py::arg("col_titles") = col_titles, py::arg("sharey") = sharey,
                                  py::arg("wspace") = wspace);
  const bool last_grid_row = core::truth(spec.attr("is_last_row")());
  py::list frames;
  // Anything but a list is taken as one frame.
  if (PyList_Check(dfs.ptr())) frames = dfs; else frames.append(dfs);
  size_t i = 0;
  for (py::handle id : ids) {
    // One title means one cell, either under PLOT or for a single entity; otherwise the cells
    // follow the order of the entities.
    py::object target = py::len(col_titles) == 1 ? py::object(axs[0]) : py::object(axs[i]);
    ++i;
    py::object drawn = py::none();
    for (py::handle df : frames) {
      // The result of the last frame is kept, and its index name labels the cell.
      drawn = own().module.attr("_plot_column")(target, df, id, name, plot_type);
    }
    // Each bar cell has categories of its own, so its labels are shown in any row and turned
    // upright to fit. The sharing rules and the legend below apply to lines only.
    if (is(plot_type, kind("CATEGORICAL"))) {
      show_x_labels(target, drawn);
      target.attr("xaxis").attr("set_tick_params")(py::arg("rotation") = 90);
      continue;
    }
    // Lines above the bottom of the grid lose their tick labels here, to be given back below where
    // they are needed.
    if (last_grid_row) {
      target.attr("set_xlabel")(drawn.attr("index").attr("name"));
    } else {
      target.attr("xaxis").attr("set_tick_params")(py::arg("which") = "both", py::arg("labelbottom") = false);
    }
    // Repeated after each entity, so the final legend holds the lines of all of them.
    if (is(share_setting, share("PLOT"))) target.attr("legend")();
    // Hides the vertical labels of inner cells, as the shared scale is readable at the left edge.
    // This is a private Matplotlib method, so an upgrade may change it.
    if (is(share_setting, share("AXES"))) target.attr("_label_outer_yaxis")(py::arg("check_patch") = false);
    // Has to come after the hiding above, as it undoes it. `last_row` marks the last continuous
    // row, which need not be the bottom of the grid: with two continuous columns and a categorical
    // one, the second row shows its time labels although bars follow.
    if (is(share_setting, share("NONE")) || last_row) show_x_labels(target, drawn);
  }
  return py::none();
}

// Pairs names with axes by position and stops at the shorter list. Arguments go to plot_row by
// position, so their order must follow its registration.
void plot_rows(const Bound& a, const char* plot_type, bool mark_last) {
  py::list names = uses().builtins.attr("list")(a["names"]);
  py::list axes = uses().builtins.attr("list")(a["axes"]);
  const size_t n = std::min(py::len(names), py::len(axes));
  for (size_t k = 0; k < n; ++k) {
    // Found by comparing with the last name, so a repeated last name would be marked twice; the
    // lists built by in_group have no repeats.
    const bool last = mark_last && names[k].equal(names[py::len(names) - 1]);
    own().module.attr("plot_row")(a["dfs"], names[k], a["ids"], axes[k], a["share"], kind(plot_type), last);
  }
}

py::object plot_continuous_kelm_ric(const Bound& a) {
  plot_rows(a, "CONTINUOUS", true);
  return py::none();
}

py::object plot_categorical_kelm_ric(const Bound& a) {
  // No last row is marked, because bar cells show their labels in any case.
  plot_rows(a, "CATEGORICAL", false);
  return py::none();
}

// --- the grid -----------------------------------------------------------------------------------

// The names of `columns` that are among `metas`' names, in the order of `columns`.
py::list in_group(py::handle columns, py::handle metas) {
  // With a and b in the group, the columns b, a, b give b, a: a repeated column would otherwise
  // take a second row. A column in neither group is left out of the grid.
  py::set names;
  for (py::handle m : metas) names.add(m.attr("name"));
  py::list out;
  py::set seen;
  for (py::handle c : columns) {
    if (names.contains(c) && !seen.contains(c)) {
      out.append(c);
      seen.add(c);
    }
  }
  return out;
}

// `dfs` is a sequence of frames: a mapping would be read as its keys, and anything else in it
// would fail in the first frame operation with a raw attribute error.
void check_frames(py::handle dfs) {
  // Tested before the sequence check so that a mapping gets the message with the remedy. The plain
  // dict test spares the import in the common case.
  if (PyDict_Check(dfs.ptr()) || py::isinstance(dfs, py::module_::import("collections.abc").attr("Mapping"))) {
    core::raise_type_error("dfs is a DataFrame or a list of DataFrames, not a " + core::type_name(dfs) +
                           ": pass its frames as a list, such as list(dfs.values()).");
  }
  // A text is a sequence too and would be read character by character. A generator is refused,
  // since the frames are walked more than once.
  if (!py::isinstance<py::sequence>(dfs) || PyUnicode_Check(dfs.ptr())) {
    core::raise_type_error("dfs is a DataFrame or a list of DataFrames, not " + core::type_name(dfs) + " " +
                           core::repr_cut(dfs) + ".");
  }
  py::sequence frames = py::reinterpret_borrow<py::sequence>(dfs);
  // The item number in the message counts from 0.
  for (size_t i = 0; i < frames.size(); ++i) {
    py::object df = frames[i];
    if (pd::is_frame(df)) continue;
    core::raise_type_error(core::format("dfs is a DataFrame or a list of DataFrames, but its item %zu is %s %s.", i,
                                        core::type_name(df).c_str(), core::repr_cut(df).c_str()));
  }
}

// Runs in stages: check the frames against the metadata, index them, fill in the defaults, check
// the names, then build the outer grid and hand its rows to the two row plotters. Checks come
// before any figure is made, so bad input leaves none behind.
py::object plot_multi_index_dataframes(const Bound& a) {
  const Uses& u = uses();
  py::handle m = own().module;
  py::object dfs = a["dfs"], df_meta = a["df_meta"], ax = a["ax"];
  if (pd::is_frame(dfs)) dfs = py::list(py::make_tuple(dfs));
  check_frames(dfs);
  m.attr("_verify_df_meta_has_required_parameters_set")(df_meta);
  m.attr("_verify_df_meta_applies_to_dfs")(df_meta, dfs);
  py::list frames;
  // Each frame is copied first, so that indexing can't alter the caller's data.
  for (py::handle df : dfs) frames.append(df_meta.attr("set_indices")(df.attr("copy")()));
  py::object columns = a["columns_to_plot"];
  if (columns.is_none() || py::len(columns) == 0) {
    // Read after set_indices, so columns that moved into the index are not among the defaults. The
    // first frame speaks for all, as their columns were checked to agree.
    columns = frames[0].attr("columns");
    core::print(core::format("No columns to plot provided so plotting all %zu columns...", py::len(columns)));
  }
  m.attr("_verify_columns_exist_in_df_meta")(df_meta, columns);
  py::object ids = a["categories_to_group_plots"];
  if (ids.is_none() || py::len(ids) == 0) {
    // The entity level repeats a value for each of its rows; unique keeps the first of each in
    // order of appearance.
    ids = frames[0].attr("index").attr("get_level_values")(kIdIndexIdx).attr("unique")().attr("tolist")();
    core::print(core::format("No categories to plot provided so plotting all %zu categories...", py::len(ids)));
  }
  // Each frame must hold each entity. This covers the defaults as well: an entity of the first
  // frame that a second frame lacks raises an error.
  for (py::handle df : frames) m.attr("_verify_names_exist_in_df_index")(df, ids);
  // Item 0 holds the categorical metas and item 1 the continuous ones.
  py::tuple split = u.split(df_meta);
  py::list categorical = in_group(columns, split[0]);
  py::list continuous = in_group(columns, split[1]);
  u.style();
  const size_t rows = py::len(columns), cols = py::len(ids);
  const PlotUses& p = plot_uses();
  if (ax.is_none()) {
    // Each entity adds 5 inches of width and each column 3 of height: three entities and four
    // columns give 15 by 12. Axes passed in keep their own size.
    py::tuple made = p.plt.attr("subplots")(1, 1, py::arg("figsize") = py::make_tuple(5 * cols, 3 * rows));
    ax = made[1];
  }
  // Continuous names come first, which must agree with the split of the axes by `n_cont` below.
  py::list row_titles = continuous + categorical;
  py::list col_titles;
  // The outer grid has a single, untitled column; plot_row divides its cells among the entities
  // and writes their headings.
  col_titles.append(py::str(""));
  py::list axs = u.axes_grid(ax, py::arg("row_titles") = row_titles, py::arg("col_titles") = col_titles,
                             py::arg("hspace") = 0.3);
  const size_t n_cont = py::len(continuous);
  py::list cont_axes, cat_axes;
  // With two continuous columns and one categorical, axes 0 and 1 go to the lines and axis 2 to
  // the bars.
  for (size_t k = 0; k < py::len(axs); ++k) (k < n_cont ? cont_axes : cat_axes).append(axs[k]);
  py::object share_setting = a["share_setting"];
  m.attr("plot_continuous_kelm_ric")(frames, continuous, ids, cont_axes, share_setting);
  m.attr("plot_categorical_kelm_ric")(frames, categorical, ids, cat_axes, share_setting);
  p.plt.attr("tight_layout")();
  p.plt.attr("show")();
  return py::none();
}

// --- single sequences ---------------------------------------------------------------------------

py::object plot_series(const Bound& a) {
  py::object ax = a["ax"];
  // None falls back to pyplot's current axes.
  if (!core::truth(ax)) ax = plot_uses().plt.attr("gca")();
  // Entries that aren't numbers become missing and are dropped, but the rest keep their index
  // labels. The entries "1", "x", "3" at 0, 1, 2 leave points at 0 and 2, joined by one line
  // across the gap.
  py::object sr = uses().pandas.attr("to_numeric")(a["sr"], py::arg("errors") = "coerce").attr("dropna")();
  // A line needs two points; with fewer, nothing is drawn and no error is raised.
  if (py::len(sr) < 2) return py::none();
  ax.attr("plot")(sr.attr("index"), sr.attr("values"), **a.extra_kwargs());
  return py::none();
}

py::object plot_kelm_ric(const Bound& a) {
  // Decided by the NumPy kind code of the type, so `x` must have a dtype. Unsigned integers,
  // booleans, texts and dates have other codes and become coloured cells.
  const std::string code = py::str(a["x"].attr("dtype").attr("kind"));
  const char* drawing = code == "i" || code == "f" ? "sequence_line_plot" : "sequence_index_plot";
  own().module.attr(drawing)(py::arg("x") = a["x"], py::arg("t") = a["t"], py::arg("ax") = a["ax"]);
  return py::none();
}

py::object sequence_line_plot(const Bound& a) {
  // With its default settings, seaborn averages values that share a position and shades a band
  // around the mean.
  plot_uses().seaborn.attr("lineplot")(py::arg("x") = a["t"], py::arg("y") = a["x"], py::arg("ax") = a["ax"]);
  return py::none();
}

// One cell per position, coloured by the value's place among the sorted distinct values; the
// missing values are one value, sorted last.
py::object sequence_index_plot(const Bound& a) {
  core::check_arg(a["cmap_name"], "cmap_name", PyType::Str);
  const Uses& u = uses();
  py::object np = u.numpy;
  py::object x = np.attr("asarray")(a["x"]);
  py::object missing = u.pandas.attr("isna")(x);
  // Only present values are sorted, so a missing one is never compared with a text. The inverse
  // gives each present value its place among the distinct ones.
  py::tuple found = np.attr("unique")(x.attr("__getitem__")(missing.attr("__invert__")()), py::arg("return_inverse") = true);
  const size_t n_present = py::len(found[0]);
  const bool any_missing = core::truth(missing.attr("any")());
  const size_t n = n_present + (any_missing ? 1 : 0);
  py::object cmap = plot_uses().colormaps[a["cmap_name"]];
  py::list colors;
  // The fraction must be a float, because a colormap reads an integer as an index into its table.
  // Four values take 0, 0.25, 0.5 and 0.75; the end of the map at 1 is not reached. With no values
  // the loop doesn't run, so nothing is divided by zero.
  for (size_t j = 0; j < n; ++j) colors.append(cmap(static_cast<double>(j) / static_cast<double>(n)));
  // Starts with the code after the last present value everywhere, then overwrites the present
  // positions. For b, None, a, b the distinct values are a and b, the inverse is 1, 0, 1 and the
  // codes become 1, 2, 0, 1.
  py::array_t<int64_t> codes = np.attr("full")(py::len(x), static_cast<int64_t>(n_present), py::arg("dtype") = "int64");
  codes.attr("__setitem__")(missing.attr("__invert__")(), found[1]);
  // Demands a one-dimensional array and throws on another shape.
  auto c = codes.unchecked<1>();
  py::object fill = a["ax"].attr("fill_between");
  for (ssize_t i = 0; i < c.shape(0); ++i) {
    // Fills from height 0 to 2 between i and i + 1, so cells touch and the horizontal axis counts
    // positions rather than values of `t`.
    fill(py::make_tuple(i, i + 1), 2, py::arg("facecolor") = colors[static_cast<size_t>(c(i))]);
  }
  // The height of the cells carries no information.
  a["ax"].attr("get_yaxis")().attr("set_visible")(false);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(series, m) {
  const Uses& u = uses();
  // Set before the functions are registered, since they reach each other through it.
  own().module = m;
  m.attr("ID_INDEX_IDX") = kIdIndexIdx;

  core::ClassBuilder share_b(m, "ShareSetting", {u.enum_base}, "How the per-entity plots of one row share their axes.");
  // X_AXIS has no branch of its own in plot_row: it gives one cell per entity with separate
  // vertical scales and the narrow gap, and lines show time labels only in the last continuous row
  // and at the bottom of the grid.
  share_b.attr("NONE", py::int_(0)).attr("PLOT", py::int_(1)).attr("X_AXIS", py::int_(2)).attr("AXES", py::int_(3));
  own().share = share_b.finish();
  core::ClassBuilder type_b(m, "PlotType", {u.enum_base}, "The kind of a plotted row.");
  type_b.attr("CONTINUOUS", py::int_(0)).attr("CATEGORICAL", py::int_(1));
  own().plot_type = type_b.finish();

  core::def_function(m, "_verify_df_meta_has_required_parameters_set", {Param("df_meta")},
                     "Raises ValueError unless df_meta has columns and children.", verify_df_meta_has_required_parameters_set);
  core::def_function(m, "_verify_df_meta_applies_to_dfs", {Param("df_meta"), Param("dfs")},
                     "Raises ValueError unless every frame has exactly df_meta's columns.", verify_df_meta_applies_to_dfs);
  core::def_function(m, "_verify_columns_exist_in_df_meta", {Param("df_meta"), Param("columns")},
                     "Raises ValueError unless every name is a column of df_meta.", verify_columns_exist_in_df_meta);
  core::def_function(m, "_verify_names_exist_in_df_index", {Param("df"), Param("names")},
                     "Raises ValueError unless every entity occurs in the frame's entity level.", verify_names_exist_in_df_index);

  // Shared by both cell drawers, so that _plot_column can call either with the same keywords; it
  // takes these four and the plot type.
  const core::Params cell{Param("axis"), Param("df"), Param("id_name"), Param("plot_name")};
  core::def_function(m, "_plot_continuous", cell, "Draws one entity's column as a line over its time steps.",
                     plot_continuous);
  core::def_function(m, "_plot_categorical", cell, "Draws how many of one entity's rows hold each value, as bars.",
                     plot_categorical);
  core::def_function(m, "_plot_column", cell.plus({Param("plot_type")}), "Draws one cell by its plot type.",
                     plot_column);
  core::def_function(m, "plot_row",
                     {Param("dfs"), Param("name"), Param("ids"), Param("ax"), Param("share"), Param("plot_type"),
                      Param("last_row", py::bool_(false))},
                     "Draws one column's row: one sub-axes per entity (one for all under ShareSetting.PLOT).", plot_row);
  const core::Params rows{Param("dfs"), Param("names"), Param("ids"), Param("axes"), Param("share")};
  core::def_function(m, "plot_continuous_kelm_ric", rows, "Draws the rows of the continuous columns.",
                     plot_continuous_kelm_ric);
  core::def_function(m, "plot_categorical_kelm_ric", rows, "Draws the rows of the categorical columns.",
                     plot_categorical_kelm_ric);
  // The default sharing is read from the enumeration here, so ShareSetting must be finished before
  // this registration.
  core::def_function(m, "plot_multi_index_dataframes",
                     {Param("dfs"), Param("df_meta"), Param("columns_to_plot", py::none()),
                      Param("categories_to_group_plots", py::none()), Param("share_setting", own().share.attr("AXES")),
                      Param("ax", py::none())},
                     "Draws the per-entity series of frames under one metadata: one row per column (continuous\n"
                     "rows first), one cell per entity, every frame in every cell.",
                     plot_multi_index_dataframes);

  // Registered with extra keywords allowed, which plot_series passes on to Matplotlib's plot, such
  // as a colour or a line width.
  core::def_function_kw(m, "plot_series", {Param("sr"), Param("ax", py::none())},
                  "Draws the numeric entries of a series as a line against its index.", plot_series);
  core::def_function(m, "plot_kelm_ric", {Param("x"), Param("t"), Param("ax")},
                     "Draws a sequence as a line (signed integers, floats) or as coloured cells.", plot_kelm_ric);
  core::def_function(m, "sequence_line_plot", {Param("x"), Param("t"), Param("ax")},
                     "Draws the values over the positions as one line.", sequence_line_plot);
  core::def_function(m, "sequence_index_plot", {Param("x"), Param("t"), Param("ax"), Param("cmap_name", py::str("YlGn"))},
                     "Draws one coloured cell per position, coloured by the value.", sequence_index_plot);
}

}  // namespace orvane::testing::plotting::series
