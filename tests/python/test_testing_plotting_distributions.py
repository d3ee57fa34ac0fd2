"""The distribution plots on Agg: the dtype mapping, the grid of cells with its one legend and PDF
page, the continuous and categorical cells (legend on the cell drawn, outlier cut, sampling,
refusals) and the cross tables of two columns."""
import logging
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.backends.backend_pdf import PdfPages  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402

from dtype_table import DTYPE_CASES as SHARED_CASES, dtype_frame  # noqa: E402
from orvane.testing.plotting import distributions as dist  # noqa: E402


@pytest.fixture(autouse=True)
def closed_figures():
    saved = matplotlib.rcParams.copy()
    plt.close("all")
    yield
    plt.close("all")
    matplotlib.rcParams.update(saved)


def synthetic_like(df, seed=0):
    """A resampled copy with noise on the numbers: a stand-in synthetic frame, quick to make."""
    rng = np.random.default_rng(seed)
    out = df.sample(len(df), replace=True, random_state=seed).reset_index(drop=True)
    for col in out.select_dtypes("number"):
        out[col] = out[col] + rng.normal(0, out[col].std() * 0.2, len(out))
    return out


def curve_x_extent(ax):
    xs = np.concatenate([p.vertices[:, 0] for c in ax.collections if isinstance(c, PolyCollection) for p in c.get_paths()])
    return xs.min(), xs.max()


# --- df_numpy_dtypes ------------------------------------------------------------------------------

DTYPE_CASES = [
    (pd.array([1, None], dtype="Int64"), "float64"),
    (pd.array([1, 2], dtype="Int64"), "int64"),
    (pd.array([1, 2], dtype="UInt8"), "uint8"),
    (pd.array(["a", None], dtype="string"), "object"),
    (np.array([1.5, np.nan]), "float64"),
    (np.array(["a", None], dtype=object), "object"),
    (pd.to_datetime(["2020-01-01", None]), "datetime64[ns]"),
    # Categories as the values they hold, which the library gives back as this dtype.
    (pd.Categorical([1, 2]), "int64"),
    (pd.Categorical([1, None]), "float64"),
    (pd.Categorical([0.5, None]), "float64"),
    (pd.Categorical([True, None]), "object"),
    (pd.Categorical(["lo", "hi"], categories=["lo", "hi", "top"], ordered=True), "object"),
    (pd.Categorical(pd.to_datetime(["2020-01-01", None])), "datetime64[ns]"),
    (pd.Categorical(pd.interval_range(0, 2)), "object"),
]


@pytest.mark.parametrize("values,expected", DTYPE_CASES, ids=[e + str(i) for i, (_, e) in enumerate(DTYPE_CASES)])
def test_dtype_of_a_column(values, expected):
    assert dist.df_numpy_dtypes(pd.DataFrame({"c": values})) == {"c": expected}


def test_dtype_mapping_keeps_labels_and_order_and_refuses_what_it_cannot_map():
    df = pd.DataFrame({2: [1.0], "a": pd.array([1], dtype="Int64")})
    assert list(dist.df_numpy_dtypes(df).items()) == [(2, "float64"), ("a", "int64")]
    assert dist.df_numpy_dtypes(pd.DataFrame()) == {}
    tz = pd.DataFrame({7: pd.to_datetime(["2020-01-01"]).tz_localize("UTC")})
    with pytest.raises(ValueError, match=r"^Cannot handle column 7 with dtype: datetime64\[ns, UTC\]$"):
        dist.df_numpy_dtypes(tz)


@pytest.mark.parametrize("other,expected", [
    (pd.DataFrame({"n": [1.0, np.nan]}), "float64"),                     # missing only in the other frame
    (pd.DataFrame({"n": pd.array([1, None], dtype="Int64")}), "float64"),
    (pd.DataFrame({"n": [1, 2]}), "int64"),
    (pd.DataFrame({"m": [np.nan]}), "int64"),                           # the other frame lacks the column
], ids=["float-nan", "nullable-na", "complete", "absent"])
def test_one_mapping_from_both_frames(other, expected):
    df = pd.DataFrame({"n": pd.array([1, 2], dtype="Int64")})
    assert dist.df_numpy_dtypes(df, other) == {"n": expected}


