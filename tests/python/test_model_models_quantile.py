"""The empirical-distribution model: exact for columns of few distinct values, quantiles with
linear interpolation otherwise (parity with NumPy), numbers, integers and date-times, updates,
and a checked stored form."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from orvane.metadata.factory import MetaExtractor
from orvane.model.models.quantile import QuantileModel


def model_of(values, name="v", n_quantiles=1000):
    df = pd.DataFrame({name: values})
    meta = MetaExtractor.extract(df)[name]
    return QuantileModel(meta=meta, n_quantiles=n_quantiles).fit(df), df


def test_the_quantiles_are_numpys_linear_quantiles():
    rng = np.random.default_rng(0)
    values = rng.lognormal(size=5000)
    model, _ = model_of(values, n_quantiles=50)
    assert model._discrete is False
    np.testing.assert_allclose(model._quantiles, np.quantile(values, np.linspace(0, 1, 51)))


def test_a_skewed_column_is_sampled_from_its_own_distribution():
    rng = np.random.default_rng(1)
    values = np.concatenate([rng.exponential(size=4000), 50 + rng.normal(size=1000)])
    model, _ = model_of(values)
    np.random.seed(0)
    out = model.sample(20000)["v"]
    assert stats.ks_2samp(out, values).statistic < 0.03
    assert out.min() >= values.min() and out.max() <= values.max()


def test_few_distinct_values_are_kept_exactly():
    values = [4, 6, 6, 8, 8, 8, 8, 3]
    model, _ = model_of(values)
    assert model._discrete is True and model._quantiles == [3.0, 4.0, 6.0, 8.0]
    np.random.seed(2)
    out = model.sample(20000)["v"]
    assert out.dtype == np.int64 and set(out) == {3, 4, 6, 8}
    assert out.value_counts(normalize=True)[8] == pytest.approx(0.5, abs=0.02)


def test_integers_with_missing_values_come_back_whole_with_nan():
    rng = np.random.default_rng(3)
    values = np.where(rng.random(3000) < 0.2, np.nan, rng.integers(0, 100000, 3000)).astype(float)
    model, _ = model_of(values)
    np.random.seed(0)
    out = model.sample(5000)["v"]
    assert out.dtype == np.float64 and out.isna().mean() == pytest.approx(0.2, abs=0.03)
    assert (out.dropna() == out.dropna().round()).all()
    assert model.sample(10, produce_nans=False)["v"].dtype == np.int64


def test_date_texts_are_read_and_date_times_sampled():
    days = pd.date_range("2001-01-01", periods=2000, freq="D")
    texts = days.strftime("%d/%m/%Y").tolist()
    model, _ = model_of(texts)
    np.random.seed(0)
    out = model.sample(4000)["v"]
    assert out.dtype == "datetime64[ns]"
    assert out.min() >= days[0] and out.max() <= days[-1]
    assert stats.ks_2samp(out.astype("int64"), days.astype("int64")).statistic < 0.05


@pytest.mark.parametrize("zone", ["Europe/Paris", "America/New_York", "UTC"])
def test_zoned_days_are_sampled_as_the_days_of_their_zone(zone):
    """Local midnights across the changes of summer time, learned as the wall times the column
    shows (the metadata's reading of them) and drawn back in the column's zone."""
    days = pd.date_range("2020-01-01", periods=400, freq="D", tz=zone)
    model, _ = model_of(days)
    np.random.seed(0)
    out = model.sample(2000)["v"]
    assert out.dtype == days.dtype and set(out) <= set(days)
    model.update_model(pd.DataFrame({"v": pd.date_range("2021-02-04", periods=100, freq="D", tz=zone)}))
    out = model.sample(2000)["v"]
    local = out.dt.tz_localize(None)
    assert out.dtype == days.dtype
    assert (local == local.dt.floor("D")).all() and local.max() > pd.Timestamp("2021-03-01")


def test_an_update_mixes_the_two_distributions_by_their_counts():
    model, _ = model_of(np.arange(3000, dtype=float), n_quantiles=100)
    model.update_model(pd.DataFrame({"v": np.arange(3000, 4000, dtype=float)}))
    assert model._num_values == 4000
    np.random.seed(0)
    out = model.sample(20000)["v"]
    assert (out >= 3000).mean() == pytest.approx(0.25, abs=0.02)


def test_an_update_of_two_small_columns_stays_exact():
    model, _ = model_of([1, 1, 2])
    model.update_model(pd.DataFrame({"v": [3, 3, 3]}))
    assert model._discrete is True and model._quantiles == [1.0, 2.0, 3.0]
    assert model._cdf == pytest.approx([2 / 6, 3 / 6, 1.0])


def test_the_stored_form_rebuilds_the_same_distribution():
    model, _ = model_of(pd.date_range("2020-01-01", periods=3000, freq="H"))
    back = QuantileModel.from_dict(model.to_dict())
    assert back == model
    np.random.seed(4)
    a = model.sample(30)
    np.random.seed(4)
    pd.testing.assert_frame_equal(back.sample(30), a)


@pytest.mark.parametrize("change", [
    {"cdf": [0.5]},
    {"quantiles": [3.0, 1.0], "cdf": [0.5, 1.0]},
    {"quantiles": ["a", "b"], "cdf": [0.5, 1.0]},
    {"cdf": [0.5, 2.0]},
], ids=["lengths", "descending", "texts", "cdf-above-one"])
def test_a_malformed_stored_distribution_is_refused_where_it_is_read(change):
    model, _ = model_of([1.5, 2.5])
    with pytest.raises((ValueError, TypeError)):
        QuantileModel.from_dict({**model.to_dict(), **change})


def test_n_quantiles_is_checked():
    meta = model_of([1.0])[0].meta
    with pytest.raises(TypeError, match="n_quantiles"):
        QuantileModel(meta=meta, n_quantiles=2.0)
    with pytest.raises(ValueError, match="at least 1"):
        QuantileModel(meta=meta, n_quantiles=0)


# Knots at the float64 limits: a span wider than the largest float, and infinite ends, where a
# plain a + (b - a) * t gives inf or NaN.
@pytest.mark.parametrize("values, n_quantiles", [
    (np.r_[np.linspace(-1e308, 0.0, 1500), np.linspace(0.0, 1e308, 1500)], 1),
    (np.r_[np.linspace(0.0, 1.0, 3000), [np.inf] * 60, [-np.inf] * 40], 1000),
], ids=["span-beyond-float64", "infinite-ends"])
def test_extreme_floats_are_sampled_from_the_column(values, n_quantiles):
    model, _ = model_of(values, n_quantiles=n_quantiles)
    np.random.seed(0)
    out = model.sample(20000)["v"]
    assert not out.isna().any()
    assert out.min() >= values.min() and out.max() <= values.max()
    assert np.isinf(out).mean() == pytest.approx(np.isinf(values).mean(), abs=0.01)
    finite = values[np.isfinite(values)]
    assert stats.ks_2samp(out[np.isfinite(out)], finite).statistic < 0.03


# Integers beyond 2**53 have no float64 of their own: learned and sampled as float64 they would
# come back as neighbours that the column never held.
@pytest.mark.parametrize("values", [
    2**62 + np.array([1, 3, 3, 7, 10]),
    2**53 + np.arange(1, 6000, 2),
], ids=["exact", "quantiles"])
def test_large_integers_keep_their_values(values):
    values = np.asarray(values, dtype=np.int64)
    model, _ = model_of(values)
    np.random.seed(0)
    out = model.sample(2000)["v"]
    assert out.dtype == np.int64
    assert out.min() >= values.min() and out.max() <= values.max()
    if model._discrete:
        assert set(out) <= set(values) and len(set(out)) == len(set(values))
    else:
        assert (out % 2 == 1).mean() > 0.4  # odd and even neighbours both, not multiples of 2**k
    back = QuantileModel.from_dict(model.to_dict())
    np.random.seed(0)
    pd.testing.assert_frame_equal(back.sample(2000), out.to_frame())
