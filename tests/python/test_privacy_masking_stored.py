"""What every mask shares: its stored form, its text form, and what none of them may show."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking import (
    AcronymMask,
    DateShiftMask,
    FormatPreservingMask,
    HashingMask,
    IdentityMask,
    MaskingFactory,
    NanMask,
    RedactionMask,
    RoundingMask,
    TimeExtractionMask,
    TypoMask,
    WhitespaceMask,
)

# mask class, constructor arguments, keys in order, the class from_dict builds on a subclass
# ("own": the class itself, "sub": the subclass it is called on)
FORMS = [
    (DateShiftMask, {"name": "d"}, ["__class__", "name", "maintain_order", "maintain_diff", "entity_col", "upper_bound", "lower_bound", "date_format"], "own"),
    (FormatPreservingMask, {"name": "d", "pattern": "[a-z]{4}", "seed": 3}, ["__class__", "name", "pattern", "seed", "mapping"], "own"),
    (RoundingMask, {"name": "d", "bins": 4}, ["__class__", "name", "bins"], "own"),
    (RedactionMask, {"name": "d"}, ["__class__", "name", "pattern", "repl", "portion", "mask_start"], "own"),
    (HashingMask, {"name": "d"}, ["__class__", "name", "key"], "own"),
    (TypoMask, {"name": "d", "seed": 1}, ["__class__", "name", "typo_rate", "seed"], "sub"),
    (WhitespaceMask, {"name": "d", "seed": 1}, ["name", "whitespace_rate", "seed"], "sub"),
    (AcronymMask, {"name": "d"}, ["name", "delimeters"], "sub"),
]


@pytest.mark.parametrize("cls,kwargs,keys,builds", FORMS, ids=[f[0].__name__ for f in FORMS])
def test_stored_forms(cls, kwargs, keys, builds):
    sub = type("Sub" + cls.__name__, (cls,), {})
    mask = sub(**kwargs)
    d = mask.to_dict()
    assert list(d) == keys
    if "__class__" in d:
        assert d["__class__"] == sub.__name__
        d = {**d, "__class__": "Anything"}
    again = sub.from_dict({k: v for k, v in d.items() if k != "__class__" or cls is not WhitespaceMask})
    assert type(again) is (cls if builds == "own" else sub)
    assert {k: v for k, v in again.to_dict().items() if k != "__class__"} == {k: v for k, v in d.items() if k != "__class__"}
    assert repr(again) == f'{type(again).__name__}(name="d")'
    with pytest.raises((KeyError, ValueError, TypeError)):
        cls.from_dict({k: v for k, v in d.items() if k != "name"})
    with pytest.raises(TypeError, match="name"):
        cls(**{**kwargs, "name": 1})


SECRET_FRAME = pd.DataFrame(
    {
        "when": ["2020-01-01", "2020-01-09", "2020-02-17", "2020-03-30"],
        "price": [1234567.0, 2.5, 3.25, 9876543.0],
        "who": ["Alice Secret", "Bob Hidden", "Alice Secret", "Carol Private"],
        "mail": ["alice@secret.org", "bob@hidden.net", "carol@private.io", "dan@quiet.com"],
    }
)
ORIGINALS = ["Alice Secret", "Bob Hidden", "Carol Private", "alice", "1234567", "9876543", "2020-01-01", "2020-03-30"]


def shows_no_original(text):
    return not any(o in text for o in ORIGINALS)


def test_no_stored_form_but_the_format_preserving_one_holds_an_original_or_an_extreme():
    config = {
        "mivven": [{"name": "when", "maintain_order": False}],
        "rounding": [{"name": "price", "bins": 2}],
        "redaction": [{"name": "mail", **RedactionMask("x").to_dict(), "name": "mail"}],
        "typo": [{"name": "who", "typo_rate": 1.0, "seed": 4}],
        "hashing": [{"name": "who"}],
    }
    df = SECRET_FRAME.copy()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = MaskingFactory().create_masks(df, config)
        t.fit(df)
        out = t.transform(df)
        # a second format-preserving mask with a tiny pattern: it warns of collisions
        FormatPreservingMask("who", "[ab]", seed=1).fit(pd.DataFrame({"who": ["Alice Secret", "Bob Hidden", "Carol Private"]}))
    for mask in t.transformers:
        if not isinstance(mask, FormatPreservingMask):
            assert shows_no_original(repr(mask.to_dict())), mask
        assert shows_no_original(repr(mask))
    assert caught and all(shows_no_original(str(w.message)) for w in caught)
    assert shows_no_original(" ".join(out["price"]) + " ".join(out["mail"]))
    for extra in (AcronymMask("who"), WhitespaceMask("who", seed=2)):
        extra.fit(SECRET_FRAME.copy())
        assert shows_no_original(repr(extra.to_dict()) + repr(extra))


@pytest.mark.parametrize(
    "make",
    [
        lambda: RoundingMask("price").fit(pd.DataFrame({"price": ["Alice Secret"]})),
        lambda: TypoMask("who").transform(pd.DataFrame({"who": ["Alice Secret", 1234567]})),
        lambda: WhitespaceMask("who", 3.0).transform(pd.DataFrame({"who": ["Alice Secret"]})),
        lambda: AcronymMask("who").transform(pd.DataFrame({"who": ["Alice Secret", 1234567.0]})),
        lambda: DateShiftMask("when", upper_bound=-5).transform(pd.DataFrame({"when": ["2020-01-01"]})),
        lambda: FormatPreservingMask("who", "[ab]", mapping={"Alice Secret": 1234567}).transform(pd.DataFrame({"who": ["Alice Secret"]})),
        lambda: TypoMask.from_dict({"seed": 1234567, "typo_rate": 0.5}),
        lambda: FormatPreservingMask.from_dict({"name": "who", "seed": 1234567, "mapping": {"Alice Secret": "ab"}}),
        lambda: HashingMask("who", "Alice Secret"),
        lambda: RedactionMask("who", portion=-1.0),
    ],
)
def test_errors_show_no_original_value_seed_or_key(make):
    with pytest.raises(Exception) as e:
        make()
    assert shows_no_original(str(e.value))


def test_the_callers_frame_is_unchanged_by_failed_transforms():
    df = SECRET_FRAME.copy()
    for mask in (TypoMask("price"), RoundingMask("who"), DateShiftMask("who"), AcronymMask("price")):
        with pytest.raises(Exception):
            mask.transform(df)
    pd.testing.assert_frame_equal(df, SECRET_FRAME)


# --- missing values ---------------------------------------------------------------------------------

TEXTS = ["ab cd", "ef gh", "ab cd"]
NUMBERS = [1.0, 3.0, 5.0]
DATES = ["2020-01-01", "2020-02-01", "2020-03-01"]
# mask, the present values of its column, whether the present values come out as without the
# missing one (a mask drawn from the secure source differs from run to run).  NanMask is not here:
# it blanks every cell of its column by design.
MISSING_MASKS = [
    ("redaction", lambda: RedactionMask("c"), TEXTS, True),
    ("redaction-pattern", lambda: RedactionMask("c", pattern="a", repl="x"), TEXTS, True),
    ("redaction-numbers", lambda: RedactionMask("c"), NUMBERS, True),
    ("rounding", lambda: RoundingMask("c", [0, 2, 4]), NUMBERS, True),
    ("rounding-learned", lambda: RoundingMask("c", 2), NUMBERS, True),
    ("typo", lambda: TypoMask("c", 1.0, seed=3), TEXTS, True),
    ("whitespace", lambda: WhitespaceMask("c", 1.0, seed=3), TEXTS, True),
    ("acronym", lambda: AcronymMask("c", "."), TEXTS, True),
    ("acronym-delimiters", lambda: AcronymMask("c", [".", "-"]), TEXTS, False),
    ("format-preserving", lambda: FormatPreservingMask("c", "[a-z]{3}", seed=5), TEXTS, True),
    ("hashing", lambda: HashingMask("c", "00ff"), TEXTS, True),
    ("date-shift", lambda: DateShiftMask("c"), DATES, False),
    ("time-extraction", lambda: TimeExtractionMask("c"), DATES, True),
    ("identity", lambda: IdentityMask(name="c"), TEXTS, True),
]
MISSING_KINDS = [None, np.nan, pd.NA, pd.NaT]


def masked(make, values, dtype=object):
    df = pd.DataFrame({"c": pd.Series(values, dtype=dtype, index=[7, 3, 5, 1][: len(values)])})
    mask = make()
    mask.fit(df)
    out = mask.transform(df)
    assert out is df
    return out["c"]


@pytest.mark.parametrize("missing", MISSING_KINDS, ids=repr)
@pytest.mark.parametrize("make,values,same", [m[1:] for m in MISSING_MASKS], ids=[m[0] for m in MISSING_MASKS])
def test_a_missing_value_stays_missing_and_the_others_are_masked_as_without_it(make, values, same, missing):
    out = masked(make, values[:1] + [missing] + values[1:])
    assert pd.isna(out.iloc[1]) and out.drop(index=3).notna().all()
    if same:
        assert out.drop(index=3).tolist() == masked(make, values).tolist()


@pytest.mark.parametrize(
    "make,values,dtype",
    [
        (lambda: RedactionMask("c"), ["ab", pd.NA, "cd"], "string"),
        (lambda: RedactionMask("c"), ["ab", None, "cd"], "category"),
        (lambda: RedactionMask("c"), ["2020-01-01", None, "2020-01-02"], "datetime64[ns]"),
        (lambda: RoundingMask("c", [0, 2, 4]), [1.0, np.nan, 3.0], "float64"),
        (lambda: RoundingMask("c", [0, 2, 4]), [1.0, pd.NA, 3.0], "Float64"),
        (lambda: RoundingMask("c", 2), [1, pd.NA, 3], "Int64"),
        (lambda: TypoMask("c", 1.0, seed=3), ["ab", pd.NA, "cd"], "string"),
        (lambda: WhitespaceMask("c", 1.0, seed=3), ["a b", None, "cd"], "category"),
        (lambda: AcronymMask("c"), ["ab cd", pd.NA, "ef"], "string"),
        (lambda: AcronymMask("c"), ["ab cd", None, "ef"], "category"),
    ],
    ids=["redaction-string", "redaction-category", "redaction-dates", "rounding-float64", "rounding-Float64",
         "rounding-Int64", "typo-string", "whitespace-category", "acronym-string", "acronym-category"],
)
def test_missing_values_of_typed_columns_stay_missing(make, values, dtype):
    out = masked(make, values, dtype)
    assert out.isna().tolist() == [False, True, False]


def test_a_column_of_missing_values_only_stays_as_it_is():
    for make in (lambda: TypoMask("c", 1.0, seed=3), lambda: WhitespaceMask("c", 1.0), lambda: AcronymMask("c"),
                 lambda: RedactionMask("c")):
        assert masked(make, [None, np.nan]).isna().all()


# --- repeated column names ----------------------------------------------------------------------------

EVERY_MASK = [m[:3] for m in MISSING_MASKS] + [("nan", lambda: NanMask("c"), TEXTS)]


@pytest.mark.parametrize("step", ["fit", "transform"])
@pytest.mark.parametrize("make,values", [m[1:] for m in EVERY_MASK], ids=[m[0] for m in EVERY_MASK])
def test_a_frame_holding_the_masks_column_twice_is_refused_naming_it(make, values, step):
    clean = pd.DataFrame({"c": values})
    twice = pd.concat([clean, clean.rename(columns={"c": "other"}), clean], axis=1)
    before = twice.copy()
    mask = make()
    if step == "transform":
        mask.fit(clean)
    with pytest.raises(ValueError, match="^Column 'c' appears more than once in the frame"):
        getattr(mask, step)(twice)
    pd.testing.assert_frame_equal(twice, before)


def test_a_repeated_column_that_is_not_the_masks_own_is_left_alone():
    df = pd.DataFrame([[1.0, "a", "b"], [3.0, "c", "d"]], columns=["c", "other", "other"])
    out = RoundingMask("c", [0, 2, 4]).fit(df).transform(df)
    assert out.iloc[:, 0].tolist() == ["(-0.001, 2.0]", "(2.0, 4.0]"] and out.iloc[:, 1:].equals(df.iloc[:, 1:])


@pytest.mark.parametrize("config", [{"rounding": [{"name": "c", "bins": 2}]}, {}], ids=["rounding", "identity"])
def test_the_factorys_masks_refuse_a_frame_with_a_repeated_column_naming_it(config):
    df = pd.DataFrame([[1.5, 2.5, "a"], [3.0, 4.0, "b"], [5.0, 6.0, "c"]], columns=["c", "c", "t"])
    masks = MaskingFactory().create_masks(df, config)
    with pytest.raises(ValueError, match="^Column 'c' appears more than once in the frame"):
        masks.fit(df)
