"""The time-series assessor on stocks with a stand-in for the time-series synthesizer: the stored
frames and identifiers, the series and auto-association views, and the windowed correlation
against a plain NumPy rendering of its rule."""
import os
import types

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from orvane.metadata.factory import MetaExtractor  # noqa: E402
from orvane.model.factory import ModelFactory  # noqa: E402
from orvane.testing import Assessor, KelmricAssessor  # noqa: E402
from orvane.testing.plotting import series  # noqa: E402


def stand_in(df, id_idx="symbol", time_idx="date", event_cols=("price",)):
    """What the assessor reads of a trained time-series synthesizer: the index names, its own
    metadata (index names unset) and the models of its time-varying columns."""
    meta = MetaExtractor.extract(df)
    models = [m for m in ModelFactory()(meta).children if m.name in event_cols]
    return types.SimpleNamespace(id_idx=id_idx, time_idx=time_idx, df_meta=meta,
                                 df_model_kelm_ric=types.SimpleNamespace(children=models))


@pytest.fixture(autouse=True)
def close_figures(monkeypatch):
    monkeypatch.setattr(plt, "show", lambda: None)
    yield
    plt.close("all")


@pytest.fixture
def stocks(shared_frame):
    df = shared_frame("stocks.csv")
    rng = np.random.default_rng(0)
    synthetic = df.copy()
    synthetic["price"] = synthetic["price"] * rng.uniform(0.9, 1.1, len(df))
    return df, synthetic


def test_assessor_stores_indexed_copies(stocks):
    df, synthetic = stocks
    before = df.copy(), synthetic.copy()
    synth = stand_in(df)
    a = KelmricAssessor(synth, df, synthetic[synthetic["symbol"] != "IBM"])
    assert a.df_meta is synth.df_meta and (a.df_meta.id_index, a.df_meta.time_index) == ("symbol", "date")
    for stored in (a.df_orig, a.df_synth):
        assert stored.index.names == ["symbol", "date"] and list(stored.columns) == ["price"]
    # The entities of both frames, in the order they first appear in the original.
    assert a.identifiers.tolist() == ["MSFT", "AMZN", "GOOG", "AAPL"] and a.identifiers.name == "symbol"
    assert (a.continuous, a.categorical) == (["price"], [])
    pd.testing.assert_frame_equal(df, before[0])
    pd.testing.assert_frame_equal(synthetic, before[1])
    assert isinstance(a, Assessor)


def test_one_dtype_mapping_casts_both_frames():
    """An integer column without gaps in the synthetic frame and with gaps in the original one is
    cast to floats in both, instead of failing on the original's gaps."""
    orig = pd.DataFrame({"id": ["a"] * 4 + ["b"] * 4, "t": list(range(4)) * 2,
                         "v": [1.0, np.nan, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]})
    synthetic = orig.assign(v=pd.array([1, 2, 3, 4, 5, 6, 7, 8], dtype="Int64"))
    a = KelmricAssessor(stand_in(orig, "id", "t", ("v",)), orig, synthetic)
    assert a.df_orig["v"].dtype == a.df_synth["v"].dtype == np.float64
    assert a.df_orig["v"].isna().sum() == 1


@pytest.mark.parametrize("column", [pd.Series([pd.NaT] * 8, dtype="timedelta64[ns]"),
                                    pd.Series(pd.Categorical([None] * 8, categories=["low", "high"]))],
                         ids=["time spans", "categories"])
def test_a_column_no_row_fills_is_cast_in_the_type_of_the_frame_that_has_one(column):
    """The synthetic frame's empty column of floats takes the original's type (pandas' cast error,
    before)."""
    orig = pd.DataFrame({"id": ["a"] * 4 + ["b"] * 4, "t": list(range(4)) * 2, "v": np.arange(8.0), "c": column})
    synthetic = orig.assign(c=np.full(8, np.nan))
    a = KelmricAssessor(stand_in(orig, "id", "t", ("v", "c")), orig, synthetic)
    assert a.df_orig["c"].dtype == a.df_synth["c"].dtype and a.df_synth["c"].isna().all()


def test_given_identifiers_are_kept_as_they_are(stocks):
    df, synthetic = stocks
    a = KelmricAssessor(stand_in(df), df, synthetic, identifiers=["IBM", "NOPE"])
    assert a.identifiers.tolist() == ["IBM", "NOPE"]
    assert KelmricAssessor(stand_in(df), df, synthetic, identifiers=[]).identifiers.tolist() == []


