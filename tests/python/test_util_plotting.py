"""`axes_grid`: result shapes and axis sharing for every grid form, nesting, and refused titles
that leave the divided axes as it was."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from orvane.util.plotting import axes_grid  # noqa: E402


@pytest.fixture
def ax():
    fig, ax = plt.subplots()
    yield ax
    plt.close(fig)


def shares(kind, a, b):
    return getattr(a, f"get_shared_{kind}_axes")().joined(a, b)


def grid_of(result, rows, cols):
    """The result as rows x cols, whatever its shape."""
    if rows == 1:
        return [list(result)]
    if cols == 1:
        return [[a] for a in result]
    return [list(r) for r in result]


# (rows, cols, sharey): the table of forms the callers use.
FORMS = [(1, 1, True), (1, 3, False), (1, 3, True), (3, 1, True), (2, 3, True), (2, 3, False)]


@pytest.mark.parametrize("rows,cols,sharey", FORMS, ids=[f"{r}x{c}{'-sharey' if s else ''}" for r, c, s in FORMS])
def test_shape_titles_and_sharing(ax, rows, cols, sharey):
    cols_t = [f"c{c}" for c in range(cols)]
    rows_t = [f"r{r}" for r in range(rows)]
    result = axes_grid(ax, cols_t, rows_t, sharey=sharey)
    fig = ax.figure
    assert isinstance(result, list)
    if rows > 1 and cols > 1:
        assert all(isinstance(r, list) and len(r) == cols for r in result) and len(result) == rows
    else:
        assert len(result) == rows * cols and not any(isinstance(a, list) for a in result)
    grid = grid_of(result, rows, cols)

    # Placement: every grid axes sits in its own cell of the divided axes' sub-grid.
    for r in range(rows):
        for c in range(cols):
            spec = grid[r][c].get_subplotspec()
            assert (spec.rowspan.start, spec.colspan.start) == (r, c)
            assert grid[r][c].axison
    assert not ax.axison
    # Headers (hidden when rows > 1) carry the column titles; the first axes of a row its label.
    headers = [a for a in fig.axes if a is not ax][:cols]
    assert [h.get_title() for h in headers] == cols_t
    assert all(h.axison == (rows == 1) for h in headers)
    assert [grid[r][0].get_ylabel() for r in range(rows)] == rows_t
    assert all(grid[r][c].get_ylabel() == "" for r in range(rows) for c in range(1, cols))
    assert len(fig.axes) == 1 + cols + (0 if rows == 1 else rows * cols)

    cells = [(r, c) for r in range(rows) for c in range(cols)]
    for r, c in cells:
        for r2, c2 in cells:
            if (r, c) == (r2, c2):
                continue
            a, b = grid[r][c], grid[r2][c2]
            assert shares("x", a, b) == (c == c2), ((r, c), (r2, c2))
            assert shares("y", a, b) == (r == r2 and sharey), ((r, c), (r2, c2))


def test_keywords_reach_the_sub_grid_and_sharey_does_not(ax):
    result = axes_grid(ax, ["a", "b"], ["x", "y"], wspace=0.7, hspace=0.1, sharey=False)
    sgs = result[0][0].get_subplotspec().get_gridspec()
    assert (sgs._wspace, sgs._hspace) == (0.7, 0.1)
    with pytest.raises(TypeError):
        axes_grid(ax, ["a"], ["b"], nrows=3)  # a keyword subgridspec does not take


def test_a_row_of_a_column_grid_divides_again(ax):
    rows = axes_grid(ax, [""], ["p", "q"], hspace=0.3)
    inner = axes_grid(rows[1], ["e1", "e2", "e3"], ["q"], sharey=False, wspace=0.2)
    assert not rows[1].axison and rows[0].axison
    assert [a.get_title() for a in inner] == ["e1", "e2", "e3"]
    outer = rows[1].get_subplotspec()
    for a in inner:
        assert a.get_subplotspec().get_topmost_subplotspec().get_gridspec() is outer.get_topmost_subplotspec().get_gridspec()
        assert a.get_position().y0 >= rows[1].get_position().y0 - 1e-9


BAD = [
    ("col_titles", ("a",), TypeError),
    ("col_titles", pd.Index(["a"]), TypeError),
    ("row_titles", None, TypeError),
    ("row_titles", type("L", (list,), {})(["a"]), TypeError),
    ("col_titles", [], AssertionError),
    ("row_titles", [], AssertionError),
]


@pytest.mark.parametrize("arg,value,error", BAD, ids=[f"{a}-{type(v).__name__}" for a, v, _ in BAD])
def test_bad_titles_are_refused_before_ax_changes(ax, arg, value, error):
    kwargs = {"col_titles": ["a"], "row_titles": ["b"], arg: value}
    with pytest.raises(error) as info:
        axes_grid(ax, **kwargs)
    if error is TypeError:
        assert str(info.value).startswith(f"Argument '{arg}' has incorrect type (expected list, got ")
    assert ax.axison and ax.figure.axes == [ax]


def test_empty_titles_are_refused_without_assertions_too():
    import subprocess
    import sys

    code = ("import matplotlib; matplotlib.use('Agg'); import matplotlib.pyplot as plt;"
            "from orvane.util.plotting import axes_grid;"
            "ax = plt.subplots()[1]\n"
            "try:\n axes_grid(ax, [], ['a'])\nexcept AssertionError: print('refused', ax.axison)")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused True"