EMPTY_COLUMNS = {
    "time spans": pd.Series([pd.NaT] * 4, dtype="timedelta64[ns]"),
    "date-times": pd.Series([pd.NaT] * 4, dtype="datetime64[ns]"),
    "categories": pd.Series(pd.Categorical([None] * 4, categories=["low", "high"])),
}


@pytest.mark.parametrize("column", EMPTY_COLUMNS.values(), ids=EMPTY_COLUMNS.keys())
def test_a_synthetic_column_no_row_fills_takes_the_original_columns_dtype(column):
    """An empty column of floats (one read from a file, or synthesized before its type was kept)
    beside an original column that holds no value: pandas' cast errors, before."""
    orig = pd.DataFrame({"c": column, "x": np.arange(4.0)})
    floats = orig.assign(c=np.full(4, np.nan))
    assert dist.df_numpy_dtypes(floats, orig)["c"] == dist.df_numpy_dtypes(orig)["c"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dist.show_distributions(orig, floats)
    assert [ax.get_title() for ax in plt.gcf().axes if ax.get_title()] == ["c", "x"]


# --- show_distributions ---------------------------------------------------------------------------

def test_grid_of_penguins_has_a_cell_per_column_one_legend_and_one_pdf_page_per_call(shared_frame, tmp_path):
    df = shared_frame("penguins.csv")
    synth = synthetic_like(df)
    before = (df.copy(), synth.copy())
    path = tmp_path / "grid.pdf"
    with PdfPages(path) as pdf:
        dist.show_distributions(df, synth, pdf_stream=pdf)
        assert pdf.get_pagecount() == 1
        dist.show_distributions(df, synth, cols=3, pdf_stream=pdf)
        assert pdf.get_pagecount() == 2
    pd.testing.assert_frame_equal(df, before[0])
    pd.testing.assert_frame_equal(synth, before[1])

    fig = plt.figure(1)
    assert [ax.get_title() for ax in fig.axes] == list(df.columns)
    assert tuple(fig.get_size_inches()) == (14, 22)  # 7 columns, 2 a row: 4 rows
    assert all(ax.get_legend() is None and ax.get_xlabel() == "" for ax in fig.axes)
    assert len(fig.legends) == 1
    assert [t.get_text() for t in fig.legends[0].texts] == ["orig", "synth"]
    assert fig.legends[0]._loc == 2  # upper left
    # Both curves lie inside the original's range: synthetic values beyond it are cut.
    for ax in fig.axes:
        if ax.collections:
            col = df[ax.get_title()].dropna()
            lo, hi = curve_x_extent(ax)
            assert col.min() - 1e-9 <= lo and hi <= col.max() + 1e-9
    assert tuple(plt.figure(2).get_size_inches()) == (20, 17)


def test_original_with_missing_cells_against_complete_synthetic_integers():
    orig = pd.DataFrame({"n": pd.array([1, None, 3, 4] * 5, dtype="Int64"), "c": ["a", "b"] * 10})
    synth = pd.DataFrame({"n": pd.array([1, 2, 3, 4] * 5, dtype="Int64"), "c": ["a", "b"] * 10})
    dist.show_distributions(orig, synth)
    assert [ax.get_title() for ax in plt.gcf().axes] == ["n", "c"]


def test_masked_titles_skip_models_of_other_kinds_and_empty_categories_show_nan():
    from orvane.metadata.factory import MetaExtractor
    from orvane.model.factory import ModelFactory

    df = pd.DataFrame({"none": [None] * 6, "b": list("xyxyxz"), "x": [0.1, 0.5, 0.2, 0.9, 0.4, 0.3]})
    built = ModelFactory()(MetaExtractor.extract(df))
    # Any mapping of names to models serves; a model of neither kind gets no cell and no number.
    model = {"none": built["none"], "other": object(), "b": built["b"], "x": built["x"]}
    dist.show_distributions(df, df, df_model=model, mask_cols=True, figsize=())
    fig = plt.gcf()
    assert [ax.get_title() for ax in fig.axes] == ["col_0", "col_1", "col_2"]
    slots = [(ax.get_subplotspec().rowspan.start, ax.get_subplotspec().colspan.start) for ax in fig.axes]
    assert slots == [(0, 0), (0, 1), (1, 0)]
    assert [t.get_text() for t in fig.axes[0].texts] == ["NaN"]
    assert tuple(fig.get_size_inches()) == (14, 12)


def test_text_cell_last_gives_an_empty_figure_legend_and_no_cell_none():
    df = pd.DataFrame({"b": list("xyxy"), "none": [None] * 4})
    dist.show_distributions(df, df)
    assert [t.get_text() for t in plt.gcf().legends[0].texts] == []
    # Only models of another kind: no cell, and no legend that could name nothing.
    dist.show_distributions(df, df, df_model={"b": object()})
    assert plt.gcf().axes == [] and plt.gcf().legends == []


def test_given_model_decides_cells_and_order(shared_frame):
    from orvane.metadata.factory import MetaExtractor
    from orvane.model.factory import ModelFactory

    df = shared_frame("penguins.csv")
    model = ModelFactory()(MetaExtractor.extract(df[["Sex", "Island"]]))
    dist.show_distributions(df, df, df_model=model, cols=1)
    assert [ax.get_title() for ax in plt.gcf().axes] == ["Sex", "Island"]


BAD_GRID = [
    ({"cols": 0}, ValueError, "cols must be 1 or more, got 0"),
    ({"cols": -1}, ValueError, "cols must be 1 or more"),
    ({"cols": 2.0}, TypeError, "Argument 'cols' has incorrect type"),
    ({"sample_size": True}, TypeError, "Argument 'sample_size' has incorrect type"),
    ({"figsize": [3, 4]}, TypeError, "Argument 'figsize' has incorrect type"),
    ({"remove_outliers": 1.5}, ValueError, "remove_outliers must lie between 0 and 1"),
    ({"remove_outliers": None}, TypeError, "Argument 'remove_outliers' has incorrect type"),
]


@pytest.mark.parametrize("kwargs,error,match", BAD_GRID, ids=[next(iter(k)) + repr(v) for k, v in (list(c[0].items())[0] for c in BAD_GRID)])
def test_bad_grid_arguments_are_refused_before_any_figure(kwargs, error, match):
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0]})
    with pytest.raises(error, match=match):
        dist.show_distributions(df, df, **kwargs)
    assert plt.get_fignums() == []


