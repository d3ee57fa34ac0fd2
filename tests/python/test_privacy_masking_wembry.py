"""The typo mask: a fixed share of the rows each get one typing error."""
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking.wembry import TypoMask
from orvane.privacy.masking.whitespace import WhitespaceMask


@pytest.mark.parametrize("rows,rate,changed", [(10, 0.1, 1), (3, 0.1, 0), (100, 0.29, 28), (50, 1.0, 50), (50, 0.0, 0), (0, 0.5, 0)])
def test_changes_exactly_int_rows_times_rate(rows, rate, changed):
    texts = [f"text number {i}" for i in range(rows)]
    df = pd.DataFrame({"s": texts, "n": range(rows)}, index=range(100, 100 + rows))
    assert TypoMask("s", rate, 1).transform(df, max_workers=3) is df
    differs = df["s"].to_numpy() != np.array(texts, dtype=object)
    assert differs.sum() == changed and df["n"].tolist() == list(range(rows))


def test_cars_names_each_picked_row_differs(shared_frame):
    df = shared_frame("cars.csv")
    before = df["Name"].copy()
    TypoMask("Name", 0.25).transform(df)
    assert (df["Name"] != before).sum() == int(len(df) * 0.25)


@pytest.mark.parametrize("text", ["", " ", "a", "aa", "  ", "∑∑", "日本語テキスト", "x" * 300])
def test_every_text_gets_a_different_one(text):
    mask = TypoMask("s", seed=7)
    for _ in range(30):
        assert mask._generate_typo(text) != text


def test_equal_seeds_give_equal_results_and_a_mask_continues_its_stream(shared_frame):
    frames = [shared_frame("cars.csv") for _ in range(3)]
    TypoMask("Name", 0.3, seed=11).transform(frames[0])
    TypoMask("Name", 0.3, seed=11).transform(frames[1])
    pd.testing.assert_frame_equal(frames[0], frames[1])
    mask = TypoMask("Name", 0.3, seed=11)
    mask.transform(frames[2])
    again = shared_frame("cars.csv")
    mask.transform(again)
    assert not again["Name"].equals(frames[2]["Name"])


@pytest.mark.parametrize(
    "values",
    [["a", 1], ["a", 2.5], ["a", pd.Timestamp("2020-01-01")]],
)
def test_non_text_columns_are_refused_unchanged(values):
    df = pd.DataFrame({"col": values})
    before = df.copy()
    with pytest.raises(ValueError, match="^col must be a string column, it contains non-string values.$"):
        TypoMask("col", 1.0).transform(df)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("rate", [1.5, -0.5])
def test_rates_outside_zero_to_one_fail_before_any_change(rate):
    df = pd.DataFrame({"s": ["abc", "def"]})
    with pytest.raises(ValueError):
        TypoMask("s", rate).transform(df)
    assert df["s"].tolist() == ["abc", "def"]


@pytest.mark.parametrize("kwargs,text", [({"name": None}, "name"), ({"typo_rate": "0.1"}, "typo_rate"), ({"seed": 1.0}, "seed")])
def test_argument_types(kwargs, text):
    with pytest.raises(TypeError, match=text):
        TypoMask(**{"name": "s", **kwargs})


def test_stored_form_keeps_a_zero_rate_and_hides_the_seed_in_errors():
    class Mine(TypoMask):
        pass

    d = TypoMask("col").to_dict()
    assert d == {"__class__": "TypoMask", "name": "col", "typo_rate": 0.1, "seed": None}
    assert list(d) == ["__class__", "name", "typo_rate", "seed"]
    zero = TypoMask.from_dict(TypoMask("col", 0, 5).to_dict())
    assert zero.typo_rate == 0.0 and zero.to_dict()["seed"] == 5
    assert TypoMask.from_dict({"name": "col"}).typo_rate == 0.1
    assert type(Mine.from_dict({"name": "col"})) is Mine
    with pytest.raises(ValueError) as e:
        TypoMask.from_dict({"typo_rate": 0.2, "seed": 987654321})
    assert str(e.value).startswith("Config for TypoMask doesn't have the property `name`. Provided config: `{")
    assert "987654321" not in str(e.value)
    assert repr(Mine("c")) == 'Mine(name="c")'


# The typo and whitespace masks share their rate check.
MASKS = [(TypoMask, "typo_rate"), (WhitespaceMask, "whitespace_rate")]


@pytest.mark.parametrize("cls,key", MASKS, ids=["typo", "whitespace"])
@pytest.mark.parametrize("rate", [np.float32(0.5), np.float64(0.5), Fraction(1, 2), np.int64(1), True], ids=str)
def test_any_real_rate_is_taken_as_a_float(cls, key, rate):
    mask = cls("s", rate, 3)
    assert type(getattr(mask, key)) is float and getattr(mask, key) == float(rate)
    df = pd.DataFrame({"s": ["alpha beta", "gamma delta"] * 2})
    before = df["s"].tolist()
    mask.transform(df)
    assert sum(a != b for a, b in zip(before, df["s"])) == int(4 * float(rate))


@pytest.mark.parametrize("cls,key", MASKS, ids=["typo", "whitespace"])
@pytest.mark.parametrize("rate", [math.nan, math.inf, -math.inf, np.float32("nan")], ids=["nan", "inf", "-inf", "float32-nan"])
def test_a_rate_that_is_no_finite_number_is_refused_at_construction(cls, key, rate):
    with pytest.raises(ValueError, match=f"^{key} must be a finite number$"):
        cls("s", rate)
    with pytest.raises(ValueError, match=f"^{key} must be a finite number$"):
        cls.from_dict({"name": "s", key: rate})


@pytest.mark.parametrize("cls,key", MASKS, ids=["typo", "whitespace"])
@pytest.mark.parametrize("rate", ["0.5", None, Decimal("0.5"), [0.5]], ids=["text", "none", "decimal", "list"])
def test_a_rate_that_is_no_real_number_is_a_type_error(cls, key, rate):
    with pytest.raises(TypeError, match=key):
        cls(**{"name": "s", key: rate})
