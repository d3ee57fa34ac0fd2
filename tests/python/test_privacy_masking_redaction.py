"""The redaction mask: a share of each text, or each match of a pattern, is hidden."""
import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking.redaction import RedactionMask, patterns
from orvane.transformer.base import NonInvertibleTransformError


@pytest.mark.parametrize(
    "kwargs,values,expected",
    [
        ({}, ["abcd", "abcde", "a", ""], ["***d", "****e", "*", ""]),
        ({"mask_start": False}, ["abcd", "abcde"], ["a***", "a****"]),
        ({"mask_start": None}, ["abcd"], ["a***"]),
        ({"portion": 0.0}, ["abcd"], ["***d"]),
        ({"portion": 1.0}, ["abcd", "héllo"], ["****", "*****"]),
        # A portion above 1 hides the whole text; newlines among the hidden characters are hidden too.
        ({"portion": 2.5}, ["abcd", "ab\ncd"], ["****", "*****"]),
        ({}, ["ab\ncd", "\nabc"], ["****d", "***c"]),
        ({"mask_start": False}, ["abcd\n"], ["a****"]),
        # Code points, not bytes; the ceiling is taken in floating point.
        ({}, ["wörld€"], ["*****€"]),
        ({"portion": 0.07}, ["x" * 100], ["*" * 8 + "x" * 92]),
        ({"pattern": "", "repl": "#"}, ["abcd", ""], ["#d", "#"]),
        ({"pattern": "", "repl": ""}, ["abcd"], ["***d"]),
        ({"pattern": r"\d", "repl": ""}, ["a1b22"], ["a****b********"]),
        ({"pattern": r"(\d+)-(\d+)", "repl": r"\2-\1"}, ["12-345 and 6-7"], ["345-12 and 7-6"]),
    ],
)
def test_redacts_each_value(kwargs, values, expected):
    df = pd.DataFrame({"s": values, "other": range(len(values))}, index=range(10, 10 + len(values)))
    out = RedactionMask("s", **kwargs).transform(df, max_workers=2)
    assert out is df and df["s"].tolist() == expected
    assert df["other"].tolist() == list(range(len(values))) and list(df.index)[0] == 10


def test_numbers_become_texts_first_and_missing_values_stay_missing():
    df = pd.DataFrame({"s": [np.nan, 12345.0, "nan"]})
    assert RedactionMask("s").transform(df)["s"].tolist() == [None, "******0", "***"]


@pytest.mark.parametrize(
    "preset,value,expected",
    [
        ("email", "mail x.y@a.org or k-l+m@b.co.uk", "mail ***@a.org or k-l+***@b.co.uk"),
        ("credit_card", "1234567890123456", "************3456"),
        ("credit_card", "1234 5678 9012 3456", "1234 5678 9012 3456"),
    ],
)
def test_presets(preset, value, expected):
    df = pd.DataFrame({"s": [value]})
    assert RedactionMask("s", **patterns[preset]).transform(df)["s"].tolist() == [expected]
    assert list(patterns) == ["email", "credit_card"] and list(patterns[preset]) == ["pattern", "repl"]


def test_taxis_zones_keep_their_length_and_lose_three_quarters(shared_frame):
    df = shared_frame("taxis.csv")
    zones = df["pickup_zone"].copy()
    out = RedactionMask("pickup_zone").transform(df)["pickup_zone"]
    assert zones.isna().any() and out.isna().equals(zones.isna())
    zones, out = zones.dropna(), out.dropna()
    assert (out.str.len() == zones.str.len()).all()
    hidden = np.ceil(zones.str.len() * 0.75).astype(int)
    assert all(o[:h] == "*" * h and o[h:] == z[h:] for o, z, h in zip(out, zones, hidden))


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"name": None}, TypeError, "name"),
        ({"portion": 1}, TypeError, "portion"),
        ({"pattern": 3, "repl": "x"}, TypeError, "pattern"),
        ({"portion": -0.5}, ValueError, "portion"),
        ({"portion": float("nan")}, ValueError, "portion"),
        ({"portion": float("inf")}, ValueError, "portion"),
        ({"pattern": "a+"}, ValueError, "Got pattern=a\\+ and repl=None$"),
        ({"repl": "#"}, ValueError, "Got pattern=None and repl=#$"),
    ],
)
def test_bad_arguments_are_refused(kwargs, error, text):
    kwargs = {"name": "s", **kwargs}
    with pytest.raises(error, match=text):
        RedactionMask(**kwargs)


def test_bad_pattern_missing_column_and_inverse_leave_the_frame():
    df = pd.DataFrame({"s": ["secret"]})
    with pytest.raises(Exception):
        RedactionMask("s", pattern="(", repl="x").transform(df)
    with pytest.raises(KeyError):
        RedactionMask("t").transform(df)
    with pytest.raises(NonInvertibleTransformError) as e:
        RedactionMask("s").inverse_transform(df)
    assert e.value.args == () and df["s"].tolist() == ["secret"]


def test_stored_form_round_trips_and_always_builds_a_redaction_mask():
    class Mine(RedactionMask):
        pass

    d = RedactionMask("s").to_dict()
    assert d == {"__class__": "RedactionMask", "name": "s", "pattern": None, "repl": None, "portion": 0.75, "mask_start": True}
    assert list(d) == ["__class__", "name", "pattern", "repl", "portion", "mask_start"]
    again = Mine.from_dict(RedactionMask("s", 0.5, r"\d", "#", False).to_dict())
    assert type(again) is RedactionMask
    assert (again.portion, again.pattern, again.repl, again.mask_start) == (0.5, r"\d", "#", False)
    assert Mine.from_dict({"name": "s", "mask_start": None}).mask_start is None
    with pytest.raises(TypeError):
        RedactionMask.from_dict({"name": "s", "portion": 1})
    with pytest.raises(KeyError):
        RedactionMask.from_dict({})
    assert type(Mine.from_meta(type("Meta", (), {"name": "s"})())) is Mine
    assert repr(Mine("s")) == 'Mine(name="s")'


VALUES = ["abcd", "abcde", "", "x", "line\nbreak", "ab\n", "héllo wörld", "jo.doe+tag@mail.example.com", "123456789012345", "nan"]


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"mask_start": False},
        {"portion": 1.0},
        {"portion": 0.07},
        {"pattern": "", "repl": "#"},
        {"pattern": r"o", "repl": ""},
        patterns["email"],
        patterns["credit_card"],
    ],
    ids=["default", "trailing", "whole", "tiny-portion", "default-pattern-own-repl", "own-pattern-stars", "email", "credit-card"],
)
def test_mask_val_redacts_one_text_as_transform_does(kwargs):
    mask = RedactionMask("s", **kwargs)
    expected = mask.transform(pd.DataFrame({"s": VALUES}))["s"].tolist()
    assert [mask._mask_val(v) for v in VALUES] == expected


def test_mask_val_takes_only_a_text():
    with pytest.raises(TypeError, match="val"):
        RedactionMask("s")._mask_val(1234)
