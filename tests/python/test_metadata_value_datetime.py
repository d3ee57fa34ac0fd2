"""Date-format inference and the date-time, business-day and time-delta metadata."""
import re
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from orvane.metadata.exceptions import UnknownDateFormatError
from orvane.metadata.value.datetime import DATE_FORMATS, MISSING_VALUE_FORMATS, get_date_format


# --- date-format inference -------------------------------------------------------------------


def test_format_table():
    assert isinstance(DATE_FORMATS, tuple)
    assert len(DATE_FORMATS) == len(set(DATE_FORMATS)) == 194
    assert DATE_FORMATS[0] == "%Y-%m-%d %H:%M:%S"
    assert DATE_FORMATS[96] == "%Y-%b-%d %H:%M:%S"
    assert DATE_FORMATS[158] == "%d-%Y-%b %H:%M"
    assert DATE_FORMATS[193] == "%Y-%b-%d %H.%M"
    assert MISSING_VALUE_FORMATS == ["NaN", "NaT", "nan", "nat"]


@pytest.mark.parametrize(
    "values, expected",
    [
        ("4/20/2020", "%m/%d/%Y"),
        ("20/04/2020", "%d/%m/%Y"),
        ("01/02/2020", "%d/%m/%Y"),  # ambiguous: day first wins
        ("01/02/20", "%d/%m/%y"),
        ("2020-04-20", "%Y-%m-%d"),
        # Year first: read year-month-day when that fits, year-day-month only when it alone does.
        ("2020-04-05", "%Y-%m-%d"),
        ("1958-03-01; 1958-04-01; 1958-05-01", "%Y-%m-%d"),
        ("2020-04-05; 2020-04-20", "%Y-%m-%d"),
        ("2020-20-04; 2020-05-04", "%Y-%d-%m"),
        ("2020/4/5", "%Y/%m/%d"),
        ("2020/20/4", "%Y/%d/%m"),
        ("99-03-05", "%y-%m-%d"),
        ("99-13-05", "%y-%d-%m"),
        ("2020-04-05 10:00:00.5", "%Y-%m-%d %H:%M:%S.%f"),
        ("2020-04-05 10.00.00", "%Y-%m-%d %H.%M.%S"),
        ("2020-20-04 10.00", "%Y-%d-%m %H.%M"),
        ("2020-04-20 10:00:00", "%Y-%m-%d %H:%M:%S"),
        ("2020-4-5 7:5:3", "%Y-%m-%d %H:%M:%S"),
        ("2020-04-20 10:00", "%Y-%m-%d %H:%M"),
        ("2020-04-05 10:00", "%Y-%m-%d %H:%M"),
        ("2020-04-20 10.00.00", "%Y-%m-%d %H.%M.%S"),
        ("10/04/21 10.30", "%d/%m/%y %H.%M"),
        ("2020-04-20T10:00:00Z", "%Y-%m-%dT%H:%M:%SZ"),
        ("2020-04-20t10:00:00z", "%Y-%m-%dT%H:%M:%SZ"),
        ("2020-04-20 10:00:00.5", "%Y-%m-%d %H:%M:%S.%f"),
        ("2020-Apr-20 10:00:00", "%Y-%b-%d %H:%M:%S"),
        ("2020-apr-20", "%Y-%b-%d"),
        ("20-2020-Apr 10:30", "%d-%Y-%b %H:%M"),
        ("2020-04-20; NaN; nat", "%Y-%m-%d"),
        ("2020-04-20  10:00", "%Y-%m-%d %H:%M"),  # two blanks match one
        (" 4/05/2020", "%d/%m/%Y"),  # a blank before a one-digit day
    ],
)
def test_inferred_format(values, expected):
    assert get_date_format(pd.Series(values.split("; "))) == expected


@pytest.mark.parametrize(
    "sr",
    [
        pd.Series([], dtype=object),
        pd.Series([None, np.nan, pd.NaT], dtype=object),
        pd.Series(["NaN", "NaT", "nan", "nat"]),
        pd.Series(pd.to_datetime(["2020-01-01 10:00:00.25", None])),
        pd.Series(pd.to_datetime(["2020-01-01"]).tz_localize("Europe/Amsterdam")),
        pd.Series(np.array(["2020-01-01"], dtype="datetime64[s]")),
    ],
    ids=["empty", "all-missing", "missing-texts", "datetime64", "with-time-zone", "other-unit"],
)
def test_nothing_to_read_or_datetimes_give_the_first_format(sr):
    assert get_date_format(sr) == "%Y-%m-%d %H:%M:%S"


@pytest.mark.parametrize(
    "values",
    [
        ["2020-04-31"],
        ["13/01/2020", "01/13/2020"],
        ["20200420"],
        [20200420],
        [""],
        ["2020-04-20", "NAN"],  # only the four missing-value texts count as missing
        ["01/01/1500"],  # parses, but datetime64[ns] cannot hold it
    ],
)
def test_no_format_fits(values):
    with pytest.raises(UnknownDateFormatError) as info:
        get_date_format(pd.Series(values, name="when"))
    assert str(info.value) == "Unable to infer date format for column when."