def test_a_synthetic_column_the_original_lacks_fails_before_any_figure():
    orig = pd.DataFrame({"x": [1.0, 2.0]})
    with pytest.raises(KeyError, match="'z' not found in columns"):
        dist.show_distributions(orig, orig.assign(z=[1, 2]))
    assert plt.get_fignums() == []


# --- continuous cell ------------------------------------------------------------------------------

def test_continuous_cell_legend_goes_on_the_axes_drawn():
    fig, (a, b) = plt.subplots(1, 2)
    plt.sca(b)
    rng = np.random.default_rng(0)
    dist.continuous_distribution_plot(pd.Series(rng.normal(size=300)), pd.Series(rng.normal(size=50000)), ax=a)
    assert [t.get_text() for t in a.get_legend().texts] == ["orig", "synth"]
    assert b.get_legend() is None and not b.collections


def test_outlier_cut_bounds_both_curves_by_the_original_percentiles():
    np.random.seed(0)
    orig = pd.Series(np.arange(1001.0))
    synth = pd.Series(np.arange(-500.0, 1500.0))
    ax = plt.gca()
    dist.continuous_distribution_plot(orig, synth, remove_outliers=0.1, ax=ax)
    lo, hi = curve_x_extent(ax)
    assert lo == pytest.approx(50.0) and hi == pytest.approx(950.0)


