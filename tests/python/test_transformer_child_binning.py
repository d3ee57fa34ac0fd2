"""The binning transformer: intervals learned from a column, outliers trimmed first."""
import pickle

import numpy as np
import pandas as pd
import pytest

from orvane.transformer.child.binning import BinningTransformer
from orvane.transformer.exceptions import NonInvertibleTransformError


def test_edges_span_the_whole_column_and_fit_leaves_the_frame():
    values = np.concatenate([np.arange(100.0), [-1000.0, 1000.0, np.nan]])
    df = pd.DataFrame({"x": values})
    t = BinningTransformer("x", 4).fit(df)
    assert t._bins[0] == -1000.0 and t._bins[-1] == 1000.0
    # the inner edges come from the values between the 5th and 95th percentiles
    assert 0 < t._bins[1] < t._bins[2] < t._bins[3] < 100
    np.testing.assert_array_equal(df["x"].to_numpy(), values)


def test_coinciding_percentiles_trim_nothing():
    values = [5.0] * 96 + [1.0, 2.0, 8.0, 9.0]
    t = BinningTransformer("x", 2).fit(pd.DataFrame({"x": values}))
    untrimmed = BinningTransformer("x", 2, remove_outliers=None).fit(pd.DataFrame({"x": values}))
    assert t._bins == untrimmed._bins


@pytest.mark.parametrize(
    "kwargs,min_missing,max_missing",
    [
        ({}, False, False),                        # both fitted bounds stay in a bin
        ({"include_lowest": False}, True, False),  # the caller says otherwise
        ({"right": False}, False, True),
    ],
    ids=["default", "include-lowest-false", "right-false"],
)
def test_numeric_outer_edges_are_inclusive_unless_asked_otherwise(kwargs, min_missing, max_missing):
    df = pd.DataFrame({"x": [0.0, 2.5, 5.0, 7.5, 10.0]})
    t = BinningTransformer("x", 2, remove_outliers=None, **kwargs).fit(df)
    out = t.transform(pd.DataFrame({"x": [0.0, 10.0, -1.0, 11.0, np.nan]}), ignored=True)["x"]
    assert out.isna().tolist() == [min_missing, max_missing, True, True, True]


def test_datetime_bins_are_closed_left_and_keep_the_fitted_maximum():
    dates = pd.Series(pd.date_range("2020-01-01", periods=10, freq="D"))
    df = pd.DataFrame({"x": dates})
    t = BinningTransformer("x", 3).fit(df)
    assert isinstance(t._bins, pd.IntervalIndex) and t._bins.closed == "left"
    out = t.transform(df.copy())["x"]
    assert not out.isna().any()
    assert out.iloc[-1] == t._bins[-1] and out.iloc[0] == t._bins[0]


def test_quantile_edges_are_cut_with_the_plain_cut():
    df = pd.DataFrame({"x": np.arange(100.0) ** 2})
    t = BinningTransformer("x", 4, remove_outliers=None, quantile_based=True).fit(df)
    assert t._bins[1] == pytest.approx(np.percentile(df["x"], 25))
    out = t.transform(df)
    assert out is df and not out["x"].isna().any()


def test_text_form_constructor_checks_and_no_inverse():
    assert repr(BinningTransformer("x", 10, duplicates="drop")) == \
        "BinningTransformer(name=x, bins=10, remove_outliers=0.1, quantile_based=False, duplicates=drop)"
    assert repr(BinningTransformer("x", 10)).endswith("quantile_based=False, )")
    for args, name in [(("x", True), "bins"), (("x", 3, 0), "remove_outliers"), ((1, 3), "name")]:
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            BinningTransformer(*args)
    with pytest.raises(NonInvertibleTransformError):
        BinningTransformer("x", 2).inverse_transform(pd.DataFrame({"x": [1.0]}))


@pytest.mark.parametrize("quantile_based", [False, True], ids=["plain", "quantile"])
def test_transform_leaves_the_stored_keywords_and_a_refit_works(quantile_based):
    df = pd.DataFrame({"x": np.arange(20.0)})
    t = BinningTransformer("x", 4, remove_outliers=None, quantile_based=quantile_based).fit(df)
    text = repr(t)
    t.transform(df.copy())
    assert t.kwargs == {} and repr(t) == text
    edges = list(t._bins)
    assert t.fit(df)._bins == edges


@pytest.mark.parametrize(
    "values",
    [pd.date_range("2020-01-01", periods=12, freq="D"), pd.to_timedelta(np.arange(12), unit="h")],
    ids=["date-times", "time-spans"],
)
def test_fitted_bins_survive_the_stored_form(values):
    from orvane.metadata.factory import MetaExtractor
    from orvane.transformer.lomber import DataFrameTransformer

    df = pd.DataFrame({"x": values})
    t = DataFrameTransformer(MetaExtractor.extract(df), transformers=[BinningTransformer("x", 3)]).fit(df)
    back = DataFrameTransformer.from_dict(t.to_dict())
    assert list(back[0]._bins) == list(t[0]._bins)
    pd.testing.assert_frame_equal(back.transform(df), t.transform(df))


@pytest.mark.parametrize("keyword", ["retbins", "x", "q", "bins"])
def test_a_keyword_the_transformer_gives_the_cut_itself_is_refused_by_name(keyword):
    df = pd.DataFrame({"x": np.arange(20.0)})
    if keyword != "bins":  # bins is a parameter of the constructor: Python's own message names it
        with pytest.raises(TypeError, match=f"'x' got keyword argument '{keyword}', which the transformer"):
            BinningTransformer("x", 3, **{keyword: True})
    t = BinningTransformer("x", 3).fit(df)
    t.kwargs = {keyword: True}
    stored = pickle.loads(pickle.dumps(t))  # a loaded transformer was never constructed
    for call in (stored.fit, stored.transform):
        with pytest.raises(TypeError, match=f"keyword argument '{keyword}'"):
            call(df.copy())


@pytest.mark.parametrize(
    "values, why",
    [
        (pd.Series([np.nan] * 4), "every value is missing"),
        (pd.Series([pd.NaT] * 3), "every value is missing"),
        (pd.Series([], dtype=float), "it has no rows"),
    ],
    ids=["numbers", "date-times", "no-rows"],
)
@pytest.mark.parametrize("quantile_based", [False, True], ids=["plain", "quantile"])
def test_a_column_without_values_is_refused_naming_it(values, why, quantile_based):
    t = BinningTransformer("x", 3, quantile_based=quantile_based)
    with pytest.raises(ValueError, match=f"^Column 'x' holds no value to bin: {why}.$"):
        t.fit(pd.DataFrame({"x": values}))
