"""The state-space base: windows from whole-frame operations against the per-entity recipe, the
training arrays, the configuration record left as the caller gave it, and the base's checks."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import torch

import sequence_stand_in as stand_in
from orvane.complex import corvith
from orvane.complex.corvith import StateSpaceSynthesizer, _training_arrays, _window_frame
from orvane.complex.gorvath import KelmricSynthesizer
from orvane.config import DeepStateConfig

DUPLICATES = "Input DataFrame contains duplicate columns. Ensure each column has a unique name."


@pytest.fixture
def engine():
    stand_in.StandInEngine.instances.clear()
    previous = stand_in.install()
    yield stand_in.StandInEngine
    corvith.register_engine(previous)


def recipe(df, id_idx, max_time_steps, random_windows=0, constant_fill=False, const_cols=(), pad=True):
    """The per-entity recipe the windows stand for: group, cut, pad (filling constants), draw
    offsets 0..n-T inclusive one window at a time, stack."""
    T = min(df.groupby(id_idx).size().max(), max_time_steps)

    def padded(x):
        extra = pd.DataFrame(index=range(len(x), T), columns=x.columns)
        extra[id_idx] = x[id_idx].iloc[0]
        if constant_fill:
            for c in const_cols:
                present = x[c].dropna()
                extra[c] = present.iloc[0] if len(present) else np.nan
        return pd.concat([x.reset_index(drop=True), extra])

    def one(x):
        n = len(x)
        if not pad:
            return [x]
        if random_windows == 0:
            return [x.iloc[:T] if n >= T else padded(x)]
        out = []
        for _ in range(random_windows):
            if n > T:
                o = np.random.randint(0, n - T + 1)
                out.append(x.iloc[o:o + T])
            else:
                out.append(x if n == T else padded(x))
        return out

    parts, keys = [], []
    for key, x in df.groupby(id_idx):
        windows = [w.reset_index(drop=True) for w in one(x)]
        block = pd.concat(windows, ignore_index=True)
        block.index = pd.Index(list(range(T)) * len(windows) if pad else range(len(x)), name="_step")
        parts.append(block)
        keys.append(key)
    return pd.concat(parts, keys=keys, names=[id_idx, "_step"])


@pytest.fixture
def entities():
    rng = np.random.default_rng(3)
    rows = []
    for name, n in [("c", 8), ("a", 3), ("b", 5), ("d", 12)]:
        for k in range(n):
            rows.append({"id": name, "x": float(rng.normal()), "k": int(k), "b": bool(k % 2),
                         "c": np.nan if k == 0 else {"a": 4.0, "b": 7.0, "c": 1.0, "d": 2.0}[name]})
    rows.append({"id": None, "x": 0.0, "k": 0, "b": False, "c": 0.0})
    return pd.DataFrame(rows)


@pytest.mark.parametrize("max_time_steps, random_windows, constant_fill, pad", [
    (10, 0, False, True),   # the short entities padded, the longest cut to 10
    (5, 0, False, True),    # cut, exact and padded entities
    (5, 0, True, True),     # constants filled from the first present value
    (5, 3, False, True),    # random windows, offsets up to n - T
    (20, 2, True, True),    # no entity longer than T: every window the same rows
    (5, 3, False, False),   # no windows: every row kept once
], ids=["pad", "cut-exact-pad", "constant-fill", "random", "random-short", "unpadded"])
def test_windows_match_the_per_entity_recipe(entities, max_time_steps, random_windows, constant_fill, pad):
    before = entities.copy()
    np.random.seed(11)
    expected = recipe(entities, "id", max_time_steps, random_windows, constant_fill, ["c"], pad)
    np.random.seed(11)
    got = _window_frame(entities, "id", max_time_steps, pad, random_windows, constant_fill, ["c"])
    pd.testing.assert_frame_equal(got, expected, check_dtype=False, check_index_type=False)
    pd.testing.assert_frame_equal(entities, before)


def test_window_dtypes_do_not_depend_on_padding(entities):
    long_only = entities[entities["id"] == "d"]
    padded = _window_frame(entities, "id", 12, True, 0, False, [])
    unpadded = _window_frame(long_only, "id", 12, True, 0, False, [])
    assert padded.dtypes.to_dict() == unpadded.dtypes.to_dict()
    assert padded["k"].dtype == np.float64 and str(padded["b"].dtype) == "boolean"


def test_random_offsets_reach_the_last_start():
    df = pd.DataFrame({"id": ["a"] * 6, "x": np.arange(6.0)})
    np.random.seed(0)
    got = _window_frame(df, "id", 5, True, 200, False, [])
    starts = got["x"].to_numpy()[::5]
    assert set(starts) == {0.0, 1.0}


@pytest.mark.parametrize("df, random_windows, message", [
    (pd.DataFrame({"id": [None, None], "x": [1.0, 2.0]}), 0, "no entity"),
    (pd.DataFrame({"id": [], "x": []}), 0, "no entity"),
    (pd.DataFrame({"id": ["a"], "x": [1.0]}), -1, "random_windows must be 0 or more"),
], ids=["no-identifier", "no-rows", "negative-windows"])
def test_windows_refuse_frames_without_windows(df, random_windows, message):
    with pytest.raises(ValueError, match=message):
        _window_frame(df, "id", 5, True, random_windows, False, [])


def test_training_arrays_shapes_and_row_minimum():
    df = pd.DataFrame({
        "s": np.arange(6, dtype=np.float32),
        "e": pd.array([1, None, 3, None, None, None], dtype="Int64"),
        "i": np.array([5, 2, 9, 4, 4, 1], dtype=np.int64),
        "text": list("abcdef"),
    })
    arrays = _training_arrays(df, ["s"], ["e", "i"], 3)
    assert set(arrays) == {"s", "e", "i"}
    assert arrays["s"].shape == (2, 3) and arrays["s"].dtype == np.float32
    np.testing.assert_array_equal(arrays["e"], [[1.0], [np.nan]])
    np.testing.assert_array_equal(arrays["i"], [[2], [1]])
    assert arrays["i"].dtype == np.int64
    with pytest.raises(ValueError, match="no whole number of windows"):
        _training_arrays(df, ["s"], [], 4)


def test_bare_base_has_no_windows():
    df = pd.DataFrame({"id": ["a"], "t": [1.0]})
    with pytest.raises(NotImplementedError):
        StateSpaceSynthesizer(df, "id", "t", config=stand_in.StandInConfig())


@pytest.mark.parametrize("kwargs, name", [
    ({"id_idx": None}, "id_idx"),
    ({"time_idx": 3}, "time_idx"),
    ({"event_cols": ("x",)}, "event_cols"),
    ({"const_cols": "x"}, "const_cols"),
    ({"exog_cols": {}}, "exog_cols"),
    ({"associations": ()}, "associations"),
    ({"random_windows": 1.0}, "random_windows"),
    ({"random_windows": True}, "random_windows"),
], ids=lambda v: str(v))
def test_construction_checks_types_first(engine, kwargs, name):
    df = pd.DataFrame({"id": ["a", "a"], "t": [1.0, 2.0], "x": [1.0, 2.0]})
    args = dict(df=df, id_idx="id", time_idx="t", event_cols=["x"])
    args.update(kwargs)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        KelmricSynthesizer(**args)


def stocks(shared_frame):
    df = shared_frame("stocks.csv")
    df["date"] = pd.to_datetime(df["date"], format="%b %d %Y")
    return df


def test_configuration_record_is_never_written(engine, shared_frame):
    df = stocks(shared_frame)
    config = DeepStateConfig(max_time_steps=20)
    first = KelmricSynthesizer(df, "symbol", "date", event_cols=["price"], config=config)
    second = KelmricSynthesizer(df, "symbol", "date", event_cols=["price"], config=config)
    assert config == DeepStateConfig(max_time_steps=20)
    assert first.config is config and first._engine.engine_config is config
    # The date in the exogenous part is learned and transformed as a continuous value only.
    assert list(first._engine.df_value_exog._values) == list(second._engine.df_value_exog._values) == ["date"]
    assert first.df_transformer_exog.out_columns == ["date"]
    assert first.df_meta["date"].num_rows == 20


def test_learn_leaves_the_windows_untransformed(engine, shared_frame):
    df = stocks(shared_frame)
    df["note"] = "text in no role"
    df["volume"] = pd.array(np.arange(len(df)) % 7, dtype="Int64")
    df["up"] = df.groupby("symbol")["price"].diff().fillna(0) > 0
    syn = KelmricSynthesizer(df, "symbol", "date", event_cols=["price", "volume", "up"],
                             config=stand_in.StandInConfig(max_time_steps=30))
    windows = syn.df_processed.copy()
    syn.learn(epochs=1, steps_per_epoch=2)
    syn.learn(epochs=1, steps_per_epoch=2)
    pd.testing.assert_frame_equal(syn.df_processed, windows)
    batch = syn._engine.batches[0]
    assert "note" not in batch
    assert tuple(batch["price"].shape) == (4, 30) and tuple(batch["symbol"].shape) == (4, 1)
    assert all(t._fitted for t in (syn.df_transformer_id, syn.df_transformer_const,
                                   syn.df_transformer_kelm_ric, syn.df_transformer_exog))
    # A column in no role comes from the exogenous frame or not at all.
    out = syn.synthesize(30, df_exogenous=syn.df_processed[["date", "note"]].iloc[:30])
    assert set(out["up"].dropna()) <= {True, False} and out["up"].notna().any()


def test_transformer_sum_shares_the_children(engine, shared_frame):
    syn = KelmricSynthesizer(stocks(shared_frame), "symbol", "date", event_cols=["price"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    parts = [syn.df_transformer_id, syn.df_transformer_const, syn.df_transformer_kelm_ric, syn.df_transformer_exog]
    children = [c for p in parts for c in p]
    assert all(a is b for a, b in zip(syn.df_transformer, children))
    assert [len(p) for p in parts] == [1, 0, 1, 1]


@pytest.mark.parametrize("epochs, steps", [(1.5, 2), (1, None), (True, 2)])
def test_learn_checks_its_counts(engine, shared_frame, epochs, steps):
    syn = KelmricSynthesizer(stocks(shared_frame), "symbol", "date", event_cols=["price"],
                             config=stand_in.StandInConfig(max_time_steps=10))
    with pytest.raises(TypeError, match="has incorrect type"):
        syn.learn(epochs=epochs, steps_per_epoch=steps)
    assert not syn.df_transformer_kelm_ric._fitted


@pytest.mark.parametrize("cls, kwargs, error, message", [
    (KelmricSynthesizer, {"event_cols": ["nope"]}, KeyError, "no column 'nope', named in event_cols"),
    (KelmricSynthesizer, {"id_idx": "sym"}, KeyError, "no column 'sym', named in id_idx"),
    (KelmricSynthesizer, {"exog_cols": ["volume"]}, KeyError, "no column 'volume', named in exog_cols"),
    (KelmricSynthesizer, {"random_windows": -2}, ValueError, "random_windows must be 0 or more, got -2"),
    (KelmricSynthesizer, {"df": "empty"}, ValueError, "The frame holds no entity"),
    ("event", {"time_idx": "when"}, KeyError, "no column 'when', named in time_idx"),
    ("event", {"sample_cols": ["zone"]}, KeyError, "no column 'zone', named in sample_cols"),
    # A column that is one value per entity in one role and per step in another.
    (KelmricSynthesizer, {"const_cols": ["price"]}, ValueError, "'price' is named in both const_cols and event_cols"),
    ("event", {"const_cols": ["price"]}, ValueError, "'price' is named in both const_cols and event_cols"),
    (KelmricSynthesizer, {"event_cols": ["price", "symbol"]}, ValueError, "'symbol' is named in both id_idx and event_cols"),
    ("event", {"exog_cols": ["symbol"]}, ValueError, "'symbol' is named in both id_idx and exog_cols"),
    (KelmricSynthesizer, {"const_cols": ["date"]}, ValueError, "'date' is named in both const_cols and time_idx"),
    ("event", {"event_cols": ["price", "date"]}, ValueError, "The time column 'date' is named in event_cols too"),
    # Repeated column names, the event time among them.
    (KelmricSynthesizer, {"df": "repeated-price"}, ValueError, "^" + re.escape(DUPLICATES) + "$"),
    ("event", {"df": "repeated-price"}, ValueError, "^" + re.escape(DUPLICATES) + "$"),
    ("event", {"df": "repeated-date"}, ValueError, "^" + re.escape(DUPLICATES) + "$"),
], ids=["event-col", "identifier", "exogenous", "negative-windows", "no-entity", "event-time", "sample",
        "constant-and-series", "event-constant-and-series", "identifier-as-series", "event-identifier-as-exogenous",
        "time-as-constant", "event-time-as-series", "repeated", "event-repeated", "event-repeated-time"])
def test_bad_input_is_refused_and_the_frame_kept(engine, shared_frame, cls, kwargs, error, message):
    from orvane.complex.brisel import EventSynthesizer
    df = stocks(shared_frame)
    if kwargs.get("df") == "empty":
        kwargs = dict(kwargs, df=df.iloc[:0])
    elif "df" in kwargs:
        df = pd.concat([df, df[[kwargs["df"].split("-")[1]]]], axis=1)
        kwargs = dict(kwargs, df=df)
    before = df.copy()
    args = dict(df=df, id_idx="symbol", time_idx="date", event_cols=["price"], config=stand_in.StandInConfig())
    args.update(kwargs)
    with pytest.raises(error, match=message):
        (EventSynthesizer if cls == "event" else cls)(**args)
    pd.testing.assert_frame_equal(df, before)
    assert engine.instances == []


def entities_of(lengths):
    rows = [{"id": f"e{i}", "t": float(k), "x": float(k), "note": "kept"} for i, n in enumerate(lengths) for k in range(n)]
    return pd.DataFrame(rows)


def build(kind, df, **kwargs):
    from orvane.complex.brisel import EventSynthesizer
    if kind == "series":
        df = df.assign(t=pd.Timestamp("2020-01-01") + pd.to_timedelta(df["t"], unit="D"))
        return KelmricSynthesizer(df, "id", "t", **kwargs)
    return EventSynthesizer(df, "id", "t", **kwargs)


def exogenous(kind, rows, **columns):
    if kind == "series":
        columns["t"] = pd.date_range("2020-01-01", periods=rows)
    return pd.DataFrame(columns, index=range(rows)) if columns else None


@pytest.mark.parametrize("kind", ["series", "event"])
def test_a_training_column_in_no_role_is_named_when_built_and_refused_before_generating(engine, kind):
    with pytest.warns(UserWarning, match=r"^The training columns \['note'\] are in no role: synthesis generates "
                                         r"nothing for them.*Name them in event_cols, const_cols or exog_cols"):
        syn = build(kind, entities_of([6, 6, 6]), event_cols=["x"], config=stand_in.StandInConfig(max_time_steps=6))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        build(kind, entities_of([6, 6, 6]), event_cols=["x"], exog_cols=["note"],
              config=stand_in.StandInConfig(max_time_steps=6))
    syn.learn(epochs=1, steps_per_epoch=1)
    with pytest.raises(ValueError, match=r"The training columns \['note'\] are in no role.*give them in df_exogenous"):
        syn.synthesize(4, df_exogenous=exogenous(kind, 4))
    assert syn._engine.calls == []
    out = syn.synthesize(4, df_exogenous=exogenous(kind, 4, note=["given"] * 4))
    assert out["note"].tolist() == ["given"] * 4


@pytest.mark.parametrize("kind", ["series", "event"])
@pytest.mark.parametrize("lengths, max_time_steps, cut", [
    ([3, 5, 8, 12], 5, (2, 4, 10, 12)),   # two entities lose 3 and 7 rows
    ([3, 5, 5], 5, None),                  # nothing longer than the windows
], ids=["cut", "kept"])
def test_learn_warns_once_of_the_rows_windows_leave_out(engine, kind, lengths, max_time_steps, cut):
    df = entities_of(lengths).drop(columns="note")
    syn = build(kind, df, event_cols=["x"], config=stand_in.StandInConfig(max_time_steps=max_time_steps))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        syn.learn(epochs=1, steps_per_epoch=2)
    said = [str(w.message) for w in caught if "max_time_steps" in str(w.message)]
    if cut is None:
        assert said == []
        return
    entities, total, rows, longest = cut
    assert said == [f"{entities} of the {total} entities are longer than max_time_steps ({max_time_steps} steps): "
                    f"learn reads the first {max_time_steps} rows of each and leaves out the {rows} rows after them. "
                    f"DeepStateConfig(max_time_steps={longest}) keeps every row."]


def test_random_windows_draw_from_the_whole_entity_without_a_warning(engine):
    df = entities_of([3, 12]).drop(columns="note")
    syn = build("series", df, event_cols=["x"], config=stand_in.StandInConfig(max_time_steps=5), random_windows=3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        syn.learn(epochs=1, steps_per_epoch=1)