def test_message_names_an_unnamed_column_as_none():
    with pytest.raises(UnknownDateFormatError, match=r"^Unable to infer date format for column None\.$"):
        get_date_format(pd.Series(["x"]))


def test_out_of_range_rejects_only_that_candidate():
    """A day-first reading outside datetime64[ns] must not hand its rendering to later formats."""
    assert get_date_format(pd.Series(["12/09/1677"])) == "%m/%d/%Y"
    assert get_date_format(pd.Series(["12/09/1677", "12/09/2000"])) == "%m/%d/%Y"
    with pytest.raises(UnknownDateFormatError):
        get_date_format(pd.Series(["21/09/1677", "13/12/2000"]))


def test_missing_rows_go_by_position_with_a_repeated_label():
    sr = pd.Series(["NaN", "13/12/2000", None, "2000-12-13"], index=[0, 0, 1, 1])
    with pytest.raises(UnknownDateFormatError):
        get_date_format(sr)
    assert get_date_format(pd.Series(["NaN", "13/12/2000"], index=[5, 5])) == "%d/%m/%Y"


def test_values_that_are_no_texts_are_read_by_their_rendering():
    stamps = pd.Series([pd.Timestamp("2020-04-20 10:00:00"), pd.Timestamp("2020-04-21")], dtype=object)
    assert get_date_format(stamps) == "%Y-%m-%d %H:%M:%S"
    with_fraction = pd.Series([pd.Timestamp("2020-04-20 10:00:00.5").to_pydatetime()], dtype=object)
    assert get_date_format(with_fraction) == "%Y-%m-%d %H:%M:%S.%f"
    assert get_date_format(pd.Series(["20/04/2020", None], dtype="string")) == "%d/%m/%Y"


def reference_format(sr):
    """The inference written plainly: every candidate on the column's own texts, by the interpreter's
    strptime, then pandas' range; missing rows dropped by position."""
    work = sr[~sr.isna().to_numpy()]
    if work.dtype.kind == "M":
        return DATE_FORMATS[0]
    texts = [v if isinstance(v, str) else str(v) for v in work if not (isinstance(v, str) and v in MISSING_VALUE_FORMATS)]

    def fits(fmt):
        try:
            parsed = [datetime.strptime(t, fmt) for t in texts]
            pd.to_datetime(pd.Series(parsed, dtype=object))
            return True
        except ValueError:
            return False

    for fmt in DATE_FORMATS:
        if fits(fmt):
            # A year-first reading with the day before the month yields to the year-month-day one.
            swapped = re.sub(r"^(%[Yy])(.)%d\2(%[mb])", r"\1\2\3\2%d", fmt)
            return swapped if swapped != fmt and swapped in DATE_FORMATS and fits(swapped) else fmt
    return None


def assert_inference_matches_reference(sr):
    expected = reference_format(sr)
    if expected is None:
        with pytest.raises(UnknownDateFormatError):
            get_date_format(sr)
    else:
        assert get_date_format(sr) == expected


@settings(max_examples=120, deadline=None)
@given(
    fmt=st.sampled_from(DATE_FORMATS),
    moments=st.lists(st.datetimes(min_value=datetime(1600, 1, 1), max_value=datetime(2300, 1, 1)), min_size=1, max_size=5),
    zeros=st.booleans(),
    extra=st.lists(st.sampled_from([None, np.nan, "NaN", "nat", "NAN", "", "x", "31/12/1999"]), max_size=2),
)
def test_inference_agrees_with_the_plain_algorithm(fmt, moments, zeros, extra):
    texts = [m.strftime(fmt) for m in moments]
    if zeros:
        texts = [re.sub(r"(?<![\d.])0(\d)", r"\1", t) for t in texts]
    sr = pd.Series(texts + extra, dtype=object, index=[0] * (len(texts) + len(extra)))
    assert_inference_matches_reference(sr)


def test_series_is_left_unchanged():
    sr = pd.Series(["NaN", "20/04/2020", None], name="d")
    before = sr.copy()
    get_date_format(sr)
    pd.testing.assert_series_equal(sr, before)


def test_arguments():
    with pytest.raises(TypeError, match=r"^Argument 'sr' has incorrect type \(expected Series, got list\)$"):
        get_date_format(["2020-01-01"])
    with pytest.raises(TypeError, match=r"^get_date_format\(\) takes exactly 1 positional argument \(0 given\)$"):
        get_date_format()
    assert get_date_format(sr=pd.Series(["2020-01-01"])) == "%Y-%m-%d"


# --- date-time metadata ----------------------------------------------------------------------

