"""The date transformers: elapsed time and business days against pandas and NumPy, the date
parts, the chain and its date texts, and the round trips of the shared frames' date columns
through the data-frame transformer and its stored form."""
import pickle

import numpy as np
import pandas as pd
import pytest

from orvane.config import DateTransformerConfig
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.datetime import DATE_FORMATS, BusDateTime, DateTime
from orvane.transformer.base import SequentialTransformer
from orvane.transformer.child.categorical import CategoricalTransformer
from orvane.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from orvane.transformer.child.dtype import DTypeTransformer
from orvane.transformer.child.nan import NanTransformer
from orvane.transformer.child.quantile import QuantileTransformer
from orvane.transformer.child.tovric import StandardScaler
from orvane.transformer.exceptions import TransformerNotFitError
from orvane.transformer.lomber import DataFrameTransformer

from model_stand_ins import FrameModel

MONDAY = pd.Timestamp("2021-01-04")


def random_times(n, seed=0, missing=0.1):
    rng = np.random.default_rng(seed)
    ns = rng.integers(pd.Timestamp("1990-01-01").value, pd.Timestamp("2030-01-01").value, n)
    times = pd.Series(pd.to_datetime(ns), name="d")
    return times.where(rng.random(n) >= missing)


# --- elapsed time ----------------------------------------------------------------------------


@pytest.mark.parametrize("unit", ["days", "hours", "s", "ms", None])
def test_elapsed_time_matches_pandas_both_ways(unit):
    times = random_times(5000)
    start = pd.Timestamp("2001-02-03 04:05:06.789")
    t = DateToNumericTransformer("d", unit=unit, start_date=start)
    numbers = t.transform(pd.DataFrame({"d": times}))["d"]
    seconds = pd.to_timedelta(1, unit=unit).value / 1e9
    np.testing.assert_array_equal(numbers, (times - start).dt.total_seconds() / seconds)
    assert numbers.dtype == np.float64
    back = t.inverse_transform(pd.DataFrame({"d": numbers}))["d"]
    pd.testing.assert_series_equal(back, pd.to_timedelta(numbers, unit=unit) + start)


def test_text_column_fit_transform_and_back():
    t = DateToNumericTransformer("d", date_format="%Y-%m-%d")
    df = pd.DataFrame({"d": ["2021-01-04", "2021-01-05", None, "04/01/2021"]})
    assert t.fit(df) is t and df["d"].dtype == object
    assert t.start_date == MONDAY
    out = t.transform(df)
    assert out is df
    np.testing.assert_array_equal(out["d"], [0.0, 1.0, np.nan, np.nan])
    back = t.inverse_transform(df)["d"]
    assert back.tolist()[:2] == [MONDAY, MONDAY + pd.Timedelta(days=1)] and back[2:].isna().all()
    assert repr(t) == ('DateToNumericTransformer(name="d", date_format="%Y-%m-%d", unit="days", '
                       'start_date=2021-01-04 00:00:00)')


def test_given_start_and_format_survive_fit_and_from_meta_takes_the_metadata_minimum():
    df = pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2021-01-04"])})
    t = DateToNumericTransformer("d", start_date=MONDAY, date_format="%d/%m/%Y").fit(df)
    assert (t.start_date, t.date_format) == (MONDAY, "%d/%m/%Y")
    meta = DateTime("d").extract(pd.DataFrame({"d": ["2021-01-13", "2021-01-04"]}))
    made = BusDateToNumericTransformer.from_meta(meta)
    assert type(made) is BusDateToNumericTransformer
    assert (made.start_date, made.date_format, made.hours_min, made.hours_max) == (MONDAY, "%Y-%m-%d", 0, 24)


def test_transforms_without_a_start_date_refuse_before_the_frame_changes():
    df = pd.DataFrame({"d": ["2021-01-04", "2021-01-05"]})
    with pytest.raises(TypeError, match="no start date"):
        DateToNumericTransformer("d", date_format="%Y-%m-%d").transform(df)
    for op in ("transform", "inverse_transform"):
        with pytest.raises(TransformerNotFitError):
            getattr(BusDateToNumericTransformer("d", date_format="%Y-%m-%d"), op)(df)
    assert df["d"].tolist() == ["2021-01-04", "2021-01-05"]


