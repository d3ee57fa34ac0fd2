"""The event synthesizer: start times and gaps of times sorted within each entity, sample columns
drawn back as real values, overwriting and imputing, taxis on the real engine, and the clusters in
the model file."""
import io
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import torch

import sequence_stand_in as stand_in
from child_cases import outcome, run_cases
from dtype_table import all_missing_columns
from orvane.common.yarrel import ModelBinary
from orvane.complex import corvith
from orvane.complex.brisel import EventSynthesizer
from orvane.config import DeepStateConfig


@pytest.fixture
def engine():
    previous = stand_in.install()
    yield stand_in.StandInEngine
    corvith.register_engine(previous)


def events(times, kind="datetime"):
    t = pd.to_datetime(times) if kind == "datetime" else pd.Series(times, dtype=kind)
    n = len(times)
    df = pd.DataFrame({"id": ["a"] * n, "t": t, "v": np.arange(n, dtype=float), "g": ["x"] * n})
    longer = pd.DataFrame({"id": ["b"] * 6, "t": t.iloc[[0] * 6].to_numpy() if hasattr(t, "iloc") else t[[0] * 6],
                           "v": np.zeros(6), "g": ["y"] * 6})
    return pd.concat([df, longer], ignore_index=True)


@pytest.mark.parametrize("times, kind", [
    (["2020-01-01 10:05", "2020-01-01 10:00", "2020-01-01 10:20", None], "datetime"),
    ([7.5, 2.0, 3.0, np.nan], "float64"),
    ([9, 4, 6, 1], "int64"),
], ids=["datetime", "float", "int"])
def test_start_and_gaps_give_the_sorted_times_back(engine, times, kind):
    df = events(times, kind)
    before = df.copy()
    syn = EventSynthesizer(df, "id", "t", event_cols=["v"], const_cols=["g"],
                           config=stand_in.StandInConfig(max_time_steps=6))
    w = syn.df_processed.loc["a"]
    assert list(w.columns) == ["id", "v", "g", "t_0", "t_diff"]
    gaps = w["t_diff"].fillna(pd.Timedelta(0) if kind == "datetime" else 0)
    rebuilt = (w["t_0"].iloc[0] + gaps.cumsum()).iloc[:3]
    expected = df.loc[df["id"] == "a", "t"].dropna().sort_values()[:3]
    np.testing.assert_array_equal(rebuilt.to_numpy(), expected.to_numpy().astype(rebuilt.dtype))
    assert w["v"].tolist()[:3] == list(df.loc[expected.index, "v"])
    assert w["g"].tolist() == ["x"] * 6  # constants fill the padding rows
    pd.testing.assert_frame_equal(df, before)


def test_event_window_dtypes_do_not_depend_on_padding(engine):
    df = events(["2020-01-01", "2020-01-02", "2020-01-03"])
    df["f"] = np.linspace(0, 1, len(df))
    kw = dict(event_cols=["v"], const_cols=["g"], sample_cols=["g"], config=stand_in.StandInConfig(codes=2))
    padded = EventSynthesizer(df, "id", "t", **kw).df_processed
    exact = EventSynthesizer(df[df["id"] == "b"], "id", "t", **kw).df_processed
    assert padded.dtypes.to_dict() == exact.dtypes.to_dict()


@pytest.mark.parametrize("times, dtype", [
    ([9, 4, 6, 1, 12], "int64"),
    ([9.5, 4.0, 6.25, 1.0, 12.0], "float64"),
    (["2020-01-01 10:05", "2020-01-01 10:00", "2020-01-02", "2020-01-03", "2020-01-04"], "datetime64[ns]"),
], ids=["int", "float", "datetime"])
def test_times_come_back_in_their_own_type_in_order(engine, times, dtype):
    df = events(times, "datetime" if dtype.startswith("datetime") else dtype)
    syn = EventSynthesizer(df, "id", "t", event_cols=["v"], const_cols=["g"],
                           config=stand_in.StandInConfig(max_time_steps=6))
    syn.learn(epochs=1, steps_per_epoch=2)
    out = syn.synthesize(5)
    assert str(out["t"].dtype) == dtype
    assert out["t"].is_monotonic_increasing


def entity_times(kind):
    """Event times whose type the start and gap columns alone do not tell: fractional gaps from
    whole starts, float32, or one timed row per entity (no gap is ever present)."""
    rng = np.random.default_rng(5)
    if kind == "one-row-datetimes":
        return pd.DataFrame({"id": [f"e{i:02d}" for i in range(20)], "t": pd.date_range("2020", periods=20),
                             "v": rng.normal(size=20)})
    rows = []
    for e in range(5):
        times = 10.0 * e + np.concatenate([[0.0], np.cumsum(rng.uniform(0.1, 1.0, 5))])
        rows += [{"id": f"e{e}", "t": t, "v": rng.normal()} for t in times]
    df = pd.DataFrame(rows)
    return df.astype({"t": "float32"}) if kind == "float32" else df


