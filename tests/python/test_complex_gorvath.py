"""The time-series synthesizer: stocks and seattle-weather on the real engine, prefixes, the checks
made before anything is generated, frames read by position, and the model file (same draws in a
fresh process, files that name outside callables or another class refused)."""
import base64
import io
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import torch
from scipy import stats

import sequence_stand_in as stand_in
from dtype_table import all_missing_columns
from orvane.common.yarrel import ModelBinary
from orvane.complex import corvith
from orvane.complex.corvith import IncompatibleSynthesizerVersion
from orvane.complex.gorvath import KelmricSynthesizer
from orvane.config import DeepStateConfig

HERE = os.path.dirname(os.path.abspath(__file__))


def stocks_frame(shared_frame):
    df = shared_frame("stocks.csv")
    df["date"] = pd.to_datetime(df["date"], format="%b %d %Y")
    return df


def months(n, start="2000-01-01"):
    return pd.DataFrame({"date": pd.date_range(start, periods=n, freq="MS")})


@pytest.fixture(scope="module")
def learned():
    """Stocks learned for 300 steps on the real engine, shared by the tests that only
    read it."""
    df = pd.read_csv(os.path.join(HERE, "..", "data", "stocks.csv"))
    df["date"] = pd.to_datetime(df["date"], format="%b %d %Y")
    np.random.seed(0)
    torch.manual_seed(0)
    syn = KelmricSynthesizer(df, "symbol", "date", event_cols=["price"])
    syn.learn(epochs=6, steps_per_epoch=50)
    return df, syn


@pytest.fixture
def engine():
    previous = stand_in.install()
    yield stand_in.StandInEngine
    corvith.register_engine(previous)


def test_stocks_synthesize_series_like_the_real_ones(learned):
    df, syn = learned
    torch.manual_seed(3)
    lags = []
    for _ in range(8):
        out = syn.synthesize(100, df_exogenous=months(100))
        assert list(out.columns) == ["date", "price"]
        assert out.dtypes.to_dict() == df.drop(columns="symbol").dtypes.to_dict()
        assert list(out.index) == list(range(100))
        pd.testing.assert_series_equal(out["date"], months(100)["date"])
        lags.append(out["price"].autocorr(1))
    real = df.groupby("symbol")["price"].apply(lambda s: s.autocorr(1)).mean()
    assert np.mean(lags) > real - 0.25


def test_generated_prices_keep_the_training_shape_range_and_order(learned):
    df, syn = learned
    windows = [w.reset_index(drop=True) for _, w in df.sort_values("date").groupby("symbol").head(100).groupby("symbol")]
    real = pd.concat(windows)["price"]
    # The same model from a file written before generated numbers were mapped: drawn as decoded.
    d = model_dict(syn)
    del d["number_maps"]
    decoded_syn = KelmricSynthesizer.import_model(written(d))
    mapped, decoded = [], []
    for seed in range(15):
        dates = windows[seed % len(windows)][["date"]]
        torch.manual_seed(seed)
        mapped.append(syn.synthesize(len(dates), df_exogenous=dates)["price"].to_numpy())
        torch.manual_seed(seed)
        decoded.append(decoded_syn.synthesize(len(dates), df_exogenous=dates)["price"].to_numpy())
    pooled = np.concatenate(mapped)
    assert real.min() <= pooled.min() and pooled.max() <= real.max()
    span = real.max() - real.min()
    assert pooled.max() >= real.max() - 0.15 * span and pooled.min() <= real.min() + 0.15 * span
    assert 1 - stats.ks_2samp(real, pooled).statistic >= 0.85
    # The map is monotone: every entity's steps keep their order, so their dependence stays (the
    # decoded prices tie at the training minimum, where the inverse clamps them).
    for a, b in zip(mapped, decoded):
        groups = pd.Series(a).groupby(b).agg(["min", "max"])
        assert (groups["max"].to_numpy()[:-1] <= groups["min"].to_numpy()[1:]).all()


def test_identifier_and_prefix_continue_an_entity(learned):
    df, syn = learned
    prefix = df[df["symbol"] == "AAPL"].head(6)[["price"]]
    out = syn.synthesize(10, id="AAPL", df_kelm_ric=prefix, df_exogenous=months(16))
    assert list(out.columns) == ["symbol", "date", "price"]
    assert (out["symbol"] == "AAPL").all()
    # The prefix takes exogenous rows 0..5, the generated steps the rows after them.
    pd.testing.assert_series_equal(out["date"], months(10, "2000-07-01")["date"])
    with pytest.raises(ValueError, match="df_exogenous holds 15 rows, but a prefix of 6 rows and 10 generated"):
        syn.synthesize(10, id="AAPL", df_kelm_ric=prefix, df_exogenous=months(15))


