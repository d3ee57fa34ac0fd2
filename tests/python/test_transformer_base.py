"""The transformer bases and the contract every column transformer the factory hands out keeps."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.factory import MetaExtractor
from orvane.transformer.base import BagOfTransformers, SequentialTransformer, Transformer
from orvane.transformer.child.categorical import CategoricalTransformer
from orvane.transformer.child.dtype import DTypeTransformer
from orvane.transformer.child.nan import NanTransformer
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


def factory_chains(df):
    """The column transformers of every chain the factory builds for a frame."""
    from test_transformer_lomber import FrameModel
    from orvane.transformer.lomber import DataFrameTransformer

    t = DataFrameTransformer.from_meta(FrameModel(MetaExtractor.extract(df)))
    return [child for chain in t for child in chain]


CLASSES = [DTypeTransformer, NanTransformer, QuantileTransformer, StandardScaler, CategoricalTransformer]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_column_transformers_round_trip_the_small_frame(small_frame, cls):
    """Every column transformer works in place on its own column, returns that frame, ignores
    unknown keywords, and its inverse gives the column back with its missing values."""
    df = small_frame
    columns = {DTypeTransformer: ["x", "n", "when", "label", "flag"], NanTransformer: ["x", "when", "label"],
               QuantileTransformer: ["x", "n"], StandardScaler: ["x", "n"], CategoricalTransformer: ["label", "flag"]}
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


def test_the_factory_hands_out_only_these_classes(small_frame):
    from orvane.transformer.child.date import DateTransformer

    assert {type(c) for c in factory_chains(small_frame)} <= set(CLASSES) | {DateTransformer}