@pytest.mark.parametrize("share", [-0.01, 1.01, 2.0, float("nan")])
def test_outlier_share_outside_zero_to_one_is_refused_before_drawing(share):
    with pytest.raises(ValueError, match="remove_outliers must lie between 0 and 1"):
        dist.continuous_distribution_plot(pd.Series([1.0, 2.0]), pd.Series([1.0, 2.0]), remove_outliers=share)
    assert plt.get_fignums() == []


def test_failing_density_is_logged_once_and_the_cell_finished(monkeypatch, caplog):
    import seaborn

    def boom(*args, **kwargs):
        raise RuntimeError("boom")

    monkeypatch.setattr(seaborn, "kdeplot", boom)
    ax = plt.gca()
    with caplog.at_level(logging.ERROR, logger="orvane.testing.plotting.distributions"):
        dist.continuous_distribution_plot(pd.Series([1.0, 2.0, 3.0], name="w"), pd.Series([1.0, 2.0]), ax=ax)
    assert [r.getMessage() for r in caplog.records] == ["Column w cant be shown :: boom"]
    assert ax.get_legend() is not None


def test_date_times_against_texts_become_date_times_with_rotated_ticks():
    np.random.seed(1)
    orig = pd.Series(pd.date_range("2020-01-01", periods=200, freq="D"))
    synth = pd.Series(pd.date_range("2020-02-01", periods=100, freq="D").astype(str))
    ax = plt.gca()
    dist.continuous_distribution_plot(orig, synth, ax=ax)
    assert len(ax.collections) == 2
    assert all(t.get_rotation() == 45 and t.get_ha() == "right" for t in ax.get_xticklabels())


def test_all_missing_side_draws_nothing():
    ax = plt.gca()
    dist.continuous_distribution_plot(pd.Series([np.nan, np.nan]), pd.Series([1.0, 2.0]), ax=ax)
    assert not ax.collections and ax.get_legend() is None


CATEGORY_CASES = [name for name, _ in SHARED_CASES if name.startswith("cat_")]