@pytest.mark.parametrize("kind", ["fractional-gaps", "float32", "one-row-datetimes"])
def test_times_come_back_in_the_time_columns_own_type_and_precision(engine, kind):
    df = entity_times(kind)
    syn = EventSynthesizer(df, "id", "t", event_cols=["v"], config=stand_in.StandInConfig(max_time_steps=6))
    syn.learn(epochs=1, steps_per_epoch=2)
    trained = {e: x["t"].to_numpy() for e, x in df.groupby("id")}
    for seed in range(3):
        torch.manual_seed(seed)
        out = syn.synthesize(len(next(iter(trained.values()))))
        assert out["t"].dtype == df["t"].dtype
        # The stand-in replays one trained entity: its times come back, fractions included.
        assert any(np.allclose(out["t"].astype("int64" if kind.endswith("datetimes") else "float64")[:len(t)],
                               t.astype("int64" if kind.endswith("datetimes") else "float64"), rtol=1e-6)
                   for t in trained.values())


def counts_frame(n_entities=4, steps=6):
    """Entities of whole steps: an int64 count and an int32 code per step, an int16 constant, a
    nullable count that holds missing values."""
    rng = np.random.default_rng(1)
    n = n_entities * steps
    return pd.DataFrame({
        "id": np.repeat([f"e{i}" for i in range(n_entities)], steps),
        "t": np.tile(np.arange(steps, dtype=float), n_entities),
        "count": rng.integers(0, 50, n),
        "code": rng.integers(-3, 3, n).astype("int32"),
        "size": np.repeat(rng.integers(1, 9, n_entities), steps).astype("int16"),
        "sparse": pd.array([None if k % 5 == 0 else k for k in range(n)], dtype="Int64"),
        "x": rng.normal(size=n),
    })


def exported(syn):
    buf = io.BytesIO()
    syn.export_model(buf)
    buf.seek(0)
    return ModelBinary.from_file_or_path(buf).get_model_dict()


def learned_at(syn, stage):
    """`syn` learned briefly, and at the stage "imported" rebuilt from its stored form."""
    syn.learn(epochs=1, steps_per_epoch=2)
    return EventSynthesizer._from_dict(exported(syn)) if stage == "imported" else syn


def written(d):
    buf = io.BytesIO()
    ModelBinary.from_model_dict(d).serialize(buf)
    buf.seek(0)
    return buf


@pytest.mark.parametrize("stage", ["trained", "imported"])
def test_integer_columns_come_back_in_their_own_dtype(engine, stage):
    df = counts_frame()
    syn = EventSynthesizer(df, "id", "t", event_cols=["count", "code", "sparse", "x"], const_cols=["size"],
                           config=DeepStateConfig(max_time_steps=6))
    syn = learned_at(syn, stage)
    torch.manual_seed(0)
    out = syn.synthesize(6)
    for name in ("count", "code", "size", "sparse"):
        assert out[name].dtype == df[name].dtype, name
    assert out["x"].dtype == np.float64
    assert set(out["count"]) <= set(df["count"]) and out["size"].nunique() == 1


def flags_frame(n_entities=4, steps=6):
    """Entities with a bool event and a bool constant, text columns (object and string) that hold
    only missing values, and a nullable boolean with missing values (the one column that stays
    nullable)."""
    rng = np.random.default_rng(2)
    n = n_entities * steps
    return pd.DataFrame({
        "id": np.repeat([f"e{i}" for i in range(n_entities)], steps),
        "t": np.tile(np.arange(steps, dtype=float), n_entities),
        "flag": rng.integers(0, 2, n).astype(bool),
        "note": pd.Series([None] * n, dtype=object),
        "memo": pd.array([None] * n, dtype="string"),
        "maybe": pd.array([None if k % 3 == 0 else bool(k % 2) for k in range(n)], dtype="boolean"),
        "open": np.repeat([True, False, True, False], steps)[:n],
        "x": rng.normal(size=n),
    })


@pytest.mark.parametrize("stage", ["trained", "imported"])
@pytest.mark.parametrize("produce_nans", [True, False])
def test_bool_and_missing_only_text_columns_come_back_in_their_own_dtype(engine, stage, produce_nans):
    df = flags_frame()
    syn = EventSynthesizer(df, "id", "t", event_cols=["flag", "note", "memo", "maybe", "x"], const_cols=["open"],
                           config=DeepStateConfig(max_time_steps=6))
    syn = learned_at(syn, stage)
    torch.manual_seed(0)
    out = syn.synthesize(6, produce_nans=produce_nans)
    assert out.dtypes.to_dict() == df.drop(columns="id").dtypes.to_dict()
    assert set(out["flag"]) <= {True, False} and out["open"].nunique() == 1
    assert out["note"].isna().all() and out["memo"].isna().all()


def one_level_frame(n_entities=4, steps=6):
    """A categorical identifier with a level no entity uses, and event and constant columns of which
    one level occurs (an unordered categorical of two levels, an ordered one of a single category)
    or of one truth value."""
    n = n_entities * steps
    sex = pd.Categorical(["Male"] * n, categories=["Male", "Female"])
    grade = pd.Categorical(["low"] * n, categories=["low"], ordered=True)
    return pd.DataFrame({
        "id": pd.Categorical(np.repeat([f"e{i}" for i in range(n_entities)], steps),
                             categories=[f"e{i}" for i in range(n_entities + 1)]),
        "t": np.tile(np.arange(steps, dtype=float), n_entities),
        "sex_event": sex, "grade_event": grade, "sex": sex, "grade": grade,
        "always": np.ones(n, dtype=bool),
        "x": np.random.default_rng(3).normal(size=n),
    })


