"""The contract every column-metadata kind keeps, over one table of kinds: it constructs with only
a name and is found in the registry; it extracts from a small frame without changing the frame and
merges a further frame; its stored form and its pickle (through the restricted unpickler) give
back an equal object of its class, unextracted and extracted.  A kind added later adds one row."""
import pickle

import numpy as np
import pandas as pd
import pytest

from orvane._selftest.pattern_base import loads as restricted_loads
from orvane.config import AddressLabels, BankLabels, CompanyLabels, PersonLabels
from orvane.metadata.base import Meta, ValueMeta
from orvane.metadata.exceptions import MetaNotExtractedError
from orvane.metadata.value import (
    Address,
    Bank,
    Bool,
    BusDateTime,
    Company,
    DateTime,
    Float,
    FormattedString,
    IntegerBool,
    OrderedString,
    Person,
    TimeDelta,
    TimeDeltaDay,
)
from orvane.metadata.value.categorical import String
from orvane.metadata.value.continuous import Integer


def column(values, dtype=None):
    return lambda: pd.DataFrame({"col": pd.Series(values, dtype=dtype)})


def folded(cls, labels, members):
    """A frame of the member columns, folded into the annotation's column as its walk expects."""

    def make():
        df = pd.DataFrame(members)
        cls("col", labels=labels).revert_df_from_children(df)
        return df

    return make


# kind, constructor arguments, a small frame with a missing value where the kind allows one
KINDS = [
    (String, {}, column(["b", None, "a", "b"])),
    (Integer, {}, column([3, 1, None, 10])),
    (Float, {}, column([0.5, np.nan, 2.25])),
    (Bool, {}, column([True, None, False])),
    (IntegerBool, {}, column([0, 1, 1, None])),
    (OrderedString, {}, lambda: pd.DataFrame(
        {"col": pd.Categorical(["low", None, "high"], categories=["low", "mid", "high"], ordered=True)})),
    (DateTime, {}, column(["2020-01-15", "2020-01-13", None])),
    (BusDateTime, {"hours_min": 9, "hours_max": 17}, column(["2020-04-20", "2020-04-24"])),
    (TimeDelta, {}, lambda: pd.DataFrame({"col": pd.to_timedelta([5, None, 9], unit="s")})),
    (TimeDeltaDay, {}, lambda: pd.DataFrame({"col": pd.to_timedelta([1, 2, 4], unit="D")})),
    (FormattedString, {"pattern": "[A-Z]{2}[0-9]{3}"}, column(["AB123", None, "CD456"])),
    (Bank, {"labels": BankLabels(bic="b", sort_code="s", account="a")}, column(["ABCDEFGHIJKLMNOPQR", None])),
    (Person, {"labels": PersonLabels(firstname="first", lastname="last")},
     folded(Person, PersonLabels(firstname="first", lastname="last"),
            {"first": ["Ann", None, "Bob"], "last": ["Lee", None, "Ray"]})),
    (Address, {"labels": AddressLabels(postcode="pc", city="city")},
     folded(Address, AddressLabels(postcode="pc", city="city"), {"pc": ["AB1", None], "city": ["Leeds", None]})),
    (Company, {"labels": CompanyLabels(name="co", country="cc")},
     folded(Company, CompanyLabels(name="co", country="cc"), {"co": ["Acme", "Initech"], "cc": ["GB", None]})),
]
IDS = [kind.__name__ for kind, _, _ in KINDS]


def snake(name):
    return "".join("_" + c.lower() if c.isupper() and i else c.lower() for i, c in enumerate(name))


@pytest.mark.parametrize("kind, kwargs, frame", KINDS, ids=IDS)
def test_constructs_from_a_name_and_is_registered(kind, kwargs, frame):
    meta = kind("col", **kwargs)
    assert isinstance(meta, ValueMeta) and meta.name == "col" and meta.num_rows is None
    assert repr(meta).endswith(f": {kind.__name__}(name=col)>")
    with pytest.raises(MetaNotExtractedError):
        meta.nan_freq
    registry = Meta.get_registry()
    assert registry[kind.__name__] is kind and registry[snake(kind.__name__)] is kind


@pytest.mark.parametrize("kind, kwargs, frame", KINDS, ids=IDS)
def test_extracts_without_changing_the_frame_and_merges_a_further_one(kind, kwargs, frame):
    df = frame()
    before = df.copy()
    meta = kind("col", **kwargs)
    assert meta.extract(df) is meta
    # Bank's join gives its column pandas' nullable text dtype, as its rule says; values stay.
    pd.testing.assert_frame_equal(df, before, check_dtype=kind is not Bank)
    share = before["col"].isna().mean()
    assert meta.num_rows == len(before) and meta.nan_freq == pytest.approx(share)
    assert type(meta.nan_freq) is float
    assert meta.update_meta(frame()) is meta
    assert meta.num_rows == 2 * len(before) and meta.nan_freq == pytest.approx(share)


def stages(kind, kwargs, frame):
    return {"unextracted": kind("col", **kwargs), "extracted": kind("col", **kwargs).extract(frame())}


@pytest.mark.parametrize("stage", ["unextracted", "extracted"])
@pytest.mark.parametrize("kind, kwargs, frame", KINDS, ids=IDS)
def test_stored_form_gives_back_an_equal_object(kind, kwargs, frame, stage):
    meta = stages(kind, kwargs, frame)[stage]
    d = meta.to_dict()
    assert d["class_name"] == kind.__name__
    for back in (kind.from_dict(d), Meta.from_name_and_dict(d["class_name"], d)):
        assert type(back) is kind and back == meta
        assert back.to_dict() == d  # unit metas and children keep their classes


@pytest.mark.parametrize("stage", ["unextracted", "extracted"])
@pytest.mark.parametrize("kind, kwargs, frame", KINDS, ids=IDS)
def test_pickles_through_the_restricted_unpickler(kind, kwargs, frame, stage):
    meta = stages(kind, kwargs, frame)[stage]
    again = restricted_loads(pickle.dumps(meta))
    assert type(again) is kind and again == meta and again.to_dict() == meta.to_dict()
