"""The transformer bases and the contract every column transformer the factory hands out keeps."""
import base64
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.factory import MetaExtractor
from orvane.transformer.base import BagOfTransformers, SequentialTransformer, Transformer
from orvane.transformer.child.categorical import CategoricalTransformer
from orvane.transformer.child.dtype import DTypeTransformer
from orvane.transformer.child.nan import InfinityTransformer, NanTransformer
from orvane.transformer.child.quantile import QuantileTransformer
from orvane.transformer.child.tovric import StandardScaler
from orvane.transformer.exceptions import NonInvertibleTransformError


def test_base_text_form_fitted_flag_and_columns():
    t = Transformer("a")
    assert repr(t) == str(t) == "Transformer(name=a)"
    assert not t.is_fitted() and t.fit(pd.DataFrame()) is t and t.is_fitted()
    assert t.in_columns == t.out_columns == ["a"]
    with pytest.raises(NotImplementedError):
        t.transform(pd.DataFrame())
    with pytest.raises(NonInvertibleTransformError, match=r"Transformer\(name=a\) has no inverse"):
        t.inverse_transform(pd.DataFrame())


def test_chain_fits_each_child_on_the_frame_as_the_children_before_left_it():
    df = pd.DataFrame({"x": [1.0, np.inf, np.nan, 4.0], "y": [1, 2, 3, 4]})
    before = df.copy()
    chain = SequentialTransformer("x", transformers=[NanTransformer("x"), QuantileTransformer(name="x")])
    assert chain.fit(df) is chain and chain.is_fitted()
    # the scaler saw the column with its infinity already turned into a missing value
    assert chain[1]._transformer.quantiles_.max() == 4.0
    pd.testing.assert_frame_equal(df, before)
    assert chain.in_columns == ["x"] and chain.out_columns == ["x", "x_nan"]
    back = chain.inverse_transform(chain.transform(df))
    assert list(back.columns) == ["x", "y"] and back["x"].isna().tolist() == [False, True, True, False]


def test_containers_check_their_children_list_and_show_them():
    with pytest.raises(TypeError, match="Argument 'transformers'"):
        BagOfTransformers("df", transformers=(Transformer("a"),))
    bag = BagOfTransformers("df", transformers=[Transformer("a"), NanTransformer("b")])
    assert repr(bag) == 'BagOfTransformers(name=df, transformers=[Transformer(name=a), NanTransformer(name="b")])'
    assert len(bag) == 2 and bag.out_columns == ["a", "b", "b_nan"]


def test_a_child_that_declares_nothing_writes_values():
    class Duck:
        """A duck-typed transformer with columns and no declarations."""
        in_columns = out_columns = ["d"]

    bag = BagOfTransformers("df", transformers=[NanTransformer("b"), Duck(), Transformer("b")])
    assert [(o.name, o.kind) for o in bag.outputs] == [("b", "values"), ("b_nan", "categorical"), ("d", "values")]
    assert [o.name for o in bag.outputs] == bag.out_columns


CLASSES = [DTypeTransformer, NanTransformer, InfinityTransformer, QuantileTransformer, StandardScaler,
           CategoricalTransformer]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_column_transformers_round_trip_the_small_frame(small_frame, cls):
    """Every column transformer works in place on its own column, returns that frame, ignores
    unknown keywords, and its inverse gives the column back with its missing values."""
    df = small_frame
    columns = {DTypeTransformer: ["x", "n", "when", "label", "flag"], NanTransformer: ["x", "when", "label"],
               InfinityTransformer: ["x", "n"], QuantileTransformer: ["x", "n"], StandardScaler: ["x", "n"], CategoricalTransformer: ["label", "flag"]}
    for name in columns[cls]:
        frame = df.copy()
        if cls is DTypeTransformer:
            t = DTypeTransformer.from_meta(MetaExtractor.extract(frame)[name])
        elif cls in (QuantileTransformer, StandardScaler):
            t = cls(name=name)
        else:
            t = cls(name)
        t.fit(frame)
        out = t.transform(frame, unknown=1)
        assert out is frame
        assert all(c in out.columns for c in t.out_columns)
        back = t.inverse_transform(out, produce_nans=True, unknown=1)
        assert back is frame
        np.testing.assert_array_equal(back[name].isna(), df[name].isna(), err_msg=name)
        kept = df[name].notna()
        if df[name].dtype.kind == "f" or cls in (QuantileTransformer, StandardScaler):
            np.testing.assert_allclose(back[name][kept].astype(float), df[name][kept].astype(float), rtol=1e-6, atol=1e-6)
        else:
            assert back[name][kept].tolist() == df[name][kept].tolist(), name