from orvane.metadata.base import Affine, Meta, Scale  # noqa: E402
from orvane.metadata.exceptions import MetaNotExtractedError  # noqa: E402
from orvane.metadata.value.categorical import String  # noqa: E402
from orvane.metadata.value.continuous import Integer  # noqa: E402
from orvane.metadata.value.datetime import BusDateTime, DateTime, TimeDelta, TimeDeltaDay  # noqa: E402

DAY = np.timedelta64(1, "D").astype("m8[ns]")


def dates(*texts, name="d"):
    return pd.DataFrame({name: list(texts)})


def ts(text):
    return np.datetime64(pd.Timestamp(text).to_datetime64(), "ns")


@pytest.mark.parametrize("cls", [DateTime, BusDateTime])
def test_default_children(cls):
    meta = cls("d")
    assert list(meta) == ["d_dow", "d_day", "d_month", "d_year"]
    assert [type(c) for c in meta.children] == [String, Integer, Integer, Integer]
    assert len(cls("d", children=[])) == 0
    # stored without children, read back with the defaults
    assert list(cls.from_dict(cls("d", children=[]).to_dict())) == ["d_dow", "d_day", "d_month", "d_year"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ({"name": "d", "nan_freq": np.float64(0.1)}, "Argument 'nan_freq' has incorrect type (expected float, got numpy.float64)"),
        ({"name": "d", "nan_freq": 1}, "Argument 'nan_freq' has incorrect type (expected float, got int)"),
        ({"name": "d", "num_rows": np.int64(3)}, "Argument 'num_rows' has incorrect type (expected int, got numpy.int64)"),
        ({"name": "d", "num_rows": True}, "Argument 'num_rows' has incorrect type (expected int, got bool)"),
        ({"name": "d", "date_format": 1}, "Argument 'date_format' has incorrect type (expected str, got int)"),
    ],
)
def test_constructor_checks_types_exactly(kwargs, message):
    for cls in (DateTime, BusDateTime):
        with pytest.raises(TypeError) as info:
            cls(**kwargs)
        assert str(info.value) == message


def test_extract_with_a_given_format():
    meta = DateTime("d", date_format="%Y-%m-%d")
    df = dates("2020-01-15", "2020-01-13", None, "2020-01-13")
    assert meta.extract(df) is meta
    assert meta.categories == [ts("2020-01-13"), ts("2020-01-15")]
    assert (meta.min, meta.max) == (ts("2020-01-13"), ts("2020-01-15"))
    assert meta.nan_freq == 0.25
    assert meta.num_rows == 4
    assert meta.unit_meta.categories == [np.timedelta64(0, "ns"), 2 * DAY]
    pd.testing.assert_frame_equal(df, dates("2020-01-15", "2020-01-13", None, "2020-01-13"))


@pytest.mark.parametrize(
    "column, expected",
    [
        (["20/04/2020", "21/04/2020"], "%d/%m/%Y"),
        (pd.to_datetime(["2020-04-20 10:00", None]), "%Y-%m-%d %H:%M:%S"),
        (["2020-04-20", "x"], None),  # no format fits: pandas infers while parsing
    ],
)
def test_extract_infers_the_format(column, expected):
    meta = DateTime("d").extract(pd.DataFrame({"d": column}))
    assert meta.date_format == expected


def test_monthly_iso_dates_keep_their_month():
    meta = DateTime("d").extract(pd.DataFrame({"d": ["1958-03-01", "1958-04-01", "1958-05-01"]}))
    assert meta.date_format == "%Y-%m-%d"
    assert meta.categories == list(pd.to_datetime(["1958-03-01", "1958-04-01", "1958-05-01"]).to_numpy())


def test_texts_in_another_format_count_as_missing():
    meta = DateTime("d", date_format="%d/%m/%Y").extract(dates("20/04/2020", "2020-04-21"))
    assert meta.date_format == "%d/%m/%Y"
    assert meta.nan_freq == 0.5
    assert meta.categories == [ts("2020-04-20")]


MESSY = ["20/04/2020 10:00:60", "2020-04-20 10:00:00.123456789", None, np.nan, "NaT", "", "  ",
         pd.Timestamp("2020-04-20 10:00:00"), "2020-\u0660\u0664-20", "2020-\u017fep-20", "13/13/2020",
         "21/09/1677", "2020-Apr-20 10:00:00", "4/5/20 7.5"]


@settings(max_examples=80, deadline=None)
@given(fmt=st.sampled_from(DATE_FORMATS), picks=st.lists(st.integers(0, 2 * len(MESSY)), max_size=12),
       moments=st.lists(st.datetimes(min_value=datetime(1600, 1, 1), max_value=datetime(2300, 1, 1)), max_size=6))
def test_parse_is_pandas_to_datetime(fmt, picks, moments):
    """The parse reads exactly what pandas.to_datetime(format=..., errors="coerce") reads."""
    values = [m.strftime(fmt) for m in moments] + [MESSY[i] if i < len(MESSY) else MESSY[0] for i in picks]
    df = pd.DataFrame({"d": pd.Series(values, dtype=object)}, index=np.arange(len(values)) % 4)
    parsed = DateTime("d", date_format=fmt).parse_date_values(df)
    expected = pd.to_datetime(df["d"], format=fmt, errors="coerce")
    pd.testing.assert_frame_equal(parsed, pd.DataFrame({"d": expected}))


