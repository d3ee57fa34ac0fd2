"""The binning that the sanitizer compares rows on: widths from a frame and its data-frame model,
and frames put into bins that depend only on each value and its column's width."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.factory import MetaExtractor
from orvane.model.factory import ModelFactory
from orvane.privacy.utils import bin_df, compute_bin_width

MISSING_BIN = np.iinfo(np.int64).min


def widths_of(df, step=0.001):
    meta = MetaExtractor.extract(df)
    return compute_bin_width(df, meta, ModelFactory()(meta), step)


def test_widths_follow_the_model_order_and_the_percentile_range(shared_frame):
    df = shared_frame("penguins.csv")
    meta = MetaExtractor.extract(df)
    model = ModelFactory()(meta)
    widths = compute_bin_width(df, meta, model, 0.01)
    assert type(widths) is dict
    assert list(widths) == list(model)
    for name, width in widths.items():
        if df[name].dtype == object:
            assert width is None
        else:
            low, high = np.nanpercentile(df[name], [1, 99])
            assert width == pytest.approx((high - low) * 0.01, rel=1e-12)


@pytest.mark.parametrize(
    "values, compared_on_values",
    [
        (np.arange(21.0), False),                       # 21 distinct numbers: binned
        (np.tile(np.arange(20.0), 3), True),            # 20 distinct: compared as they are
        (np.r_[np.zeros(5000), np.arange(1.0, 22.0)], True),  # range between the percentiles is 0
        (np.r_[np.arange(30.0), [np.inf, -np.inf, np.nan]], False),  # the infinities leave the range alone
    ],
    ids=["many-distinct", "few-distinct", "empty-range", "infinities"],
)
def test_which_numeric_columns_get_a_width(values, compared_on_values):
    widths = widths_of(pd.DataFrame({"v": values, "label": ["a"] * len(values)}))
    assert widths["label"] is None
    assert (widths["v"] is None) == compared_on_values
    if not compared_on_values:
        finite = values[np.isfinite(values)]
        assert widths["v"] == pytest.approx(np.ptp(np.percentile(finite, [1, 99])) * 0.001)


def test_date_times_are_binned_in_nanoseconds():
    when = pd.Series(pd.date_range("2020-01-01", periods=200, freq="7H"))
    when[5] = pd.NaT
    df = pd.DataFrame({"when": when})
    width = widths_of(df)["when"]
    ns = when.dropna().astype("int64").to_numpy()
    assert width == pytest.approx(np.ptp(np.percentile(ns, [1, 99])) * 0.001)
    bins = bin_df(df, {"when": width})["when"]
    assert bins.dtype == np.int64
    assert bins[5] == MISSING_BIN
    assert (bins.drop(5) == np.floor(ns / width).astype(np.int64)).all()


def test_bins_are_numpy_floors_and_depend_on_the_value_alone():
    rng = np.random.default_rng(3)
    values = np.r_[rng.normal(0, 50, 500), [0.0, -0.0, np.nan, 1e300, -np.inf, np.inf]]
    df = pd.DataFrame({"v": values}, index=np.arange(len(values))[::-1])
    whole = bin_df(df, {"v": 0.37})
    assert whole.index.equals(df.index)
    present = np.isfinite(values) & (np.abs(values) < 1e18)
    assert (whole["v"].to_numpy()[present] == np.floor(values[present] / 0.37)).all()
    assert whole["v"].iloc[values.size - 4] == MISSING_BIN  # the NaN
    # The largest values and the infinities stay in bins of their own side, clear of the missing bin.
    assert whole["v"].iloc[-3:].tolist() == [np.iinfo(np.int64).max, MISSING_BIN + 1, np.iinfo(np.int64).max]
    # Binned one row at a time, every value lands in the same bin.
    one_by_one = [bin_df(df.iloc[[i]], {"v": 0.37})["v"].iloc[0] for i in range(0, len(df), 37)]
    assert one_by_one == whole["v"].iloc[::37].tolist()


def test_columns_without_a_width_keep_their_values_with_one_missing_marker():
    df = pd.DataFrame(
        {
            "x": [1.0, np.nan, -0.0, 2.5],
            "label": ["a", None, "b", np.nan],
            "n": [1, 2, 3, 4],
            "ignored": [9, 9, 9, 9],
        }
    )
    before = df.copy()
    out = bin_df(df, {"label": None, "x": None, "n": None})
    assert list(out.columns) == ["label", "x", "n"]
    assert out["label"].tolist() == ["a", None, "b", None]
    assert out["x"].tolist()[0] == 1.0 and out["x"].tolist()[1] is None
    assert out["n"].dtype == np.int64
    pd.testing.assert_frame_equal(df, before)
    assert isinstance(df.loc[3, "label"], float)  # the caller's NaN stays a NaN
    out.loc[0, "n"] = 100  # a new frame, not a view of the caller's
    assert df.loc[0, "n"] == 1


@pytest.mark.parametrize(
    "distances, error, match",
    [
        ({"x": 0.0}, ValueError, "bin width of column 'x' must be a positive finite number, got 0.0"),
        ({"x": -1.0}, ValueError, "positive finite"),
        ({"x": np.nan}, ValueError, "positive finite"),
        ({"x": "wide"}, TypeError, "must be a float or None, got str"),
        ({"label": 1.0}, TypeError, "Column 'label' cannot be binned: it holds object values."),
        ({"missing": None}, KeyError, "missing"),
    ],
)
def test_bad_widths_are_refused(distances, error, match):
    df = pd.DataFrame({"x": [1.0, 2.0], "label": ["a", "b"]})
    with pytest.raises(error, match=match):
        bin_df(df, distances)


def test_distances_must_be_a_plain_dict():
    class Widths(dict):
        pass

    with pytest.raises(TypeError, match=r"Argument 'distances' has incorrect type \(expected dict, got Widths\)"):
        bin_df(pd.DataFrame({"x": [1.0]}), Widths(x=1.0))
