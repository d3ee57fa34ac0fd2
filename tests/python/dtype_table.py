"""Columns of every dtype a user may hand in, shared by the tests that run the native paths over them.

`DTYPE_CASES` is a list of (name, make) pairs; `make(n, rng)` gives a Series of n rows of that
dtype.  `MISSING_SHARE` is the share of missing values of the cases that hold some.
"""

import datetime
import decimal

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


# --- Python objects a database driver hands over, and whole numbers beyond 2**53 -------------------

def _objects(make_value):
    def make(n, rng):
        return _with_missing([make_value(rng) for _ in range(n)], rng, None)

    return make


def _day(rng):
    return datetime.date(2020, 1, 1) + datetime.timedelta(days=int(rng.integers(0, 400)))


def _amount(rng):
    return decimal.Decimal(int(rng.integers(0, 1_000_000))).scaleb(-2)  # 0.00 to 9999.99


# quotes of both kinds, a backslash, a line end, bytes past ASCII and none at all
_BLOBS = [b"\x00\xff", b"'", b"\\\n", b"", b"\"'", b"A"]


def _blob(rng):
    return _BLOBS[int(rng.integers(0, len(_BLOBS)))]


def _whole(dtype, low, span, missing=False):
    def make(n, rng):
        values = low + rng.integers(0, span, n).astype(np.uint64 if dtype.lower() == "uint64" else np.int64)
        series = pd.Series(values, dtype=dtype)
        if missing:
            series[rng.random(n) < MISSING_SHARE] = pd.NA
        return series

    return make


# Cases whose values a float64 or a text would not give back as they are: what comes back must be
# values of their own type (dates, Decimal amounts of the column's decimals, byte strings) and
# whole numbers within the column's range, in its dtype.
OBJECT_CASES = [
    ("object_dates", _objects(_day)),
    ("object_decimals", _objects(_amount)),
    ("object_bytes", _objects(_blob)),
    ("int64_beyond_2_53", _whole("int64", 2**53 + 1, 5)),
    ("int64_beyond_2_53_wide", _whole("int64", -(2**62), 2**40)),
    ("Int64_beyond_2_53", _whole("Int64", 2**60 + 7, 1000, missing=True)),
    ("uint64_beyond_2_63", _whole("uint64", np.uint64(2**63 + 5), 1000)),
    ("UInt64_beyond_2_63", _whole("UInt64", np.uint64(2**64 - 1007), 1000, missing=True)),
]
DTYPE_CASES += OBJECT_CASES

# --- periods and zoned date-time categories ---------------------------------------------------------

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


# --- columns missing in every row, each in its own dtype ------------------------------------------

def _all_missing(dtype, missing, categories=None):
    def make(n, rng=None):
        if categories is not None:
            return pd.Series(pd.Categorical([None] * n, categories=categories))
        return pd.Series([missing] * n, dtype=dtype)

    return make


ALL_MISSING = [
    ("all_missing_object", _all_missing(object, None)),
    ("all_missing_string", _all_missing("string", pd.NA)),
    ("all_missing_boolean", _all_missing("boolean", pd.NA)),
    ("all_missing_Int64", _all_missing("Int64", pd.NA)),
    ("all_missing_timedelta", _all_missing("timedelta64[ns]", pd.NaT)),
    ("all_missing_datetime", _all_missing("datetime64[ns]", pd.NaT)),
    # a factor with its levels, none of them used
    ("all_missing_category", _all_missing(None, None, categories=["low", "high"])),
]
DTYPE_CASES += ALL_MISSING


def all_missing_columns(n, prefix=""):
    """A column of each dtype of ALL_MISSING, n rows each, by its case name after `prefix`."""
    return {prefix + name[len("all_missing_"):]: make(n).array for name, make in ALL_MISSING}