def long_column(texts, rows=6000, seed=3):
    """A column of rows drawn from a few texts, long enough to be read once per distinct text."""
    rng = np.random.default_rng(seed)
    picks = rng.integers(0, len(texts), rows)
    return pd.Series(np.array(texts, dtype=object)[picks], dtype=object, name="d",
                     index=np.arange(rows) % 7)


REPEATED = {
    "iso-with-missing": ("%Y-%m-%d", ["2020-01-31", "1970-01-01", None, np.nan, "NaT", "2020-13-01", "x",
                                      "2020-01-31 10:00:00", "2262-04-12"]),
    "iso-offsets": ("%Y-%m-%d %H:%M:%S", ["2020-01-31 10:00:00+01:00", "2020-01-31 10:00:00+02:00", None]),
    "iso-one-offset": ("%Y-%m-%dT%H:%M:%SZ", ["2020-01-31T10:00:00Z", "2021-02-01T00:00:00Z"]),
    "strptime": ("%d/%m/%Y", ["31/01/2020", "01/02/1970", None, np.nan, "31/04/2020", "4/5/20", " 1/1/2020"]),
    "no-format": (None, ["2020-01-31", "31 Jan 2021", None, "yesterday"]),
    "wide-texts": ("%Y-%m-%d", ["2020-01-31", "\u0161", "a\x01", "2020-\u0660\u0661-31", None]),
    "subclass-and-timestamps": ("%Y-%m-%d", ["2020-01-31", type("Text", (str,), {})("2020-02-01"),
                                             pd.Timestamp("2020-03-01"), None]),
    "all-missing": ("%Y-%m-%d", [None, np.nan]),
}


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("name", sorted(REPEATED))
def test_parse_of_repeated_texts_is_pandas_to_datetime(name):
    fmt, texts = REPEATED[name]
    sr = long_column(texts)
    for column in (sr, sr.iloc[:1], sr.iloc[:0]):
        df = column.to_frame()
        parsed = DateTime("d", date_format=fmt).parse_date_values(df)
        expected = pd.to_datetime(df["d"], format=fmt, errors="coerce")
        pd.testing.assert_frame_equal(parsed, pd.DataFrame({"d": expected}))


def test_parse_of_varied_texts_is_pandas_to_datetime():
    moments = pd.Timestamp("2000-01-01") + pd.to_timedelta(np.arange(5000) * 7919, unit="s")
    for fmt in ("%Y-%m-%d %H:%M:%S", "%d/%m/%Y %H:%M:%S"):
        texts = list(moments.strftime(fmt))
        sr = pd.Series(texts[:2500] + texts[:100] * 25, dtype=object, name="d")
        parsed = DateTime("d", date_format=fmt).parse_date_values(sr.to_frame())
        pd.testing.assert_series_equal(parsed["d"], pd.to_datetime(sr, format=fmt, errors="coerce"))


@pytest.mark.parametrize("texts", [["31/01/2020", "01/02/1970", None, "NaN"], ["01/02/1970", "13/01/2020", "1/2/70"],
                                   ["2020-01-31", "x"]], ids=["day-first", "refuted-late", "none-fits"])
def test_inference_on_repeated_texts_agrees_with_the_plain_algorithm(texts):
    sr = long_column(texts)
    assert_inference_matches_reference(sr)


@pytest.mark.parametrize(
    "fmt, text, expected",
    [
        ("%d/%m/%Y %H:%M:%S", "20/04/2020 10:00:60", "2020-04-20 10:01:00"),  # pandas rolls over
        ("%d/%m/%Y %H:%M:%S.%f", "20/04/2020 10:00:00.123456789", "2020-04-20 10:00:00.123456789"),
        ("%Y-%b-%d", "2020-\u017fep-20", None),  # a non-ASCII text: pandas reads the column itself
        ("%d/%m/%Y", "31/04/2020", None),
    ],
)
def test_parse_keeps_pandas_rules(fmt, text, expected):
    parsed = DateTime("d", date_format=fmt).parse_date_values(dates(text, "01/01/2020"))
    assert parsed["d"][0] == pd.Timestamp(expected) if expected else pd.isna(parsed["d"][0])


def test_update_merges_into_an_ascending_union():
    meta = DateTime("d").extract(dates("2020-01-15", "2020-01-13"))
    meta.update_meta(dates("2020-01-15", "2020-01-13"))
    assert meta.categories == [ts("2020-01-13"), ts("2020-01-15")]
    df = dates("2020-01-14", None, "2019-12-31", "2020-01-14")
    meta.update_meta(df)
    assert meta.categories == [ts("2019-12-31"), ts("2020-01-13"), ts("2020-01-14"), ts("2020-01-15")]
    assert meta.num_rows == 8
    assert meta.nan_freq == 1 / 8
    assert meta.unit_meta.categories == [np.timedelta64(0, "ns"), 2 * DAY, 14 * DAY]
    pd.testing.assert_frame_equal(df, dates("2020-01-14", None, "2019-12-31", "2020-01-14"))


