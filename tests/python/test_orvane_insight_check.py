"""The metrics package's own check: a column's kind from its dtype."""
import numpy as np
import pandas as pd
import pytest

from orvane_insight.check import Check


@pytest.mark.parametrize(
    "values,expected",
    [
        (pd.Series([1.5, np.nan]), (True, False, True, True)),
        (pd.Series([1, 2], dtype="uint8"), (True, False, True, True)),
        ([1, 2, 3], (True, False, True, True)),
        (pd.Series(["a", None]), (False, True, False, False)),
        (pd.Series([True, False]), (False, True, False, False)),
        (pd.Series(pd.Categorical(["lo", "hi"], categories=["lo", "hi"], ordered=True)), (False, True, True, False)),
        (pd.Series(pd.Categorical(["lo", "hi"])), (False, True, False, False)),
        (pd.to_datetime(pd.Series(["2020-01-01", None])), (False, False, True, True)),
        (pd.to_timedelta(pd.Series(["1 day"])), (False, False, True, True)),
    ],
    ids=["floats", "unsigned", "list", "texts", "booleans", "ordered-categories", "categories", "date-times",
         "time-spans"],
)
def test_kinds_follow_the_dtype(values, expected):
    for check in (Check(), Check.__new__(Check)):
        got = (check.continuous(values), check.categorical(values), check.ordinal(values), check.affine(values))
        assert got == expected