# --- granularity -----------------------------------------------------------------------------


def on_grid(start, unit, n=300, seed=5):
    """n date-times from `start` on the grid of `unit` (a time-delta unit, or "MS"/"AS" for month
    and year starts), with a missing value among them."""
    rng = np.random.default_rng(seed)
    if unit in ("MS", "AS"):
        grid = pd.date_range(start, periods=400, freq=unit)
        values = grid[rng.integers(0, len(grid), n)]
    else:
        values = pd.Timestamp(start) + pd.to_timedelta(rng.integers(0, 20_000 if unit == "D" else 200_000, n), unit=unit)
    return pd.Series(values, name="d").where(np.arange(n) != 3)


@pytest.mark.parametrize(
    "values, grain",
    [
        (on_grid("1700-01-01", "AS"), "year"),
        (on_grid("1958-03-01", "MS"), "month"),
        (on_grid("1901-07-13", "D"), "day"),   # before 1970: negative nanoseconds
        (on_grid("2013-01-01 05:00", "h"), "hour"),
        (on_grid("2013-01-01", "min"), "minute"),
        (on_grid("2013-01-01", "s"), "second"),
        (on_grid("2013-01-01", "ms"), "millisecond"),
        (on_grid("2013-01-01", "us"), "microsecond"),
        (on_grid("2013-01-01", "ns"), None),
        (pd.Series([pd.NaT, pd.NaT], name="d"), None),
        (pd.Series(["2021-02-01", "2021-03-01", "x"], name="d"), "month"),  # texts, as the transform reads them
    ],
    ids=["years", "months", "days", "hours", "minutes", "seconds", "milliseconds",
         "microseconds", "nanoseconds", "no-value", "texts"],
)
def test_fit_learns_the_coarsest_grid_of_the_values(values, grain):
    date_format = "%Y-%m-%d" if values.dtype == object else None
    t = DateToNumericTransformer("d", date_format=date_format).fit(pd.DataFrame({"d": values}))
    assert t.granularity == grain


@pytest.mark.parametrize(
    "values, unit",
    [
        (on_grid("1958-03-01", "MS"), "MS"),
        (on_grid("2013-01-01", "D"), "D"),
        (on_grid("2013-01-01", "h"), "h"),
        (on_grid("2013-01-01", "min"), "min"),
        (on_grid("2013-01-01", "s"), "s"),
        (on_grid("2013-01-01", "D").dt.strftime("%d/%m/%Y"), "D"),
    ],
    ids=["month-starts", "days", "hours", "minutes", "seconds", "day-texts"],
)
def test_synthetic_numbers_come_back_on_the_columns_grid(values, unit):
    """What the engine draws for a column of whole days (hours, month starts, ...) is written
    back as whole days, never as a time the column does not hold."""
    df = pd.DataFrame({"d": values, "x": np.arange(len(values), dtype=float)})
    t = DataFrameTransformer.from_meta(FrameModel(MetaExtractor.extract(df))).fit(df)
    out = t.transform(df)
    out["d"] = np.random.default_rng(6).normal(size=len(out)).astype(np.float32)
    back = pd.to_datetime(t.inverse_transform(out)["d"], format=t[0][0].date_format).dropna()
    if unit == "MS":
        assert (back.dt.day == 1).all() and (back == back.dt.floor("D")).all()
    else:
        assert (back == back.dt.floor(unit)).all()
    assert back.nunique() > 20  # drawn, not collapsed onto a few values
    assert back.min() >= pd.to_datetime(df["d"], format=t[0][0].date_format).min()


def local_grid(zone, unit, n=600, seed=8):
    """n date-times on the local grid of `unit` ("D" or "h") in `zone` (naive for None), over two
    years and so over every change of summer time between them; the hours a change skips are not
    among them."""
    grid = pd.date_range("2020-01-01", "2021-12-31 23:00", freq=unit, tz=zone)
    return pd.Series(grid[np.random.default_rng(seed).integers(0, len(grid), n)], name="d")


