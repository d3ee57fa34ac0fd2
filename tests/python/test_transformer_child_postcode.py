"""The postcode keys, the address models that offer them, the postcode transformer (in place,
refusing before it changes the frame) and its place in the frame transformer."""
import re

import numpy as np
import pandas as pd
import pytest

import orvane.util
from orvane.config import AddressLabels
from orvane.metadata.value.annotation import Address
from orvane.metadata.value.categorical import String
from orvane.model.models.address import AddressModel, PostcodeModel
from orvane.transformer.child.postcode import PostcodeTransformer
from orvane.util import get_postcode_key_from_df

UK = re.compile(r"([A-Za-z]{1,2}[0-9][A-Za-z0-9]?)\s*[0-9][A-Za-z]{2}")


@pytest.fixture
def frame():
    return pd.DataFrame({"pc": ["SW1A 1AA", "ec1a1bb", None, "nowhere"],
                         "full": ["10 Downing St, SW1A 2AA", "x", "1 Lane, M1 1AE", None],
                         "other": [1, 2, 3, 4]})


@pytest.mark.parametrize("kwargs, keys", [
    ({"postcode_label": "pc"}, ["SW1A", "EC1A", None, None]),
    ({"full_address_label": "full"}, ["SW1A", None, "M1", None]),
    ({"postcode_label": "pc", "postcodes": ["EC1A"]}, [None, "EC1A", None, None]),
])
def test_keys_of_an_address_frame(frame, kwargs, keys):
    got = get_postcode_key_from_df(frame, postcode_regex=UK, **kwargs)
    assert got.index.equals(frame.index) and got.where(got.notna(), None).tolist() == keys
    with pytest.raises(ValueError, match="postcode_label or a full_address_label"):
        get_postcode_key_from_df(frame, postcode_regex=UK)


@pytest.mark.parametrize("labels, in_columns, columns", [
    (("pc", None), ["pc"], ["full", "other", "key"]),
    ((None, "full"), ["full"], ["pc", "full", "other", "key"]),
    (("pc", "full"), ["pc", "full"], ["full", "other", "key"]),
])
def test_transform_writes_keys_in_place_and_removes_the_postcode_column(frame, labels, in_columns, columns):
    t = PostcodeTransformer("key", UK, postcode_label=labels[0], full_address_label=labels[1])
    assert t.is_fitted() and t.in_columns == in_columns and t.out_columns == ["key"]
    out = t.transform(frame, produce_nans=True)
    assert out is frame and list(out) == columns and out["key"][0] == "SW1A"
    assert t.inverse_transform(out) is out and list(out) == columns


def test_a_postcode_column_that_is_the_key_column_is_overwritten_not_removed(frame):
    PostcodeTransformer("pc", UK, postcode_label="pc").transform(frame)
    assert list(frame) == ["pc", "full", "other"] and frame["pc"][1] == "EC1A"


def test_refusals_leave_the_frame_as_it_was(frame, monkeypatch):
    original = frame.copy()
    with pytest.raises(KeyError):
        PostcodeTransformer("key", UK, postcode_label="absent", full_address_label="full").transform(frame)

    def broken(df, **kwargs):
        raise RuntimeError("no keys")

    monkeypatch.setattr(orvane.util, "get_postcode_key_from_df", broken)
    with pytest.raises(RuntimeError, match="no keys"):
        PostcodeTransformer("key", UK, postcode_label="pc").transform(frame)
    pd.testing.assert_frame_equal(frame, original)
    for kwargs in ({"name": None}, {"name": "k", "postcode_label": 1}, {"name": "k", "full_address_label": b"x"}):
        with pytest.raises(TypeError, match="has incorrect type"):
            PostcodeTransformer(postcode_regex=UK, **kwargs)
    assert repr(PostcodeTransformer("k", UK)) == \
        'PostcodeTransformer(name="k", postcode_label="None", full_address_label="None")'


def test_address_model_offers_the_postcode_model_the_transformer_is_built_from(frame):
    address = Address("addr", labels=AddressLabels(postcode="pc", full_address="full"))
    address.children[0].extract(frame)
    model = AddressModel(address)
    postcode = model.postcode_model
    assert isinstance(postcode, PostcodeModel) and postcode is model.postcode_model
    assert (postcode.name, postcode.categories) == ("pc", ["EC1A", "SW1A"])

    class Sub(PostcodeTransformer):
        pass

    t = Sub.from_meta(postcode)
    assert type(t) is Sub and t.postcodes == ["EC1A", "SW1A"] and t.in_columns == ["pc", "full"]
    assert postcode.fit(frame) is postcode  # fitted on the keys of the raw columns


def test_postcode_and_gender_models_get_their_transformers_from_the_factory(frame):
    from orvane.metadata.norrit import DataFrameMeta
    from orvane.transformer.child.gender import GenderTransformer
    from orvane.transformer.lomber import DataFrameTransformer

    class GenderStandIn:
        """What the gender transformer reads of a gender model."""

        def __init__(self, meta):
            self.meta, self.name = meta, meta.name

        @property
        def collections(self):
            return {"F": ["Mrs"], "M": ["Mr"]}

    postcode = PostcodeModel(String("pc", categories=["EC1A", "SW1A"]), postcode_regex=UK, postcode_label="pc")
    gender = GenderStandIn(String("title", categories=["Mr", "Mrs"]))

    class Models:
        meta = DataFrameMeta("df", children=[postcode.meta, gender.meta])

        def items(self):
            return [("pc", postcode), ("title", gender)]

    df = frame[["pc"]].assign(title=["Mrs", None, "Mr", "Dr"])
    t = DataFrameTransformer.from_meta(Models()).fit(df)
    assert [type(chain[0]) for chain in t] == [PostcodeTransformer, GenderTransformer]
    t = DataFrameTransformer.from_dict(t.to_dict())
    out = t.transform(df)
    assert out["pc"].tolist() == [2, 1, 0, 0] and out["title"].tolist() == [1, 0, 2, 0]
    back = t.inverse_transform(out)
    assert back["pc"].tolist()[:2] == ["SW1A", "EC1A"] and back["title"].tolist()[::2] == ["F", "M"]
    assert back["title"][[1, 3]].isna().all()
