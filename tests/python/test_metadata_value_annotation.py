"""Annotation metadata of people, addresses and companies: members from the labels, the fold
of the member columns into one column and back, and the stored form."""
import re

import numpy as np
import pandas as pd
import pytest

from orvane.config import AddressLabels, CompanyLabels, PersonLabels
from orvane.metadata.base.meta import Meta
from orvane.metadata.value.annotation import Address, Company, Person
from orvane.metadata.value.categorical import String

CASES = [
    (Person, PersonLabels(firstname="first", lastname="last", email="mail"), ["first", "last", "mail"]),
    (Address, AddressLabels(postcode="pc", city="city"), ["pc", "city"]),
    (Company, CompanyLabels(name="co", country="cc"), ["co", "cc"]),
]
IDS = ["person", "address", "company"]


@pytest.mark.parametrize("cls, labels, members", CASES, ids=IDS)
def test_members_follow_the_labels(cls, labels, members):
    meta = cls("ann", labels=labels)
    assert list(meta) == members and list(meta.params.values()) == members
    assert all(type(c) is String for c in meta.children)
    assert meta.labels == labels and meta.column_keys == members


@pytest.mark.parametrize("cls, labels, members", CASES, ids=IDS)
def test_fold_and_unfold_give_back_the_member_columns(cls, labels, members):
    values = {m: [f"{m}-{i}" if (i + j) % 3 else None for i in range(4)] for j, m in enumerate(members)}
    df = pd.DataFrame({"x": [1, 2, 3, 4], **values, "y": [0, 0, 0, 0]})
    before = df.copy()
    meta = cls("ann", labels=labels)
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["x", "ann", "y"]
    meta.convert_df_for_children(df)
    assert list(df.columns) == list(before.columns)
    for m in members:
        assert df[m].tolist() == [v if v is not None else None for v in before[m]]


@pytest.mark.parametrize("n, names", [(3000, 5), (30000, 30000)], ids=["repeated", "nearly-unique"])
def test_fold_of_a_long_column_agrees_with_the_join_pandas_makes(n, names):
    """Rows of member values (numbers among them), few or nearly all different, fold as each row
    joined on its own."""
    rng = np.random.default_rng(5)
    pool = np.array(["Ann", "Bob", "Émile", "", None] + [f"name{k}" for k in range(names)], dtype=object)
    df = pd.DataFrame({
        "first": pd.Series(pool[rng.integers(0, names, n)]),
        "last": pd.Series(np.array(["Lee", None, "Ray"], dtype=object)[rng.integers(0, 3, n)]),
        "mail": rng.integers(0, 4, n),
    })
    members = df[["first", "last", "mail"]].astype(object)
    texts = members.applymap(lambda v: "\x1e" if v is None else str(v))
    joined = texts["first"] + "\x1f" + texts["last"] + "\x1f" + texts["mail"]
    expected = joined.where(members.notna().any(axis=1), None).tolist()
    meta = Person("person", labels=PersonLabels(firstname="first", lastname="last", email="mail"))
    meta.revert_df_from_children(df)
    assert df["person"].tolist() == expected
    meta.convert_df_for_children(df)
    assert df["first"].tolist() == members["first"].tolist()
    assert df["mail"].tolist() == texts["mail"].tolist()


def test_a_row_missing_every_member_is_missing():
    meta = Address("addr", labels=AddressLabels(postcode="pc", city="city"))
    df = pd.DataFrame({"pc": ["AB1", None], "city": [None, None]})
    meta.revert_df_from_children(df)
    assert df["addr"].notna().tolist() == [True, False]


def test_empty_texts_stay_texts_through_the_fold_and_the_extraction():
    meta = Address("address", labels=AddressLabels(city="first", street="last"))
    df = pd.DataFrame({"first": ["Ann", "", "Bob", None], "last": ["Lee", "Ray", "", None]})
    before = df.copy()
    meta.revert_df_from_children(df)
    assert df["address"].notna().tolist() == [True, True, True, False]
    meta.convert_df_for_children(df)
    pd.testing.assert_frame_equal(df, before)
    meta.revert_df_from_children(df)
    meta.extract(df)
    assert meta["first"].nan_freq == 0.25 and meta["first"].categories == ["", "Ann", "Bob"]
    assert meta["last"].nan_freq == 0.25 and meta["last"].categories == ["", "Lee", "Ray"]


