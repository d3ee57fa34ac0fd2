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


# --- the column's type -----------------------------------------------------------------------------

def all_missing(dtype):
    if isinstance(dtype, pd.CategoricalDtype):
        return pd.Series(pd.Categorical([None] * 5, dtype=dtype))
    return pd.Series([None] * 5, dtype=dtype)


TYPES = [object, "string", "boolean", "Int64", "UInt8", "Float64", "timedelta64[ns]", "datetime64[ns]",
         "datetime64[ns, Europe/Berlin]", pd.CategoricalDtype(["low", "high"], ordered=True),
         pd.CategoricalDtype([3, 1])]


@pytest.mark.parametrize("dtype", TYPES, ids=str)
def test_a_column_missing_in_every_row_comes_back_missing_in_its_own_type(dtype):
    """As the factory builds it (the constant from metadata without categories), and from the
    stored form."""
    from orvane.metadata.norrit import DataFrameMeta
    from orvane.transformer.lomber import DataFrameTransformer

    df = pd.DataFrame({"a": all_missing(dtype), "b": np.arange(5.0)})
    t = DropConstantColumnTransformer.from_meta(String("a", categories=[], nan_freq=1.0, num_rows=5))
    frame = DataFrameTransformer(DataFrameMeta("df", children=[String("a"), String("b")]), transformers=[t]).fit(df)
    for f in (frame, DataFrameTransformer.from_dict(frame.to_dict())):
        for produce_nans in (True, False):
            back = f[0].inverse_transform(f.transform(df), produce_nans=produce_nans)["a"]
            pd.testing.assert_series_equal(back, all_missing(dtype), check_names=False)


def test_a_constant_given_by_hand_that_the_column_does_not_hold_is_written_as_given():
    df = pd.DataFrame({"a": pd.Series(["x", "x"], dtype="string")})
    t = DropConstantColumnTransformer("a", constant_value=5).fit(df)
    assert t.inverse_transform(t.transform(df))["a"].tolist() == [5, 5]


@pytest.fixture(scope="module")
def constant_model():
    """The model dictionary of a small tabular synthesizer of an all-missing categorical column."""
    import torch

    from orvane.metadata.factory import MetaExtractor
    from short_learn import tiny_model_dict

    df = pd.DataFrame({"c": all_missing(pd.CategoricalDtype(["low", "high"])).repeat(8).reset_index(drop=True),
                       "x": np.linspace(0.0, 1.0, 40)})
    torch.manual_seed(0)
    return tiny_model_dict(MetaExtractor.extract(df), df)


@pytest.mark.parametrize("attribute, value, said", [
    ("_orig_dtype", "complex128", "'_orig_dtype' is 'complex128', a type no column it learns holds"),
    ("_orig_dtype", 3, "'_orig_dtype' is 3, not a type pandas knows"),
    ("_orig_categories", None, "'_orig_categories' is None, but its '_orig_dtype' 'category' gives the column back in them"),
    ("_orig_categories", ["low", "low"], "'_orig_categories' holds 'low' twice"),
    ("_orig_categories", ["low", None], "'_orig_categories' holds None, a missing value, which no category is"),
    ("_constant_value", "mid", "'_constant_value' is 'mid', which is none of its categories"),
    ("_orig_ordered", "yes", "'_orig_ordered' is 'yes', not True or False"),
], ids=["unlearned-type", "no-text", "no-categories", "twice", "missing-category", "constant-outside", "flag"])
def test_a_stored_type_no_fit_leaves_is_refused_at_import(constant_model, attribute, value, said):
    import base64
    import copy
    import io
    import pickle
    import re

    from orvane.common.yarrel import ModelBinary
    from orvane.complex.tarsk import TarskSynthesizer

    d = copy.deepcopy(constant_model)
    t = pickle.loads(base64.b64decode(d["df_transformer"]["pickle"]))
    step = t._transformers[0]._transformers[0]
    assert isinstance(step, DropConstantColumnTransformer) and step._orig_dtype == "category"
    setattr(step, attribute, value)
    d["df_transformer"]["pickle"] = base64.b64encode(pickle.dumps(t, protocol=3)).decode()
    fp = io.BytesIO()
    ModelBinary.from_model_dict(d).serialize(fp)
    fp.seek(0)
    message = (f"The model file's entry 'df_transformer' holds a DropConstantColumnTransformer at "
               f"._transformers[0]._transformers[0] whose {said}.")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        TarskSynthesizer.import_model(fp)


def test_a_type_that_holds_no_missing_value_is_not_given_missing_cells():
    """A constant that is missing, fitted on a column of NumPy's bool, writes missing values: the
    column is not cast to bool (which makes True of them); and a later fit forgets the type."""
    t = DropConstantColumnTransformer("a", constant_value=np.nan).fit(pd.DataFrame({"a": [True, True]}))
    assert t.inverse_transform(pd.DataFrame({"b": [1, 2]}))["a"].isna().all()
    t = DropConstantColumnTransformer("a", constant_value=np.nan)
    t.fit(pd.DataFrame({"a": pd.Series([None, None], dtype="boolean")}))
    t.fit(pd.DataFrame({"a": [True, True]}))
    assert t.inverse_transform(pd.DataFrame({"b": [1, 2]}))["a"].isna().all()
