"""Columns of every dtype a user may hand in, shared by the tests that run the native paths over them.

`DTYPE_CASES` is a list of (name, make) pairs; `make(n, rng)` gives a Series of n rows of that
dtype.  `MISSING_SHARE` is the share of missing values of the cases that hold some.
"""

import numpy as np
import pandas as pd

MISSING_SHARE = 0.12


def _with_missing(values, rng, missing):
    values = pd.Series(values, dtype=object)
    values[rng.random(len(values)) < MISSING_SHARE] = missing
    return values


def _categorical(pool, missing=False, ordered=False, categories=None):
    def make(n, rng):
        values = [pool[i] for i in rng.integers(0, len(pool), n)]
        if missing:
            values = list(_with_missing(values, rng, None))
        return pd.Series(pd.Categorical(values, categories=categories, ordered=ordered))

    return make


def _nullable(dtype, low, high, missing=True):
    def make(n, rng):
        values = rng.integers(low, high, n)
        series = pd.Series(values, dtype=dtype)
        if missing:
            series[rng.random(n) < MISSING_SHARE] = pd.NA
        return series

    return make


def _boolean(n, rng):
    series = pd.Series(rng.random(n) < 0.4, dtype="boolean")
    series[rng.random(n) < MISSING_SHARE] = pd.NA
    return series


def _string(n, rng):
    pool = np.array(["north", "south", "east", "west"])
    series = pd.Series(pool[rng.integers(0, 4, n)], dtype="string")
    series[rng.random(n) < MISSING_SHARE] = pd.NA
    return series


def _object_ints(n, rng):
    return pd.Series([int(v) for v in rng.integers(0, 5, n)], dtype=object)


def _object_mixed(n, rng):
    pool = [1, "b", 2.5]
    return pd.Series([pool[i] for i in rng.integers(0, 3, n)], dtype=object)


def _timedelta(n, rng):
    return pd.Series(pd.to_timedelta(rng.integers(0, 60, n), unit="D"))


def _uint8(n, rng):
    return pd.Series(rng.integers(0, 200, n).astype(np.uint8))


def _interval(n, rng):
    return pd.Series(pd.cut(rng.normal(0.0, 1.0, n), 4))


_DATES = list(pd.to_datetime(["2020-01-01", "2020-06-15", "2021-03-03"]))

DTYPE_CASES = [
    ("cat_int", _categorical([1, 2, 3])),
    ("cat_int_missing", _categorical([1, 2, 3], missing=True)),
    ("cat_int_ordered", _categorical([1, 2, 3], ordered=True)),
    ("cat_float", _categorical([0.5, 1.5, 2.25])),
    ("cat_float_missing", _categorical([0.5, 1.5, 2.25], missing=True)),
    ("cat_bool", _categorical([True, False])),
    ("cat_bool_missing", _categorical([True, False], missing=True)),
    ("cat_datetime", _categorical(_DATES)),
    ("cat_datetime_missing", _categorical(_DATES, missing=True)),
    ("cat_text", _categorical(["a", "b", "c"])),
    ("cat_text_missing", _categorical(["a", "b", "c"], missing=True)),
    ("cat_text_ordered_unused", _categorical(["low", "mid", "high"], ordered=True,
                                             categories=["low", "mid", "high", "top"])),
    ("cat_interval", _interval),
    ("cat_mixed", _categorical([1, "b", 2.5])),
    ("cat_mixed_missing", _categorical([1, "b", 2.5], missing=True)),
    ("Int8", _nullable("Int8", -100, 100)),
    ("Int16", _nullable("Int16", -1000, 1000)),
    ("Int32", _nullable("Int32", -100000, 100000)),
    ("Int64", _nullable("Int64", -100000, 100000)),
    ("UInt8", _nullable("UInt8", 0, 200)),
    ("UInt16", _nullable("UInt16", 0, 60000)),
    ("UInt32", _nullable("UInt32", 0, 100000)),
    ("UInt64", _nullable("UInt64", 0, 100000)),
    ("boolean", _boolean),
    ("string", _string),
    ("object_ints", _object_ints),
    ("object_mixed", _object_mixed),
    ("timedelta", _timedelta),
    ("uint8", _uint8),
]

# Categoricals of which one level occurs: a subset of a table holding one of its levels (the other
# unused), and an ordered categorical of a single category.
DTYPE_CASES += [
    ("cat_text_one_level", _categorical(["Male"], categories=["Male", "Female"])),
    ("cat_text_one_level_missing", _categorical(["Male"], missing=True, categories=["Female", "Male"])),
    ("cat_text_ordered_one_category", _categorical(["low"], ordered=True, categories=["low"])),
]



def _periods(freq, count):
    def make(n, rng):
        return pd.Series(pd.period_range("2020-01-01", periods=count, freq=freq)[rng.integers(0, count, n)])

    return make


_ZONED = list(pd.to_datetime(["2020-01-01", "2020-06-15 08:00"]).tz_localize("Europe/Berlin"))

# Columns whose values pickle as objects a model file must store in its own forms: periods (of
# months, read as categories; of days, read as dates) and the categories of zoned date-times.
DTYPE_CASES += [
    ("period_month", _periods("M", 12)),
    ("period_day", _periods("D", 300)),
    ("cat_datetime_zoned", _categorical(_ZONED)),
]


def dtype_frame(name, n=400, seed=0):
    """A frame of one column `c` of the named case beside a plain number column `x`."""
    make = dict(DTYPE_CASES)[name]
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"c": make(n, rng), "x": rng.normal(0.0, 1.0, n)})


def missing_share(series):
    return float(series.isna().mean())