@pytest.mark.parametrize(
    "column, text, reason",
    [
        ("first", "Ann\x1fLee", "the unit separator (U+001F)"),
        ("last", "Lee\x1fRay", "the unit separator (U+001F)"),
        ("first", "\x1e", "only the record separator (U+001E)"),
        ("mail", "\x1e", "only the record separator (U+001E)"),
    ],
    ids=["first-member", "middle-member", "missing-marker", "missing-marker-last"],
)
def test_fold_refuses_a_text_it_could_not_give_back(column, text, reason):
    # "Ann\x1fLee" as first name unfolded as first name "Ann" and last name "Lee\x1f...".
    meta = Person("person", labels=PersonLabels(firstname="first", lastname="last", email="mail"))
    df = pd.DataFrame({"first": ["Bob", "Cy"], "last": ["Ray", "Kim"], "mail": ["b@x", "c@x"]})
    df.loc[1, column] = text
    before = df.copy()
    with pytest.raises(ValueError, match=rf"^Column '{column}' holds the text '.*' with {re.escape(reason)}"
                                         r".* 'person': such a text cannot be folded"):
        meta.revert_df_from_children(df)
    pd.testing.assert_frame_equal(df, before)


def test_a_unit_separator_in_the_last_member_folds_and_unfolds_unchanged():
    meta = Address("addr", labels=AddressLabels(postcode="pc", city="city"))
    df = pd.DataFrame({"pc": ["AB1", "CD2"], "city": ["York\x1fEast", "\x1eHull"]})
    before = df.copy()
    meta.revert_df_from_children(df)
    meta.convert_df_for_children(df)
    pd.testing.assert_frame_equal(df, before)


def test_extract_describes_the_folded_column_and_the_members():
    meta = Person("person", labels=PersonLabels(firstname="first", lastname="last"))
    df = pd.DataFrame({"first": ["Ann", "Bob", None], "last": ["Lee", "Ray", None]})
    meta.revert_df_from_children(df)
    meta.extract(df)
    assert meta.num_rows == 3 and meta.nan_freq == pytest.approx(1 / 3)
    # A person's names are made up when sampled: their metadata keeps their missing share only.
    assert meta["first"].categories == [] and meta["first"].nan_freq == pytest.approx(1 / 3)
    assert list(df.columns) == ["person"]


@pytest.mark.parametrize("cls, labels, members", CASES, ids=IDS)
def test_dictionary_round_trip(cls, labels, members):
    kwargs = {"locales": ["en_GB"]} if cls is not Address else {}
    meta = cls("ann", labels=labels, **kwargs)
    d = meta.to_dict()
    assert d["class_name"] == cls.__name__ and d["labels"] == meta.params
    back = Meta.from_name_and_dict(cls.__name__, d)
    assert type(back) is cls and back == meta


def _drop_first_member(d):
    del d["children"][next(iter(d["children"]))]


def _rename_first_member(d):
    first = next(iter(d["children"]))
    d["children"][first]["name"] = "renamed"


def _relabel_first(d):
    d["labels"][next(iter(d["labels"]))] = "elsewhere"


def _unlabel_first(d):
    del d["labels"][next(iter(d["labels"]))]


# The stored members are rebuilt as they were stored: labels naming a column that is none of them,
# or a member no label names, were taken before and failed only when the annotation was unfolded.
@pytest.mark.parametrize("edit, text", [
    (lambda d: d.update(children={}), "labels '{0}' as its {1}, but its members are []"),
    (_drop_first_member, "labels '{0}' as its {1}, but its members are"),
    (_rename_first_member, "labels '{0}' as its {1}, but its members are"),
    (_relabel_first, "labels 'elsewhere' as its {1}, but its members are"),
    (_unlabel_first, "holds the member '{0}', which none of its labels names."),
], ids=["no members", "member missing", "member renamed", "label changed", "label dropped"])
@pytest.mark.parametrize("cls, labels, members", CASES, ids=IDS)
def test_stored_labels_and_members_that_disagree_are_refused(cls, labels, members, edit, text):
    meta = cls("ann", labels=labels)
    d = meta.to_dict()
    first_field = next(iter(d["labels"]))
    edit(d)
    with pytest.raises(ValueError) as e:
        Meta.from_name_and_dict(cls.__name__, d)
    assert str(e.value).startswith(f"{cls.__name__} 'ann' ")
    assert text.format(members[0], first_field) in str(e.value)


@pytest.mark.parametrize("cls, labels, members", CASES, ids=IDS)
def test_stored_members_in_another_order_or_left_out_are_taken(cls, labels, members):
    d = cls("ann", labels=labels).to_dict()
    d["children"] = dict(reversed(list(d["children"].items())))
    assert [c.name for c in Meta.from_name_and_dict(cls.__name__, d).children] == members[::-1]
    del d["children"]
    assert [c.name for c in Meta.from_name_and_dict(cls.__name__, d).children] == members
