"""The quantile and standard-scaling transformers and their native estimators."""
import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import QuantileTransformer as SkQuantile
from sklearn.preprocessing import StandardScaler as SkScaler

from child_cases import damage_script, outcome, run_cases
from orvane.config import QuantileTransformerConfig, StandardScalerTransformerConfig
from orvane.metadata.base.dovrel import Affine
from orvane.transformer.child.quantile import QuantileTransformer, _QuantileTransformer
from orvane.transformer.child.tovric import StandardScaler, _StandardScaler
from orvane.transformer.exceptions import TransformerNotFitError


def capped_sample(values):
    """The fitted sample written out with NumPy: distinct values, each min(c, N - c) times, at least once."""
    x = np.asarray(values, dtype="float64")
    present = x[~np.isnan(x)]
    distinct, counts = np.unique(present, return_counts=True)
    return np.repeat(distinct, np.maximum(1, np.minimum(counts, len(x) - counts)))


# Columns for parity with scikit-learn 1.2: sizes on both sides of its 10,000-row subsample.
PARITY_COLUMNS = {
    "normal-50k-with-ties": lambda rng: np.where(np.arange(50000) % 7 == 0,
                                                 np.round(rng.normal(size=50000) * 1000),
                                                 rng.normal(size=50000) * 1000),
    "lognormal-3k": lambda rng: rng.lognormal(size=3000),
    "few-values": lambda rng: rng.integers(0, 5, size=800).astype(float),
    "one-row": lambda rng: np.array([4.5]),
}