def test_seattle_weather_learns_as_one_long_entity(shared_frame):
    df = shared_frame("seattle-weather.csv")
    df["date"] = pd.to_datetime(df["date"])
    df["station"] = "seattle"
    torch.manual_seed(0)
    np.random.seed(0)
    syn = KelmricSynthesizer(df, "station", "date", event_cols=["precipitation", "temp_max", "temp_min", "wind", "weather"],
                             config=DeepStateConfig(max_time_steps=30), random_windows=40)
    assert len(syn.df_processed) == 40 * 30
    syn.learn(epochs=1, steps_per_epoch=20)
    out = syn.synthesize(30, df_exogenous=df[["date"]].iloc[100:140])
    assert len(out) == 30 and set(out["weather"].dropna()) <= set(df["weather"])


@pytest.mark.parametrize("kwargs, error, message", [
    ({"df_exogenous": None}, ValueError, "Regular KelmricSynthesis requires the column specified by `time_idx`"),
    ({"df_exogenous": pd.DataFrame({"day": range(5)})}, ValueError, r"lacks the exogenous columns \['date'\]"),
    ({"df_exogenous": months(4)}, ValueError, "df_exogenous holds 4 rows"),
    ({"n": np.int64(5)}, TypeError, "Argument 'n' has incorrect type"),
    ({"n": True}, TypeError, "Argument 'n' has incorrect type"),
    ({"expression_rules": ()}, TypeError, "Argument 'expression_rules' has incorrect type"),
], ids=["no-exogenous", "missing-column", "short", "numpy-n", "bool-n", "tuple-rules"])
def test_synthesis_refuses_before_generating(engine, shared_frame, kwargs, error, message):
    syn = KelmricSynthesizer(stocks_frame(shared_frame), "symbol", "date", event_cols=["price"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=1)
    args = {"n": 5, "df_exogenous": months(5)}
    args.update(kwargs)
    given = {k: v.copy() for k, v in args.items() if isinstance(v, pd.DataFrame)}
    with pytest.raises(error, match=message):
        syn.synthesize(**args)
    assert syn._engine.calls == []
    for k, v in given.items():
        pd.testing.assert_frame_equal(args[k], v)


def test_an_identifier_draws_the_constants_df_const_leaves_out_and_keeps_the_given_ones(engine, shared_frame):
    df = stocks_frame(shared_frame)
    df["sector"] = df["symbol"].map({"AAPL": "hw", "IBM": "hw"}).fillna("sw")
    syn = KelmricSynthesizer(df, "symbol", "date", event_cols=["price"], const_cols=["sector"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=1)
    drawn = []
    for seed in (0, 1, 2):
        torch.manual_seed(seed)
        drawn.append(syn.synthesize(5, id="IBM", df_exogenous=months(5))["sector"].tolist())
    assert drawn[0] == drawn[1] == drawn[2] and drawn[0][0] in {"hw", "sw"} and len(set(drawn[0])) == 1
    given = syn.synthesize(5, id="IBM", df_exogenous=months(5), df_const=pd.DataFrame({"sector": ["other"]}))
    assert given["sector"].tolist() == ["other"] * 5
    with pytest.raises(ValueError, match="^df_const holds 2 rows: it gives the entity's constants in one row.$"):
        syn.synthesize(5, id="IBM", df_exogenous=months(5), df_const=pd.DataFrame({"sector": ["hw", "sw"]}))
    exog_cols = []
    syn.exog_cols = exog_cols
    out = syn.synthesize(5, df_exogenous=months(5))
    assert out["sector"].nunique() == 1
    assert exog_cols == [] and syn.const_cols == ["sector"]


def test_an_overwrite_frame_is_never_read_and_the_help_says_so(engine, shared_frame):
    syn = KelmricSynthesizer(stocks_frame(shared_frame), "symbol", "date", event_cols=["price"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=1)
    torch.manual_seed(2)
    plain = syn.synthesize(5, df_exogenous=months(5))
    torch.manual_seed(2)
    given = syn.synthesize(5, df_exogenous=months(5), df_overwrite=pd.DataFrame({"price": [1e6] * 5}))
    pd.testing.assert_frame_equal(given, plain)
    assert "df_overwrite is accepted and never read" in KelmricSynthesizer.synthesize.__doc__


def test_integer_columns_come_back_in_their_own_dtype(engine, shared_frame):
    df = stocks_frame(shared_frame)
    df["volume"] = (df["price"] * 1000).round().astype("int64")
    df["listed"] = df["symbol"].map({"AAPL": 1980, "IBM": 1911}).fillna(1990).astype("int32")
    df["splits"] = pd.array(np.where(np.arange(len(df)) % 4 == 0, None, np.arange(len(df)) % 3), dtype="Int64")
    syn = KelmricSynthesizer(df, "symbol", "date", event_cols=["price", "volume", "splits"], const_cols=["listed"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=2)
    out = syn.synthesize(10, df_exogenous=months(10))
    assert out.dtypes.to_dict() == df.drop(columns="symbol").dtypes.to_dict()
    assert set(out["volume"]) <= set(df["volume"]) and out["listed"].nunique() == 1


def test_bool_and_missing_only_text_columns_come_back_in_their_own_dtype(engine, shared_frame):
    df = stocks_frame(shared_frame)
    df["rising"] = df.groupby("symbol")["price"].diff().fillna(0) > 0
    df["note"] = pd.Series([None] * len(df), dtype=object)
    df["tech"] = df["symbol"].isin(["AAPL", "IBM", "MSFT"])
    syn = KelmricSynthesizer(df, "symbol", "date", event_cols=["price", "rising", "note"], const_cols=["tech"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=2)
    out = syn.synthesize(10, df_exogenous=months(10))
    assert out.dtypes.to_dict() == df.drop(columns="symbol").dtypes.to_dict()
    assert out["note"].isna().all() and out["tech"].nunique() == 1


@pytest.mark.parametrize("stage", ["trained", "imported"])
def test_constants_of_one_value_and_a_given_identifier_come_back_in_their_own_dtype(engine, shared_frame, stage):
    """Every constant holds one value, so the engine generates none of them: they are written back,
    a categorical in its categories and order, as is a categorical identifier given by the caller."""
    df = stocks_frame(shared_frame)
    df["symbol"] = pd.Categorical(df["symbol"])
    df["sex"] = pd.Categorical(["Male"] * len(df), categories=["Male", "Female"])
    df["grade"] = pd.Categorical(["low"] * len(df), categories=["low"], ordered=True)
    df["listed"] = True
    syn = KelmricSynthesizer(df, "symbol", "date", event_cols=["price"], const_cols=["sex", "grade", "listed"],
                             config=DeepStateConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=2)
    if stage == "imported":
        syn = KelmricSynthesizer.import_model(written(model_dict(syn)))
    out = syn.synthesize(10, df_exogenous=months(10), id="IBM")
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    assert set(out["symbol"]) == {"IBM"} and set(out["sex"]) == {"Male"} and set(out["listed"]) == {True}


@pytest.mark.parametrize("stage", ["trained", "imported"])
def test_columns_missing_in_every_row_come_back_missing_in_their_own_dtype(engine, shared_frame, stage):
    """Event and constant columns of each dtype that no row fills (a survival table's patients
    outside the trial)."""
    df = stocks_frame(shared_frame)
    events, constants = all_missing_columns(len(df), "e_"), all_missing_columns(len(df), "c_")
    df = df.assign(**events, **constants)
    syn = KelmricSynthesizer(df, "symbol", "date", event_cols=["price", *events], const_cols=list(constants),
                             config=DeepStateConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=2)
    if stage == "imported":
        syn = KelmricSynthesizer._from_dict(model_dict(syn))
    out = syn.synthesize(10, df_exogenous=months(10))
    assert out.dtypes.to_dict() == df.drop(columns="symbol").dtypes.to_dict()
    assert out[[*events, *constants]].isna().all().all()
    assert out["c_category"].cat.categories.tolist() == ["low", "high"]


def test_exogenous_frame_is_read_by_position(engine, shared_frame):
    syn = KelmricSynthesizer(stocks_frame(shared_frame), "symbol", "date", event_cols=["price"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=1)
    labelled = months(8)
    labelled.index = range(50, 58)
    torch.manual_seed(5)
    a = syn.synthesize(8, df_exogenous=labelled)
    torch.manual_seed(5)
    b = syn.synthesize(8, df_exogenous=months(8))
    pd.testing.assert_frame_equal(a, b)
    assert a["date"].notna().all()
    assert list(labelled.index) == list(range(50, 58))


FRESH = r"""
import sys, numpy as np, pandas as pd, torch
from orvane.complex.gorvath import KelmricSynthesizer
syn = KelmricSynthesizer.import_model(sys.argv[1])
torch.manual_seed(7)
ex = pd.DataFrame({"date": pd.date_range("2000-01-01", periods=12, freq="MS")})
syn.synthesize(12, id="IBM", df_exogenous=ex).to_pickle(sys.argv[2])
"""


def test_export_then_import_in_a_fresh_process_draws_the_same(learned, tmp_path):
    _, syn = learned
    path = tmp_path / "stocks.model"
    with open(path, "wb") as fp:
        syn.export_model(fp)
    out = tmp_path / "fresh.pkl"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", FRESH, str(path), str(out)], check=True, env=env)
    torch.manual_seed(7)
    here = syn.synthesize(12, id="IBM", df_exogenous=months(12))
    pd.testing.assert_frame_equal(pd.read_pickle(out), here)
    again = KelmricSynthesizer.import_model(str(path))
    assert again.event_cols == ["price"] and again.const_cols == [] and again.sample_cols == []
    assert again.config == syn.config and again.config is not syn.config


class _Run:
    def __reduce__(self):
        return (os.system, ("touch " + _Run.marker,))


def model_dict(syn):
    buf = io.BytesIO()
    syn.export_model(buf)
    buf.seek(0)
    return ModelBinary.from_file_or_path(buf).get_model_dict()


def written(d):
    buf = io.BytesIO()
    ModelBinary.from_model_dict(d, title="x").serialize(buf)
    buf.seek(0)
    return buf


def test_a_file_naming_an_outside_callable_runs_nothing(engine, shared_frame, tmp_path):
    syn = KelmricSynthesizer(stocks_frame(shared_frame), "symbol", "date", event_cols=["price"],
                             config=DeepStateConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=1)
    d = model_dict(syn)
    _Run.marker = str(tmp_path / "ran")
    d["df_transformer_id"]["pickle"] = base64.b64encode(pickle.dumps(_Run())).decode()
    with pytest.raises(pickle.UnpicklingError):
        KelmricSynthesizer.import_model(written(d))
    d["df_transformer_id"] = _Run()
    with pytest.raises(Exception, match="os"):
        KelmricSynthesizer.import_model(written(d))
    assert not os.path.exists(_Run.marker)


def test_import_checks_version_then_class(engine, shared_frame):
    syn = KelmricSynthesizer(stocks_frame(shared_frame), "symbol", "date", event_cols=["price"],
                             config=DeepStateConfig(max_time_steps=10))
    d = model_dict(syn)
    assert list(d)[-5:] == ["engine", "clusters", "synthesizer_class", "column_dtypes", "version"]
    assert d["name"] == "statespace_synthesizer" and d["const_cols"] is None and d["config"] is not None
    old = dict(d, version="2.7.9")
    with pytest.raises(IncompatibleSynthesizerVersion, match="Required: >= 2.8"):
        KelmricSynthesizer.import_model(written(old))
    from orvane.complex.brisel import EventSynthesizer
    with pytest.raises(ValueError, match="written by KelmricSynthesizer and cannot be read as EventSynthesizer"):
        EventSynthesizer.import_model(written(d))
    with pytest.raises(AttributeError):
        KelmricSynthesizer.import_model(written(d)).learn(epochs=1, steps_per_epoch=1)


def test_expression_rules_apply_in_order(engine, shared_frame):
    from orvane.metadata.rules.expression import Expression
    from orvane.metadata.rules.node import Column
    syn = KelmricSynthesizer(stocks_frame(shared_frame), "symbol", "date", event_cols=["price"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=1)
    rules = [Expression(Column("double"), "price * 2"), Expression(Column("quad"), "double * 2")]
    out = syn.synthesize(6, df_exogenous=months(6), expression_rules=rules)
    assert list(out.columns) == ["date", "price", "double", "quad"]
    np.testing.assert_allclose(out["quad"], out["price"] * 4)