@pytest.mark.parametrize("name", CATEGORY_CASES)
def test_category_columns_are_drawn_as_the_values_they_hold(name):
    np.random.seed(0)
    orig, synth = dtype_frame(name, n=200), dtype_frame(name, n=300, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dist.show_distributions(orig, synth)
    fig = plt.gcf()
    cells = [ax for ax in fig.axes if ax.get_title()]
    assert [ax.get_title() for ax in cells] == ["c", "x"]
    bars = [c for c in cells[0].containers if c.get_label() in ("orig", "synth")]
    if bars:  # a discrete cell counts as many present values of each side
        n = min(orig.c.notna().sum(), synth.c.notna().sum())
        assert [bar_total(cells[0], k) for k in ("orig", "synth")] == [n, n]
    else:  # a continuous cell (date-times) draws two curves
        assert len(cells[0].lines) + len(cells[0].collections) >= 2


# --- categorical cell -----------------------------------------------------------------------------

def bar_total(ax, label):
    return sum(np.nansum([p.get_height() for p in c]) for c in ax.containers if c.get_label() == label)


def test_categorical_cell_counts_equal_samples_and_shortens_labels():
    np.random.seed(2)
    long = "x" * 40
    orig = pd.Series(["a", "b", long, None] * 125, name="c")
    synth = pd.Series(["a", "b", long] * 100, name="c")
    ax = plt.gca()
    dist.categorical_distribution_plot(orig, synth, ax=ax)
    # Both sides counted over 300 rows each, and the outlines lie on the filled bars.
    assert [bar_total(ax, k) for k in ("orig", "synth", "_orig", "_synth")] == [300, 300, 300, 300]
    assert [t.get_text() for t in ax.get_legend().texts] == ["orig", "synth"]
    assert ax.get_legend_handles_labels()[1] == ["orig", "synth"]
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert "x" * 25 in labels and long not in labels
    assert all(t.get_rotation() == 15 for t in ax.get_xticklabels())


@pytest.mark.parametrize("after_cross_table", [False, True], ids=["plain", "after-a-cross-table"])
def test_categorical_cell_outlines_take_the_data_sets_colours(after_cross_table):
    from matplotlib.colors import to_rgba
    from orvane.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH

    if after_cross_table:
        df = pd.DataFrame({"a": ["x", "y"], "b": ["u", "v"]})
        dist.plot_cross_tables(df, df, "a", "b")  # sets seaborn's theme, whose edge colour is white
        plt.figure()
    ax = plt.gca()
    dist.categorical_distribution_plot(pd.Series(list("xyzx"), name="c"), pd.Series(list("xxy"), name="c"), ax=ax)
    edges = {c.get_label(): {p.get_edgecolor() for p in c} for c in ax.containers}
    assert edges["_orig"] == {to_rgba(COLOR_ORIG)} and edges["_synth"] == {to_rgba(COLOR_SYNTH)}
    assert all(p.get_facecolor()[3] == 0 for c in ax.containers if c.get_label().startswith("_") for p in c)


def test_categorical_cell_legend_goes_on_the_axes_drawn():
    fig, (a, b) = plt.subplots(1, 2)
    plt.sca(b)
    dist.categorical_distribution_plot(pd.Series(list("xyz"), name="c"), pd.Series(list("xxy"), name="c"), ax=a)
    assert [t.get_text() for t in a.get_legend().texts] == ["orig", "synth"]
    assert b.get_legend() is None and not b.patches


def test_categorical_cell_of_an_all_missing_side_draws_nothing():
    ax = plt.gca()
    dist.categorical_distribution_plot(pd.Series([None, None], name="c"), pd.Series(["a"], name="c"), ax=ax)
    assert not ax.patches and ax.get_legend() is None


def test_text_cell_refuses_a_non_text_before_looking_for_axes():
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        dist.plot_text_only(None)
    assert plt.get_fignums() == []


# --- cross tables ---------------------------------------------------------------------------------

def annotations(ax):
    return [int(t.get_text()) for t in ax.texts]


def test_cross_tables_of_titanic_class_by_deck(shared_frame):
    df = shared_frame("titanic.csv")
    synth = df.sample(400, random_state=3)
    before = df.copy()
    dist.plot_cross_tables(df, synth, "class", "deck")
    pd.testing.assert_frame_equal(df, before)
    fig = plt.gcf()
    left, right = fig.axes
    assert fig._suptitle.get_text() == "class:deck Cross Table"
    assert (left.get_title(), right.get_title()) == ("Original", "Synthetic")
    assert sum(annotations(left)) == len(df) and sum(annotations(right)) == len(synth)
    decks = [t.get_text() for t in left.get_xticklabels()]
    assert decks == ["A", "B", "C", "D", "E", "F", "G", "NaN"]  # missing values last
    assert decks == [t.get_text() for t in right.get_xticklabels()]
    assert len(left.texts) == len(right.texts) == 3 * 8
    assert (left.get_xlabel(), left.get_ylabel(), right.get_xlabel()) == ("deck", "class", "deck")
    assert tuple(fig.get_size_inches()) == (15, 11)


def test_cross_table_categories_sort_by_kind_then_value_and_each_table_has_its_own_limits():
    orig = pd.DataFrame({"a": [2, 10, "b", "a", None], "b": [1, 1, 1, 1, 1]})
    synth = pd.DataFrame({"a": [10, 10], "b": [1, 1]})
    dist.plot_cross_tables(orig, synth, "a", "b", figsize=[4, 3])
    left, right = plt.gcf().axes
    assert [t.get_text() for t in left.get_yticklabels()] == ["2", "10", "a", "b", "NaN"]
    assert annotations(left) == [1, 1, 1, 1, 1] and annotations(right) == [0, 2, 0, 0, 0]
    assert left.collections[0].norm.vmax == 1 and right.collections[0].norm.vmax == 2


def test_one_cross_table_into_the_current_axes_keeps_its_limits():
    counts = pd.DataFrame([[0, 3], [1, 2]])
    dist.plot_cross_table(counts, "")
    ax = plt.gca()
    assert ax.get_ylim() == (2.0, 0.0) and ax.get_title() == ""
    fig, given = plt.subplots()
    dist.plot_cross_table(counts, "t", ax=given)
    assert given.get_ylim() == (2.5, -0.5) and given.get_title() == "t"


def empty(dtype):
    return pd.Series([], dtype=dtype)


@pytest.mark.parametrize("orig, synth, rows, left, right", [
    # The text "NaN" and a missing value are one category, the last.
    (pd.DataFrame({"a": ["NaN", None, "x"], "b": [1, 2, 1]}), None, ["x", "NaN"], [1, 0, 1, 1], [1, 0, 1, 1]),
    # Without missing values the text "NaN" is a text among the others.
    (pd.DataFrame({"a": ["y", "NaN", "x"], "b": [1, 2, 1]}), None, ["NaN", "x", "y"], [0, 1, 1, 0, 1, 0],
     [0, 1, 1, 0, 1, 0]),
    # A frame without rows is a table of zeros, limits 0 and 0.
    (pd.DataFrame({"a": ["x", "y"], "b": [1, 2]}), pd.DataFrame({"a": empty(object), "b": empty("int64")}),
     ["x", "y"], [1, 0, 0, 1], [0, 0, 0, 0]),
    # Tuples are values, ordered by their repr.
    (pd.DataFrame({"a": [(3, 4), (1, 2), (1, 2)], "b": [1, 2, 1]}), None, ["(1, 2)", "(3, 4)"], [1, 1, 1, 0],
     [1, 1, 1, 0]),
], ids=["nan-text-and-missing", "nan-text", "no-rows", "tuples"])
def test_cross_tables_of_awkward_columns(orig, synth, rows, left, right):
    dist.plot_cross_tables(orig, orig if synth is None else synth, "a", "b", figsize=[4, 3])
    ax1, ax2 = plt.gcf().axes
    assert [t.get_text() for t in ax1.get_yticklabels()] == rows
    assert annotations(ax1) == left and annotations(ax2) == right
    assert ax2.collections[0].norm.vmax == max(right)


def tick_texts(ax, axis="y"):
    return [t.get_text() for t in getattr(ax, f"get_{axis}ticklabels")()]


def test_cross_tables_of_many_numbers_count_them_in_equal_bins():
    # 31 distinct numbers, 0 to 30, are more than a table shows: ten bins of width 3, closed on the
    # right, the first also holding its low edge; an edge value falls in the lower bin.
    orig = pd.DataFrame({"a": np.arange(31.0), "b": np.arange(31) % 2})
    synth = pd.DataFrame({"a": [3.0, 4.0, np.nan, 30.0], "b": [0, 0, 1, 1]})
    dist.plot_cross_tables(orig, synth, "a", "b")
    left, right = plt.gcf().axes
    bins = ["[0, 3]"] + [f"({lo}, {lo + 3}]" for lo in range(3, 30, 3)]
    assert tick_texts(left) == bins + ["NaN"]  # the right table shares them
    assert tick_texts(left, "x") == ["0", "1"]
    by_bin = np.asarray(annotations(left)).reshape(11, 2).sum(axis=1)
    assert list(by_bin) == [4] + [3] * 9 + [0]
    assert annotations(right) == [1, 0, 1, 0] + [0] * 14 + [0, 1, 0, 1]


@pytest.mark.parametrize("values, labels", [
    # Twenty distinct numbers are still categories.
    (np.arange(20), [str(v) for v in range(20)]),
    # Edges that three digits cannot tell apart get the digits they need.
    (1e6 + np.arange(31) * 1e-3, None),
    # Infinities fall in the outer bins, which say so.
    (np.r_[np.arange(29.0), -np.inf, np.inf], ["(-inf, 2.8]"] + [None] * 8 + ["(25.2, inf]"]),
    # Nullable integers with gaps: the gaps are the last category.
    (pd.array(list(range(25)) + [None], dtype="Int64"), [None] * 10 + ["NaN"]),
], ids=["twenty", "close-edges", "infinities", "nullable"])
def test_cross_table_number_bins_read_apart(values, labels):
    df = pd.DataFrame({"a": values, "b": 1})
    dist.plot_cross_tables(df, df, "a", "b")
    shown = tick_texts(plt.gcf().axes[0])
    assert len(set(shown)) == len(shown)
    if labels is not None:
        assert len(shown) == len(labels)
        assert all(want is None or got == want for got, want in zip(shown, labels))
    assert sum(annotations(plt.gcf().axes[0])) == len(df)


def test_long_category_labels_are_cut_for_drawing():
    long_x, long_q = "x" * 10000, "q" * 10000
    df = pd.DataFrame({"a": [long_x, "y" * 10000, "z"], "b": ["p", long_q, "p"]})
    dist.plot_cross_tables(df, df, "a", "b", figsize=[4, 3])
    fig = plt.gcf()
    fig.canvas.draw()  # a label of 10,000 characters overflows the glyph raster
    left = fig.axes[0]
    assert tick_texts(left) == ["x" * 25, "y" * 25, "z"] and tick_texts(left, "x") == ["p", "q" * 25]
    assert annotations(left) == [1, 0, 0, 1, 1, 0]
    counts = pd.DataFrame([[1, 2]], index=pd.Index([long_x], name="rows"), columns=["u", long_q])
    dist.plot_cross_table(counts, "t")
    plt.gcf().canvas.draw()
    assert plt.gca().get_ylabel() == "rows" and tick_texts(plt.gca(), "x") == ["u", "q" * 25]


def test_cross_tables_of_two_empty_frames_are_refused_before_any_figure():
    df = pd.DataFrame({"a": empty(object), "b": empty(object)})
    with pytest.raises(ValueError, match="^Both frames are without rows: there is no category of 'a' and 'b' to "
                                         "count.$"):
        dist.plot_cross_tables(df, df, "a", "b")
    with pytest.raises(ValueError, match="^counts has no cell to draw"):
        dist.plot_cross_table(pd.DataFrame(), "t")
    assert plt.get_fignums() == []


BAD_CROSS = [
    ({"col_a": 1}, TypeError, "Argument 'col_a' has incorrect type"),
    ({"col_b": None}, TypeError, "Argument 'col_b' has incorrect type"),
    ({"figsize": 3.0}, TypeError, "expected size 2|sequence of size 2, got float"),
    ({"figsize": (1, 2, 3)}, TypeError, "size 2, got size 3"),
    ({"figsize": ("a", 2)}, TypeError, "Argument 'figsize' has incorrect type"),
    ({"col_a": "missing"}, KeyError, "missing"),
]


@pytest.mark.parametrize("kwargs,error,match", BAD_CROSS, ids=[repr(c[0]) for c in BAD_CROSS])
def test_bad_cross_table_arguments_are_refused_before_any_figure(kwargs, error, match):
    df = pd.DataFrame({"a": ["x", "y"], "b": ["u", "v"]})
    with pytest.raises(error, match=match):
        dist.plot_cross_tables(df, df, **{"col_a": "a", "col_b": "b", **kwargs})
    assert plt.get_fignums() == []


def test_module_constants():
    from orvane_insight.metrics import KolmogorovSmirnovDistanceTest

    assert isinstance(dist.kolmogorov_smirnov_distance, KolmogorovSmirnovDistanceTest)
    assert dist.logger.name == "orvane.testing.plotting.distributions"
