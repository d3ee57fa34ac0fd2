"""The format-preserving mask: consistent, keyed pseudonyms that match a pattern, and back."""
import random
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking.glimber import FormatPreservingMask

PATTERN = r"[A-Z]{3}-\d{2,4}(x|yy)?"


def quiet(f, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return f(*args)


def test_cars_names_full_match_restore_and_leave_the_process_generator(shared_frame):
    df = shared_frame("cars.csv")
    state = random.getstate()
    mask = FormatPreservingMask("Name", PATTERN, seed=5)
    assert quiet(mask.fit, df) is mask
    out = quiet(mask.transform, df.copy())
    assert random.getstate() == state
    assert out["Name"].map(lambda v: re.fullmatch(PATTERN, v) is not None).all()
    assert out.groupby(df["Name"])["Name"].nunique().max() == 1
    assert list(mask.mapping) == list(dict.fromkeys(df["Name"]))
    back = mask.inverse_transform(out)
    pd.testing.assert_series_equal(back["Name"], df["Name"])


def test_pseudonyms_repeat_for_the_same_seed_in_a_fresh_process():
    code = (
        "from orvane.privacy.masking.glimber import FormatPreservingMask as M;"
        f"print(M('n', {PATTERN!r}, seed=-7)._generate_random_string('ford pinto'))"
    )
    fresh = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()
    assert fresh == FormatPreservingMask("n", PATTERN, seed=-7)._generate_random_string("ford pinto")
    assert fresh != FormatPreservingMask("n", PATTERN, seed=-8)._generate_random_string("ford pinto")


def test_a_stored_seed_alone_gives_the_same_pseudonyms():
    mask = FormatPreservingMask("s", PATTERN)
    df = pd.DataFrame({"s": ["a", "b", None, "a"]})
    out = mask.transform(df.copy())["s"].tolist()
    d = mask.to_dict()
    assert list(d) == ["__class__", "name", "pattern", "seed", "mapping"] and d["mapping"] is mask.mapping
    del d["mapping"]
    again = FormatPreservingMask.from_dict(d)
    assert again.transform(df.copy())["s"].tolist() == out and out[2] is None and out[0] == out[3]


@pytest.mark.parametrize(
    "pattern",
    [r"\d{3}", r"[^a-z]{5}", r"(ab|cd)+\1", r"\w+@\w+\.com", r"a.b", r"x*", r"(?=ab)ab", r"[\s\S]{2}", r"(?:\d{2}-){2}\d", "é{2}日",
     # Lookaheads, a reference to a group that may take no part, a boundary inside the text: the
     # draw does not honour them, so its texts are checked and drawn again.
     r"(?=[0-9])\w{3}", r"(?![a-b])[a-c]", r"(?:(a)|b)\1", r"[a-z ]{4}\b[a-z]", r"^(?:^x|y)\d$"],
)
def test_every_pseudonym_matches_its_pattern(pattern):
    mask = FormatPreservingMask("s", pattern, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values = [mask._generate_random_string(f"value {i}") for i in range(200)]
    assert all(re.fullmatch(pattern, v, re.DOTALL) for v in values)
    assert all(len(v) <= 2 * 100 + 10 for v in values)


@pytest.mark.parametrize("pattern", [r"(?<=a)b", r"(?<!a)b", r"(a)?(?(1)b|c)"])
def test_patterns_that_cannot_be_drawn_are_value_errors(pattern):
    with pytest.raises(ValueError):
        FormatPreservingMask("s", pattern, seed=1)._generate_random_string("x")


def test_a_pattern_no_draw_can_match_is_refused_naming_the_column():
    with pytest.raises(ValueError, match="^Column 's': no pseudonym matching the pattern was drawn in 1000 attempts"):
        FormatPreservingMask("s", r"a$b", seed=1).transform(pd.DataFrame({"s": ["secret"]}))


@pytest.mark.parametrize(
    "pattern,value,pseudonym",
    [(PATTERN, "ford pinto", "MWJ-7796x"), (r"(?=[0-9])\w{3}", "v0", "17z")],
    ids=["plain", "first-draw-matches"],
)
def test_pseudonyms_made_before_stay_the_same(pattern, value, pseudonym):
    assert FormatPreservingMask("n", pattern, seed=-7)._generate_random_string(value) == pseudonym


@pytest.mark.parametrize("transform", [False, True], ids=["fit", "transform"])
def test_repeats_in_a_long_column_are_no_collisions(transform):
    """A column long and varied enough that its texts are not grouped lists a repeated text once
    per row: that is the same value, not two values with one pseudonym."""
    ids = [f"id{i:06d}" for i in range(18000)] + [f"id{i:06d}" for i in range(2000)]
    mask = FormatPreservingMask("c", r"[A-Z]{12}", seed=3)
    df = pd.DataFrame({"c": ids})
    out = quiet(mask.transform, df) if transform else quiet(mask.fit, df) and quiet(mask.transform, df)
    assert len(mask.mapping) == 18000
    assert out["c"][:2000].tolist() == out["c"][18000:].tolist()


def test_collisions_are_warned_with_the_column_and_count_and_the_later_value_wins():
    mask = FormatPreservingMask("s", "[ab]", seed=3)
    df = pd.DataFrame({"s": [f"v{i}" for i in range(10)]})
    with pytest.warns(UserWarning, match=r"Column 's': 8 new pseudonym") as w:
        mask.fit(df)
    assert "v1" not in str(w[0].message)
    out = mask.transform(df.copy())
    back = mask.inverse_transform(out.copy())["s"]
    last = {p: v for v, p in mask.mapping.items()}
    assert back.tolist() == [last[p] for p in out["s"]]


def test_missing_values_numbers_and_unknown_pseudonyms():
    mask = FormatPreservingMask("s", r"\d{6}", seed=0)
    assert mask.to_dict()["seed"] == 0
    df = pd.DataFrame({"s": [1.5, np.nan, 7.0]})
    mask.fit(df)
    assert list(mask.mapping) == ["1.5", "7.0"]
    with pytest.raises(TypeError):
        mask.transform(df)
    assert df["s"].tolist()[0] == 1.5
    inv = mask.inverse_transform(pd.DataFrame({"s": [mask.mapping["7.0"], "nope", None]}))
    assert inv["s"].tolist() == ["7.0", None, None]
    with pytest.raises(TypeError):
        mask._generate_random_string(None)


def test_mapping_given_is_filled_in_place_unless_empty():
    given = {"known": "ABC-12"}
    mask = FormatPreservingMask("s", PATTERN, 1, given)
    mask.transform(pd.DataFrame({"s": ["known", "new"]}))
    assert mask.mapping is given and list(given) == ["known", "new"] and given["known"] == "ABC-12"
    empty = {}
    assert FormatPreservingMask("s", PATTERN, 1, empty).mapping is not empty
    with pytest.raises(TypeError):
        FormatPreservingMask("s", PATTERN, 1, {"x": 3}).transform(pd.DataFrame({"s": ["x"]}))


@pytest.mark.parametrize(
    "kwargs,text",
    [({"name": None}, "name"), ({"pattern": None}, "pattern"), ({"seed": True}, "seed"), ({"seed": 1.0}, "seed"), ({"mapping": [1]}, "mapping")],
)
def test_argument_types(kwargs, text):
    with pytest.raises(TypeError, match=text):
        FormatPreservingMask(**{"name": "s", "pattern": "a", **kwargs})


def test_from_dict_and_from_meta_errors_never_quote_originals_or_seeds():
    with pytest.raises(ValueError) as e:
        FormatPreservingMask.from_dict({"name": "s", "seed": 918273645, "mapping": {"Alice Smith": "X"}})
    text = str(e.value)
    assert text.startswith("Config for FormatPreservingMask doesn't have the property `pattern`. Provided config: `{")
    assert "Alice" not in text and "918273645" not in text and "'name': 's'" in text
    with pytest.raises(KeyError):
        FormatPreservingMask.from_dict({"pattern": "a"})
    assert FormatPreservingMask.from_dict({"name": "s", "pattern": ""}).pattern == ""

    class Meta:
        name, pattern = "s", None

    with pytest.raises(ValueError, match="^Meta doesn't have the property `pattern` defined.$"):
        FormatPreservingMask.from_meta(Meta())

    class Mine(FormatPreservingMask):
        pass

    Meta.pattern = r"\d"
    built = Mine.from_meta(Meta())
    assert type(built) is Mine and built.pattern == r"\d" and repr(built) == 'Mine(name="s")'
    assert type(Mine.from_dict(built.to_dict())) is FormatPreservingMask
