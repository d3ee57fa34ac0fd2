"""The binned earth mover's distance of the metrics package, against SciPy's distance between the
bin centres weighted by the counts."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from scipy.stats import wasserstein_distance

from orvane_insight.check import Check
from orvane_insight.metrics import EarthMoversDistanceBinned


class Refusing:
    def __getattr__(self, name):
        raise AssertionError(f"the check was asked {name}")


@settings(max_examples=100, deadline=None)
@given(
    data=st.data(),
    k=st.integers(2, 30),
    start=st.floats(-1e3, 1e3),
)
def test_equals_the_distance_between_weighted_bin_centres(data, k, start):
    widths = data.draw(st.lists(st.floats(0.01, 50), min_size=k, max_size=k))
    edges = start + np.concatenate([[0.0], np.cumsum(widths)])
    counts = st.lists(st.integers(0, 40), min_size=k, max_size=k).filter(lambda c: sum(c) > 0)
    a, b = data.draw(counts), data.draw(counts)
    centres = (edges[:-1] + edges[1:]) / 2
    expected = wasserstein_distance(centres, centres, a, b)
    got = EarthMoversDistanceBinned(check=Refusing(), bin_edges=edges)(pd.Series(a), np.array(b))
    assert got == pytest.approx(expected, rel=1e-9, abs=1e-9)


@pytest.mark.parametrize(
    "edges,a,b,expected",
    [
        ([0, 1, 2, 3], [1, 0, 0], [0, 0, 1], 2.0),
        ([0, 1, 2, 3], [1, 2, 3], [2, 4, 6], 0.0),
        ([0, 10], [3], [5], 0.0),
        ([0, 10], [0], [5], np.nan),
        ([0, 1, 2], [0, 0], [1, 1], np.nan),
        ([0, 1, 2], [1, 1], [0, 0], np.nan),
    ],
    ids=["opposite-ends", "proportional", "one-bin", "one-bin-empty", "first-empty", "second-empty"],
)
def test_closed_cases(edges, a, b, expected):
    got = EarthMoversDistanceBinned(None, edges)(a, b)
    np.testing.assert_equal(got, expected)


def test_a_check_whose_constructor_never_ran_is_enough():
    check = Check.__new__(Check)
    assert EarthMoversDistanceBinned(check, [0.0, 1.0, 2.0])([1, 0], [0, 1]) == 1.0


@pytest.mark.parametrize(
    "edges,a,b,match",
    [
        ([0, 1, 2], [1], [1, 2], "x holds 1 counts for 2 bins"),
        ([0, 1, 2], [1, 2], [1, 2, 3], "y holds 3 counts for 2 bins"),
        ([0, 2, 1], [1, 2], [1, 2], "ascending"),
        ([0], [], [], "at least 2 edges"),
        ([0, np.nan], [1], [1], "finite"),
        ([0, 1, 2], [1, -1], [1, 2], "counts of 0 or more"),
    ],
    ids=["short-x", "long-y", "descending-edges", "one-edge", "nan-edge", "negative-count"],
)
def test_bad_input_is_a_value_error(edges, a, b, match):
    with pytest.raises(ValueError, match=match):
        EarthMoversDistanceBinned(None, edges)(a, b)


# --- the Kolmogorov-Smirnov distance ---------------------------------------------------------------

from scipy.stats import ks_2samp  # noqa: E402

from orvane_insight.metrics import KolmogorovSmirnovDistanceTest  # noqa: E402


@pytest.mark.filterwarnings("ignore:ks_2samp")
@settings(max_examples=150, deadline=None)
@given(
    a=st.lists(st.integers(-5, 5) | st.floats(-1e6, 1e6), min_size=1, max_size=60),
    b=st.lists(st.integers(-5, 5) | st.floats(-1e6, 1e6), min_size=1, max_size=60),
)
def test_ks_equals_scipys_statistic(a, b):
    # Small integers give ties across both samples, where a walk that reads the gap mid-tie errs.
    got = KolmogorovSmirnovDistanceTest(check=Refusing())(pd.Series(a, dtype=float), pd.Series(b, dtype=float))
    assert got == pytest.approx(ks_2samp(a, b).statistic, abs=1e-12)


def test_ks_skips_missing_values_and_reads_date_times_exactly():
    ks = KolmogorovSmirnovDistanceTest(check=None)
    a = pd.Series([1.0, np.nan, 2.0, 3.0])
    assert ks(a, pd.Series([1.0, 2.0, 3.0, None])) == 0.0
    # Instants one nanosecond apart, far from the epoch: a float64 view would merge them.
    t = pd.Timestamp("2200-01-01")
    early = pd.Series([t, t + pd.Timedelta(1, "ns"), pd.NaT])
    late = pd.Series([t + pd.Timedelta(1, "ns"), t + pd.Timedelta(2, "ns")])
    assert ks(early, late) == 0.5
    assert np.isnan(ks(pd.Series([np.nan]), a))


@pytest.mark.parametrize("a,b", [
    (pd.Series(["x", "y"]), pd.Series(["x"])),
    (pd.Series(pd.to_datetime(["2020-01-01"])), pd.Series([1.0])),
], ids=["texts", "dates-against-numbers"])
def test_ks_refuses_columns_it_cannot_order_together(a, b):
    with pytest.raises(ValueError):
        KolmogorovSmirnovDistanceTest(check=None)(a, b)