def test_update_of_a_never_extracted_meta_is_its_extract():
    df = dates("2020-01-15", "2020-01-13", None)
    updated = DateTime("d").update_meta(df)
    assert updated.to_dict() == DateTime("d").extract(df).to_dict()
    assert updated.categories == [ts("2020-01-13"), ts("2020-01-15")]


def test_unit_meta():
    meta = DateTime("d")
    with pytest.raises(MetaNotExtractedError) as info:
        meta.unit_meta
    assert str(info.value) == "Meta d not extracted."
    meta.extract(dates("2020-01-01", "2020-01-04"))
    unit = meta.unit_meta
    assert isinstance(unit, TimeDelta) and unit.name == "d'"
    assert unit.unit_meta.name == "d''" and unit.unit_meta.to_dict()["categories"] is None
    assert meta.unit_meta is unit


@pytest.mark.filterwarnings("error")
def test_zoned_date_times_are_read_as_their_wall_times_by_every_statistic():
    """The days, weekdays and grain of a zoned column are those of its own zone: 22:00 in New
    York is already the next day in UTC."""
    local = pd.to_datetime(["2020-03-07 22:00", "2020-03-09 23:30", None]).tz_localize("US/Eastern")
    frame = pd.DataFrame({"d": local})
    meta = DateTime("d")
    parsed = meta.parse_date_values(frame)
    assert str(parsed["d"].dtype) == "datetime64[ns]"
    meta.extract(frame)
    assert str(frame["d"].dtype) == "datetime64[ns, US/Eastern]"
    assert meta.categories == [ts("2020-03-07 22:00"), ts("2020-03-09 23:30")]
    assert meta["d_day"].categories == [7, 9]
    assert meta["d_dow"].categories == ["Monday", "Saturday"]
    # summer time starts on the 8th: 48.5 hours passed, the clocks show 49.5
    assert meta.unit_meta.categories == [np.timedelta64(int(49.5 * 3600e9), "ns")]


def test_names_that_utf8_cannot_carry():
    """A CSV read with errors="surrogateescape" gives column names with lone surrogates."""
    name = "caf\udce9"
    with pytest.raises(UnknownDateFormatError) as info:
        get_date_format(pd.Series(["x"], name=name))
    assert str(info.value) == f"Unable to infer date format for column {name}."
    meta = DateTime(name)
    assert list(meta) == [name + "_dow", name + "_day", name + "_month", name + "_year"]
    assert repr(meta) == f"<Affine[datetime64[ns]]: DateTime(name={name})>"
    with pytest.raises(MetaNotExtractedError) as info:
        meta.unit_meta
    assert str(info.value) == f"Meta {name} not extracted."
    with pytest.raises(MetaNotExtractedError) as info:
        meta.nan_freq
    assert str(info.value) == f"Meta for {name} has not been extracted. Please call meta.extract()."
    with pytest.raises(MetaNotExtractedError) as info:
        meta.categories
    assert str(info.value) == f"Meta '{name}' hasn't been extracted yet."
    frame = dates("2020-01-15", "2020-01-13", None, name=name)
    meta.extract(frame)
    assert list(frame.columns) == [name]
    assert meta.categories == [ts("2020-01-13"), ts("2020-01-15")] and meta.nan_freq == 1 / 3
    assert meta.unit_meta.name == name + "'" and meta.unit_meta.unit_meta.name == name + "''"
    assert meta[name + "_day"].categories == [13, 15]
    assert DateTime.from_dict(meta.to_dict()) == meta
    scale = Scale(name).extract(pd.DataFrame({name: [1, 3]}))
    assert scale.unit_meta.name == name + "'" and repr(scale) == f"<Scale[object]: Scale(name={name})>"


def test_create_index():
    meta = DateTime("d", date_format="%d/%m/%Y")
    index = meta.create_index(dates("20/04/2020", "21/04/2020"))
    pd.testing.assert_index_equal(index, pd.DatetimeIndex(["2020-04-20", "2020-04-21"], name="d"))
    with pytest.raises(ValueError):
        meta.create_index(dates("20/04/2020", "2020-04-21"))