@pytest.mark.parametrize("stage", ["trained", "imported"])
def test_columns_of_one_level_and_a_given_identifier_come_back_in_their_categories(engine, stage):
    df = one_level_frame()
    syn = EventSynthesizer(df, "id", "t", event_cols=["sex_event", "grade_event", "x"],
                           const_cols=["sex", "grade", "always"], config=DeepStateConfig(max_time_steps=6))
    syn = learned_at(syn, stage)
    torch.manual_seed(0)
    out = syn.synthesize(6, id="e1")
    assert out.dtypes.to_dict() == df.dtypes.to_dict()  # categoricals compare categories and order
    assert set(out["id"]) == {"e1"} and set(out["sex"]) == {"Male"} and set(out["grade_event"]) == {"low"}


@pytest.mark.parametrize("stage", ["trained", "imported"])
def test_columns_missing_in_every_row_come_back_missing_in_their_own_dtype(engine, stage):
    """Event and constant columns of each dtype that no row fills."""
    df = counts_frame()[["id", "t", "x"]]
    events, constants = all_missing_columns(len(df), "e_"), all_missing_columns(len(df), "c_")
    df = df.assign(**events, **constants)
    syn = EventSynthesizer(df, "id", "t", event_cols=["x", *events], const_cols=list(constants),
                           config=DeepStateConfig(max_time_steps=6))
    syn = learned_at(syn, stage)
    torch.manual_seed(0)
    out = syn.synthesize(6)
    assert out.dtypes.to_dict() == df.drop(columns="id").dtypes.to_dict()
    assert out[[*events, *constants]].isna().all().all()
    assert out["e_category"].cat.categories.tolist() == ["low", "high"]


def test_a_file_written_without_the_column_types_loads_and_gives_floats(engine):
    df = counts_frame()[["id", "t", "count"]]
    syn = EventSynthesizer(df, "id", "t", event_cols=["count"], config=DeepStateConfig(max_time_steps=6))
    syn.learn(epochs=1, steps_per_epoch=2)
    d = exported(syn)
    del d["column_dtypes"]
    out = EventSynthesizer._from_dict(d).synthesize(6)
    assert out["count"].dtype == np.float64 and len(out) == 6


@pytest.mark.parametrize("impute, given", [
    (True, {"x": [0.5, 1.0, -5.0, 100.0, np.nan, 0.1234567890123]}),
    (False, {"x": [1.0, 1.0, -5.0, 100.0, 3.0, 1e-9], "count": [3, 7, 1000, -4, 0, 8]}),
], ids=["impute", "no-impute"])
def test_overwritten_positions_hold_exactly_the_given_values(engine, impute, given):
    df = counts_frame()[["id", "t", "count", "x"]]
    syn = EventSynthesizer(df, "id", "t", event_cols=["count", "x"], config=stand_in.StandInConfig(max_time_steps=6))
    syn.learn(epochs=1, steps_per_epoch=2)
    ow = pd.DataFrame(given, index=range(40, 46))
    torch.manual_seed(0)
    out = syn.synthesize(6, df_overwrite=ow, impute=impute)
    for name, values in given.items():
        values = np.asarray(values)
        kept = ~np.isnan(values)
        np.testing.assert_array_equal(out[name].to_numpy()[kept], values[kept])
        assert out[name].notna().all()
    if "count" in given:
        assert out["count"].dtype == np.int64


@pytest.mark.parametrize("roles", [
    dict(event_cols=["v"]),                   # in no role
    dict(event_cols=["v"], exog_cols=["g"]),  # given at synthesis, never generated
], ids=["no-role", "exogenous"])
def test_a_sample_column_the_engine_generates_no_code_for_is_refused_when_built(engine, roles):
    df = events(["2020-01-01", "2020-01-02", "2020-01-03"])
    built = len(engine.instances)
    with pytest.raises(ValueError, match=r"^The sample column 'g' is in none of event_cols and const_cols"):
        EventSynthesizer(df, "id", "t", sample_cols=["g"], config=stand_in.StandInConfig(codes=2), **roles)
    assert len(engine.instances) == built


def weekly(entities=6, weeks=8):
    """Weekly readings, one entity a year, no missing value; the entities 8, 7 and 6 weeks long."""
    rng = np.random.default_rng(0)
    parts = []
    for k in range(entities):
        t = pd.date_range(f"{1970 + k}-01-04", periods=weeks - k % 3, freq="7D")
        parts.append(pd.DataFrame({"station": f"y{1970 + k}", "week": t,
                                   "co2": 320 + k + rng.normal(0, 0.3, len(t))}))
    return pd.concat(parts, ignore_index=True)