@pytest.mark.parametrize(
    "zone, unit",
    [
        ("Europe/Paris", "D"),
        ("America/New_York", "D"),
        ("UTC", "D"),
        (None, "D"),
        ("Europe/Paris", "h"),
        ("Australia/Adelaide", "h"),  # half an hour off UTC: its local hours are no UTC hours
    ],
    ids=["paris-days", "new-york-days", "utc-days", "naive-days", "paris-hours", "adelaide-hours"],
)
def test_zoned_synthetic_numbers_come_back_on_the_local_grid(zone, unit):
    """A zoned column of local midnights (or local hours) is written back at local midnights (local
    hours) in its own zone, whatever summer time does between them: a local day is 23 or 25 hours
    long on the days of the changes."""
    df = pd.DataFrame({"d": local_grid(zone, unit)})
    df["x"] = np.arange(len(df), dtype=float)
    t = DataFrameTransformer.from_meta(FrameModel(MetaExtractor.extract(df))).fit(df)
    out = t.transform(df)
    out["d"] = np.random.default_rng(6).normal(size=len(out)).astype(np.float32)
    back = t.inverse_transform(out)["d"]
    assert back.dtype == df["d"].dtype
    off_grid = (back.dt.minute != 0) | (back.dt.second != 0) | (back.dt.microsecond != 0) | (back.dt.nanosecond != 0)
    if unit == "D":
        off_grid |= back.dt.hour != 0
    assert not off_grid.any(), back[off_grid].head().tolist()
    assert back.nunique() > 20
    assert back.min() >= df["d"].min() and back.max() <= df["d"].max()


