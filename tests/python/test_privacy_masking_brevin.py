"""The time-extraction mask: each date-time becomes one part of it; the format is inferred once;
only parts of a date-time may be named."""
import datetime

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from orvane.metadata.value.datetime import DateTime
from orvane.metadata.exceptions import UnknownDateFormatError
from orvane.privacy.masking.brevin import TimeExtractionMask
from orvane.transformer.base import NonInvertibleTransformError

PARTS = ["year", "month", "day", "hour", "minute", "second", "microsecond", "nanosecond", "dayofweek",
         "day_of_week", "weekday", "dayofyear", "day_of_year", "quarter", "days_in_month", "daysinmonth",
         "is_month_start", "is_month_end", "is_quarter_start", "is_quarter_end", "is_year_start",
         "is_year_end", "is_leap_year"]

TEXTS = ["2017-04-09 10:11:12", "2016-02-29 23:59:59", None, "1999-12-31 00:00:00", "2020-03-31 06:30:00",
         np.nan, "2019-10-01 12:00:01"]


def reference(column, date_format, portion):
    return getattr(pd.to_datetime(column, format=date_format).dt, portion)


@pytest.mark.parametrize("portion", PARTS)
@pytest.mark.parametrize(
    "column,date_format",
    [
        (pd.Series(TEXTS, index=[5, 4, 3, 2, 1, 0, 9]), "%Y-%m-%d %H:%M:%S"),
        (pd.Series([t for t in TEXTS if isinstance(t, str)]), "%Y-%m-%d %H:%M:%S"),
        (pd.to_datetime(pd.Series(TEXTS)), "%Y-%m-%d %H:%M:%S"),
        (pd.Series(["09/04/2017", None, "29/02/2016"]), "%d/%m/%Y"),
        (pd.Series(["2017-04-09T10:11:12", "1970-01-01", "1969-12-31 23:59:59"]), None),
    ],
    ids=["iso-texts-with-missing", "iso-texts", "date-times", "other-format", "iso-without-format"],
)
def test_every_part_equals_pandas_accessor(column, date_format, portion):
    df = pd.DataFrame({"d": column, "other": range(len(column))})
    expected = reference(column, date_format, portion)
    out = TimeExtractionMask("d", portion=portion, date_format=date_format).transform(df)
    assert out is df
    pd.testing.assert_series_equal(df["d"], expected.rename("d"))
    assert df["other"].tolist() == list(range(len(column)))


@settings(max_examples=60, deadline=None)
@given(
    moments=st.lists(
        st.one_of(st.none(), st.datetimes(min_value=datetime.datetime(1678, 1, 1),
                                          max_value=datetime.datetime(2261, 12, 31, 23, 59, 59))),
        min_size=1, max_size=20),
    shape=st.sampled_from(["%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"]),
    portion=st.sampled_from(PARTS),
)
def test_iso_texts_read_as_pandas_reads_them(moments, shape, portion):
    texts = pd.Series([None if m is None else m.strftime(shape) for m in moments], dtype=object)
    df = pd.DataFrame({"d": texts})
    TimeExtractionMask("d", portion=portion, date_format="%Y-%m-%d %H:%M:%S").transform(df)
    pd.testing.assert_series_equal(df["d"], reference(texts, "%Y-%m-%d %H:%M:%S", portion).rename("d"))


def test_year_by_default():
    df = pd.DataFrame({"d": ["2017-04-09", "2018-12-31"]})
    mask = TimeExtractionMask("d").fit(df)
    mask.transform(df)
    assert df["d"].tolist() == [2017, 2018] and df["d"].dtype == "int64"


@pytest.mark.parametrize("portion", [None, ""], ids=["none", "empty"])
def test_no_portion_means_year(portion):
    assert TimeExtractionMask("d", portion=portion).to_dict()["portion"] == "year"


def test_a_missing_value_gives_a_missing_part():
    df = pd.DataFrame({"d": ["2017-04-09", None, "2018-12-31"]})
    TimeExtractionMask("d", portion="month").fit(df).transform(df)
    np.testing.assert_array_equal(df["d"].to_numpy(), [4.0, np.nan, 12.0])


@pytest.mark.parametrize("dtype", ["boolean", "timedelta64[ns]", "Int64", "string", object, "datetime64[ns]"], ids=str)
def test_a_column_no_row_fills_gives_missing_parts_whatever_its_dtype(dtype):
    """pandas' "dtype boolean cannot be converted to datetime64[ns]" for the first two, before."""
    df = pd.DataFrame({"d": pd.Series([None] * 3, dtype=dtype)})
    TimeExtractionMask("d", portion="month").fit(df).transform(df)
    assert df["d"].dtype == np.float64 and df["d"].isna().all()