@pytest.fixture(scope="module")
def weekly_learned():
    np.random.seed(0)
    torch.manual_seed(0)
    syn = EventSynthesizer(weekly(), "station", "week", event_cols=["co2"], config=DeepStateConfig(max_time_steps=8))
    syn.learn(epochs=1, steps_per_epoch=10)
    return syn


def test_events_end_at_the_learned_end_and_hold_no_invented_missing_value(weekly_learned):
    """Briefly trained, the engine draws the windows' padding (every series value missing) within
    the entity: that is where it ends, and a column that never missed a value misses none."""
    torch.manual_seed(0)
    outs = [weekly_learned.synthesize(12) for _ in range(20)]
    for out in outs:
        assert 1 <= len(out) <= 12
        assert out["co2"].notna().all()
        assert (out["week"].diff().iloc[1:] == pd.Timedelta(days=7)).all()
    assert sum(len(out) for out in outs) > 20


def test_imputed_steps_carry_generated_values(weekly_learned):
    ow = pd.DataFrame({"co2": [np.nan, 400.0] * 4})
    torch.manual_seed(0)
    for _ in range(5):
        out = weekly_learned.synthesize(8, df_overwrite=ow, impute=True)
        assert len(out) == 8 and out["co2"].notna().all()
        assert (out["co2"].iloc[1::2] == 400.0).all() and (out["co2"].iloc[::2] < 400.0).all()


def test_an_entity_ends_at_its_learned_end_and_an_older_file_reads_as_before(engine):
    """The stand-in replays training windows, padding included: each result is one entity's
    events.  A file written before the end was kept gives the padded steps back as before."""
    df = weekly()
    syn = EventSynthesizer(df, "station", "week", event_cols=["co2"], config=stand_in.StandInConfig(max_time_steps=8))
    syn.learn(epochs=1, steps_per_epoch=3)
    torch.manual_seed(0)
    lengths = [len(syn.synthesize(8)) for _ in range(12)]
    assert set(lengths) <= {6, 7, 8} and len(set(lengths)) > 1
    d = syn._get_variables()
    assert d["complete_columns"] == ["co2", "week_diff"]
    del d["complete_columns"]
    older = EventSynthesizer._from_dict(d)
    torch.manual_seed(0)
    outs = [older.synthesize(8) for _ in range(12)]
    assert {len(out) for out in outs} == {8} and any(out["co2"].isna().any() for out in outs)
    d["complete_columns"] = ["co2", "week"]
    with pytest.raises(ValueError, match="'complete_columns'.*names 'week', which is neither an event column"):
        EventSynthesizer._from_dict(d)


def test_time_of_another_type_is_refused(engine):
    df = events(["2020-01-01"] * 2)
    df["t"] = "a text"
    with pytest.raises(TypeError, match="The time column 't' must hold date-times or numbers"):
        EventSynthesizer(df, "id", "t", event_cols=["v"], config=stand_in.StandInConfig())


def taxis_frame(shared_frame):
    df = shared_frame("taxis.csv")
    df["pickup"] = pd.to_datetime(df["pickup"])
    return df[["pickup_zone", "pickup", "pickup_borough", "dropoff_zone", "distance", "fare"]].dropna()


ROLES = dict(event_cols=["distance", "fare", "dropoff_zone"], const_cols=["pickup_borough"],
             sample_cols=["dropoff_zone"])


def test_the_padding_code_keeps_the_windows_odds_of_a_missing_step(engine):
    """Short entities in long windows: most window rows are padding, which every missing-value
    output of the series marks with its last code.  The loss weights must leave the share of
    missing steps the engine learns at the windows' own share, or entities come back too long."""
    rng = np.random.default_rng(3)
    rows = []
    for k, n in enumerate([1, 2, 2, 3, 1, 4, 2, 8]):
        for j in range(n):
            rows.append({"id": f"e{k}", "t": pd.Timestamp("2020-01-01") + pd.Timedelta(hours=int(rng.integers(1, 50)) * (j + 1)),
                         "v": float(rng.normal()), "kind": str(rng.choice(["a", "b", "c"], p=[0.6, 0.3, 0.1]))})
    df = pd.DataFrame(rows)
    syn = EventSynthesizer(df, "id", "t", event_cols=["v", "kind"], config=stand_in.StandInConfig(max_time_steps=8))
    syn.learn(epochs=1, steps_per_epoch=1)
    windows = syn.df_processed
    checked = []
    for output in syn.df_transformer_kelm_ric.outputs:
        if output.missing_of is None:
            continue
        value = syn._engine.df_value_kelm_ric[output.name]
        f = np.asarray(value.frequencies, dtype=float)
        assert f.sum() == pytest.approx(1.0)
        q_missing = windows[output.missing_of].isna().mean()
        assert 0.5 < q_missing < 1
        # The present codes' shares among the window rows, in the proportions of their frequencies.
        q_present = f[1:-1] / f[1:-1].sum() * (1 - q_missing)
        w = 1 / np.sqrt(np.clip(f, 1e-6, None))
        # The weighted cross-entropy's minimiser gives each code a share in proportion to w x q.
        learned = w[-1] * q_missing / (w[-1] * q_missing + (w[1:-1] * q_present).sum())
        assert learned == pytest.approx(q_missing, rel=1e-5), output.name
        checked.append(output.name)
    assert {"v_nan", "t_diff_nan"} <= set(checked) and len(checked) >= 3