# --- the contract of every transformer the factory hands out -------------------------------------

UK = re.compile(r"([A-Za-z]{1,2}[0-9][A-Za-z0-9]?)\s*[0-9][A-Za-z]{2}")


class GenderStandIn:
    """What the factory and the gender transformer read of a gender model."""

    collections = {"F": ["Mrs", "Ms"], "M": ["Mr"]}

    def __init__(self, meta):
        self.meta, self.name = meta, meta.name


def contract_frame():
    """Eight rows whose columns make the factory hand out each of its transformers: missing
    values in every kind of column that can hold them, both infinities, a constant, a postcode
    and a title."""
    return pd.DataFrame({
        "x": [1.0, np.inf, np.nan, -np.inf, 2.5, 3.0, 4.0, 5.0],
        "n": [1, 2, 3, 4, 5, 6, 7, 8],
        "i": [1, 2, np.nan, 4, 5, 6, 7, 8],
        "when": pd.to_datetime(["2020-01-01", None, "2020-03-01 10:00", "2021-12-31", "2000-02-29", "2001-01-01",
                                "2002-01-01 23:59", "2003-01-01"]),
        "label": ["a", None, "b", "a", "c", "a", "b", "c"],
        "flag": [True, False, True, True, False, True, False, True],
        "same": ["k"] * 8,
        "pc": ["SW1A 1AA", "EC1A 1BB", None, "SW1A 2AA", "EC1A 9ZZ", "M1 1AE", "SW1A 1AA", "x"],
        "title": ["Mrs", "Mr", None, "Ms", "Mr", "Dr", "Mrs", "Mr"],
    })


def contract_transformers(quantile):
    """The fitted data-frame transformer the factory builds for the contract frame."""
    from test_transformer_lomber import FrameModel
    from orvane.config import MetaTransformerConfig
    from orvane.metadata.value.categorical import String
    from orvane.model.models.address import PostcodeModel
    from orvane.transformer.lomber import DataFrameTransformer

    df = contract_frame()
    meta = MetaExtractor.extract(df)
    model = FrameModel(meta)
    model._models["pc"] = PostcodeModel(String("pc", categories=["EC1A", "M1", "SW1A"]), postcode_regex=UK,
                                        postcode_label="pc")
    model._models["title"] = GenderStandIn(meta["title"])
    return DataFrameTransformer.from_meta(model, config=MetaTransformerConfig(quantile=quantile))


def chain_steps():
    """(id, child, the frame as the chain before the child left it) for every child of every
    chain the factory builds, with either scaler."""
    steps = []
    for quantile in (True, False):
        for chain in contract_transformers(quantile):
            frame = contract_frame()
            for k, child in enumerate(chain):
                frame_in = frame.copy()
                child.fit(frame_in.copy())
                steps.append((f"{'quantile' if quantile else 'scaler'}-{chain.name}-{k}-{type(child).__name__}",
                              child, frame_in))
                frame = child.transform(frame_in.copy())
    return steps


STEPS = chain_steps()


def missing_or_infinite(column):
    missing = column.isna().to_numpy()
    if column.dtype.kind == "f":
        missing |= np.isinf(column.to_numpy())
    return missing


def assert_declared_as_written(t, before, out):
    outputs = t.outputs
    assert [o.name for o in outputs] == t.out_columns
    for o in outputs:
        column = out[o.name]
        if o.kind == "continuous":
            assert column.dtype.kind == "f", o
        elif o.kind == "categorical":
            assert column.dtype == "int64" and column.between(0, o.num_categories).all(), o
            if o.missing_of is not None:
                # the last code is written exactly where the column it stands for is missing
                last = (column == o.num_categories).to_numpy()
                np.testing.assert_array_equal(last, missing_or_infinite(before[o.missing_of]), err_msg=str(o))
        else:
            assert o.kind == "values", o


