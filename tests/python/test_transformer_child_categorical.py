"""The categorical transformer: codes 1 to n for the fitted categories, 0 for missing, or n + 1
for missing when built from metadata that has seen missing values."""
import numpy as np
import pandas as pd
import pytest

from orvane.transformer.child.categorical import CategoricalTransformer
from orvane.transformer.exceptions import TransformerNotFitError


def test_codes_round_trip_with_missing_values():
    df = pd.DataFrame({"c": ["b", None, "a", "b", np.nan]})
    t = CategoricalTransformer("c").fit(df)
    out = t.transform(df.copy())
    assert out["c"].dtype == "int64" and out["c"].tolist() == [2, 0, 1, 2, 0]
    back = t.inverse_transform(out)
    assert back["c"].tolist()[:4:2] == ["b", "a"] and back["c"].isna().tolist() == [False, True, False, False, True]


def test_a_value_the_fit_did_not_see_is_coded_missing():
    t = CategoricalTransformer("c").fit(pd.DataFrame({"c": ["a", "b"]}))
    assert t.transform(pd.DataFrame({"c": ["c", "a"]}))["c"].tolist() == [0, 1]


@pytest.mark.parametrize("codes", [[1, 3], [-1, 1], [1.5, 1], [np.nan, 1]], ids=["too-large", "negative", "fraction", "nan"])
def test_inverse_refuses_what_is_no_code(codes):
    t = CategoricalTransformer("c").fit(pd.DataFrame({"c": ["a", "b"]}))
    df = pd.DataFrame({"c": codes})
    with pytest.raises(ValueError, match="no category code"):
        t.inverse_transform(df)
    assert df["c"].tolist()[1] == codes[1]


def test_use_before_fit_is_refused():
    with pytest.raises(TransformerNotFitError):
        CategoricalTransformer("c").transform(pd.DataFrame({"c": ["a"]}))


# --- missing values as a category of their own ------------------------------------------------------

MISSING = pd.DataFrame({"c": ["b", None, "a", "b", np.nan]})


def meta_of(column):
    from orvane.metadata.factory import MetaExtractor

    return MetaExtractor.extract(pd.DataFrame({"c": column}))["c"]


def built(how):
    """The transformer of column c: by name, or from the metadata of a frame with or without
    missing values."""
    if how == "name":
        return CategoricalTransformer("c")
    return CategoricalTransformer.from_meta(meta_of(MISSING["c"] if how == "meta with missing" else ["a", "b"]))


@pytest.mark.parametrize(
    "how, codes, filled",
    [
        # the plain coding: missing values share code 0 and come back missing whatever produce_nans says
        ("name", [2, 0, 1, 2, 0], np.nan),
        ("meta without missing", [2, 0, 1, 2, 0], np.nan),
        # a code of their own after the two categories; without produce_nans the most frequent category
        ("meta with missing", [2, 3, 1, 2, 3], "b"),
    ],
)
@pytest.mark.parametrize("produce_nans", [True, False])
def test_round_trip_by_how_the_transformer_was_built(how, codes, filled, produce_nans):
    t = built(how).fit(MISSING)
    out = t.transform(MISSING.copy())
    assert out["c"].dtype == "int64" and out["c"].tolist() == codes
    back = t.inverse_transform(out, produce_nans=produce_nans)["c"]
    fill = np.nan if produce_nans else filled
    pd.testing.assert_series_equal(back, pd.Series(["b", fill, "a", "b", fill], name="c", dtype=object))


def test_unseen_values_still_code_as_zero_beside_the_missing_code():
    t = built("meta with missing").fit(MISSING)
    assert t.transform(pd.DataFrame({"c": ["z", None, "a"]}))["c"].tolist() == [0, 3, 1]
    back = t.inverse_transform(pd.DataFrame({"c": [0, 3, 1]}), produce_nans=False)["c"].tolist()
    assert back == ["b", "b", "a"]
    with pytest.raises(ValueError, match=r"holds 4\.0, which is no category code \(0 to 3\)"):
        t.inverse_transform(pd.DataFrame({"c": [4]}))