@pytest.fixture(scope="module")
def learned():
    here = os.path.dirname(os.path.abspath(__file__))
    df = pd.read_csv(os.path.join(here, "..", "data", "taxis.csv"))
    df["pickup"] = pd.to_datetime(df["pickup"])
    df = df[["pickup_zone", "pickup", "pickup_borough", "dropoff_zone", "distance", "fare"]].dropna()
    np.random.seed(0)
    torch.manual_seed(0)
    syn = EventSynthesizer(df, "pickup_zone", "pickup", config=DeepStateConfig(max_time_steps=20, codes=10),
                           **ROLES)
    syn.learn(epochs=2, steps_per_epoch=50)
    return df, syn


def test_taxis_generate_entities_of_real_values(learned):
    df, syn = learned
    torch.manual_seed(1)
    for _ in range(3):
        out = syn.synthesize(15)
        assert list(out.columns) == ["pickup", "pickup_borough", "dropoff_zone", "distance", "fare"]
        assert out["pickup"].is_monotonic_increasing
        assert out["pickup_borough"].nunique(dropna=False) == 1
        assert set(out["dropoff_zone"].dropna()) <= set(df["dropoff_zone"])
    assert syn.const_cols == ["pickup_borough"] and syn.sample_cols == ["dropoff_zone"]


def test_overwritten_values_are_kept_and_the_callers_frame_is_not_changed(learned):
    df, syn = learned
    ow = pd.DataFrame({"fare": [5.0, np.nan] * 5}, index=range(100, 110))
    given = ow.copy()
    const = pd.DataFrame({"pickup_borough": ["Manhattan"], "pickup_0": [pd.Timestamp("2019-03-02")]})
    out = syn.synthesize(10, id="Midtown Center", df_const=const, df_overwrite=ow, impute=True)
    assert (out["fare"].iloc[::2] == 5.0).all()
    assert (out["pickup_zone"] == "Midtown Center").all()
    pd.testing.assert_frame_equal(ow, given)


@pytest.mark.parametrize("impute, picks, fares", [
    (True, [0, None, 5, None, 9, 0], [7.5, np.nan, np.nan, 12.0, np.nan, np.nan]),
    (False, [0, 3, 5, 3, 9, 0], [7.5, 9.0, 5.0, 12.0, 30.0, 6.5]),
], ids=["impute", "no-impute"])
def test_overwritten_sample_column_takes_its_real_values(learned, impute, picks, fares):
    """A sample column is learned as cluster codes; df_overwrite gives its real values, which
    the engine reads as their codes and the result holds as given."""
    df, syn = learned
    zones = df["dropoff_zone"].drop_duplicates().tolist()
    ow = pd.DataFrame({"dropoff_zone": [None if k is None else zones[k] for k in picks], "fare": fares},
                      index=range(10, 16))
    given = ow.copy()
    torch.manual_seed(2)
    out = syn.synthesize(6, df_overwrite=ow, impute=impute)
    assert len(out) == 6
    kept = ow["dropoff_zone"].notna().to_numpy()
    assert out["dropoff_zone"].to_numpy()[kept].tolist() == ow["dropoff_zone"][kept].tolist()
    fixed = ow["fare"].notna().to_numpy()
    assert out["fare"].to_numpy()[fixed].tolist() == ow["fare"][fixed].tolist()
    # Imputed steps keep generated training values.
    assert set(out["dropoff_zone"]) <= set(zones)
    pd.testing.assert_frame_equal(ow, given)


def test_an_overwritten_sample_value_the_training_column_lacks_is_refused(learned):
    _, syn = learned
    ow = pd.DataFrame({"dropoff_zone": [None, "Atlantis", None]})
    with pytest.raises(ValueError, match="^df_overwrite gives 'Atlantis' for the sample column 'dropoff_zone', a "
                                         "value its training column did not hold.$"):
        syn.synthesize(3, df_overwrite=ow, impute=True)


@pytest.mark.parametrize("given", [
    {"fare": [5.0, np.nan, 6.0]},
    {"dropoff_zone": ["Midtown Center", None, "Midtown Center"]},
    {"distance": [1.0, 2.0, 3.0], "fare": [5.0, 6.0, 7.0], "dropoff_zone": ["Midtown Center", "Midtown Center", None]},
], ids=["number", "sample-column", "third-row"])
def test_a_missing_value_overwritten_without_impute_is_refused_naming_its_column(learned, given):
    _, syn = learned
    ow = pd.DataFrame(given, index=range(7, 10))
    column, row = next((c, int(np.flatnonzero(pd.isna(v))[0])) for c, v in given.items() if pd.isna(v).any())
    with pytest.raises(ValueError, match=rf"^df_overwrite leaves '{column}' missing at row position {row}; without "
                                         r"impute every value it gives is imposed"):
        syn.synthesize(3, df_overwrite=ow)


