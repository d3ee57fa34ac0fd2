// `axes_grid`: the cell of one Matplotlib axes divided into a titled grid of new axes, columns
// linked in x and, when asked, rows linked in y.  The data-frame model's plot and the series
// plots build their layouts on it; an axes it returns can be divided again.
#include "core/args.h"
#include "core/errors.h"
#include "core/module.h"

namespace orvane::util::plotting {
namespace {

struct Grid {
  py::object fig;
  py::object sgs;
  // A new axes on the cells `where` of the sub-grid, linked to `sharex` / `sharey` when given.
  py::object add(py::object where, py::object sharex = py::none(), py::object sharey = py::none()) const {
    return fig.attr("add_subplot")(where, py::arg("sharex") = sharex, py::arg("sharey") = sharey);
  }
  py::object cell(size_t r, size_t c) const { return sgs[py::make_tuple(r, c)]; }
  py::object column(size_t c) const { return sgs[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)]; }
};

// The titles are checked before `ax` changes, and the empty-list refusal does not depend on
// the interpreter's assertion switch: an empty grid would leave `ax` hidden with nothing in it.
void check_titles(py::handle titles, const char* name) {
  core::check_arg(titles, name, PyType::List);
  if (py::len(titles) == 0) core::raise_assertion_error();
}

py::list axes_grid(py::object ax, py::list col_titles, py::list row_titles, bool sharey, const py::dict& kwargs) {
  const size_t cols = py::len(col_titles), rows = py::len(row_titles);
  ax.attr("set_axis_off")();
  Grid g{ax.attr("figure"), ax.attr("get_subplotspec")().attr("subgridspec")(rows, cols, **kwargs)};

  py::list col_axes;
  py::object first = g.add(g.column(0));
  first.attr("set_title")(col_titles[0]);
  col_axes.append(first);
  py::object sy = sharey ? first : py::object(py::none());
  for (size_t c = 1; c < cols; ++c) {
    py::object header = g.add(g.column(c), py::none(), sy);
    header.attr("set_title")(col_titles[c]);
    col_axes.append(header);
  }
  if (rows == 1) {
    first.attr("set_ylabel")(row_titles[0]);
    return col_axes;
  }
  for (py::handle header : col_axes) header.attr("set_axis_off")();

  py::list axes;
  if (cols == 1) {
    py::object top = g.add(g.cell(0, 0));
    top.attr("set_ylabel")(row_titles[0]);
    axes.append(top);
    for (size_t r = 1; r < rows; ++r) {
      py::object below = g.add(g.cell(r, 0), top);
      below.attr("set_ylabel")(row_titles[r]);
      axes.append(below);
    }
    return axes;
  }
  py::list top_row;
  for (size_t r = 0; r < rows; ++r) {
    py::list row_axes;
    py::object lead = g.add(g.cell(r, 0), r == 0 ? py::object(py::none()) : py::object(top_row[0]));
    lead.attr("set_ylabel")(row_titles[r]);
    row_axes.append(lead);
    py::object row_sy = sharey ? lead : py::object(py::none());
    for (size_t c = 1; c < cols; ++c) {
      row_axes.append(g.add(g.cell(r, c), r == 0 ? py::object(py::none()) : py::object(top_row[c]), row_sy));
    }
    if (r == 0) top_row = row_axes;
    axes.append(row_axes);
  }
  return axes;
}

}  // namespace

PYBIND11_MODULE(plotting, m) {
  core::def_function_kw(
      m, "axes_grid", {Param("ax"), Param("col_titles"), Param("row_titles"), Param("sharey", py::bool_(true))},
      "Divide the cell of `ax` into a grid of axes titled by column, labelled by row, sharing x by "
      "column and, with `sharey`, y by row.",
      [](const Bound& a) {
        py::object col_titles = a["col_titles"], row_titles = a["row_titles"];
        check_titles(col_titles, "col_titles");
        check_titles(row_titles, "row_titles");
        return axes_grid(a["ax"], col_titles, row_titles, py::bool_(a["sharey"]), a.extra_kwargs());
      });
}

}  // namespace orvane::util::plotting