def test_dictionary_round_trip():
    meta = DateTime("d").extract(dates("2020-01-15", "2020-01-13", None))
    d = meta.to_dict()
    assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories", "unit_meta", "date_format"]
    assert d["class_name"] == "DateTime" and d["date_format"] == "%Y-%m-%d"
    assert list(d["children"]) == ["d_dow", "d_day", "d_month", "d_year"]
    assert d["unit_meta"]["name"] == "d'" and d["unit_meta"]["unit_meta"]["name"] == "d''"
    for back in (DateTime.from_dict(d), Meta.from_name_and_dict("date_time", d)):
        assert type(back) is DateTime and back == meta
        assert type(back.unit_meta) is TimeDelta and type(back.unit_meta.unit_meta) is TimeDelta
        assert [type(c) for c in back.children] == [String, Integer, Integer, Integer]
    del d["date_format"]
    assert DateTime.from_dict(d).date_format is None


def test_dictionary_unit_meta_classes():
    d = DateTime("d").to_dict()
    d["unit_meta"] = TimeDeltaDay("d'").to_dict()
    assert type(DateTime.from_dict(d).unit_meta) is TimeDeltaDay
    d["unit_meta"] = Scale("d'").to_dict()
    with pytest.raises(ValueError) as info:
        DateTime.from_dict(d)
    assert str(info.value) == "Given meta Scale not found in Meta subclasses."
    del d["unit_meta"]["class_name"]
    with pytest.raises(KeyError, match="class_name"):
        DateTime.from_dict(d)
    with pytest.raises(KeyError, match="name"):
        DateTime.from_dict({})
    with pytest.raises(TypeError, match=r"^Argument 'd' has incorrect type \(expected dict, got NoneType\)$"):
        DateTime.from_dict(None)


def test_printed_form_and_registry():
    assert repr(DateTime("x")) == "<Affine[datetime64[ns]]: DateTime(name=x)>"
    assert repr(TimeDelta("x")) == "<Scale[timedelta64[ns]]: TimeDelta(name=x)>"
    assert repr(TimeDeltaDay("x")) == "<Scale[timedelta64[D]]: TimeDeltaDay(name=x)>"
    assert TimeDelta.get_registry() == {
        "TimeDelta": TimeDelta, "TimeDeltaDay": TimeDeltaDay, "time_delta": TimeDelta, "time_delta_day": TimeDeltaDay
    }
    registry = Meta.get_registry()
    assert registry["bus_date_time"] is BusDateTime and registry["DateTime"] is DateTime
    assert {"TimeDelta", "TimeDeltaDay"} <= set(Scale.get_registry()) and "DateTime" not in Scale.get_registry()
    assert issubclass(DateTime, Affine)


def test_python_subclass_parse_is_used_everywhere():
    class Shifted(DateTime):
        def parse_date_values(self, df):
            parsed = super().parse_date_values(df)
            parsed[self.name] = parsed[self.name] + pd.Timedelta(days=1)
            return parsed

    meta = Shifted("d", date_format="%Y-%m-%d").extract(dates("2020-01-01", "2020-01-02"))
    assert meta.categories == [ts("2020-01-02"), ts("2020-01-03")]
    assert meta["d_day"].categories == [3, 4]  # the split parses through the object too (twice)
    meta.update_meta(dates("2020-01-05"))
    assert meta.max == ts("2020-01-06")


# --- date-part columns -----------------------------------------------------------------------


def test_split_and_rebuild():
    meta = DateTime("d")
    df = pd.DataFrame({"d": pd.to_datetime(["2020-04-20 10:15:30.750", None]), "other": [1, 2]})
    meta.convert_df_for_children(df)
    assert list(df) == ["other", "d_dow", "d_second", "d_minute", "d_hour", "d_day", "d_month", "d_year"]
    assert df.iloc[0].tolist() == [1, "Monday", 30, 15, 10, 20, 4, 2020]
    assert df.iloc[1, 1:].isna().all()
    meta.revert_df_from_children(df)
    assert list(df) == ["other", "d"]
    assert df["d"].tolist()[0] == pd.Timestamp("2020-04-20 10:15:30") and pd.isna(df["d"][1])


def test_split_and_rebuild_on_a_shallow_copy_leave_the_frame_it_was_made_from():
    df = pd.DataFrame({"a": [1.5, 2.5], "d": pd.to_datetime(["2020-04-20", None]), "z": ["x", "y"]})
    before = df.copy()
    work = df.copy(deep=False)
    meta = DateTime("d")
    meta.convert_df_for_children(work)
    meta.revert_df_from_children(work)
    pd.testing.assert_frame_equal(df, before)
    pd.testing.assert_frame_equal(work, before[["a", "z", "d"]])


def test_rebuild_without_the_day_names_fails_as_drop_does():
    df = pd.DataFrame({"d": pd.to_datetime(["2020-04-20"])})
    meta = DateTime("d")
    meta.convert_df_for_children(df)
    del df["d_dow"]
    with pytest.raises(KeyError, match=re.escape("['d_dow'] not found in axis")):
        meta.revert_df_from_children(df)