@pytest.mark.parametrize(
    "number, expected",
    [
        (15.49, "2020-01-01"),  # January has 31 days: its middle is the 16th at noon
        (15.51, "2020-02-01"),
        (-0.4, "2020-01-01"),
        (30.0, "2020-02-01"),
        (366.0, "2021-01-01"),
    ],
)
def test_month_starts_are_restored_to_the_nearest_month_start(number, expected):
    t = DateToNumericTransformer("d").fit(pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-03-01"])}))
    back = t.inverse_transform(pd.DataFrame({"d": [number, np.nan]}))["d"]
    assert back[0] == pd.Timestamp(expected) and pd.isna(back[1])


def test_business_date_times_stay_on_their_business_day():
    days = pd.Series(pd.bdate_range("2021-01-04", periods=200), name="d")
    t = BusDateToNumericTransformer("d").fit(pd.DataFrame({"d": days}))
    assert t.granularity == "day"
    numbers = np.random.default_rng(7).uniform(0, 200, 1000)
    back = t.inverse_transform(pd.DataFrame({"d": numbers}))["d"]
    assert (back == back.dt.floor("D")).all() and np.is_busday(back.to_numpy().astype("M8[D]")).all()


def test_a_transformer_stored_before_grains_were_learned_restores_as_before():
    times = pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-03-01"])})
    t = DateToNumericTransformer("d").fit(times)
    del t.__dict__["granularity"]
    old = pickle.loads(pickle.dumps(t))
    assert old.granularity is None
    assert old.inverse_transform(pd.DataFrame({"d": [0.5]}))["d"][0] == pd.Timestamp("2020-01-01 12:00")
    t.granularity = "fortnight"
    with pytest.raises(ValueError, match="granularity must be None or one of"):
        t.inverse_transform(pd.DataFrame({"d": [0.5]}))


@pytest.mark.parametrize(
    "window, start, value, number, back",
    [
        ((0, 24), "2021-01-04 00:00", "2021-01-04 12:00", 0.5, None),
        ((0, 24), "2021-01-04 00:00", "2021-01-05 06:00", 1.25, None),
        ((0, 24), "2021-01-04 00:00", "2021-01-11 00:00", 5.0, None),
        ((0, 24), "2021-01-04 00:00", "2021-01-01 00:00", -1.0, None),
        ((9, 17), "2021-01-04 09:00", "2021-01-05 10:00", 1.125, None),
        ((9, 17), "2021-01-04 09:00", "2021-01-08 17:00", 5.0, "2021-01-11 09:00"),
        ((9, 17), "2021-01-04 09:00", "2021-01-05 18:00", 2.125, "2021-01-06 10:00"),
        ((9, 17), "2021-01-04 08:00", "2021-01-04 08:00", 0.0, "2021-01-01 16:00"),  # before the window
        ((0, 24), "2021-01-04 00:00", "2021-01-09 12:00", 5.5, "2021-01-11 12:00"),  # a Saturday
        ((0, 24), "2021-01-04 00:00", "2021-01-04 00:00:11", 11 / 86400, "2021-01-04 00:00:10"),
        # a start on a weekend counts from the next Monday, both ways
        ((9, 17), "2021-01-02 10:00", "2021-01-04 10:00", 0.0, None),
        ((9, 17), "2021-01-03 09:00", "2021-01-06 13:00", 2.5, None),
    ],
)
def test_business_day_numbers_and_their_inverse(window, start, value, number, back):
    t = BusDateToNumericTransformer("d", start_date=pd.Timestamp(start), hours_min=window[0], hours_max=window[1])
    df = pd.DataFrame({"d": pd.to_datetime([value, None])})
    out = t.transform(df)["d"]
    assert out[0] == pytest.approx(number, abs=1e-12) and np.isnan(out[1])
    restored = t.inverse_transform(df)["d"]
    assert restored[0] == pd.Timestamp(back or value) and pd.isna(restored[1])


def test_business_days_match_numpy_on_business_date_times():
    times = random_times(3000, seed=1, missing=0.0)
    times = times[np.is_busday(times.to_numpy().astype("M8[D]"))].reset_index(drop=True)
    start = pd.Timestamp("2001-02-05 10:20:30")
    t = BusDateToNumericTransformer("d", start_date=start, hours_min=8, hours_max=18)
    got = t.transform(pd.DataFrame({"d": times}))["d"].to_numpy()
    days = times.to_numpy().astype("M8[D]")
    window = 10 * 3600
    start_seconds = (start.hour - 8) * 3600 + start.minute * 60 + start.second
    fraction = ((times - days).dt.total_seconds() - 8 * 3600 - start_seconds) / window
    ints = np.busday_count(np.datetime64(start.date()), days)
    np.testing.assert_allclose(got, ints + fraction, rtol=0, atol=1e-9)


@pytest.mark.parametrize("hours, error", [((9, 9), ValueError), ((17, 9), ValueError),
                                          ((True, 17), TypeError), ((8.0, 17), TypeError),
                                          ((np.int64(8), 17), TypeError), ((None, 17), TypeError)])
def test_business_window_is_checked_at_construction(hours, error):
    with pytest.raises(error):
        BusDateToNumericTransformer("d", hours_min=hours[0], hours_max=hours[1])
    with pytest.raises(error):
        DateTransformer("d", business_dates_only=True, hours_min=hours[0], hours_max=hours[1])


# --- date parts ------------------------------------------------------------------------------


def test_parts_match_the_pandas_accessor():
    times = random_times(2000, seed=2)
    t = DateCategoricalTransformer("d")
    parts = t.split_datetime(times)
    assert list(parts) == ["d_hour", "d_dow", "d_day", "d_month"]
    for column, field in zip(parts, ["hour", "weekday", "day", "month"]):
        pd.testing.assert_series_equal(parts[column], getattr(times.dt, field).rename(column))
    whole = t.split_datetime(pd.Series(pd.to_datetime(["2021-01-04", "2021-12-26 23:59"]), name="d"))
    assert whole.to_dict("list") == {"d_hour": [0, 23], "d_dow": [0, 6], "d_day": [4, 26], "d_month": [1, 12]}


def test_parts_fit_despite_a_dirty_cell_transform_and_drop_again():
    df = pd.DataFrame({"d": ["2021-01-04", "2021-12-31", None, "no date"], "x": [1, 2, 3, 4]})
    t = DateCategoricalTransformer("d", "%Y-%m-%d")
    assert t.fit(df) is t and df["d"].tolist()[0] == "2021-01-04"
    out = t.transform(df, produce_nans=True)
    assert out is df and list(out) == ["d", "x", "d_hour", "d_dow", "d_day", "d_month"] == ["d", "x"] + t.out_columns[1:]
    assert out["d"].dtype.kind == "M" and out["d"][2:].isna().all()
    assert out.loc[[2, 3], ["d_hour", "d_dow", "d_day", "d_month"]].eq(0).all().all()  # missing code
    assert out.loc[[0, 1], "d_dow"].tolist() == [1, 2]
    assert t.inverse_transform(out) is df and list(df) == ["d", "x"]
    assert repr(t) == 'DateCategoricalTransformer(name="d", date_format="%Y-%m-%d")'


# --- the chain -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "config, kinds",
    [
        (None, [DateCategoricalTransformer, DateToNumericTransformer, QuantileTransformer]),
        (DateTransformerConfig(continuous_only_dates=True, quantile=False), [DateToNumericTransformer, StandardScaler]),
    ],
)
def test_chain_children_follow_the_configuration(config, kinds):
    chain = DateTransformer("d", config=config, date_format="%Y-%m-%d")
    assert [type(c) for c in chain] == kinds and all(c.name == "d" for c in chain)
    bus = DateTransformer("d", config=config, business_dates_only=1, hours_min=9, hours_max=17)
    number = bus[len(kinds) - 2]
    assert type(number) is BusDateToNumericTransformer and (number.hours_min, number.hours_max) == (9, 17)