def assert_round_trip(t, before, back):
    # a column written back after being dropped comes last
    assert sorted(back.columns) == sorted(before.columns)
    if type(t).__name__ in ("PostcodeTransformer", "GenderTransformer"):
        return  # their inverse leaves the keys
    for name in t.in_columns:
        a, b = back[name], before[name]
        np.testing.assert_array_equal(a.isna(), b.isna(), err_msg=name)
        kept = b.notna()
        if b.dtype.kind == "M":
            # the date chain writes date texts, of the float32 resolution of the scaled number
            a, b = pd.to_datetime(a[kept]).astype("int64"), b[kept].astype("int64")
            np.testing.assert_allclose(a, b, rtol=0, atol=2e-6 * (b.max() - b.min()), err_msg=name)
        elif b.dtype.kind in "fiu":
            np.testing.assert_allclose(a[kept].astype(float), b[kept].astype(float), rtol=1e-6, atol=1e-5,
                                       err_msg=name)
        else:
            assert a[kept].tolist() == b[kept].tolist(), name


@pytest.mark.parametrize("t, before", [s[1:] for s in STEPS], ids=[s[0] for s in STEPS])
def test_factory_transformers_keep_the_contract(t, before):
    """Each transformer the factory hands out, on the frame as its chain brings it: fitted, it
    writes the outputs it declares; its inverse gives back the frame it was given; its stored
    form restores a transformer that transforms alike."""
    from orvane.transformer.lomber import DataFrameTransformer

    assert t.is_fitted()
    out = t.transform(before.copy(), unknown=1)
    assert_declared_as_written(t, before, out)
    assert_round_trip(t, before, t.inverse_transform(out.copy(), unknown=1))

    stored = {"name": "t", "pickle": base64.b64encode(pickle.dumps(t)).decode()}
    restored = DataFrameTransformer.from_dict(stored)
    assert type(restored) is type(t) and restored == t
    pd.testing.assert_frame_equal(restored.transform(before.copy()), out)


def test_the_contract_covers_every_class_the_factory_hands_out():
    from orvane.transformer.child.date import DateTransformer
    from orvane.transformer.child.gender import GenderTransformer
    from orvane.transformer.child.kettrin import DropConstantColumnTransformer
    from orvane.transformer.child.postcode import PostcodeTransformer

    handed_out = {type(t) for _, t, _ in STEPS}
    assert handed_out == set(CLASSES) | {DateTransformer, DropConstantColumnTransformer, PostcodeTransformer,
                                         GenderTransformer}


def test_a_chain_declares_what_its_last_child_writes():
    chains = {chain.name: chain for chain in contract_transformers(quantile=True)}
    declared = {o.name: (o.kind, o.num_categories, o.missing_of) for o in chains["x"].outputs}
    assert declared == {"x": ("continuous", None, None), "x_inf": ("categorical", 3, None),
                        "x_nan": ("categorical", 2, "x")}
    declared = {o.name: (o.kind, o.num_categories, o.missing_of) for o in chains["when"].outputs}
    assert declared == {"when": ("continuous", None, None), "when_nan": ("categorical", 2, "when"),
                        "when_hour": ("categorical", 24, None), "when_dow": ("categorical", 7, None),
                        "when_day": ("categorical", 31, None), "when_month": ("categorical", 12, None)}
    # the date chain: the parts' transformer keeps the date-time, the number after it is numbers
    assert [o.kind for child in chains["when"][-1] for o in child.outputs if o.name == "when"] == [
        "values", "continuous", "continuous"]
    # before fit from the metadata's categories, the missing code last
    assert [(o.name, o.num_categories, o.missing_of) for o in chains["label"].outputs] == [("label", 4, "label")]
    assert chains["same"].outputs == [] and chains["same"].out_columns == []
