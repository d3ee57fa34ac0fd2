"""Date-format inference and the date-time, business-day and time-delta metadata."""
import numpy as np
import pandas as pd
import pytest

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
        ("2020-04-05", "%Y-%d-%m"),
        ("2020-04-05; 2020-04-20", "%Y-%m-%d"),
        ("2020/4/5", "%Y/%d/%m"),
        ("2020-04-20 10:00:00", "%Y-%m-%d %H:%M:%S"),
        ("2020-4-5 7:5:3", "%Y-%m-%d %H:%M:%S"),
        ("2020-04-20 10:00", "%Y-%m-%d %H:%M"),
        ("2020-04-05 10:00", "%Y-%d-%m %H:%M"),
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
    assert get_date_format(sr=pd.Series(["2020-01-01"])) == "%Y-%d-%m"