def test_overwrite_mask_imposes_only_fully_given_outputs(engine, shared_frame):
    syn = EventSynthesizer(taxis_frame(shared_frame), "pickup_zone", "pickup",
                           config=stand_in.StandInConfig(max_time_steps=10), **ROLES)
    syn.learn(epochs=1, steps_per_epoch=1)
    syn.synthesize(4, df_overwrite=pd.DataFrame({"fare": [1.0] * 4}))
    mask = syn._engine.calls[-1]["mask"]
    widths = {name: v.learned_output_size() for name, v in syn._engine.df_value_kelm_ric.items()}
    expected = [name.startswith("fare") for name, w in widths.items() for _ in range(w)]
    assert mask.tolist() == expected and any(expected)


SEEDED = r"""
import sys, numpy as np, pandas as pd, torch
from orvane.complex.brisel import EventSynthesizer
syn = EventSynthesizer.import_model(sys.argv[1])
np.random.seed(0)
state = np.random.get_state()[1].copy()
values = []
for k in ("text id", -5, 10 ** 30):
    drawn = []
    for seed in (0, 1):  # the global generators' state plays no part in an identifier's constants
        torch.manual_seed(seed)
        out = syn.synthesize(3, id=k)
        drawn.append((out["zone"].unique().tolist(), out["site"].unique().tolist()))
    assert drawn[0] == drawn[1], drawn
    values.append(drawn[0])
assert (np.random.get_state()[1] == state).all()
given = syn.synthesize(3, id="text id", df_const=pd.DataFrame({"zone": ["z3"], "site": ["b"]}))
assert set(given["zone"]) == {"z3"} and set(given["site"]) == {"b"}, given
print(values)
"""


def test_constants_of_an_identifier_are_the_same_in_every_process_and_given_ones_kept(tmp_path):
    """An identifier draws the entity's constants (a sample column among them) from draws of its
    own, whatever the global generators hold, and the same in every process; the internal start
    time is drawn too, and df_const's columns are kept as given."""
    rng = np.random.default_rng(0)
    ids = ["text id", -5, 10 ** 30, "other"] * 3
    df = pd.DataFrame({"id": ids, "t": np.arange(12.0), "zone": [f"z{i % 5}" for i in range(12)],
                       "site": [{"text id": "a", -5: "b"}.get(i, "c") for i in ids], "f": rng.normal(size=12)})
    syn = EventSynthesizer(df, "id", "t", event_cols=["f"], const_cols=["zone", "site"], sample_cols=["zone"],
                           config=DeepStateConfig(max_time_steps=3, codes=2))
    syn.learn(epochs=1, steps_per_epoch=2)
    path = tmp_path / "events.model"
    with open(path, "wb") as fp:
        syn.export_model(fp)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    runs = [subprocess.run([sys.executable, "-c", SEEDED, str(path)], env=env, capture_output=True, text=True)
            for _ in range(2)]
    assert [r.returncode for r in runs] == [0, 0], runs[0].stderr[-2000:]
    assert runs[0].stdout == runs[1].stdout
    for zones, sites in eval(runs[0].stdout):
        assert len(zones) == 1 and zones[0] in set(df["zone"])
        assert len(sites) == 1 and sites[0] in set(df["site"])
    # Without an identifier one seed per call keeps the column constant through the entity.
    for _ in range(3):
        out = syn.synthesize(3)
        assert out["zone"].nunique() == 1 and out["zone"].iloc[0] in set(df["zone"])


def test_clusters_travel_in_the_model_file(learned):
    _, syn = learned
    buf = io.BytesIO()
    syn.export_model(buf)
    buf.seek(0)
    d = ModelBinary.from_file_or_path(buf).get_model_dict()
    assert list(d["clusters"]) == ["dropoff_zone"]
    again = EventSynthesizer._from_dict(d)
    assert again.clusters["dropoff_zone"].catmap == syn.clusters["dropoff_zone"].catmap
    torch.manual_seed(4)
    np.random.seed(4)
    a = syn.synthesize(6)
    torch.manual_seed(4)
    np.random.seed(4)
    pd.testing.assert_frame_equal(again.synthesize(6), a)
    del d["clusters"]
    lost = EventSynthesizer._from_dict(d)
    with pytest.raises(ValueError, match="The sample column 'dropoff_zone' has no cluster"):
        lost.synthesize(6)


def test_identifier_that_is_a_sample_column_is_encoded_by_its_code(engine, shared_frame):
    df = taxis_frame(shared_frame)[["pickup_zone", "pickup", "fare"]]
    syn = EventSynthesizer(df, "pickup_zone", "pickup", event_cols=["fare"], sample_cols=["pickup_zone"],
                           config=stand_in.StandInConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=1)
    const = pd.DataFrame({"pickup_0": [pd.Timestamp("2019-03-02")]})
    out = syn.synthesize(4, id="Midtown Center", df_const=const)
    assert (out["pickup_zone"] == "Midtown Center").all()
    code = syn.clusters["pickup_zone"].custmap["Midtown Center"]
    encoded = syn._engine.encoded[-1]
    expected = syn._engine.df_value_id.unify_inputs(
        {"pickup_zone": syn.df_transformer_id.transform(pd.DataFrame({"pickup_zone": [code]}))["pickup_zone"]})
    assert torch.equal(encoded[:, 0, :expected.shape[1]], expected)
    with pytest.raises(KeyError):
        syn.synthesize(4, id="No Such Zone", df_const=const)


