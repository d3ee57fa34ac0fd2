"""The formatted-string models: strings that match a pattern, zero-padded sequential
identifiers with prefix and suffix, their missing cells and their stored forms."""
import re

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.exceptions import MetaNotExtractedError
from orvane.metadata.value.categorical import String
from orvane.metadata.value.formatted import FormattedString
from orvane.model.exceptions import ModelNotFittedError
from orvane.model.models.string import FormattedStringModel, SequentialFormattedString


def test_formatted_strings_match_the_pattern():
    model = FormattedStringModel(FormattedString("code", pattern=r"[A-Z]{2}-\d{3}", nan_freq=0.0))
    out = model.sample(200)
    assert out.columns.tolist() == ["code"] and out.index.equals(pd.RangeIndex(200))
    assert all(re.fullmatch(r"[A-Z]{2}-\d{3}", v) for v in out["code"])
    assert FormattedStringModel(FormattedString("w", pattern="abc", nan_freq=0.0)).sample(2)["w"].tolist() == ["abc"] * 2


@pytest.mark.parametrize("cls, meta", [
    (FormattedStringModel, lambda f: FormattedString("c", pattern="x", nan_freq=f)),
    (SequentialFormattedString, lambda f: String("c", nan_freq=f)),
], ids=["formatted", "sequential"])
def test_missing_cells_follow_the_share_and_draw_only_when_made(cls, meta):
    np.random.seed(0)
    out = cls(meta(0.3)).sample(5000)["c"]
    assert out.isna().mean() == pytest.approx(0.3, abs=0.03)
    assert all(isinstance(v, str) or np.isnan(v) for v in out)
    assert cls(meta(1.0)).sample(4)["c"].isna().all()
    state = np.random.get_state()[1].copy()
    for f, produce in [(0.3, False), (0.0, True)]:
        assert cls(meta(f)).sample(10, produce_nans=produce)["c"].notna().all()
    assert np.array_equal(state, np.random.get_state()[1])
    np.random.seed(1)
    a = cls(meta(0.5)).sample(40)["c"].isna()
    np.random.seed(1)
    assert cls(meta(0.5)).sample(40)["c"].isna().equals(a)


def test_a_meta_without_pattern_or_categories_is_not_fitted():
    model = FormattedStringModel(FormattedString("c", nan_freq=0.0))
    assert model.sample(0).shape == (0, 1)
    with pytest.raises(ModelNotFittedError, match="^FormattedStringModel doesn't have a pattern specified.$"):
        model.sample(1)
    with pytest.raises(MetaNotExtractedError):
        model.categories
    assert FormattedStringModel(FormattedString("c", categories=["a"])).categories == ["a"]


@pytest.mark.parametrize("kwargs, n, expected", [
    ({"length": 4, "prefix": "C"}, 3, ["C0000", "C0001", "C0002"]),
    ({"length": 2}, 101, [f"{i:02d}" for i in range(101)]),
    ({"length": 0}, 3, ["0", "1", "2"]),
    ({"length": 3, "prefix": "", "suffix": ""}, 2, ["000", "001"]),
    ({"length": 2, "suffix": "-x"}, 2, ["00-x", "01-x"]),
    ({}, 3, ["0", "1", "2"]),
], ids=["prefix", "wider", "zero-length", "empty-affixes", "suffix", "no-length"])
def test_sequential_identifiers(kwargs, n, expected):
    model = SequentialFormattedString(String("id", nan_freq=0.0), **kwargs)
    out = model.sample(n)
    assert out["id"].tolist() == expected and out.index.equals(pd.RangeIndex(n))
    assert model.sample(n)["id"].tolist() == expected


def test_a_missing_identifier_carries_no_affix():
    out = SequentialFormattedString(String("id", nan_freq=1.0), prefix="P", suffix="S").sample(3)
    assert out["id"].isna().all()


@pytest.mark.parametrize("arg, value", [("length", "3"), ("prefix", 1), ("suffix", b"x"), ("length", True)])
def test_sequential_arguments_are_type_checked(arg, value):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        SequentialFormattedString(String("id", nan_freq=0.0), **{arg: value})


def test_a_sequential_model_over_a_known_share_is_fitted_at_once():
    assert SequentialFormattedString(String("id", nan_freq=0.0))._fitted is True
    meta = String("id")
    meta._nan_freq = None
    with pytest.raises(Exception, match="has not been extracted"):
        SequentialFormattedString(meta)


@pytest.mark.parametrize("cls, meta", [
    (FormattedStringModel, FormattedString("c", pattern="ab", nan_freq=0.0)),
    (SequentialFormattedString, String("c", nan_freq=0.0)),
], ids=["formatted", "sequential"])
def test_n_must_be_an_int(cls, meta):
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        cls(meta).sample(2.0)


def test_stored_forms_read_what_they_need_and_build_the_called_class():
    model = SequentialFormattedString(String("id", nan_freq=0.0), length=3, prefix="p")
    d = model.to_dict()

    class Derived(SequentialFormattedString):
        pass

    back = Derived.from_dict(d)
    assert type(back) is Derived and back.sample(2)["id"].tolist() == ["p000", "p001"]
    bare = SequentialFormattedString.from_dict({"meta": d["meta"]})
    assert (bare.length, bare.prefix, bare.suffix) == (None, None, None)
    formatted = FormattedStringModel(FormattedString("c", pattern="ab", nan_freq=0.0))
    back = FormattedStringModel.from_dict({"meta": formatted.to_dict()["meta"], "other": 1})
    assert back.pattern == "ab"
    for cls in (FormattedStringModel, SequentialFormattedString):
        with pytest.raises(KeyError, match="meta"):
            cls.from_dict({})
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            cls.from_dict([])
