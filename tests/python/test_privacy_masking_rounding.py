"""The rounding mask: numbers become the texts of their bins; learned outer bins are open."""
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from orvane.privacy.masking.rounding import RoundingMask
from orvane.transformer.base import NonInvertibleTransformError
from orvane.transformer.exceptions import TransformerNotFitError


def test_learned_bins_are_open_at_both_ends():
    mask = RoundingMask("x", 4)
    assert mask.fit(pd.DataFrame({"x": range(1, 11)})) is mask
    assert mask.bins == [-math.inf, 3.25, 5.5, 7.75, math.inf] and mask.n_bins == 4
    df = pd.DataFrame({"x": [1, 3, 4, 5, 6, 7, 8, 10, 0, 11, np.nan, "no number", "6"]}, index=range(20, 33))
    assert mask.transform(df) is df
    assert df["x"].tolist() == [
        "(-inf, 3.25]", "(-inf, 3.25]", "(3.25, 5.5]", "(3.25, 5.5]", "(5.5, 7.75]", "(5.5, 7.75]",
        "(7.75, inf]", "(7.75, inf]", "(-inf, 3.25]", "(7.75, inf]", None, "nan", "(5.5, 7.75]",
    ]
    assert list(df.index) == list(range(20, 33))


def test_given_edges_transform_without_fit_as_pandas_cut_does():
    mask = RoundingMask("x", [0, 10, 100])
    assert mask.n_bins == 2
    values = [0, 5, 10, 10.5, 100, 101, -1, np.nan]
    df = pd.DataFrame({"x": values})
    expected = pd.cut(pd.Series(values), [0, 10, 100], include_lowest=True).astype(str).tolist()
    expected[-1] = None  # a value in no bin is the text "nan", a missing value stays missing
    assert mask.transform(df)["x"].tolist() == expected


def test_diamonds_price_bins_are_even_and_hide_the_extremes(shared_frame):
    df = shared_frame("diamonds.csv")
    low, high = str(df["price"].min()), str(df["price"].max())
    mask = RoundingMask("price", 10).fit(df)
    out = mask.transform(df.copy())["price"]
    counts = out.value_counts()
    assert len(counts) == 10 and counts.min() > 0.09 * len(df)
    assert not any(low in label or high in label for label in counts.index)
    assert low not in repr(mask.to_dict()) and high not in repr(mask.to_dict())


@pytest.mark.parametrize("bins,n_bins", [(None, 20), (7, 7), (7.9, 7), ("12", 12), ([1.0, 2.0], 1)])
def test_counts_and_edges(bins, n_bins):
    assert RoundingMask("x", bins).n_bins == n_bins


@pytest.mark.parametrize(
    "bins,error", [(0, ValueError), (-3, ValueError), ([5], ValueError), ([], ValueError), ("2.5", ValueError), ((1, 2), TypeError)]
)
def test_unusable_bins_are_refused(bins, error):
    with pytest.raises(error):
        RoundingMask("x", bins)


@pytest.mark.parametrize("name", [None, 3, b"x"])
def test_name_must_be_a_text(name):
    with pytest.raises(TypeError, match="name"):
        RoundingMask(name)


@pytest.mark.parametrize(
    "df", [pd.DataFrame({"x": ["a", "b"]}), pd.DataFrame({"x": [np.nan, np.nan]}), pd.DataFrame({"x": pd.Series([], dtype=float)})]
)
def test_fit_without_numbers_names_the_column(df):
    mask = RoundingMask("x")
    with pytest.raises(ValueError, match="'x'"):
        mask.fit(df)
    assert mask.bins is None


def test_one_distinct_number_gives_one_open_bin():
    mask = RoundingMask("x", 3).fit(pd.DataFrame({"x": [4.0] * 5}))
    assert mask.transform(pd.DataFrame({"x": [4.0, -1e9]}))["x"].tolist() == ["(-inf, inf]"] * 2


def test_later_fit_keeps_the_edges():
    mask = RoundingMask("x", 2).fit(pd.DataFrame({"x": [1.0, 2.0, 3.0]}))
    mask.fit(pd.DataFrame({"x": [100.0, 200.0]}))
    assert mask.bins == [-math.inf, 2.0, math.inf]


