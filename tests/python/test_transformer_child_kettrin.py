"""The column-dropping transformers: the new frame of transform, the refused inverse, the
learned constant and its missing share, and the stored form."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.value.categorical import String
from orvane.transformer.child.kettrin import DropColumnTransformer, DropConstantColumnTransformer
from orvane.transformer.exceptions import FittingError, NonInvertibleTransformError, TransformerNotFitError


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})


@pytest.mark.parametrize("cls", [DropColumnTransformer, DropConstantColumnTransformer])
def test_transform_returns_a_new_frame_without_the_column(cls, frame):
    t = cls("a").fit(frame) if cls is DropColumnTransformer else cls("a", constant_value=5).fit(frame)
    out = t.transform(frame, produce_nans=True)
    assert out is not frame and list(out) == ["b"] and list(frame) == ["a", "b"]
    assert list(t.transform(out)) == ["b"]  # a frame without the column: no error
    assert t.out_columns == [] and t.out_columns is not t.out_columns
    for bad in (None, 1):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            cls(bad)


def test_drop_column_has_no_inverse(frame):
    with pytest.raises(NonInvertibleTransformError, match=r"^DropColumnTransformer\(name=a\) is not invertible\.$"):
        DropColumnTransformer("a").inverse_transform(frame)
    assert list(frame) == ["a", "b"]


def test_constant_is_written_back_in_place_or_appended(frame):
    t = DropConstantColumnTransformer("a", constant_value=5).fit(frame)
    out = t.transform(frame)
    assert t.inverse_transform(frame) is frame and frame["a"].tolist() == [5, 5, 5] and list(frame) == ["a", "b"]
    assert list(t.inverse_transform(out)) == ["b", "a"] and out["a"].tolist() == [5, 5, 5]
    assert repr(DropConstantColumnTransformer("a", constant_value="x")) == \
        "DropConstantColumnTransformer(name=a, constant_value=x)"


def test_learned_constant_keeps_the_missing_share():
    df = pd.DataFrame({"a": [7.0] * 6 + [np.nan] * 4})
    t = DropConstantColumnTransformer("a").fit(df)
    assert t._constant_value == 7.0 and t.is_fitted()
    back = t.inverse_transform(t.transform(df), produce_nans=True)["a"]
    assert back.isna().sum() == 4 and set(back.dropna()) == {7.0}
    assert t.inverse_transform(t.transform(df), produce_nans=False)["a"].tolist() == [7.0] * 10


@pytest.mark.parametrize("values", [[1, 2], [np.nan, np.nan], []])
def test_fit_refuses_columns_that_are_not_constant(values):
    t = DropConstantColumnTransformer("a")
    with pytest.raises(FittingError):
        t.fit(pd.DataFrame({"a": pd.Series(values, dtype=float)}))
    assert not t.is_fitted()
    with pytest.raises(TransformerNotFitError,
                       match=r"^DropConstantColumnTransformer\(name=a, constant_value=None\) has not been fit\.$"):
        t.inverse_transform(pd.DataFrame({"b": [1]}))


@pytest.mark.parametrize("categories, constant", [(["x"], "x"), ([], np.nan), (["x", "y"], None)])
def test_from_meta_chooses_the_constant(categories, constant):
    meta = String("a", categories=categories, nan_freq=0.5, num_rows=4)
    t = DropConstantColumnTransformer.from_meta(meta)
    if constant is None:
        assert t._constant_value is None
    elif constant != constant:
        assert np.isnan(t._constant_value) and repr(t).endswith("constant_value=nan)")
    else:
        assert t._constant_value == "x"
        back = t.inverse_transform(pd.DataFrame({"b": range(4)}))  # no fit: the share of the metadata
        assert back["a"].isna().sum() == 2 and set(back["a"].dropna()) == {"x"}


def test_dropped_columns_survive_the_stored_form():
    from orvane.metadata.norrit import DataFrameMeta
    from orvane.transformer.lomber import DataFrameTransformer

    df = pd.DataFrame({"a": ["x", None, "x", "x"], "b": [1.0, 2.0, 3.0, 4.0]})
    meta = DataFrameMeta("df", children=[String("a"), String("b")])
    t = DataFrameTransformer(meta, transformers=[DropConstantColumnTransformer("a")]).fit(df)
    restored = DataFrameTransformer.from_dict(t.to_dict())
    assert restored[0]._constant_value == "x" and restored[0]._nan_freq == 0.25
    back = restored.inverse_transform(restored.transform(df))
    assert back["a"].isna().sum() == 1 and list(back) == ["b", "a"]


def _one_level(values, **kwargs):
    return pd.Series(pd.Categorical(values, **kwargs))


# Columns of one value in their own dtypes, with and without missing cells.
ONE_VALUE_COLUMNS = [
    ("category, a level unused", _one_level(["Male"] * 4, categories=["Male", "Female"])),
    ("category, missing cells", _one_level(["Male", None, "Male", "Male"], categories=["Female", "Male"])),
    ("ordered, one category", _one_level(["low"] * 4, categories=["low"], ordered=True)),
    ("category of numbers", _one_level([3, 3, 3, 3], categories=[1, 3])),
    ("string", pd.Series(["a", "a", None, "a"], dtype="string")),
    ("boolean", pd.Series([True, None, True, True], dtype="boolean")),
]


@pytest.mark.parametrize("column", [c for _, c in ONE_VALUE_COLUMNS], ids=[n for n, _ in ONE_VALUE_COLUMNS])
@pytest.mark.parametrize("made", ["fit", "from_meta"])
def test_a_column_of_one_value_comes_back_in_its_dtype_with_its_categories(column, made):
    df = pd.DataFrame({"a": column, "b": range(4)})
    if made == "fit":
        t = DropConstantColumnTransformer("a").fit(df)
    else:
        t = DropConstantColumnTransformer.from_meta(String("a", categories=list(column.dropna().unique()))).fit(df)
    np.random.seed(0)
    back = t.inverse_transform(t.transform(df))["a"]
    assert back.dtype == column.dtype  # a categorical's dtype compares its categories and order
    assert back.isna().sum() == column.isna().sum()
    assert set(back.dropna()) == set(column.dropna())


def test_a_transformer_stored_before_the_dtype_was_kept_writes_the_constant_as_it_is():
    df = pd.DataFrame({"a": _one_level(["x"] * 3, categories=["x", "y"]), "b": range(3)})
    t = DropConstantColumnTransformer("a").fit(df)
    for kept in ("_orig_dtype", "_orig_categories", "_orig_ordered"):
        del t.__dict__[kept]
    back = t.inverse_transform(t.transform(df))["a"]
    assert back.dtype == object and back.tolist() == ["x"] * 3