# --- event times at the grain of the training times -----------------------------------------------

def day_events(zone, entities=12, steps=10):
    """Events on whole local days (gaps of 1 to 39 days) from early March, across the March change
    of the clocks."""
    rng = np.random.default_rng(0)
    rows = []
    for e in range(entities):
        start = pd.Timestamp("2023-03-01") + pd.Timedelta(days=int(rng.integers(0, 20)))
        for d in np.cumsum(rng.integers(1, 40, steps)):
            rows.append({"id": f"e{e:02d}", "t": start + pd.Timedelta(days=int(d)), "v": float(rng.normal())})
    df = pd.DataFrame(rows)
    if zone is not None:
        df["t"] = df["t"].dt.tz_localize(zone)
    return df


def grain_frame(name, shared_frame):
    if name == "taxis-seconds":
        df = taxis_frame(shared_frame)[["pickup_zone", "pickup", "fare"]]
        df = df[df["pickup_zone"].isin(sorted(set(df["pickup_zone"]))[:40])]
        return df.rename(columns={"pickup_zone": "id", "pickup": "t", "fare": "v"}), "s"
    if name == "seattle-days":
        df = shared_frame("seattle-weather.csv")
        return pd.DataFrame({"id": df["weather"], "t": pd.to_datetime(df["date"]), "v": df["temp_max"]}), "D"
    return day_events({"naive-days": None, "paris-days": "Europe/Paris", "new-york-days": "America/New_York"}[name]), "D"


def learned_events(df):
    np.random.seed(0)
    torch.manual_seed(0)
    syn = EventSynthesizer(df, "id", "t", event_cols=["v"], config=DeepStateConfig(max_time_steps=10))
    syn.learn(epochs=1, steps_per_epoch=20)
    return syn


def drawn_times(syn, seed=1):
    torch.manual_seed(seed)
    np.random.seed(seed)
    return pd.concat([syn.synthesize(10) for _ in range(5)], ignore_index=True)["t"]


def local_times(times):
    times = times.dropna()
    return times.dt.tz_localize(None) if times.dt.tz is not None else times


@pytest.mark.parametrize("name", ["naive-days", "paris-days", "new-york-days", "taxis-seconds", "seattle-days"])
def test_event_times_keep_the_grain_of_the_training_times(name, shared_frame):
    """Times on whole (local) days stay at midnight and whole seconds stay whole (before: 47-98 % of
    the days and 18 % of the taxis' seconds, times such as 2023-04-17 17:28:19.168749668)."""
    df, unit = grain_frame(name, shared_frame)
    out = drawn_times(learned_events(df))
    assert out.dtype == df["t"].dtype
    local = local_times(out)
    assert len(local) > 0 and (local == local.dt.floor(unit)).all()


@pytest.mark.parametrize("zone", ["Europe/Paris", "America/New_York"])
def test_zoned_gaps_are_spans_of_wall_time(engine, zone):
    """A day across the change of the clocks is a calendar day, as the gaps are learned (it was a
    span of 23 hours)."""
    df = day_events(zone)
    syn = EventSynthesizer(df, "id", "t", event_cols=["v"], config=stand_in.StandInConfig(max_time_steps=10))
    gaps = syn.df_processed["t_diff"].dropna()
    assert (gaps == gaps.dt.floor("D")).all()
    starts = syn.df_processed["t_0"].groupby(level=0).first()
    assert starts.dt.tz is not None and (starts == df.groupby("id")["t"].min()).all()


@pytest.fixture(scope="module")
def paris_days():
    syn = learned_events(day_events("Europe/Paris"))
    return syn, exported(syn)


def test_the_grain_travels_in_the_model_file_and_a_file_without_it_reads_as_before(paris_days):
    """A file of an earlier build holds no grain: it synthesizes the times it did, its gaps added to
    the start's instant and left unrounded."""
    syn, d = paris_days
    assert d["time_granularity"] == "day"
    pd.testing.assert_series_equal(drawn_times(EventSynthesizer._from_dict(d)), drawn_times(syn))
    old = dict(d)
    del old["time_granularity"]
    again = EventSynthesizer._from_dict(old)
    assert "time_granularity" not in exported(again)
    local = local_times(drawn_times(again))
    assert (local != local.dt.floor("D")).any()


@pytest.mark.parametrize("value, shown", [("fortnight", "'fortnight'"), (5, "5")])
def test_a_stored_grain_that_is_no_grain_is_refused(paris_days, value, shown):
    d = dict(paris_days[1])
    d["time_granularity"] = value
    with pytest.raises(ValueError, match=rf"^The model file's entry 'time_granularity' is {shown}, not "):
        EventSynthesizer.import_model(written(d))


