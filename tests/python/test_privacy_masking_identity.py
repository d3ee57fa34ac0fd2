"""The identity mask, and the shape it shares with the blanking mask: construction, stored form,
representation and the class methods."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.base.dovrel import Nominal
from orvane.privacy.masking.identity import IdentityMask
from orvane.privacy.masking.null import NanMask
from orvane.transformer import Transformer

MASKS = [IdentityMask, NanMask]


@pytest.fixture
def frame():
    return pd.DataFrame({"age": [31.0, np.nan, 5.5], "city": ["a", None, "c"]}, index=[7, 3, 9])


@pytest.mark.parametrize("kw", [{}, {"workers": 4, "inplace": True}], ids=["plain", "extra-keywords"])
def test_identity_returns_the_same_frame_unchanged_both_ways(frame, kw):
    before = frame.copy()
    mask = IdentityMask("age")
    assert mask.transform(frame, **kw) is frame
    assert mask.inverse_transform(frame, **kw) is frame
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("cls", MASKS)
def test_masks_are_transformers_named_by_their_column(cls, frame):
    mask = cls(name="age")
    assert isinstance(mask, Transformer) and mask.name == "age"
    assert mask.fit(frame) is mask
    assert mask.in_columns == ["age"] and mask.out_columns == ["age"]


@pytest.mark.parametrize("cls", MASKS)
def test_stored_form_holds_class_and_name_and_round_trips(cls):
    d = cls("age").to_dict()
    assert list(d.items()) == [("__class__", cls.__name__), ("name", "age")]
    assert cls.from_dict(d).to_dict() == d


@pytest.mark.parametrize("cls", MASKS)
def test_from_dict_builds_its_own_class_whatever_the_stored_class(cls):
    other = "NanMask" if cls is IdentityMask else "IdentityMask"
    mask = cls.from_dict({"__class__": other, "name": "x", "extra": 1})
    assert type(mask) is cls and mask.name == "x"


@pytest.mark.parametrize("cls", MASKS)
def test_subclasses_keep_their_class_from_meta_but_not_from_dict(cls):
    Derived = type("Derived", (cls,), {})
    made = Derived.from_meta(Nominal("age"))
    assert type(made) is Derived and made.name == "age"
    assert made.to_dict()["__class__"] == "Derived"
    assert repr(made) == 'Derived(name="age")'
    assert type(Derived.from_dict({"name": "age"})) is cls


@pytest.mark.parametrize("cls", MASKS)
def test_from_dict_without_name_is_a_key_error(cls):
    with pytest.raises(KeyError, match="name"):
        cls.from_dict({"__class__": cls.__name__})


@pytest.mark.parametrize("cls", MASKS)
@pytest.mark.parametrize("name", [None, 3, b"age"], ids=["none", "int", "bytes"])
def test_a_name_that_is_no_text_is_a_type_error(cls, name):
    expected = f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})"
    with pytest.raises(TypeError) as e:
        cls(name)
    assert str(e.value) == expected
    with pytest.raises(TypeError):
        cls.from_dict({"name": name})


@pytest.mark.parametrize("cls", MASKS)
@pytest.mark.parametrize("name,text", [("age", '(name="age")'), ('say "hi"', '(name="say "hi"")')],
                         ids=["plain", "quotes-unescaped"])
def test_repr_shows_the_class_and_the_quoted_name(cls, name, text):
    assert repr(cls(name)) == cls.__name__ + text
