"""The series plots on hand-made entity frames: the grid's checks, defaults and row order, each
share setting's row layout, the categorical counts, and the single-sequence drawings."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from orvane.metadata.factory import MetaExtractor  # noqa: E402
from orvane.testing.plotting import series  # noqa: E402
from orvane.testing.plotting.series import PlotType, ShareSetting  # noqa: E402

SYMBOLS = ["MSFT", "AMZN", "IBM"]


def stocks(seed=0, steps=12):
    """Three symbols of `steps` monthly rows: two continuous columns and a categorical one with
    missing cells."""
    rng = np.random.default_rng(seed)
    rows = []
    for k, symbol in enumerate(SYMBOLS):
        price = 10 * (k + 1) + np.cumsum(rng.normal(size=steps))
        for t in range(steps):
            trend = None if t % 5 == 4 else ("up" if rng.random() > 0.5 else "down")
            rows.append((symbol, t, price[t], float(rng.integers(100, 200)), trend))
    return pd.DataFrame(rows, columns=["symbol", "t", "price", "volume", "trend"])


@pytest.fixture(autouse=True)
def close_figures(monkeypatch):
    monkeypatch.setattr(plt, "show", lambda: None)
    yield
    plt.close("all")


@pytest.fixture
def frames():
    return stocks(0), stocks(1)


@pytest.fixture
def df_meta(frames):
    meta = MetaExtractor.extract(frames[0])
    meta.id_index, meta.time_index = "symbol", "t"
    return meta


def indexed(meta, df):
    return meta.set_indices(df.copy())


# --- the grid -------------------------------------------------------------------------------------


@pytest.fixture
def recorded(monkeypatch):
    calls = {}

    def record(kind):
        def f(dfs, names, ids, axes, share):
            calls[kind] = (list(names), list(ids), list(axes), share, len(dfs))
        return f

    monkeypatch.setattr(series, "plot_continuous_kelm_ric", record("continuous"))
    monkeypatch.setattr(series, "plot_categorical_kelm_ric", record("categorical"))
    return calls


def test_rows_follow_the_columns_continuous_first(frames, df_meta, recorded):
    before = [f.copy() for f in frames]
    series.plot_multi_index_dataframes(list(frames), df_meta, columns_to_plot=["trend", "volume", "price"],
                                       categories_to_group_plots=["IBM", "MSFT"], share_setting=ShareSetting.PLOT)
    names, ids, axes, share, n = recorded["continuous"]
    assert names == ["volume", "price"] and ids == ["IBM", "MSFT"] and share is ShareSetting.PLOT and n == 2
    assert recorded["categorical"][0] == ["trend"]
    tops = [ax.get_position().y1 for ax in axes + recorded["categorical"][2]]
    assert tops == sorted(tops, reverse=True)  # continuous rows on top
    assert plt.gcf().get_size_inches().tolist() == [10.0, 9.0]
    for f, b in zip(frames, before):
        pd.testing.assert_frame_equal(f, b)


def test_defaults_are_announced_and_taken_from_the_first_frame(frames, df_meta, recorded, capsys):
    series.plot_multi_index_dataframes(frames[0], df_meta, columns_to_plot=[], categories_to_group_plots=None)
    assert capsys.readouterr().out == ("No columns to plot provided so plotting all 3 columns...\n"
                                       "No categories to plot provided so plotting all 3 categories...\n")
    assert recorded["continuous"][0] == ["price", "volume"] and recorded["continuous"][1] == SYMBOLS
    assert recorded["categorical"][0] == ["trend"]
    assert plt.gcf().get_size_inches().tolist() == [15.0, 9.0]


def test_given_axes_is_filled_without_a_new_figure(frames, df_meta, recorded):
    fig, ax = plt.subplots(figsize=(4, 4))
    series.plot_multi_index_dataframes(list(frames), df_meta, ["price"], ["AMZN"], ax=ax)
    assert plt.get_fignums() == [fig.number] and recorded["continuous"][2][0].figure is fig


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d, m: m.__setattr__("columns", None), "df_meta must have column values set but this df_meta does not: "
                                                      "DataFrameMeta(name='df'"),
        (lambda d, m: d.__setitem__(0, d[0].drop(columns="trend")),
         "Meta provided must apply to all dataframes provided. df_meta received had columns"),
        (lambda d, m: d.__setitem__(1, d[1].set_index(["symbol", "t"])), "whilst one dataframe had the following"),
        (lambda d, m: d.append("columns:wings"), "The following columns were specified that were not found in the "
                                                 "df_meta: {'wings'}"),
        (lambda d, m: d.append("ids:GOOG"), "The following columns were specified that were not found in the df: "
                                            "{'GOOG'}"),
    ],
    ids=["no-columns", "missing-column", "indexed-frame", "unknown-column", "unknown-entity"],
)
def test_bad_input_is_refused_and_frames_unchanged(frames, df_meta, change, message):
    dfs = [f.copy() for f in frames]
    change(dfs, df_meta)
    columns, ids = None, None
    for extra in [d for d in dfs if isinstance(d, str)]:
        kind, value = extra.split(":")
        columns, ids = ([value], ids) if kind == "columns" else (columns, [value])
    dfs = [d for d in dfs if not isinstance(d, str)]
    kept = [d.copy() for d in dfs]
    with pytest.raises(ValueError) as error:
        series.plot_multi_index_dataframes(dfs, df_meta, columns_to_plot=columns, categories_to_group_plots=ids)
    assert message in str(error.value)
    for d, k in zip(dfs, kept):
        pd.testing.assert_frame_equal(d, k)


@pytest.mark.parametrize("dfs, shown", [
    (lambda frames: {"orig": frames[0], "synth": frames[1]}, "not a dict: pass its frames as a list, such as "
                                                            "list(dfs.values())."),
    (lambda frames: [frames[0], "synth"], "but its item 1 is str 'synth'."),
    (lambda frames: 3, "not int 3."),
], ids=["dict", "list-with-a-text", "number"])
def test_frames_given_otherwise_than_as_a_list_are_a_type_error(frames, df_meta, recorded, dfs, shown):
    with pytest.raises(TypeError) as refused:
        series.plot_multi_index_dataframes(dfs(frames), df_meta)
    assert str(refused.value).startswith("dfs is a DataFrame or a list of DataFrames")
    assert str(refused.value).endswith(shown)
    assert plt.get_fignums() == []


def test_a_later_frame_without_a_default_entity_is_refused(frames, df_meta, capsys):
    second = frames[1][frames[1]["symbol"] != "IBM"]
    meta = MetaExtractor.extract(frames[0])
    meta.id_index, meta.time_index = "symbol", "t"
    with pytest.raises(ValueError, match=r"not found in the df: \{'IBM'\}"):
        series.plot_multi_index_dataframes([frames[0], second], meta, ["price"])
    assert "plotting all 3 categories" in capsys.readouterr().out


# --- rows under each share setting ---------------------------------------------------------------


def ticks_shown(ax):
    return ax.xaxis.get_major_ticks()[0].label1.get_visible()


def y_ticks_shown(ax):
    return ax.yaxis.get_major_ticks()[0].label1.get_visible()


def rows_of(fig, cells):
    """The sub-axes each row cell was split into, in creation order."""
    made = [a for a in fig.axes if a not in cells]
    return made


@pytest.mark.parametrize(
    "share, n_sub, lines, legend, shared_y, first_ticks, y_labels_after_first",
    [
        (ShareSetting.NONE, 3, 2, None, False, True, True),
        (ShareSetting.PLOT, 1, 6, 6, None, False, None),
        (ShareSetting.X_AXIS, 3, 2, None, False, False, True),
        (ShareSetting.AXES, 3, 2, None, True, False, False),
    ],
    ids=["none", "plot", "x-axis", "axes"],
)
def test_share_settings(frames, df_meta, share, n_sub, lines, legend, shared_y, first_ticks, y_labels_after_first):
    dfs = [indexed(df_meta, f) for f in frames]
    fig = plt.figure(figsize=(12, 9))
    gs = fig.add_gridspec(3, 1)
    cells = [fig.add_subplot(gs[r]) for r in range(3)]
    series.plot_continuous_kelm_ric(dfs, ["price", "volume"], SYMBOLS, cells[:2], share)
    series.plot_categorical_kelm_ric(dfs, ["trend"], SYMBOLS, cells[2:], share)
    made = rows_of(fig, cells)
    assert len(made) == 3 * n_sub
    price, volume, trend = made[:n_sub], made[n_sub:2 * n_sub], made[2 * n_sub:]
    assert [len(a.lines) for a in price] == [lines] * n_sub
    assert [a.get_title() for a in price] == (SYMBOLS if n_sub == 3 else [""])
    assert [a.get_title() for a in volume] == [""] * n_sub  # only the grid's first row is titled
    assert price[0].get_ylabel() == "price" and trend[0].get_ylabel() == "Count"
    if legend is None:
        assert price[0].get_legend() is None
    else:
        # Each entity's line of both frames, the legend redrawn after each entity.
        assert [t.get_text() for t in price[0].get_legend().get_texts()] == [s for s in SYMBOLS for _ in range(2)]
    if shared_y is not None:
        assert price[0].get_shared_y_axes().joined(price[0], price[1]) is shared_y
        assert y_ticks_shown(price[1]) is y_labels_after_first
    # The row above the last continuous one hides its x labels unless nothing is shared; the
    # last continuous row and every categorical row show theirs.
    assert all(ticks_shown(a) is first_ticks for a in price)
    assert all(ticks_shown(a) and a.get_xlabel() == "t" for a in volume)
    for a in trend:
        assert ticks_shown(a) and a.get_xlabel() == "trend"
        assert a.xaxis.get_major_ticks()[0].label1.get_rotation() == 90
        assert len(a.patches) > 0


def test_a_repeated_last_name_marks_each_of_its_rows(frames, df_meta):
    dfs = [indexed(df_meta, frames[0])]
    fig = plt.figure()
    gs = fig.add_gridspec(4, 1)
    cells = [fig.add_subplot(gs[r]) for r in range(3)]
    series.plot_continuous_kelm_ric(dfs, ["volume", "price", "volume"], ["IBM"], cells, ShareSetting.AXES)
    made = rows_of(fig, cells)
    assert [ticks_shown(a) for a in made] == [True, False, True]


@pytest.mark.parametrize("plot_type, name, error, message", [
    (0, "price", ValueError, "Unknown PlotType 0. PlotType has to be either PlotType.CONTINUOUS or PlotType.CATEGORICAL"),
    (PlotType.CONTINUOUS, 3, TypeError, "Argument 'name' has incorrect type"),
])
def test_plot_row_refusals(frames, df_meta, plot_type, name, error, message):
    fig, ax = plt.subplots()
    with pytest.raises(error, match=message):
        series.plot_row([indexed(df_meta, frames[0])], name, ["IBM"], ax, ShareSetting.AXES, plot_type)


# --- categorical counts ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, labels, heights",
    [
        (["b", None, "a", "b", None], ["a", "b", "Null"], [1, 2, 2]),
        ([2.0, np.nan, 1.0, 2.0], [1.0, 2.0, "Null"], [1, 2, 1]),
        ([3, 1, 3], [1, 3], [1, 2]),
    ],
    ids=["texts", "numbers-with-missing", "numbers"],
)
def test_categorical_cell_counts_the_column_itself(values, labels, heights):
    df = pd.DataFrame({"id": ["e"] * len(values), "t": range(len(values)), "c": values}).set_index(["id", "t"])
    fig, ax = plt.subplots()
    drawn = series._plot_categorical(ax, df, "e", "c")
    assert drawn.index.tolist() == labels and drawn.tolist() == heights and drawn.index.name == "c"
    assert [p.get_height() for p in ax.patches] == heights
    assert [t.get_text() for t in ax.get_xticklabels()] == [str(v) for v in labels]


# --- single sequences -----------------------------------------------------------------------------


@pytest.mark.parametrize("values, points", [
    (["1", "abc", "3"], [(0, 1.0), (2, 3.0)]),
    (["a", "b", "7", "c", "d"], None),
    ([], None),
], ids=["some-numbers", "one-number", "empty"])
def test_plot_series_draws_the_numeric_entries(values, points):
    fig, ax = plt.subplots()
    series.plot_series(pd.Series(values, dtype=object), ax=ax, label="s")
    if points is None:
        assert len(ax.lines) == 0
    else:
        line, = ax.lines
        assert list(zip(line.get_xdata(), line.get_ydata())) == points and line.get_label() == "s"


def test_plot_series_falls_back_on_the_current_axes():
    series.plot_series(pd.Series([1.0, 2.0, 3.0]))
    assert len(plt.gca().lines) == 1


@pytest.mark.parametrize("x, line", [
    (np.array([3, 1, 2], dtype=np.int64), True), (np.array([0.5, 1.5]), True),
    (np.array([1, 2], dtype=np.uint8), False), (np.array([True, False]), False), (np.array(["a", "b"]), False),
], ids=["int64", "float", "uint8", "bool", "text"])
def test_plot_kelm_ric_by_kind(x, line):
    fig, ax = plt.subplots()
    series.plot_kelm_ric(x, np.arange(len(x)), ax)
    assert (len(ax.lines) == 1) is line and (len(ax.collections) == len(x)) is not line


def test_index_plot_colours_by_sorted_value():
    fig, ax = plt.subplots()
    series.sequence_index_plot(np.array(["b", "a", "b", "c"]), np.arange(4) * 10, ax)
    cmap = matplotlib.colormaps["YlGn"]
    expected = [cmap(1 / 3), cmap(0.0), cmap(1 / 3), cmap(2 / 3)]
    assert [tuple(c.get_facecolor()[0]) for c in ax.collections] == [tuple(e) for e in expected]
    extents = [c.get_paths()[0].get_extents() for c in ax.collections]
    assert [(e.x0, e.x1, e.y0, e.y1) for e in extents] == [(i, i + 1, 0, 2) for i in range(4)]
    assert not ax.get_yaxis().get_visible()


@pytest.mark.parametrize("x, colours", [
    (np.array([2.0, np.nan, 1.0, np.nan]), [1 / 3, 2 / 3, 0.0, 2 / 3]),
    (np.array(["b", None, "a"], dtype=object), [1 / 3, 2 / 3, 0.0]),
    (np.array([5, 5, 5], dtype=np.uint8), [0.0, 0.0, 0.0]),
    (np.array([], dtype=object), []),
], ids=["nan", "none", "one-value", "empty"])
def test_index_plot_puts_missing_values_last(x, colours):
    fig, ax = plt.subplots()
    series.sequence_index_plot(x, None, ax)
    cmap = matplotlib.colormaps["YlGn"]
    assert [tuple(c.get_facecolor()[0]) for c in ax.collections] == [tuple(cmap(v)) for v in colours]


def test_index_plot_refuses_a_colour_map_that_is_no_text():
    fig, ax = plt.subplots()
    with pytest.raises(TypeError, match="cmap_name"):
        series.sequence_index_plot(np.array([1]), None, ax, cmap_name=None)
    assert len(ax.collections) == 0
