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