@pytest.mark.parametrize("name,column,portions", [
    ("taxis.csv", "pickup", {"year": {2019}, "hour": set(range(24))}),
    ("seattle-weather.csv", "date", {"year": {2012, 2013, 2014, 2015}, "hour": {0}}),
])
def test_year_and_hour_of_shared_frames(shared_frame, name, column, portions):
    original = shared_frame(name)[column]
    for portion, values in portions.items():
        df = shared_frame(name)
        mask = TimeExtractionMask(column, portion=portion).fit(df)
        mask.transform(df)
        assert set(df[column]) == values
        pd.testing.assert_series_equal(df[column], reference(original, mask.date_format, portion))


def test_stored_form_before_and_after_fit_round_trips():
    df = pd.DataFrame({"d": ["09/04/2017", "31/12/2018"]})
    mask = TimeExtractionMask("d", portion="day")
    assert list(mask.to_dict().items()) == [("__class__", "TimeExtractionMask"), ("name", "d"),
                                            ("date_format", None), ("portion", "day")]
    mask.fit(df)
    d = mask.to_dict()
    assert d["date_format"] == "%d/%m/%Y"
    assert TimeExtractionMask.from_dict(d).to_dict() == d
    assert TimeExtractionMask.from_dict({"name": "d"}).to_dict() == {
        "__class__": "TimeExtractionMask", "name": "d", "date_format": None, "portion": "year"}


def test_a_column_of_date_times_is_fitted_with_the_full_format():
    df = pd.DataFrame({"d": pd.to_datetime(["2017-04-09 10:00", None])})
    mask = TimeExtractionMask("d", portion="hour").fit(df)
    assert mask.date_format == "%Y-%m-%d %H:%M:%S"
    mask.transform(df)
    np.testing.assert_array_equal(df["d"].to_numpy(), [10.0, np.nan])


def test_a_second_fit_keeps_the_first_format():
    mask = TimeExtractionMask("d").fit(pd.DataFrame({"d": ["09/04/2017"]}))
    mask.fit(pd.DataFrame({"d": ["2017-04-09"]}))
    assert mask.date_format == "%d/%m/%Y"


def test_fit_without_a_fitting_format_keeps_none():
    mask = TimeExtractionMask("d")
    with pytest.raises(UnknownDateFormatError):
        mask.fit(pd.DataFrame({"d": ["not a date"]}))
    assert mask.date_format is None and not mask.is_fitted()


@pytest.mark.parametrize("portion", ["strftime", "tz_localize", "date", "freq", "to_pydatetime", "Year"])
def test_only_parts_of_a_date_may_be_named(portion):
    with pytest.raises(ValueError, match=f"portion '{portion}' is no part of a date-time"):
        TimeExtractionMask("d", portion=portion)
    with pytest.raises(ValueError):
        TimeExtractionMask.from_dict({"name": "d", "portion": portion})


@pytest.mark.parametrize("kw,argument", [
    ({"name": 1}, "name"), ({"name": "d", "portion": 2}, "portion"), ({"name": "d", "date_format": b"%Y"}, "date_format"),
])
def test_arguments_of_the_wrong_type(kw, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        TimeExtractionMask(**kw)


@pytest.mark.parametrize(
    "df,error",
    [
        (pd.DataFrame({"x": ["2017-04-09"]}), KeyError),
        (pd.DataFrame({"d": ["2017-04-09", "nonsense"]}), ValueError),
        (pd.DataFrame({"d": ["2017-04-09", "10/04/2017"]}), ValueError),
    ],
    ids=["missing-column", "unparsable", "other-shape"],
)
def test_failures_leave_the_frame_unchanged(df, error):
    before = df.copy()
    with pytest.raises(error):
        TimeExtractionMask("d", date_format="%Y-%m-%d").transform(df)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("df", [pd.DataFrame({"d": ["2017-04-09"]}), pd.DataFrame()], ids=["any", "empty"])
def test_inverse_always_raises_without_a_message(df):
    with pytest.raises(NonInvertibleTransformError) as e:
        TimeExtractionMask("d").inverse_transform(df, max_workers=2)
    assert e.value.args == ()


def test_from_meta_builds_the_class_called_with_the_name_alone():
    Derived = type("Derived", (TimeExtractionMask,), {})
    mask = Derived.from_meta(DateTime("when", date_format="%d/%m/%Y"))
    assert type(mask) is Derived and mask.name == "when"
    assert mask.date_format is None and mask.portion == "year"
    assert repr(mask) == 'Derived(name="when")'