@pytest.mark.parametrize("distribution", ["normal", "uniform"])
@pytest.mark.parametrize("make", PARITY_COLUMNS.values(), ids=PARITY_COLUMNS.keys())
def test_quantile_estimator_matches_scikit_learn(make, distribution):
    rng = np.random.default_rng(7)
    x = make(rng)
    n_quantiles = min(1000, len(x))
    np.random.seed(11)
    ours = _QuantileTransformer(n_quantiles=n_quantiles, output_distribution=distribution).fit(x)
    np.random.seed(11)
    ref = SkQuantile(n_quantiles=n_quantiles, output_distribution=distribution).fit(x.reshape(-1, 1))
    expected = ref.quantiles_[:, 0].copy()
    if len(x) > 10000:
        # The outer quantiles are the fitted extremes, which a subsample rarely holds.
        expected[0], expected[-1] = x.min(), x.max()
    np.testing.assert_array_equal(ours.quantiles_, expected)
    ref.quantiles_[:, 0] = expected

    probe = np.concatenate([x, [np.nan, x.min() - 1, x.max() + 1]])
    forward = ours.transform(probe)
    np.testing.assert_allclose(forward, ref.transform(probe.reshape(-1, 1))[:, 0], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(ours.inverse_transform(forward),
                               ref.inverse_transform(forward.reshape(-1, 1))[:, 0], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("make", PARITY_COLUMNS.values(), ids=PARITY_COLUMNS.keys())
def test_uniform_inverse_on_and_beside_the_references_matches_scikit_learn(make):
    x = make(np.random.default_rng(3))
    n_quantiles = min(1000, len(x))
    np.random.seed(5)
    ours = _QuantileTransformer(n_quantiles=n_quantiles, output_distribution="uniform").fit(x)
    ref = SkQuantile(n_quantiles=n_quantiles, output_distribution="uniform").fit(x.reshape(-1, 1))
    ref.quantiles_[:, 0] = ours.quantiles_
    refs = ours.references_
    probe = np.concatenate([refs, np.nextafter(refs, -1.0), np.nextafter(refs, 2.0), (refs[1:] + refs[:-1]) / 2])
    probe = probe[(probe >= 0.0) & (probe <= 1.0)]
    np.testing.assert_allclose(ours.inverse_transform(probe), ref.inverse_transform(probe.reshape(-1, 1))[:, 0],
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("with_mean,with_std", [(True, True), (False, True), (True, False)])
def test_scaling_estimator_matches_scikit_learn(with_mean, with_std):
    x = np.random.default_rng(3).normal(size=5000) * 7 + 1e6
    ours = _StandardScaler(with_mean=with_mean, with_std=with_std).fit(x)
    ref = SkScaler(with_mean=with_mean, with_std=with_std).fit(x.reshape(-1, 1))
    np.testing.assert_allclose(ours.transform(x), ref.transform(x.reshape(-1, 1))[:, 0], rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(ours.inverse_transform(ours.transform(x)), x, rtol=1e-12)


@pytest.mark.parametrize(
    "values,expected",
    [
        # 7 zeros, 2 fives, 1 missing: min(7, 3) zeros and min(2, 8) fives.
        ([0.0] * 7 + [5.0] * 2 + [np.nan], [0, 0, 0, 5, 5]),
        # 70 and 30 of 100: 30 copies of each.
        ([1.0] * 70 + [2.0] * 30, [1.0] * 30 + [2.0] * 30),
        # exactly half keeps its full count
        ([1.0] * 5 + [2.0, 3.0, 4.0, 5.0, 6.0], [1.0] * 5 + [2.0, 3.0, 4.0, 5.0, 6.0]),
        # one value in every row: kept once, so a constant column fits
        ([3.0] * 10, [3.0]),
    ],
    ids=["seven-two-one-missing", "seventy-thirty", "exactly-half", "constant"],
)
def test_fit_takes_the_capped_sample(values, expected):
    np.testing.assert_array_equal(capped_sample(values), expected)
    t = QuantileTransformer(name="x").fit(pd.DataFrame({"x": values}))
    assert t._transformer.n_quantiles_ == len(expected)
    references = np.linspace(0, 1, len(expected))
    np.testing.assert_array_equal(t._transformer.quantiles_, np.nanpercentile(expected, references * 100))


def test_quantile_count_is_only_ever_lowered():
    t = QuantileTransformer(name="x")
    t.fit(pd.DataFrame({"x": np.arange(600.0)}))
    assert t._transformer.n_quantiles == 600
    assert repr(t) == 'QuantileTransformer(name="x", n_quantiles=600, output_distribution="normal", noise=None)'
    t.fit(pd.DataFrame({"x": np.arange(5000.0)}))
    assert t._transformer.n_quantiles == 600
    assert QuantileTransformer(name="x").fit(pd.DataFrame({"x": np.arange(1000.0)}))._transformer.n_quantiles == 1000


@pytest.mark.parametrize("cls", [QuantileTransformer, StandardScaler])
def test_constant_column_round_trips(cls):
    df = pd.DataFrame({"x": [2.5] * 6 + [np.nan]})
    t = cls(name="x").fit(df)
    back = t.inverse_transform(t.transform(df.copy()))
    np.testing.assert_array_equal(back["x"].to_numpy(), df["x"].to_numpy())


@pytest.mark.parametrize("cls", [QuantileTransformer, StandardScaler])
@pytest.mark.parametrize(
    "values",
    [
        np.round(np.random.default_rng(1).lognormal(3, 1, size=3000), 2),  # amounts in cents
        1.6e9 + np.random.default_rng(2).integers(0, 3 * 10**7, size=3000).astype(float),  # epoch seconds
    ],
    ids=["amounts", "epoch-seconds"],
)
def test_round_trip_keeps_the_digits_of_float64_columns(cls, values):
    df = pd.DataFrame({"x": values})
    t = cls(name="x").fit(df)
    out = t.transform(df.copy())
    assert out["x"].dtype == "float32"
    back = t.inverse_transform(out)
    assert back["x"].dtype == "float64"
    # float32 resolution of the transformed value, measured on the column's own scale
    scale = values.max() - values.min()
    np.testing.assert_allclose(back["x"], values, rtol=0, atol=2e-6 * scale)
    if cls is QuantileTransformer:
        # the fitted bounds map to the clip points and back to themselves
        assert back["x"].min() == values.min() and back["x"].max() == values.max()


@pytest.mark.parametrize("cls", [QuantileTransformer, StandardScaler])
def test_transform_keeps_nan_positions_and_the_frame_object(cls):
    df = pd.DataFrame({"x": [1.0, np.nan, 3.0, 4.0, np.nan], "other": list("abcde")})
    t = cls(name="x").fit(df)
    out = t.transform(df, unknown_keyword=True)
    assert out is df and out["other"].tolist() == list("abcde")
    assert out["x"].isna().tolist() == [False, True, False, False, True]
    assert t.inverse_transform(out, produce_nans=False) is df
    assert df["x"].isna().tolist() == [False, True, False, False, True]


@pytest.mark.parametrize(
    "noise,values,expected",
    [
        (None, [0.0, 1.0, 2.0, 3.0], None),  # no noise: only negatives set to 0
        (0.5, [0.0, 1.0, 2.0, 3.0], 2.0),    # threshold 4 * noise
    ],
)
def test_inverse_clamps_small_values_of_nonnegative_columns(noise, values, expected):
    np.random.seed(0)
    config = StandardScalerTransformerConfig(noise=noise)
    t = StandardScaler(name="x", config=config).fit(pd.DataFrame({"x": values}))
    probe = pd.DataFrame({"x": t._transformer.transform(np.array([-1.0, 1.5, 1.999, 2.0, 2.5]))})
    back = t.inverse_transform(probe)["x"].to_numpy()
    if expected is None:
        np.testing.assert_allclose(back, [0.0, 1.5, 1.999, 2.0, 2.5])
    else:
        np.testing.assert_allclose(back, [0.0, 0.0, 0.0, 2.0, 2.5])


def test_inverse_sets_nothing_to_zero_when_the_fitted_column_had_a_negative_value():
    t = StandardScaler(name="x").fit(pd.DataFrame({"x": [-1.0, 1.0, 2.0]}))
    probe = pd.DataFrame({"x": t._transformer.transform(np.array([-0.5]))})
    np.testing.assert_allclose(t.inverse_transform(probe)["x"], [-0.5])


def test_noise_comes_from_the_global_generator():
    df = pd.DataFrame({"x": np.arange(50.0)})
    config = QuantileTransformerConfig(noise=0.1)
    runs = []
    for _ in range(2):
        np.random.seed(5)
        t = QuantileTransformer(name="x", config=config).fit(df)
        runs.append((t._transformer.quantiles_, t.transform(df.copy())["x"].to_numpy()))
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    np.testing.assert_array_equal(runs[0][1], runs[1][1])
    assert not np.array_equal(runs[0][0], np.arange(50.0))


@pytest.mark.parametrize(
    "frame,error,match",
    [
        (pd.DataFrame({"x": [np.nan, np.nan]}), ValueError, "every row is missing"),
        (pd.DataFrame({"x": [1.0, np.inf]}), ValueError, "infinite value"),
        (pd.DataFrame({"y": [1.0]}), KeyError, "x"),
    ],
    ids=["all-missing", "infinity", "missing-column"],
)
@pytest.mark.parametrize("cls", [QuantileTransformer, StandardScaler])
def test_fit_refuses_what_it_cannot_scale(cls, frame, error, match):
    with pytest.raises(error, match=match):
        cls(name="x").fit(frame)


@pytest.mark.parametrize("cls", [QuantileTransformer, StandardScaler])
def test_use_before_fit_is_refused(cls):
    with pytest.raises(TransformerNotFitError, match="not fitted yet"):
        cls(name="x").transform(pd.DataFrame({"x": [1.0]}))


@pytest.mark.parametrize("cls", [QuantileTransformer, StandardScaler])
def test_name_must_be_a_text(cls):
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got NoneType\)"):
        cls(name=None)


def test_from_meta_builds_the_class_it_is_called_on():
    class Derived(QuantileTransformer):
        pass

    t = Derived.from_meta(Affine("x"))
    assert type(t) is Derived and t.name == "x"
    assert repr(t).startswith('Derived(name="x", n_quantiles=1000, output_distribution="normal"')
    assert repr(StandardScaler.from_meta(Affine("y"))) == \
        'StandardScaler(name="y", with_mean=True, with_std="True", noise=None)'


def test_set_params_returns_the_estimator_and_checks_its_values():
    est = _QuantileTransformer(n_quantiles=10)
    assert est.set_params(n_quantiles=5) is est and est.n_quantiles == 5
    with pytest.raises(ValueError, match="n_quantiles"):
        est.set_params(n_quantiles=0)


@pytest.mark.parametrize("distribution", ["normal", "uniform"])
@pytest.mark.parametrize("n", [16384, 100_003])
def test_inverse_of_a_long_column_is_that_of_its_rows_one_by_one(distribution, n):
    rng = np.random.default_rng(2)
    ours = _QuantileTransformer(n_quantiles=1000, output_distribution=distribution).fit(rng.lognormal(size=20000))
    forward = rng.normal(size=n) if distribution == "normal" else rng.uniform(size=n)
    forward[::97] = np.nan
    forward[1::101] = 0.0
    forward[2::103] = 1.0
    whole = ours.inverse_transform(forward)
    pieces = np.concatenate([ours.inverse_transform(forward[i:i + 1000]) for i in range(0, n, 1000)])
    np.testing.assert_array_equal(whole, pieces)
    ref = SkQuantile(n_quantiles=1000, output_distribution=distribution).fit(np.zeros((1000, 1)))
    ref.quantiles_, ref.references_ = ours.quantiles_.reshape(-1, 1), ours.references_
    np.testing.assert_allclose(whole, ref.inverse_transform(forward.reshape(-1, 1))[:, 0], rtol=1e-12, atol=1e-12)


# A fitted estimator's arrays as a damaged stored transformer could restore them, then a map through
# them; one child process runs every case, so that a map that reads past an array fails its case
# instead of killing the run.
DAMAGED_SCRIPT = damage_script("""
import numpy as np, pandas as pd
from orvane.transformer.child.quantile import QuantileTransformer
df = pd.DataFrame({"x": np.linspace(-3.0, 40.0, 500)})
""", """
t = QuantileTransformer("x")
t.fit(df)
e = t._transformer
""")

DAMAGED_MESSAGE = ("QuantileTransformer's fitted quantiles_ holds {} values and its references_ {}: a fitted "
                   "estimator holds one reference per quantile, at least one of each.")
DAMAGED = {
    "no quantiles": ("e.quantiles_ = e.quantiles_[:0]", (0, 500)),
    "no references": ("e.references_ = e.references_[:0]", (500, 0)),
    "neither": ("e.quantiles_ = e.quantiles_[:0]; e.references_ = e.references_[:0]", (0, 0)),
    "fewer references": ("e.references_ = e.references_[:3]", (500, 3)),
    "fewer quantiles": ("e.quantiles_ = e.quantiles_[:1]", (1, 500)),
}
DAMAGED_CALLS = {"transform": "t.transform(df.copy())", "inverse": "t.inverse_transform(pd.DataFrame({'x': [0.1, 2.0]}))"}


@pytest.fixture(scope="module")
def damaged_maps():
    return run_cases(DAMAGED_SCRIPT, {(name, call): (DAMAGED[name][0], DAMAGED_CALLS[call])
                                      for name in DAMAGED for call in DAMAGED_CALLS})


@pytest.mark.parametrize("call", DAMAGED_CALLS)
@pytest.mark.parametrize("name", DAMAGED)
def test_maps_through_damaged_fitted_arrays_are_refused(damaged_maps, name, call):
    assert outcome(damaged_maps, (name, call)) == ["ValueError", DAMAGED_MESSAGE.format(*DAMAGED[name][1])]
