"""The histogram model: shares learned from a column, sampled with those shares from NumPy's
global generator, updated with further frames, missing cells at the meta's share."""
import numpy as np
import pandas as pd
import pytest

from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.categorical import String
from orvane.model.exceptions import ModelNotFittedError
from orvane.model.models.histogram import Histogram


def model_of(values, name="c"):
    df = pd.DataFrame({name: values})
    meta = MetaExtractor.extract(df)[name]
    return Histogram(meta=meta).fit(df), df


@pytest.mark.parametrize("values, dtype", [
    (["a", "b", "b", None, "c", "b"], object),
    ([True, False, True, True], bool),
    ([0, 1, 1, 1, 0], np.int64),
], ids=["texts", "booleans", "integer-booleans"])
def test_fit_learns_the_shares_and_the_sample_follows_them(values, dtype):
    model, df = model_of(values)
    counts = df["c"].value_counts(normalize=True)
    assert model._probabilities == pytest.approx(counts.to_dict())
    np.random.seed(0)
    out = model.sample(20000, produce_nans=False)
    assert out["c"].dtype == dtype and out.index.equals(pd.RangeIndex(20000))
    assert out["c"].value_counts(normalize=True).to_dict() == pytest.approx(counts.to_dict(), abs=0.02)


@pytest.mark.parametrize("values", [
    pd.array(["a", "b", None, "b", "c"], dtype="string"),
    pd.Categorical(["a", "b", None, "b"], categories=["c", "b", "a"]),
    pd.Categorical(["low", "high", None], categories=["low", "mid", "high"], ordered=True),
], ids=["string", "category", "ordered-category-with-an-unused-one"])
def test_a_sample_keeps_the_dtype_of_the_fitted_column(values):
    """Also through the stored form; a stored form without a dtype (as written before one was
    kept) samples the texts as objects."""
    model, df = model_of(values)
    d = model.to_dict()
    back = Histogram.from_dict(d)
    for m in (model, back):
        np.random.seed(0)
        out = m.sample(200)["c"]
        assert out.dtype == df["c"].dtype and out.isna().any()
        if isinstance(df["c"].dtype, pd.CategoricalDtype):
            assert out.cat.categories.tolist() == df["c"].cat.categories.tolist()
    old = {k: v for k, v in d.items() if k not in ("dtype", "ordered")}
    assert Histogram.from_dict(old).sample(5)["c"].dtype == object


def test_a_stored_dtype_is_one_the_sample_restores():
    model, _ = model_of(pd.array(["a", "b"], dtype="string"))
    d = model.to_dict()
    with pytest.raises(ValueError, match=r"^The stored dtype of a histogram is 'string' or 'category', got 'int64'\.$"):
        Histogram.from_dict({**d, "dtype": "int64"})
    with pytest.raises(TypeError, match="Argument 'ordered' has incorrect type"):
        Histogram.from_dict({**d, "dtype": "category", "ordered": "yes"})


def test_missing_cells_follow_the_meta_share_and_only_when_asked():
    model, _ = model_of(["a", None, "b", None])
    np.random.seed(1)
    assert model.sample(20000)["c"].isna().mean() == pytest.approx(0.5, abs=0.02)
    state = np.random.get_state()[1].copy()
    model.sample(10, produce_nans=False)
    np.random.seed(1)
    a = model.sample(50)
    np.random.seed(1)
    pd.testing.assert_frame_equal(model.sample(50), a)
    assert not np.array_equal(state, np.random.get_state()[1])


@pytest.mark.parametrize("values", [["a", None, "b", "b", None, "c"], [1, None, 2, 2], [True, None, False]],
                         ids=["texts", "numbers", "booleans"])
def test_sample_is_the_inverse_transform_of_numpys_draws(values):
    """Codes by inverse transform of NumPy's uniforms, then the missing rows of its binomial draws."""
    model, _ = model_of(values)
    cats, shares = zip(*model._probabilities.items())
    np.random.seed(4)
    out = model.sample(5000)["c"]
    np.random.seed(4)
    cum = np.cumsum(shares)
    codes = np.minimum(np.searchsorted(cum, np.random.random_sample(5000) * cum[-1], side="right"), len(cum) - 1)
    missing = np.random.binomial(1, model.nan_freq, 5000) == 1
    expected = pd.Series(pd.Series(list(cats)).to_numpy().take(codes)).where(~missing)
    pd.testing.assert_series_equal(out, expected.rename("c"))
    assert [type(v) for v in out] == [type(v) for v in expected]


def test_update_weighs_the_old_and_the_new_shares_by_their_counts():
    model, _ = model_of(["a", "a", "b", "b"])
    model.update_model(pd.DataFrame({"c": ["c"] * 4 + [None]}))
    assert model._probabilities == pytest.approx({"a": 0.25, "b": 0.25, "c": 0.5})
    assert model._num_values == 8


def test_shares_set_directly_are_sampled_without_a_fit():
    model = Histogram(meta=String("g", categories=["F", "M"], nan_freq=0.0))
    model._probabilities = {"F": 1.0, "M": 0.0}
    assert model.sample(5)["g"].tolist() == ["F"] * 5


def test_an_unfitted_histogram_cannot_sample():
    with pytest.raises(ModelNotFittedError, match=r"^Model \(g\) not fitted$"):
        Histogram(meta=String("g", nan_freq=0.0)).sample(3)


def test_a_column_without_values_samples_only_missing_cells():
    model, _ = model_of([None, None, None])
    assert model.sample(4)["c"].isna().all()


@pytest.mark.parametrize("n, error", [(-1, ValueError), (2.0, TypeError), (np.int32(2), TypeError)])
def test_a_bad_size_is_refused(n, error):
    model, _ = model_of(["a"])
    with pytest.raises(error):
        model.sample(n)


def test_the_stored_form_keeps_the_shares():
    model, _ = model_of(["a", "b", "b"])
    d = model.to_dict()
    assert d["probabilities"] == model._probabilities and d["num_values"] == 3
    back = Histogram.from_dict(d)
    assert back == model
    with pytest.raises(TypeError, match="Argument 'probability' has incorrect type"):
        Histogram.from_dict({**d, "probabilities": {"a": "half"}})