@pytest.mark.filterwarnings("ignore:In a future version, the Index constructor:FutureWarning")  # day_name of NaT only
def test_split_and_rebuild_of_edge_frames():
    meta = DateTime("d", date_format="%Y-%m-%d")
    empty = pd.DataFrame({"d": pd.Series([], dtype=object)})
    meta.convert_df_for_children(empty)
    assert len(empty.columns) == 7 and len(empty) == 0
    meta.revert_df_from_children(empty)
    assert list(empty) == ["d"] and empty["d"].dtype == "datetime64[ns]"

    unparsable = dates("x", "20/04/2020")
    meta.convert_df_for_children(unparsable)
    assert unparsable.isna().all().all()
    meta.revert_df_from_children(unparsable)
    assert unparsable["d"].isna().all() and unparsable["d"].dtype == "datetime64[ns]"

    existing = pd.DataFrame({"d_day": ["old", "old"], "d": ["2020-04-20", "2020-04-21"]})
    meta.convert_df_for_children(existing)
    assert existing["d_day"].tolist() == [20, 21]
    meta.revert_df_from_children(existing)
    assert list(existing) == ["d"]


def test_rebuild_reads_the_numeric_parts_by_position():
    meta = DateTime("d")
    df = pd.DataFrame(
        {"d_dow": ["Monday", "x", "y"], "d_second": [1, 0, 0], "d_minute": [2, 0, 0], "d_hour": [3, 0, 0],
         "d_day": [24, 1, 1], "d_month": [4, 1, 1], "d_year": [2020, np.nan, 2021]},
        index=[7, 7, 8],
    )
    meta.revert_df_from_children(df)  # a Friday called Monday, a row without a year
    assert df["d"].tolist()[0] == pd.Timestamp("2020-04-24 03:02:01")
    assert pd.isna(df["d"].tolist()[1]) and df["d"].tolist()[2] == pd.Timestamp("2021-01-01")
    with pytest.raises(KeyError):
        meta.revert_df_from_children(pd.DataFrame({"d_year": [2020]}))


@pytest.mark.filterwarnings("ignore:In a future version, the Index constructor:FutureWarning")  # day_name of NaT only
@settings(max_examples=60, deadline=None)
@given(
    st.lists(
        st.one_of(st.none(), st.datetimes(min_value=datetime(1678, 1, 1), max_value=datetime(2261, 12, 31))),
        max_size=30,
    )
)
def test_split_and_rebuild_match_pandas(moments):
    """The native split gives what pandas' date-time accessors give, the rebuild what its assembly gives."""
    sr = pd.Series(pd.to_datetime(pd.Series(moments, dtype=object)), dtype="M8[ns]", index=np.arange(len(moments)) % 3)
    df = pd.DataFrame({"d": sr})
    DateTime("d").convert_df_for_children(df)
    pd.testing.assert_series_equal(df["d_dow"], sr.dt.day_name(), check_names=False)
    for field in ("second", "minute", "hour", "day", "month", "year"):
        pd.testing.assert_series_equal(df[f"d_{field}"], getattr(sr.dt, field), check_names=False)
    DateTime("d").revert_df_from_children(df)
    np.testing.assert_array_equal(df["d"].to_numpy(), sr.dt.floor("s").to_numpy())


@pytest.mark.parametrize(
    "hour, month, expected",
    [
        (25, 4, pd.Timestamp("2020-04-02 01:00:00")),  # pandas rolls hours over
        (0, 13, ValueError("cannot assemble the datetimes")),
    ],
)
def test_rebuild_of_parts_the_split_cannot_give_follows_pandas(hour, month, expected):
    df = pd.DataFrame({"d_dow": ["x"], "d_second": [0], "d_minute": [0], "d_hour": [hour], "d_day": [1],
                       "d_month": [month], "d_year": [2020]})
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected)):
            DateTime("d").revert_df_from_children(df)
        assert "d" not in df
    else:
        DateTime("d").revert_df_from_children(df)
        assert df["d"].tolist() == [expected]


# --- time-delta metadata ---------------------------------------------------------------------


def test_time_delta_precision():
    assert TimeDelta("t").precision == np.timedelta64(1, "ns")
    assert TimeDeltaDay("t").precision == np.timedelta64(1, "D")
    meta = TimeDelta("t").extract(pd.DataFrame({"t": pd.to_timedelta([1, 3, 3, 7], unit="s")}))
    assert meta.categories == [np.timedelta64(s, "s") for s in (1, 3, 7)]
    assert meta.precision == np.timedelta64(1, "s")
    assert meta.unit_meta.name == "t'" and meta.unit_meta.categories == [np.timedelta64(s, "s") for s in (0, 2, 4)]
    assert meta.unit_meta.precision == np.timedelta64(2, "s")
    assert meta.unit_meta.unit_meta.precision == np.timedelta64(1, "ns")
    same = TimeDelta("t").extract(pd.DataFrame({"t": pd.to_timedelta([5, 5], unit="s")}))
    with pytest.raises(ValueError):
        same.unit_meta.precision