@pytest.mark.parametrize(
    "fit_column, expected",
    [
        (["b", "a", None, "a", "b"], "a"),  # a tie goes to the first category in category order
        (["b", "c", "c", None, "a"], "c"),
        ([None, None], None),  # nothing to write: the cells stay missing
    ],
    ids=["tie", "most-frequent", "no-value"],
)
def test_without_produce_nans_the_most_frequent_category_fills(fit_column, expected):
    t = CategoricalTransformer.from_meta(meta_of(["a", None])).fit(pd.DataFrame({"c": pd.Series(fit_column, dtype=object)}))
    missing_code = len(t.categories) + 1
    back = t.inverse_transform(pd.DataFrame({"c": [missing_code]}), produce_nans=False)["c"].tolist()
    assert pd.isna(back[0]) if expected is None else back == [expected]


def test_stored_forms_old_and_new():
    """A transformer stored before the missing category existed (its state holds no
    missing_category) loads with the plain coding; one stored with it keeps its own code."""
    import pickle

    old = CategoricalTransformer.__new__(CategoricalTransformer)
    old.__dict__.update({"name": "c", "_fitted": True, "categories": ["a", "b"]})
    loaded = pickle.loads(pickle.dumps(old))
    assert loaded.missing_category is False
    assert loaded.transform(MISSING.copy())["c"].tolist() == [2, 0, 1, 2, 0]

    new = pickle.loads(pickle.dumps(built("meta with missing").fit(MISSING)))
    out = new.transform(MISSING.copy())
    assert out["c"].tolist() == [2, 3, 1, 2, 3]
    assert new.inverse_transform(out, produce_nans=False)["c"].tolist() == ["b", "b", "a", "b", "b"]


# --- columns of texts are coded natively: the same as pandas' categorical coding -------------------

def pandas_coding(fit, values, own_missing):
    """Categories, codes and most frequent category as pandas' categorical coding gives them."""
    categorical = pd.Categorical(pd.Series(fit, dtype=object))
    categories = list(categorical.categories)
    codes = pd.Categorical(pd.Series(values, dtype=object), categories=categories).codes.astype("int64") + 1
    if own_missing:
        codes = np.where(pd.isna(pd.Series(values, dtype=object)), len(categories) + 1, codes)
    counts = np.bincount(categorical.codes[categorical.codes >= 0], minlength=len(categories))
    top = categories[int(np.argmax(counts))] if categories else None
    return categories, codes.tolist(), top


TEXT_COLUMNS = [
    (["b", "a", "c", "a"], ["a", "b", "z", "c"]),                               # an unseen text
    (["é", "e", "Z", "a", "ß", "日本", "e"], ["日本", "ß", "a"]),                 # Python's order of str
    (["b", None, np.nan, pd.NA, "a", "b"], [None, "b", np.nan, pd.NA, "x"]),    # every missing marker
    ([None, np.nan], ["a", None]),                                               # no category at all
    (["b", "a", "a", "b"], ["a"]),                                               # a tie: the first in order
    ([1, "a", 2.5, "a"], ["a", 1, 2.5, "b"]),                                    # not texts: pandas decides
]


@pytest.mark.parametrize("fit, values", TEXT_COLUMNS, ids=["unseen", "unicode", "missing", "empty", "tie", "mixed"])
@pytest.mark.parametrize("dtype", [object, "string"])
@pytest.mark.parametrize("own_missing", [False, True])
def test_texts_are_coded_as_pandas_codes_them(fit, values, dtype, own_missing):
    if dtype == "string" and any(not isinstance(v, str) and not pd.isna(v) for v in fit + values):
        pytest.skip("a string column holds texts only")
    t = CategoricalTransformer("c")
    t.missing_category = own_missing
    t.fit(pd.DataFrame({"c": pd.Series(fit, dtype=dtype)}))
    categories, codes, top = pandas_coding(fit, values, own_missing)
    assert t.categories == categories
    if own_missing:
        assert t.most_frequent_category == top
    out = t.transform(pd.DataFrame({"c": pd.Series(values, dtype=dtype)}))
    assert out["c"].dtype == "int64" and out["c"].tolist() == codes


TRUTH_COLUMNS = [
    ("boolean", [True, False, None, True], [False, None, True, pd.NA]),
    ("boolean", [True, True, None], [False, True, None]),  # False unseen
    ("boolean", [None, None], [True, None]),                # no category at all
    ("bool", [False, True, False], [True, None, False]),    # categories fitted as Python's truth values
]


