"""The column statistics the metadata kinds learn, natively where the buffer allows, against the
pandas formulas they stand for."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.base import Affine, Nominal, Scale, ValueMeta

COLUMNS = {
    "float-nan-zeros-inf": pd.Series([1.5, np.nan, -0.0, 0.0, np.inf, np.inf, 1.5, -2.0, -np.inf]),
    "int64": pd.Series([5, -3, 5, 2**40, 0, -3], dtype="int64"),
    "datetime-nat": pd.Series(pd.to_datetime(["2020-01-03", None, "2020-01-01", "2020-01-03", "1990-06-01"])),
    "timedelta-nat": pd.Series(pd.to_timedelta(["1h", None, "3h", "1h", "-2h"])),
    "bool": pd.Series([True, True, False, True]),
    "object-mixed": pd.Series(["b", None, 3, "b", np.nan, 2.5, pd.NaT]),
    "nullable-int": pd.Series([3, None, 1, 3], dtype="Int64"),
    "categorical": pd.Series(pd.Categorical(["x", None, "y", "x"])),
    "empty-float": pd.Series([], dtype="float64"),
    "all-nat": pd.Series(pd.to_datetime([None, None])),
}

ORDERABLE = {
    "float-nan-zeros-inf": ("float64", "float64"),
    "int64": ("int64", "int64"),
    "datetime-nat": ("datetime64[ns]", "timedelta64[ns]"),
    "timedelta-nat": ("timedelta64[ns]", "timedelta64[ns]"),
    "nullable-int": ("int64", "int64"),
    "empty-float": ("float64", "float64"),
    "all-nat": ("datetime64[ns]", "timedelta64[ns]"),
}


def kinds(dtype, unit_dtype):
    unit = type("Unit", (Scale,), {"dtype": unit_dtype})
    value = type("Value", (Affine,), {
        "dtype": dtype,
        "_create_unit_meta": lambda self: unit(self.name + "'", unit_meta=unit(self.name + "''")),
    })
    return value


def same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert type(x) is type(y) and (x == y or (x != x and y != y)), (a, b)


@pytest.mark.parametrize("name", sorted(COLUMNS))
def test_missing_share_matches_pandas_isna(name):
    sr = COLUMNS[name]
    m = ValueMeta("x").extract(pd.DataFrame({"x": sr}))
    expected = float(pd.isna(sr).sum()) / len(sr) if len(sr) else 0.0
    assert m.nan_freq == expected


@pytest.mark.parametrize("dtype", ["object", None], ids=["object", "own-dtype"])
@pytest.mark.parametrize("name", sorted(COLUMNS))
def test_distinct_values_match_pandas_unique(name, dtype):
    sr = COLUMNS[name]
    if dtype is None:
        if name not in ORDERABLE:
            pytest.skip("no dtype of its own to convert to")
        dtype = ORDERABLE[name][0]
    kind = type("Kind", (Nominal,), {"dtype": dtype})
    m = kind("x")
    got = m.extract(pd.DataFrame({"x": sr})).to_dict()["categories"]
    expected = list(np.array(sr.dropna().unique(), dtype=dtype))
    try:
        expected = sorted(expected)
    except TypeError:
        pass
    same(got, expected)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("name", sorted(ORDERABLE))
def test_steps_match_the_pandas_formula(name):
    sr = COLUMNS[name]
    dtype, unit_dtype = ORDERABLE[name]
    m = kinds(dtype, unit_dtype)("x").extract(pd.DataFrame({"x": sr}))
    s = sr.dropna().astype(dtype).sort_values()
    expected = list(np.array(s.diff().dropna().sort_values().unique(), dtype=unit_dtype))
    same(m.unit_meta.categories, expected)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_steps_of_floats_as_objects_match_pandas():
    sr = COLUMNS["float-nan-zeros-inf"]
    m = Affine("x").extract(pd.DataFrame({"x": sr}))
    s = sr.dropna().astype("object").sort_values()
    expected = list(np.array(s.diff().dropna().sort_values().unique(), dtype="object"))
    same(m.unit_meta.categories, expected)