@pytest.mark.parametrize("hours, expected", [((None, None), (0, 24)), ((0, 0), (0, 24)), ((9, 17), (9, 17))])
def test_chain_from_business_metadata_takes_its_hours(hours, expected):
    meta = BusDateTime("d", hours_min=hours[0], hours_max=hours[1])
    meta.extract(pd.DataFrame({"d": ["2021-01-13", "2021-01-04"]}))
    chain = DateTransformer.from_meta(meta)
    number = chain[1]
    assert type(number) is BusDateToNumericTransformer
    assert (number.hours_min, number.hours_max, number.start_date) == (*expected, MONDAY)


def test_chain_round_trip_writes_texts_in_the_first_childs_format():
    df = pd.DataFrame({"d": ["03/01/2021", "04/01/2021", None, "31/12/2021", "01/07/2021"]})
    chain = DateTransformer("d", date_format="%d/%m/%Y").fit(df)
    out = chain.transform(df.copy())
    assert out["d"].dtype == np.float32 and set(chain.out_columns) == set(out)
    back = chain.inverse_transform(out, produce_nans=False)
    assert back["d"].tolist()[:2] == df["d"].tolist()[:2] and back["d"].tolist()[3:] == df["d"].tolist()[3:]
    assert pd.isna(back["d"][2]) and list(back) == ["d"]


def test_texts_round_to_the_finest_unit_the_format_shows():
    """A number a hair below a boundary (32-bit engine numbers) is written as the next unit."""
    chain = DateTransformer("d", config=DateTransformerConfig(continuous_only_dates=True, quantile=False),
                            start_date=MONDAY, date_format="%Y-%m-%d")
    chain.fit(pd.DataFrame({"d": pd.to_datetime(["2021-01-04", "2021-01-06"])}))
    scaled = chain.transform(pd.DataFrame({"d": pd.to_datetime(["2021-01-05"])}))["d"]
    nudged = pd.DataFrame({"d": [float(scaled[0]) - 1e-6, float(scaled[0]) + 1e-6]})
    assert chain.inverse_transform(nudged)["d"].tolist() == ["2021-01-05", "2021-01-05"]


def resolution(fmt):
    for directives, unit in ((("%f",), "us"), (("%S", "%T"), "s"), (("%M",), "min"), (("%H", "%I"), "h")):
        if any(d in fmt for d in directives):
            return unit
    return "D"


@pytest.mark.parametrize("fmt", list(DATE_FORMATS) + ["%A %B %e %j %I%p %w %u %y %T.%f %% %D %F %R"])
def test_date_texts_match_pandas_strftime(fmt):
    times = random_times(500, seed=3, missing=0.0).dt.floor(resolution(fmt))
    config = DateTransformerConfig(continuous_only_dates=True, unit="s")
    chain = DateTransformer("d", config=config, date_format=fmt)
    chain._transformers = [chain[0]]  # the exact float64 numbers, without the 32-bit scaling
    chain.fit(pd.DataFrame({"d": times}))
    back = chain.inverse_transform(chain.transform(pd.DataFrame({"d": times})))["d"]
    assert back.tolist() == times.dt.strftime(fmt).tolist()