@pytest.mark.parametrize("fit_dtype, fit, values", TRUTH_COLUMNS, ids=["both", "unseen", "empty", "fitted-as-bool"])
@pytest.mark.parametrize("own_missing", [False, True])
def test_truth_values_are_coded_as_pandas_codes_them(fit_dtype, fit, values, own_missing):
    t = CategoricalTransformer("c")
    t.missing_category = own_missing
    t.fit(pd.DataFrame({"c": pd.Series(fit, dtype=fit_dtype)}))
    column = pd.Series(values, dtype="boolean")
    codes = pd.Categorical(column, categories=t.categories).codes.astype("int64") + 1
    if own_missing:
        codes = np.where(column.isna(), len(t.categories) + 1, codes)
    out = t.transform(pd.DataFrame({"c": column}))
    assert out["c"].dtype == "int64" and out["c"].tolist() == codes.tolist()


# --- the inverse on whole frames ------------------------------------------------------------------


def census_like(rows=2000, seed=0):
    rng = np.random.default_rng(seed)
    pick = lambda values, p=None: rng.choice(np.array(values, dtype=object), size=rows, p=p)
    return pd.DataFrame({
        "workclass": pick(["Private", "Self-emp", "Federal-gov", None], [0.7, 0.15, 0.1, 0.05]),
        "sex": pick(["Male", "Female"]),
        "income": pick(["<=50K", ">50K"], [0.75, 0.25]),
        "age": rng.integers(17, 90, rows),
    })


def shared_frame(name):
    import os

    path = os.path.join(os.path.dirname(__file__), "..", "data", name + ".csv")
    return pd.read_csv(path)


@pytest.mark.parametrize("frame", ["census-like", "titanic", "taxis"])
@pytest.mark.parametrize("codes_as", ["float64", "int64", "float64 of one block", "float32"])
def test_inverse_gives_the_column_back_as_pandas_would(frame, codes_as):
    df = census_like() if frame == "census-like" else shared_frame(frame)
    texts = [c for c in df.columns if df[c].dtype == object]
    assert texts
    coded = pd.DataFrame(index=pd.RangeIndex(len(df)) * 3 + 7)
    transformers = {}
    for c in texts:
        transformers[c] = CategoricalTransformer(c).fit(df)
        coded[c] = transformers[c].transform(df[[c]].copy())[c].to_numpy()
    if codes_as == "float64 of one block":
        # one two-dimensional block: each column a strided view of it
        coded = pd.DataFrame(coded.to_numpy(dtype="float64"), index=coded.index, columns=coded.columns)
    else:
        coded = coded.astype(codes_as)
    codes = {c: coded[c].to_numpy() for c in texts}
    back = coded
    for c in texts:
        back = transformers[c].inverse_transform(back)
    for c in texts:
        expected = df[c].astype(object).where(df[c].notna(), np.nan)
        expected.index = coded.index
        pd.testing.assert_series_equal(back[c], expected, check_exact=True)
        assert not np.shares_memory(back[c].to_numpy(), codes[c])


# --- the metadata's categories that the fitted column lacks ----------------------------------------

@pytest.mark.parametrize(
    "meta_values, fit_values, expected",
    [
        (["low", "mid", "high", "top"], ["low", "high", "mid"], ["high", "low", "mid", "top"]),
        ([0.5, 1.5, "b"], ["0.5", "b"], ["0.5", "1.5", "b"]),  # the texts the dtype step writes
        ([False, True], [True, True], [False, True]),
        # as many as the metadata counts: nothing is added
        (["a", "b"], ["a", "c"], ["a", "c"]),
        # a union of another count than the metadata's keeps the fitted categories
        (["a", "b", "c"], ["x", "y"], ["x", "y"]),
    ],
    ids=["unused-level", "number-texts", "truth-values", "as-many", "another-count"],
)
def test_the_metadata_categories_a_column_lacks_keep_their_codes(meta_values, fit_values, expected):
    """The engine is built for the metadata's count of categories before anything is fitted; the
    fitted codes are that many, so that a written model imports and every code has its category."""
    from orvane.metadata.value.categorical import String
    meta = String("c")
    meta.extract(pd.DataFrame({"c": pd.Series(meta_values, dtype=object)}))
    t = CategoricalTransformer.from_meta(meta)
    column = pd.Series(fit_values, dtype="string" if isinstance(fit_values[0], str) else "bool")
    t.fit(pd.DataFrame({"c": column}))
    assert t.categories == expected
    assert [o.num_categories for o in t.outputs] == [len(expected)]
    codes = pd.DataFrame({"c": np.arange(1, len(expected) + 1)})
    assert t.inverse_transform(codes)["c"].tolist() == expected