def test_not_fitted_decreasing_edges_and_inverse_leave_the_frame():
    df = pd.DataFrame({"x": [1.0, 2.0]})
    before = df.copy()
    with pytest.raises(TransformerNotFitError) as e:
        RoundingMask("x").transform(df)
    assert str(e.value) == 'Transformer RoundingMask(name="x") has not been fit yet.'
    with pytest.raises(ValueError):
        RoundingMask("x", [3.0, 1.0]).transform(df)
    with pytest.raises(NonInvertibleTransformError) as e:
        RoundingMask("x", [0.0, 3.0]).inverse_transform(df)
    assert e.value.args == ()
    with pytest.raises(KeyError):
        RoundingMask("y", [0.0, 3.0]).transform(df)
    pd.testing.assert_frame_equal(df, before)


def test_stored_form_round_trips_and_always_builds_a_rounding_mask():
    class Mine(RoundingMask):
        pass

    assert RoundingMask("x", 7).to_dict() == {"__class__": "RoundingMask", "name": "x", "bins": 7}
    fitted = RoundingMask("x", 2).fit(pd.DataFrame({"x": [1.0, 2.0, 3.0]}))
    d = fitted.to_dict()
    assert list(d) == ["__class__", "name", "bins"]
    again = Mine.from_dict(d)
    assert type(again) is RoundingMask and again.bins == fitted.bins and again.n_bins == 2
    assert RoundingMask.from_dict({"name": "x"}).n_bins == 20
    assert type(Mine.from_meta(type("Meta", (), {"name": "x"})())) is Mine
    with pytest.raises(KeyError):
        RoundingMask.from_dict({"bins": 3})
    assert repr(Mine("p")) == 'Mine(name="p")'


@pytest.mark.parametrize(
    "values",
    [[1.0, 2.0, 3.0, 4.0, 5.0, math.inf], [-math.inf, 1.0, 2.0, 3.0, 4.0, 5.0], [-math.inf, 1.0, 2.0, 3.0, 4.0, 5.0, math.inf, np.nan]],
    ids=["inf", "minus-inf", "both"],
)
def test_infinities_fall_in_the_open_outer_bins(values):
    mask = RoundingMask("x", 4).fit(pd.DataFrame({"x": values}))
    assert mask.bins == [-math.inf, 2.0, 3.0, 4.0, math.inf]
    out = mask.transform(pd.DataFrame({"x": [-math.inf, 1.0, 3.0, math.inf]}))["x"].tolist()
    assert out == ["(-inf, 2.0]", "(-inf, 2.0]", "(2.0, 3.0]", "(4.0, inf]"]


def test_a_column_of_infinities_only_has_no_edges_to_learn():
    mask = RoundingMask("x")
    with pytest.raises(ValueError, match="^Column 'x' holds no finite numbers"):
        mask.fit(pd.DataFrame({"x": [math.inf, -math.inf, np.nan]}))
    assert mask.bins is None


def _inner_edges_hide_the_extremes(values, bins):
    distinct = sorted(set(values))
    inner = bins[1:-1]
    assert bins[0] == -math.inf and bins[-1] == math.inf
    if len(distinct) < 3:
        assert inner == []
    else:
        # Every inner edge lies within the values that are no extreme: none is an interpolation
        # towards the smallest or the largest value.
        assert all(distinct[1] <= e <= distinct[-2] for e in inner)


@pytest.mark.parametrize(
    "values,n_bins",
    [
        ([10, 20, 30, 40, 57], 8),
        ([10, 20, 30, 40, 57], 4),
        ([3, 4, 4, 4, 5, 6, 6, 8, 8, 8], 200),
        ([0, 1] * 50, 20),
        ([0, 1, 1, 1, 2], 20),
    ],
    ids=["many-bins", "one-value-per-bin", "cylinders-like", "two-values", "three-values"],
)
def test_no_edge_tells_the_smallest_or_largest_value(values, n_bins):
    _inner_edges_hide_the_extremes(values, RoundingMask("x", n_bins).fit(pd.DataFrame({"x": values})).bins)


def test_the_outer_edges_do_not_extrapolate_to_the_extremes():
    b = RoundingMask("x", 8).fit(pd.DataFrame({"x": [10, 20, 30, 40, 57]})).bins
    assert 2 * b[1] - b[2] != 10 and 2 * b[-2] - b[-3] != 57


def test_no_edge_tells_the_extremes_of_cars_cylinders(shared_frame):
    df = shared_frame("cars.csv")
    for n_bins in (20, 50, 200, 1000):
        _inner_edges_hide_the_extremes(df["Cylinders"].tolist(), RoundingMask("Cylinders", n_bins).fit(df).bins)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(-20, 20), min_size=1, max_size=30), st.integers(1, 60))
def test_no_edge_tells_the_extremes_of_small_columns(values, n_bins):
    _inner_edges_hide_the_extremes(values, RoundingMask("x", n_bins).fit(pd.DataFrame({"x": values})).bins)
