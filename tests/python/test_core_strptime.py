"""The native strptime matcher against datetime.strptime and pandas.to_datetime(format=...).

The matcher follows the interpreter's strptime (whose rules decide which format a column gets)
and then keeps only what datetime64[ns] can hold.  pandas 1.5.3 parses with the same patterns,
except that it reads seconds 60 and 61 (rolling over), up to nine fraction digits and its own
missing-value words, and it sends formats of the ISO family to a looser parser; those cases are
left out of the comparison with pandas.
"""
import re
from datetime import datetime, timezone

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from pandas._libs.tslibs.parsing import format_is_iso

from orvane._selftest import strptime_probe
from orvane.metadata.value.datetime import DATE_FORMATS

NAT = np.datetime64("NaT", "ns")


def reference(text, fmt):
    """What the interpreter reads, as datetime64[ns]; NaT when it fails or does not fit."""
    try:
        parsed = datetime.strptime(text, fmt)
    except ValueError:
        return NAT
    try:
        return pd.Timestamp(parsed).to_datetime64()
    except (OverflowError, pd.errors.OutOfBoundsDatetime):
        return NAT


def pandas_comparable(text):
    return (
        text not in {"NaT", "nat", "NAT", "nan", "NaN", "NAN"}
        and not re.search(r"\d{7}", text)
        and not re.search(r"6[01](?!\d)", text)
    )


def strip_zeros(text):
    return re.sub(r"(?<![\d.])0(\d)", r"\1", text)


@st.composite
def texts_for(draw, fmt):
    """Renderings of random date-times with `fmt`, varied the ways real columns vary, and noise."""
    moment = draw(st.datetimes(min_value=datetime(1600, 1, 1), max_value=datetime(2300, 12, 31)))
    text = moment.strftime(fmt)
    variant = draw(st.sampled_from(["plain", "zeros", "upper", "lower", "spaces", "mutate", "noise"]))
    if variant == "zeros":
        text = strip_zeros(text)
    elif variant == "upper":
        text = text.upper()
    elif variant == "lower":
        text = text.lower()
    elif variant == "spaces":
        text = text.replace(" ", draw(st.sampled_from(["  ", "\t", " \xa0"])))
    elif variant == "mutate" and text:
        pos = draw(st.integers(0, len(text) - 1))
        char = draw(st.sampled_from(list("0123456789 -/:.TZx") + ["\u0663", "", "60", "61", "1234"]))
        text = text[:pos] + char + text[pos + 1 :]
    elif variant == "noise":
        text = draw(st.text(alphabet="0123456789-/:. tzAaPpRrJjNn", max_size=24))
    return text


@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_matcher_agrees_with_the_interpreter_and_pandas(data):
    fmt = data.draw(st.sampled_from(DATE_FORMATS))
    texts = data.draw(st.lists(texts_for(fmt), min_size=1, max_size=20))

    got = strptime_probe.parse(texts, fmt)

    expected = np.array([reference(t, fmt) for t in texts], dtype="M8[ns]")
    np.testing.assert_array_equal(got, expected, err_msg=f"{fmt!r} on {texts!r}")
    if not format_is_iso(fmt):
        by_pandas = pd.to_datetime(pd.Series(texts, dtype=object), format=fmt, errors="coerce").to_numpy()
        keep = [pandas_comparable(t) for t in texts]
        np.testing.assert_array_equal(got[keep], by_pandas[keep], err_msg=f"{fmt!r} on {texts!r}")
        # pandas' own variant of the rules, on ASCII texts (others are left to pandas itself)
        ascii_only = [t.isascii() for t in texts]
        as_pandas = strptime_probe.parse(texts, fmt, pandas=True)
        np.testing.assert_array_equal(as_pandas[ascii_only], by_pandas[ascii_only], err_msg=f"{fmt!r} on {texts!r}")


@pytest.mark.parametrize(
    "text, fmt",
    [
        ("1677-09-21 00:12:43.145225", "%Y-%m-%d %H:%M:%S.%f"),  # first representable microsecond
        ("1677-09-21 00:12:43.145224", "%Y-%m-%d %H:%M:%S.%f"),
        ("2262-04-11 23:47:16.854775", "%Y-%m-%d %H:%M:%S.%f"),  # last one
        ("2262-04-11 23:47:16.854776", "%Y-%m-%d %H:%M:%S.%f"),
        ("21/09/1677", "%d/%m/%Y"),
        ("22/09/1677", "%d/%m/%Y"),
        ("11/04/2262 23:47", "%d/%m/%Y %H:%M"),
        ("12/04/2262", "%d/%m/%Y"),
    ],
)
def test_range_is_that_of_pandas(text, fmt):
    by_pandas = pd.to_datetime(pd.Series([text]), format=fmt, errors="coerce").to_numpy()
    np.testing.assert_array_equal(strptime_probe.parse([text], fmt), by_pandas)


def test_whole_column_matches_pandas_on_a_long_column():
    days = pd.Timestamp("1990-01-01") + pd.to_timedelta(np.arange(0, 20000, 7), unit="D")
    moments = days + pd.to_timedelta(np.arange(len(days)) * 3671, unit="s")
    texts = list(moments.strftime("%d/%m/%Y %H:%M:%S"))
    got = strptime_probe.parse(texts, "%d/%m/%Y %H:%M:%S")
    np.testing.assert_array_equal(got, moments.to_numpy())


def test_unsupported_directive_is_refused():
    with pytest.raises(ValueError, match="unsupported directive %j"):
        strptime_probe.parse(["2020-100"], "%Y-%j")


# --- the date formats a stored model holds ---------------------------------------------------------

def test_every_format_the_extractor_writes_is_one_a_stored_model_holds():
    assert [f for f in DATE_FORMATS if strptime_probe.stored_date_format_fault(f)] == []
    # and those strptime reads beyond the extractor's table, once each
    for f in ["%d.%m.%Y %I:%M %p", "%A %d %B %Y", "%Y-%j", "%G-W%V-%u", "%H:%M:%S%z %Z", "100%% %Y"]:
        assert strptime_probe.stored_date_format_fault(f) == "", f
        datetime.strptime(datetime(2021, 3, 4, 5, 6, 7, tzinfo=timezone.utc).strftime(f), f)


@pytest.mark.parametrize("fmt, fault", [
    ("%Y%Y", "a format that gives the directive %Y twice"),
    ("%d/%m/%Y %H:%M:%S %d", "a format that gives the directive %d twice"),
    ("%c", "a format with the directive %c, which the date reader does not read"),
    ("%x %X", "a format with the directive %x, which the date reader does not read"),
    ("%Y-%m-%Q", "a format with the directive %Q, which the date reader does not read"),
    ("%Y-%m-%d %", "a format that ends in a lone %"),
    ("%c" * 200_000, "a format of 400000 characters, more than the 100 a stored date format holds"),
    ("%Y" + "-" * 99, "a format of 101 characters, more than the 100 a stored date format holds"),
    ("%Y" + "\u00e9" * 98, ""),
    ("%Y" + "\u00e9" * 99, "a format of 101 characters, more than the 100 a stored date format holds"),
], ids=["twice", "day-twice", "composite", "composites", "unknown", "lone", "huge", "long", "wide-100", "wide-101"])
def test_a_stored_date_format_holds_known_directives_once_within_a_bounded_length(fmt, fault):
    assert strptime_probe.stored_date_format_fault(fmt) == fault