@pytest.mark.parametrize("fmt", ["%Y-%m-%d %H:%M:%S", "%Y年%m月%d日 %H時"], ids=["ascii", "other-letters"])
def test_long_columns_are_written_in_order_with_their_gaps(fmt):
    """Columns long enough to be written on several threads come back in row order."""
    times = random_times(300_000, seed=4, missing=0.1).dt.floor(resolution(fmt))
    config = DateTransformerConfig(continuous_only_dates=True, unit="s")
    chain = DateTransformer("d", config=config, date_format=fmt)
    chain._transformers = [chain[0]]
    chain.fit(pd.DataFrame({"d": times}))
    back = chain.inverse_transform(chain.transform(pd.DataFrame({"d": times})))["d"]
    written = times.dt.strftime(fmt)
    pd.testing.assert_series_equal(back, written.astype(object).where(written.notna(), np.nan).rename("d"))


# --- the frame transformer -------------------------------------------------------------------


@pytest.mark.parametrize("name, column, fmt", [("seattle-weather.csv", "date", None),
                                               ("stocks.csv", "date", "%b %d %Y"),  # no format of the list
                                               ("cars.csv", "Year", None)])
def test_shared_date_columns_round_trip_with_format_and_missing_share(shared_frame, name, column, fmt):
    df = shared_frame(name)
    df.loc[df.index[::7], column] = None
    overrides = None if fmt is None else [DateTime(column, date_format=fmt)]
    meta = MetaExtractor.extract(df, type_overrides=overrides)
    assert isinstance(meta[column], DateTime)
    t = DataFrameTransformer.from_meta(FrameModel(meta)).fit(df)
    assert any(type(c) is DateTransformer for c in t[[c.name for c in t].index(column)])
    t = DataFrameTransformer.from_dict(t.to_dict())
    out = t.transform(df)
    assert (out[column + "_nan"] == 2).sum() == df[column].isna().sum()
    back = t.inverse_transform(out)
    fmt = meta[column].date_format
    written = pd.to_datetime(df[column], format=fmt).dt.strftime(fmt)  # "Jan 1 2000" is written "Jan 01 2000"
    pd.testing.assert_series_equal(back[column], written.astype(object).where(written.notna(), np.nan))


# --- date-times handed on without their texts -------------------------------------------------


def inverse_child_by_child(chain, df):
    """A chain's inverse the long way: each child's own inverse, the date texts written and read."""
    for child in reversed(list(chain)):
        df = child.inverse_transform(df, produce_nans=True)
    return df


def frame_of_origin(times, fmt, origin, dtype_format):
    """The column `d` of `times` as the chain's dtype step first sees it: date-times, or texts of
    `dtype_format` ("same": the chain's own format) with None where a time is missing."""
    df = pd.DataFrame({"d": times})
    dtype_format = fmt if dtype_format == "same" else dtype_format
    if origin == "object":
        df["d"] = times.dt.strftime(dtype_format).astype(object).where(times.notna(), None)
    return df, dtype_format