# The stored event model's cluster of its sample column 'dropoff_zone' (10 centroids), changed as a
# crafted file could change it and written back with the library's writer: the import refuses each,
# naming the entry.  One child process imports them all, so that a crash fails the cases left.
STORED_EVENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "models", "events.model")
CLUSTER_SCRIPT = """
import io, json, sys
import numpy as np
from orvane.common.yarrel import ModelBinary
from orvane.complex.brisel import EventSynthesizer
cases, path = json.loads(sys.argv[1]), sys.argv[2]
for damage in cases:
    d = ModelBinary.from_file_or_path(path).get_model_dict()
    c = d["clusters"]["dropoff_zone"]
    exec(damage)
    buf = io.BytesIO()
    ModelBinary.from_model_dict(d, title="changed").serialize(buf)
    buf.seek(0)
    try:
        syn = EventSynthesizer.import_model(buf)
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]), flush=True)
        continue
    np.random.seed(0)
    syn.synthesize(100)
    print(json.dumps(["imported", ""]), flush=True)
"""

ENTRY = "The model file's entry clusters['dropoff_zone']"
STORED_CLUSTERS = {
    "a code without members": ("c.catmap[0] = []", f"{ENTRY}['catmap'][0] holds no member: the code has no value to draw."),
    "every code without members": ("c.catmap = {k: [] for k in c.catmap}",
                                   f"{ENTRY}['catmap'][0] holds no member: the code has no value to draw."),
    "a code left out": ("del c.catmap[3]", f"{ENTRY}['custmap'] holds 203 values, but the entry 'catmap' lists 180."),
    "a member under another code": ("c.catmap[1].append(c.catmap[0].pop(0))",
                                    f"{ENTRY}['catmap'][1] holds 'Astoria', which the entry 'custmap' does not give "
                                    "this code."),
    "a member listed twice": ("c.catmap[0].append(c.catmap[0][0]); c.custmap.pop(c.catmap[1].pop())",
                              f"{ENTRY}['custmap'] holds 202 values, but the entry 'catmap' lists 203."),
    "a code beyond the book": ("c.catmap[10] = c.catmap.pop(9); c.custmap.update({v: 10 for v in c.catmap[10]})",
                               f"{ENTRY}['catmap'] holds the code 10, not an integer from 0 to 9."),
    "a code of another type": ("c.catmap[9.0] = c.catmap.pop(9)",
                               f"{ENTRY}['catmap'] holds the code 9.0, not an integer from 0 to 9."),
    "members not a list": ("c.catmap[0] = tuple(c.catmap[0])", f"{ENTRY}['catmap'][0] is a tuple, not a list."),
    "no code": ("c.catmap = {}", f"{ENTRY}['catmap'] holds no code."),
    "an unhashable member": ("c.catmap[0][0] = [1]", f"{ENTRY}['catmap'][0] holds a list, which is no value a column "
                             "holds."),
    "no centroid": ("c.book = c.book[:0]", f"{ENTRY}['book'] holds no centroid."),
    "another column's cluster": ("c.idx = 'pickup_zone'",
                                 f"{ENTRY}['idx'] is 'pickup_zone', not the column 'dropoff_zone' it is stored under."),
    "an unfitted cluster": ("del c.__dict__['catmap']",
                            f"{ENTRY} holds a Cluster without its 'catmap': it was never fitted."),
    # The code and its members taken out of both maps alike: the column was still learned with it.
    "a learned code left out": ("[c.custmap.pop(v) for v in c.catmap.pop(3)]",
                                f"{ENTRY}['catmap'] holds no code 3, which the column was learned with (its metadata "
                                "in 'df_meta' lists it)."),
    "a cluster of a column not sampled": ("d['clusters']['fare'] = c",
                                          "The model file's entry 'clusters' holds a cluster of 'fare', which the "
                                          "entry 'sample_cols' does not name."),
}


@pytest.fixture(scope="module")
def stored_cluster_imports():
    return run_cases(CLUSTER_SCRIPT, {name: case[0] for name, case in STORED_CLUSTERS.items()}, STORED_EVENTS)


@pytest.mark.parametrize("name", STORED_CLUSTERS)
def test_import_refuses_a_stored_cluster_its_fit_does_not_write(stored_cluster_imports, name):
    assert outcome(stored_cluster_imports, name) == ["ValueError", STORED_CLUSTERS[name][1]]


def test_a_zoned_time_column_imports_after_a_tabular_model_has_been_imported():
    """The closed set of stored column types is shared by the tabular and the sequence imports: a
    zoned date-time's type must read the same whichever import read the set first."""
    script = """
import io, sys
sys.path.insert(0, {tests!r})
import numpy as np, pandas as pd, torch
from short_learn import learn_briefly
from orvane.complex.tarsk import TarskSynthesizer
import test_complex_brisel as b

_, tabular = learn_briefly(pd.DataFrame({{"x": np.arange(60.0), "c": ["a", "b", "c"] * 20}}), steps=5)
buf = io.BytesIO()
tabular.export_model(buf, "first")
buf.seek(0)
TarskSynthesizer.import_model(buf)
d = b.exported(b.learned_events(b.day_events("Europe/Paris")))
assert d["column_dtypes"]["t"] == "datetime64[ns, Europe/Paris]"
b.EventSynthesizer.import_model(b.written(d))
print("imported")
""".format(tests=os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("imported")