def test_time_delta_day_dictionary():
    meta = TimeDeltaDay("t").extract(pd.DataFrame({"t": pd.to_timedelta([1, 2, 4], unit="D")}))
    d = meta.to_dict()
    assert (d["class_name"], d["unit_meta"]["class_name"], d["unit_meta"]["unit_meta"]["class_name"]) == (
        "TimeDeltaDay", "TimeDeltaDay", "TimeDeltaDay")
    back = TimeDelta.from_name_and_dict("time_delta_day", d)
    assert type(back) is TimeDeltaDay and back == meta


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": "t", "num_rows": np.int64(1)}, "Argument 'num_rows' has incorrect type (expected int, got numpy.int64)"),
        ({"name": "t", "num_rows": False}, "Argument 'num_rows' has incorrect type (expected int, got bool)"),
        ({"name": "t", "nan_freq": np.float64(0.5)}, "Argument 'nan_freq' has incorrect type (expected float, got numpy.float64)"),
        ({"name": "t", "nan_freq": 0}, "Argument 'nan_freq' has incorrect type (expected float, got int)"),
    ],
)
def test_time_delta_constructor_checks_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        TimeDelta(**kwargs)
    assert str(info.value) == message


# --- business-day date-time metadata ---------------------------------------------------------

BUSINESS_ONLY = "BusDateTime meta expects only business day values."


@pytest.mark.parametrize(
    "texts",
    [
        ["2020-04-20", "2020-04-24"],  # Monday, Friday
        ["2020-12-25"],  # a holiday on a weekday: no calendar is used
        ["2020-04-24 23:30"],  # the time of day is never checked
        [],
    ],
)
def test_business_days_pass(texts):
    meta = BusDateTime("b", hours_min=9, hours_max=17)
    parsed = meta.parse_date_values(pd.DataFrame({"b": pd.Series(texts, dtype=object)}))
    assert list(parsed) == ["b"] and len(parsed) == len(texts)


def test_zoned_business_days_are_business_days_of_their_zone():
    """Midnight of a Monday in Paris is a Sunday in UTC."""
    days = pd.Series(pd.bdate_range("2021-03-22", periods=10, tz="Europe/Paris"))
    meta = BusDateTime("b").extract(pd.DataFrame({"b": days}))
    assert meta.min == ts("2021-03-22") and meta.max == ts("2021-04-02")
    assert meta["b_dow"].categories == ["Friday", "Monday", "Thursday", "Tuesday", "Wednesday"]


@pytest.mark.parametrize(
    "texts", [["2020-04-20", "2020-04-25"], ["2020-04-26"], ["2020-04-20", None], ["2020-04-20", "20/04/2020"]]
)
def test_other_values_fail_every_parse(texts):
    meta = BusDateTime("b", date_format="%Y-%m-%d")
    df = pd.DataFrame({"b": texts})
    for parse in (meta.parse_date_values, meta.extract, meta.update_meta, meta.convert_df_for_children):
        with pytest.raises(ValueError) as info:
            parse(df)
        assert str(info.value) == BUSINESS_ONLY
    pd.testing.assert_frame_equal(df, pd.DataFrame({"b": texts}))
    assert meta.to_dict()["categories"] is None and meta.num_rows is None


def test_hour_bounds_are_stored_and_written_unchanged():
    meta = BusDateTime("b", hours_min=18, hours_max=9).extract(pd.DataFrame({"b": ["2020-04-20"]}))
    d = meta.to_dict()
    assert list(d)[-3:] == ["date_format", "hours_min", "hours_max"]
    assert (d["hours_min"], d["hours_max"]) == (18, 9)
    assert BusDateTime.from_dict(d) == meta
    assert BusDateTime.from_dict(d) != BusDateTime.from_dict({**d, "hours_max": 10})
    assert list(BusDateTime("b").to_dict().items())[-2:] == [("hours_min", None), ("hours_max", None)]


def test_bus_date_time_from_other_dictionaries():
    plain = BusDateTime.from_dict(DateTime("b").to_dict())
    assert type(plain) is BusDateTime and (plain.hours_min, plain.hours_max) == (None, None)

    class Desk(BusDateTime):
        pass

    assert type(Desk.from_dict(BusDateTime("b", hours_min=8).to_dict())) is Desk
    for bad in ({"name": "b", "hours_min": 8.5}, {"name": "b", "hours_max": True}):
        with pytest.raises(TypeError, match="Argument 'hours_m(in|ax)' has incorrect type"):
            BusDateTime.from_dict(bad)


def test_python_subclass_extract_is_what_a_first_update_runs():
    class Counted(DateTime):
        calls = 0

        def extract(self, df):
            Counted.calls += 1
            return super().extract(df)

    meta = Counted("d")
    meta.update_meta(dates("2020-01-15"))
    meta.update_meta(dates("2020-01-16"))
    assert Counted.calls == 1
    assert meta.categories == [ts("2020-01-15"), ts("2020-01-16")] and meta.num_rows == 2
