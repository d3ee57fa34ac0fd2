"""The whitespace mask: a fixed share of the rows each lose or gain one space."""
import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking.whitespace import WhitespaceMask


@pytest.mark.parametrize("rows,rate,changed", [(4, 0.5, 2), (100, 0.29, 28), (3, 0.1, 0), (40, 1, 40), (0, 0.5, 0)])
def test_changes_exactly_int_rows_times_rate_by_one_space(rows, rate, changed):
    texts = [f"row {i} of text" if i % 2 else f"row{i}" for i in range(rows)]
    df = pd.DataFrame({"s": texts}, index=range(7, 7 + rows))
    assert WhitespaceMask("s", rate, 2).transform(df, inplace=True) is df
    new = df["s"].tolist()
    diff = [(a, b) for a, b in zip(texts, new) if a != b]
    assert len(diff) == changed
    for old, now in diff:
        assert abs(now.count(" ") - old.count(" ")) == 1 and now.replace(" ", "") == old.replace(" ", "")


def test_cars_names_change_in_spacing_only(shared_frame):
    df = shared_frame("cars.csv")
    before = df["Name"].copy()
    WhitespaceMask("Name", 0.5).transform(df)
    changed = df["Name"] != before
    assert changed.sum() == int(len(df) * 0.5)
    assert (df["Name"].str.replace(" ", "") == before.str.replace(" ", "")).all()


@pytest.mark.parametrize("text", ["", "a", " ", "ab", "a b", "  x  "])
def test_every_text_changes(text):
    mask = WhitespaceMask("s", seed=4)
    for _ in range(20):
        out = mask._modify_whitespace(text)
        assert out != text and out.replace(" ", "") == text.replace(" ", "")


def test_equal_seeds_give_equal_results(shared_frame):
    a, b = shared_frame("cars.csv"), shared_frame("cars.csv")
    WhitespaceMask("Name", 0.4, 9).transform(a)
    WhitespaceMask("Name", 0.4, 9).transform(b)
    pd.testing.assert_frame_equal(a, b)


@pytest.mark.parametrize("values,rate", [(["a b", 2.5], 0.0), (["a", 3], 0.5), (["a", "b"], 1.5)])
def test_bad_columns_and_rates_leave_the_frame(values, rate):
    df = pd.DataFrame({"s": values})
    before = df.copy()
    with pytest.raises(ValueError):
        WhitespaceMask("s", rate).transform(df)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("kwargs,text", [({"name": 1}, "name"), ({"whitespace_rate": None}, "whitespace_rate"), ({"seed": True}, "seed")])
def test_argument_types(kwargs, text):
    with pytest.raises(TypeError, match=text):
        WhitespaceMask(**{"name": "s", **kwargs})


def test_stored_form_has_no_class_and_refuses_one():
    class Mine(WhitespaceMask):
        pass

    d = WhitespaceMask("col", 1).to_dict()
    assert d == {"name": "col", "whitespace_rate": 1.0, "seed": None} and list(d) == ["name", "whitespace_rate", "seed"]
    again = Mine.from_dict(d)
    assert type(again) is Mine and again.to_dict() == d
    with pytest.raises(TypeError):
        WhitespaceMask.from_dict({"__class__": "WhitespaceMask", "name": "col"})
    assert repr(again) == 'Mine(name="col")'
