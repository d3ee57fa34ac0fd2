"""The column statistics the metadata kinds learn, natively where the buffer allows, against the
pandas formulas they stand for."""
import re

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
    # Texts are told apart by their characters: "\u0161" and "a\x01" have the same two bytes
    # in CPython's storage, at different widths.
    "object-texts": pd.Series(["b", None, "a", "b", np.nan, "\u0161", "a\x01", "b", "\U0001f600"], dtype=object),
    "object-texts-pandas-markers": pd.Series(["b", pd.NA, "a", pd.NaT, np.float64("nan"), "b"], dtype=object),
    "object-str-subclass": pd.Series(["b", type("Text", (str,), {})("b"), None], dtype=object),
    "object-one": pd.Series(["x"], dtype=object),
    "object-empty": pd.Series([], dtype=object),
    "object-all-missing": pd.Series([None, np.nan], dtype=object),
    "float-whole-nan": pd.Series([3.0, np.nan, -1.0, 3.0, 2.0**53, -0.0, 0.0, -2.0**63]),
    "float-one": pd.Series([7.0]),
    "float-repeated-inf": pd.Series([np.inf, np.inf, 1.0, 2.0, -np.inf, -np.inf, np.nan]),
    "float-signed-zeros": pd.Series([-0.0, 0.0, np.nan]),
}

# Long columns of few values: the tables that tell values apart grow while they are filled.
_rng = np.random.default_rng(7)
_picks = _rng.integers(0, 3000, 20000)
COLUMNS["float-many-fractions"] = pd.Series(np.round(_rng.normal(0, 50, 20000), 1))
COLUMNS["int64-many"] = pd.Series(_picks * 7 - 9000, dtype="int64")
COLUMNS["float-many-nan"] = pd.Series(np.where(_picks % 11 == 0, np.nan, _picks.astype(float)))
COLUMNS["object-many"] = pd.Series(np.array([f"v{k}" for k in _picks], dtype=object))
COLUMNS["datetime-many"] = pd.Series(pd.Timestamp("2000-01-01") + pd.to_timedelta(_picks, unit="h"))

ORDERABLE = {
    "float-nan-zeros-inf": ("float64", "float64"),
    "int64": ("int64", "int64"),
    "datetime-nat": ("datetime64[ns]", "timedelta64[ns]"),
    "timedelta-nat": ("timedelta64[ns]", "timedelta64[ns]"),
    "nullable-int": ("int64", "int64"),
    "empty-float": ("float64", "float64"),
    "all-nat": ("datetime64[ns]", "timedelta64[ns]"),
    "float-whole-nan": ("float64", "float64"),
    "float-one": ("float64", "float64"),
    "float-repeated-inf": ("float64", "float64"),
    "float-signed-zeros": ("float64", "float64"),
    "float-many-fractions": ("float64", "float64"),
    "int64-many": ("int64", "int64"),
    "float-many-nan": ("float64", "float64"),
    "datetime-many": ("datetime64[ns]", "timedelta64[ns]"),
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


# Float columns read by an integer kind: whole values (with NaN) are read natively; the others
# are pandas' to cut or refuse.  The steps are the exact differences of the int64 values (pandas'
# diff goes through float64, which rounds them above 2**53); one that int64 cannot hold is refused.
FLOATS_AS_INTEGERS = {
    "whole-nan": COLUMNS["float-whole-nan"],
    "one": COLUMNS["float-one"],
    "empty": COLUMNS["empty-float"],
    "many-nan": COLUMNS["float-many-nan"],
    "all-nan": pd.Series([np.nan, np.nan]),
    "repeated-only": pd.Series([4.0, 4.0, np.nan]),
    "fractions": pd.Series([1.5, 2.7, -0.5, np.nan, 2.0]),
    "beyond-int64": pd.Series([2.0**63, 1.0]),
    "inf": pd.Series([1.0, np.inf, np.nan]),
}


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("name", sorted(FLOATS_AS_INTEGERS))
def test_steps_of_floats_read_as_integers_match_pandas(name):
    sr = FLOATS_AS_INTEGERS[name]
    try:
        values = sorted(int(v) for v in sr.dropna().astype("int64"))
    except ValueError as e:
        with pytest.raises(type(e), match=re.escape(str(e))):
            kinds("int64", "int64")("x").extract(pd.DataFrame({"x": sr}))
        return
    steps = sorted({b - a for a, b in zip(values, values[1:])})
    if steps and steps[-1] >= 2**63:
        with pytest.raises(ValueError, match="^Column 'x' holds steps between values beyond the int64 range"):
            kinds("int64", "int64")("x").extract(pd.DataFrame({"x": sr}))
        return
    expected = [np.int64(d) for d in steps]
    m = kinds("int64", "int64")("x").extract(pd.DataFrame({"x": sr}))
    same(m.unit_meta.categories, expected)