@pytest.mark.parametrize("fmt, late", [
    ("%Y-%m-%d %H:%M:%S", False),
    ("%Y-%m-%d", False),
    ("%d/%m/%Y %H:%M", False),  # no ISO form: the texts are written and read as before
    ("%Y-%m-%d %H:%M:%S", True),  # years beyond the native ISO reader's: pandas reads the texts
], ids=["iso-seconds", "iso-days", "other-format", "beyond-iso-years"])
@pytest.mark.parametrize("origin, dtype_format", [
    ("datetime64[ns]", None),  # the texts read back as date-times
    ("object", "same"),  # read back and written again in the dtype's format
    ("object", "%Y-%m-%d %H:%M"),  # in a format of its own: the texts are read as before
])
def test_chain_before_a_date_dtype_gives_what_the_texts_read_back_to(fmt, late, origin, dtype_format):
    times = random_times(20_000, seed=3)
    if late:
        times = (times - times.min()) / 60 + pd.Timestamp("2261-06-01")
    df, dtype_format = frame_of_origin(times, fmt, origin, dtype_format)
    chain = SequentialTransformer("d", transformers=[
        DTypeTransformer("d", "datetime64[ns]", orig_dtype=origin, date_format=dtype_format),
        DateTransformer("d", config=DateTransformerConfig(quantile=False), date_format=fmt)])
    chain.fit(df)
    out = chain.transform(df.copy())
    out["d"] = out["d"].clip(-1.7, 1.7)  # within datetime64[ns] when late
    expected = inverse_child_by_child(chain, out.copy())
    back = chain.inverse_transform(out.copy(), produce_nans=True)
    pd.testing.assert_frame_equal(back, expected)
    assert back["d"].dtype == ("datetime64[ns]" if origin != "object" else object)
    read_with = chain[0]._reads_date_texts
    handed_on = chain[1]._inverse_dates(out.copy(), read_with=read_with)["d"].dtype == "datetime64[ns]"
    assert handed_on == (fmt.startswith("%Y-%m-%d") and not late and read_with in (True, fmt))


@pytest.mark.parametrize("fmt", ["%Y-%m-%d %H:%M:%S", "%Y-%m-%d", "%d/%m/%Y %H:%M"])
@pytest.mark.parametrize("origin, dtype_format", [
    ("datetime64[ns]", None), ("object", "same"), ("object", "%Y-%m-%d %H:%M")])
@pytest.mark.parametrize("produce_nans", [True, False])
def test_a_missing_value_step_between_passes_the_date_times_on(fmt, origin, dtype_format, produce_nans):
    """With a missing-value step between the date chain and its dtype step, the chain's inverse
    gives what each child's own inverse gives, the texts written and read."""
    times = random_times(5_000, seed=4)
    df, dtype_format = frame_of_origin(times, fmt, origin, dtype_format)
    chain = SequentialTransformer("d", transformers=[
        DTypeTransformer("d", "datetime64[ns]", orig_dtype=origin, date_format=dtype_format),
        NanTransformer("d"),
        DateTransformer("d", config=DateTransformerConfig(quantile=False), date_format=fmt)])
    chain.fit(df)
    out = chain.transform(df.copy())
    out["d"] = out["d"].fillna(0.0)  # the engine gives every row a number
    expected = out.copy()
    for child in reversed(list(chain)):
        expected = child.inverse_transform(expected, produce_nans=produce_nans)
    back = chain.inverse_transform(out.copy(), produce_nans=produce_nans)
    pd.testing.assert_frame_equal(back, expected, check_exact=True)
    assert NanTransformer("d")._passes_date_times is True

    class Replaced(NanTransformer):
        def inverse_transform(self, df, **kwargs):
            return super().inverse_transform(df, **kwargs)

    assert Replaced("d")._passes_date_times is False


def test_only_the_chains_own_inverse_leaves_the_texts_out():
    """A subclass that replaces the inverse, or a dtype transformer of another column or dtype,
    gets the texts."""
    seen = []

    class Watched(DateTransformer):
        def inverse_transform(self, df, **kwargs):
            df = super().inverse_transform(df, **kwargs)
            seen.append(df["d"].dtype)
            return df

    df = pd.DataFrame({"d": random_times(100)})
    chain = SequentialTransformer("d", transformers=[
        DTypeTransformer("d", "datetime64[ns]", orig_dtype="datetime64[ns]"), Watched("d", date_format="%Y-%m-%d")])
    chain.fit(df)
    back = chain.inverse_transform(chain.transform(df.copy()))
    assert seen == [object] and back["d"].dtype == "datetime64[ns]"
    assert DTypeTransformer("e", "datetime64[ns]", orig_dtype="object")._reads_date_texts is False
    assert DTypeTransformer("e", "datetime64[ns]", orig_dtype="object", date_format="%Y")._reads_date_texts == "%Y"
    assert DTypeTransformer("e", "datetime64[ns]", orig_dtype="int64", date_format="%Y")._reads_date_texts is False
    assert DTypeTransformer("e", "datetime64[ns]", orig_dtype="datetime64[ns, UTC]")._reads_date_texts is True