@pytest.mark.parametrize("call, name", [
    (lambda df, s: KelmricAssessor(stand_in(df), df, s, identifiers=("IBM",)), "identifiers"),
    (lambda df, s: KelmricAssessor(stand_in(df), df, s).show_series(columns=("price",)), "columns"),
    (lambda df, s: KelmricAssessor(stand_in(df), df, s).show_auto_associations(columns="price"), "columns"),
])
def test_lists_only(stocks, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(*stocks)


def test_show_series_hands_both_frames_to_the_grid(stocks, monkeypatch):
    df, synthetic = stocks
    a = KelmricAssessor(stand_in(df), df, synthetic)
    seen = {}
    real = series.plot_multi_index_dataframes

    def spy(dfs, df_meta, **kwargs):
        seen.update(n=len(dfs), columns=list(dfs[0].columns), kwargs=kwargs)
        return real(dfs, df_meta, **kwargs)

    monkeypatch.setattr(series, "plot_multi_index_dataframes", spy)
    a.show_series(figsize=(8, 3))
    assert seen["n"] == 2 and seen["columns"] == ["symbol", "date", "price"]
    assert seen["kwargs"]["categories_to_group_plots"] == ["MSFT", "AMZN", "IBM", "GOOG", "AAPL"]
    fig = plt.gcf()
    assert plt.get_fignums() == [fig.number] and fig.get_size_inches().tolist() == [8.0, 3.0]
    lines = sum(len(ax.lines) for ax in fig.axes)
    assert lines == 10  # five entities, two frames


@pytest.mark.parametrize("max_diff, stems", [(30, 30), (500, 120)], ids=["max-diff", "all-lags"])
def test_auto_associations_grid(stocks, max_diff, stems):
    df, synthetic = stocks
    a = KelmricAssessor(stand_in(df), df, synthetic, identifiers=["IBM", "AAPL"])
    np.random.seed(0)
    a.show_auto_associations(max_diff=max_diff, window=5, num_samples=10)
    fig = plt.gcf()
    assert fig.get_size_inches().tolist() == [20.0, 11.0]
    assert fig._suptitle.get_text() == "Autocorrelation"
    cells = [ax for ax in fig.axes if ax.containers]
    assert len(cells) == 4
    for cell in cells:
        orig, synth = cell.containers
        # Each series has 123 months, so at most 123 - 5 - 1 = 117 lags.
        assert len(orig.markerline.get_xdata()) == min(stems, 117)
        assert np.allclose(synth.markerline.get_xdata() - orig.markerline.get_xdata(), 0.2)


def test_auto_associations_refuse_a_column_that_is_not_continuous(stocks):
    df, synthetic = stocks
    a = KelmricAssessor(stand_in(df), df, synthetic)
    with pytest.raises(ValueError, match="The provided column 'symbol' is not a continuous column."):
        a.show_auto_associations(columns=["symbol"])
    assert plt.get_fignums() == []


@pytest.mark.parametrize("ibm_rows, max_diff, stems", [
    # Window 5: IBM's six synthetic rows give no lag, against itself or as the shorter series.
    (6, 30, {(0, 0): 1, (0, 1): 1, (1, 0): 1, (1, 1): 2}),
    (123, 0, {(0, 0): 0, (0, 1): 0, (1, 0): 0, (1, 1): 0}),
    (123, -3, {(0, 0): 0, (0, 1): 0, (1, 0): 0, (1, 1): 0}),
], ids=["short-entity", "no-lags", "negative-lags"])
def test_auto_associations_leave_cells_without_lags_empty(stocks, ibm_rows, max_diff, stems):
    df, synthetic = stocks
    ibm = synthetic.index[synthetic["symbol"] == "IBM"]
    synthetic = synthetic.drop(ibm[ibm_rows:])
    a = KelmricAssessor(stand_in(df), df, synthetic, identifiers=["IBM", "AAPL"])
    np.random.seed(0)
    a.show_auto_associations(max_diff=max_diff, window=5, num_samples=10)
    fig = plt.gcf()
    cells = fig.axes[-4:]  # the grid's cells come last, row by row
    assert [c.get_ylabel() for c in cells] == ["IBM", "", "AAPL", ""]
    grid = {divmod(k, 2): cell for k, cell in enumerate(cells)}
    assert {at: len(cell.containers) for at, cell in grid.items()} == stems


def stems_of(figure):
    return [c.markerline.get_ydata() for ax in figure.axes for c in ax.containers]


@pytest.mark.parametrize("orig_dtype, synth_dtype", [("float16", "float16"), ("float64", "float16")],
                         ids=["both", "synthetic"])
def test_auto_associations_of_half_precision_series(stocks, orig_dtype, synth_dtype):
    """A float16 series column (as a synthesizer trained on one, or a model file whose series
    step names that type, gives back) is read as the float64 of its values, gaps filled too."""
    df, synthetic = stocks
    synthetic = synthetic.copy()
    synthetic.loc[[3, 200], "price"] = np.nan
    half = df.astype({"price": "float16"}), synthetic.astype({"price": "float16"})
    wide = [f.astype({"price": "float64"}) for f in half]
    frames = [half[0] if orig_dtype == "float16" else wide[0], half[1] if synth_dtype == "float16" else wide[1]]
    drawn = []
    for orig, synth in (frames, wide):
        a = KelmricAssessor(stand_in(orig), orig, synth, identifiers=["IBM", "AAPL"])
        np.random.seed(0)
        a.show_auto_associations(max_diff=10, window=5, num_samples=10)
        drawn.append(stems_of(plt.gcf()))
        plt.close("all")
    assert len(drawn[0]) == 8
    for got, want in zip(*drawn):
        np.testing.assert_array_equal(got, want)


def test_one_identifier_makes_a_one_by_one_grid(stocks):
    df, synthetic = stocks
    KelmricAssessor(stand_in(df), df, synthetic, identifiers=["IBM"]).show_auto_associations(max_diff=5)
    assert len([ax for ax in plt.gcf().axes if ax.containers]) == 1


# --- the windowed correlation ---------------------------------------------------------------------


def reference(x, y, window=20, lags=100, num_samples=50):
    """The rule drawn in plain NumPy: offsets per lag from the global generator, then one
    corrcoef per sample and lag."""
    if len(x) - window - 1 < lags:
        lags = len(x) - window - 1
    smallest = len(x) - lags - window
    offsets = np.array([np.random.randint(0, n, size=num_samples) for n in range(smallest, smallest + lags)][::-1])
    values = []
    for s in range(num_samples):
        row = []
        for lag in range(lags):
            o = offsets[lag][s]
            row.append(np.corrcoef(np.stack([x[o + lag:o + lag + window], y[o:o + window]], axis=0))[0, 1])
        values.append(row)
    with np.errstate(invalid="ignore", divide="ignore"):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.nanmean(np.array(values), axis=0)


@pytest.mark.parametrize("n, window, lags, samples", [(10, 3, 100, 50), (200, 20, 100, 50), (60, 5, 7, 13)],
                         ids=["worked-example", "defaults", "few-lags"])
def test_scaled_correlation_equals_the_plain_rule_for_a_seed(n, window, lags, samples):
    rng = np.random.default_rng(n)
    x, y = rng.normal(size=n).cumsum(), rng.normal(size=n).cumsum()
    np.random.seed(3)
    got = KelmricAssessor.scaled_correlation(x, y, window=window, lags=lags, num_samples=samples)
    state = np.random.get_state()[1].copy()
    np.random.seed(3)
    want = reference(x, y, window, lags, samples)
    assert np.array_equal(np.random.get_state()[1], state)  # the same draws, in the same order
    assert got.dtype == np.float64 and len(got) == min(lags, n - window - 1)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def test_worked_example():
    np.random.seed(0)
    out = KelmricAssessor.scaled_correlation(np.arange(10.0) ** 2, np.arange(10.0), window=3)
    assert len(out) == 6


@pytest.mark.parametrize("x, y, window, lags", [
    (np.arange(5.0), np.arange(5.0), 4, 100), (np.arange(30.0), np.arange(30.0), 5, 0),
], ids=["too-short", "no-lags"])
def test_no_lag_draws_nothing(x, y, window, lags):
    np.random.seed(1)
    state = np.random.get_state()[1].copy()
    out = KelmricAssessor.scaled_correlation(x, y, window=window, lags=lags)
    assert out.size == 0 and np.array_equal(np.random.get_state()[1], state)


def test_constant_windows_and_self_correlation():
    x = np.sin(np.arange(40.0))
    assert KelmricAssessor.scaled_correlation(x, x, window=5, lags=3)[0] == pytest.approx(1.0)
    assert np.isnan(KelmricAssessor.scaled_correlation(np.ones(40), x, window=5, lags=3)).all()


def test_series_of_different_lengths_take_the_shorter():
    np.random.seed(2)
    out = KelmricAssessor.scaled_correlation(np.arange(100.0) ** 1.5, np.sin(np.arange(30.0)), window=5, lags=50)
    assert len(out) == 30 - 5 - 1 and np.isfinite(out).all()
    np.random.seed(2)
    swapped = KelmricAssessor.scaled_correlation(np.sin(np.arange(30.0)), np.arange(100.0) ** 1.5, window=5, lags=50)
    assert len(swapped) == 24


# --- on a trained time-series synthesizer -------------------------------------------------------


@pytest.fixture(scope="module")
def trained_stocks():
    """Stocks learned briefly by the time-series synthesizer, and one synthetic series per symbol
    over the symbol's own dates."""
    gorvath = pytest.importorskip("orvane.complex.gorvath")
    import torch
    df = pd.read_csv(os.path.join(os.path.dirname(__file__), "..", "data", "stocks.csv"))
    df["date"] = pd.to_datetime(df["date"], format="%b %d %Y")
    np.random.seed(0)
    torch.manual_seed(0)
    syn = gorvath.KelmricSynthesizer(df, "symbol", "date", event_cols=["price"])
    syn.learn(epochs=2, steps_per_epoch=50)
    parts = []
    for symbol, rows in df.groupby("symbol", sort=False):
        exogenous = rows[["date"]].reset_index(drop=True)
        parts.append(syn.synthesize(len(rows), id=symbol, df_exogenous=exogenous))
    return df, pd.concat(parts, ignore_index=True)[list(df.columns)], syn


def test_assessor_on_a_trained_synthesizer(trained_stocks):
    df, synthetic, syn = trained_stocks
    a = KelmricAssessor(syn, df, synthetic)
    assert a.identifiers.tolist() == ["MSFT", "AMZN", "IBM", "GOOG", "AAPL"]
    for stored in (a.df_orig, a.df_synth):
        assert stored.index.names == ["symbol", "date"] and "symbol" not in stored.columns
    assert a.df_meta is syn.df_meta and a.continuous == ["price"]
    # A second assessor on the same synthesizer stores the same layout.
    again = KelmricAssessor(syn, df, synthetic)
    assert again.df_orig.index.names == ["symbol", "date"]

    a.show_series()
    lines = sum(len(ax.lines) for ax in plt.gcf().axes)
    assert lines == 10
    plt.close("all")
    a.show_auto_associations(max_diff=30)
    fig = plt.gcf()
    assert fig.get_size_inches().tolist() == [20.0, 11.0]
    cells = [ax for ax in fig.axes if ax.containers]
    assert len(cells) == 25
    for cell in cells:
        assert [len(c.markerline.get_xdata()) for c in cell.containers] == [30, 30]


def test_assessor_on_an_imported_synthesizer(trained_stocks):
    import io
    df, synthetic, syn = trained_stocks
    buf = io.BytesIO()
    syn.export_model(buf)
    buf.seek(0)
    again = type(syn).import_model(buf)
    a = KelmricAssessor(again, df, synthetic)
    assert (a.continuous, a.categorical) == (["price"], [])
    assert a.identifiers.tolist() == ["MSFT", "AMZN", "IBM", "GOOG", "AAPL"]
    a.show_auto_associations(max_diff=5)
    assert len([ax for ax in plt.gcf().axes if ax.containers]) == 25


def test_series_grid_of_synthesizer_output(trained_stocks):
    df, synthetic, syn = trained_stocks
    meta = syn.df_meta
    meta.id_index, meta.time_index = "symbol", "date"
    series.plot_multi_index_dataframes([df, synthetic], meta, ["price"], ["IBM", "AAPL"],
                                       share_setting=series.ShareSetting.PLOT)
    cell, = [ax for ax in plt.gcf().axes if ax.lines]
    assert len(cell.lines) == 4 and len(cell.get_legend().get_texts()) == 4
