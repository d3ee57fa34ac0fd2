"""The acronym mask: every text becomes the upper-cased initials of its words."""
import random

import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking.acronym import AcronymMask


@pytest.mark.parametrize(
    "delimeters,value,expected",
    [
        ("", "hello world", "HW"),
        ("--", "a b c", "A--B--C"),
        (["."], "one", "O"),
        ("", "  lead\ttab\nline  end ", "LTLE"),
        ("", "well-known o'neil 9lives ßtraße ǆx", "WO9SSǄ"),
        ("", "", ""),
        ("", " \u3000\u2028 ", ""),
    ],
)
def test_acronyms(delimeters, value, expected):
    df = pd.DataFrame({"s": [value, None]}, index=[4, 2])
    assert AcronymMask("s", delimeters).transform(df, max_workers=1) is df
    assert df["s"].tolist() == [expected, None] and list(df.index) == [4, 2]


def test_words_split_where_str_split_splits_for_every_code_point():
    cps = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    df = pd.DataFrame({"s": ["a" + chr(c) + "b" for c in cps]})
    AcronymMask("s").transform(df)
    expected = ["A" + ("B" if chr(c).isspace() else "") for c in cps]
    mismatched = [hex(c) for c, got, want in zip(cps, df["s"], expected) if got != want]
    assert mismatched == []


def test_several_delimiters_one_per_value_from_the_process_generator(shared_frame):
    df = shared_frame("cars.csv")
    state = random.getstate()
    AcronymMask("Name", ["-", "_"]).transform(df)
    assert random.getstate() != state
    used = df["Name"].str.extract(r"([-_])")[0].dropna()
    assert set(used) == {"-", "_"}
    assert not df["Name"].str.contains("-").__and__(df["Name"].str.contains("_")).any()
    random.seed(3)
    a = AcronymMask("Name", ["-", "_"]).transform(shared_frame("cars.csv"))["Name"]
    random.seed(3)
    b = AcronymMask("Name", ["-", "_"]).transform(shared_frame("cars.csv"))["Name"]
    assert a.equals(b)


def test_one_delimiter_makes_no_draw(shared_frame):
    df = shared_frame("cars.csv")
    state = random.getstate()
    AcronymMask("Name", ["+"]).transform(df)
    assert random.getstate() == state
    assert df["Name"][0] == "C+C+M"  # chevrolet chevelle malibu


@pytest.mark.parametrize("value", [3, 2.5, True])
def test_values_that_are_no_text_fail_and_leave_the_frame(value):
    df = pd.DataFrame({"s": pd.Series(["a b", value], dtype=object)})
    with pytest.raises(TypeError, match="'s'"):
        AcronymMask("s").transform(df)
    assert df["s"].tolist()[0] == "a b"


def test_an_empty_delimiter_list():
    assert AcronymMask("s", []).transform(pd.DataFrame({"s": [None, None]}))["s"].tolist() == [None, None]
    df = pd.DataFrame({"s": ["a b"]})
    with pytest.raises(ValueError):
        AcronymMask("s", []).transform(df)
    assert df["s"].tolist() == ["a b"]


def test_fit_stored_form_and_name_check():
    class Mine(AcronymMask):
        pass

    mask = AcronymMask("s")
    assert mask.fit(pd.DataFrame({"s": ["a", None]})) is mask
    assert mask.to_dict() == {"name": "s", "delimeters": [""]}
    again = Mine.from_dict({"name": "s", "delimeters": "-"})
    assert type(again) is Mine and again.delimeters == ["-"] and again.to_dict() == {"name": "s", "delimeters": ["-"]}
    with pytest.raises(KeyError, match="delimeters"):
        AcronymMask.from_dict({"name": "s"})
    with pytest.raises(TypeError, match="name"):
        AcronymMask(None)
    assert repr(again) == 'Mine(name="s")'
    assert mask._generate_acronym(None) is None and mask._generate_acronym("x y") == "XY"
