"""The tabular synthesizer on its real engine, end to end on real data: learning a frame, then
synthesizing rows with the frame's columns, dtypes, missing shares, column distributions and the
correlations of its number pairs; open-ended learning that stops by itself; a stored model that a
fresh process restores and synthesizes the same from.

Scores: 1 - KS statistic for numbers and dates, 1 - total-variation distance for categories (both
over the present values), |difference of Pearson correlation| for two number columns.  The bounds
were measured on six seeds, two thread counts and two ways of drawing, with a margin."""
import itertools
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import torch

import orvane
from orvane.common.generative.tarsk import TarskEngine
from orvane.complex.tarsk import TarskSynthesizer
from orvane.config import TarskConfig
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.datetime import DateTime
from orvane.util.gavrel import get_gavrel
from short_learn import learn_briefly

ROWS = 500  # rows learned from each frame (a random sample of the larger ones)
ITERATIONS = 300
SYNTHESIZED = 2000
OPEN_ENDED_CAP = 400 * 50  # the epochs of an open-ended run times the steps of an epoch
PATIENCE_STEPS = 11 * 50  # the stopping rule's patience of 10 epochs after the first, its earliest stop


def frame(name, shared_frame):
    if name == "example":
        return get_gavrel()
    df = shared_frame(name + ".csv")
    if name == "taxis":
        df[["pickup", "dropoff"]] = df[["pickup", "dropoff"]].apply(pd.to_datetime)
    return df.sample(ROWS, random_state=0).reset_index(drop=True) if len(df) > ROWS else df


@pytest.fixture(scope="module")
def learned():
    """(frame, metadata, synthesizer) of a frame learned for ITERATIONS steps from seed 0, once
    per module."""
    cache = {}

    def get(name, shared_frame):
        if name not in cache:
            df = frame(name, shared_frame)
            torch.manual_seed(0)
            np.random.seed(0)
            meta = MetaExtractor.extract(df)
            synth = TarskSynthesizer(meta)
            assert type(synth._engine) is TarskEngine  # the real engine, never a stand-in
            synth.learn(df, num_iterations=ITERATIONS, verbose=0)
            cache[name] = (df, meta, synth)
        return cache[name]

    return get


def numbers(meta, sr):
    """The column as floats (dates as nanoseconds, NaN where missing), or None for a category."""
    if isinstance(meta, DateTime) or pd.api.types.is_datetime64_any_dtype(sr):
        dates = pd.to_datetime(sr, errors="coerce")
        return dates.astype("int64").astype(float).where(dates.notna())
    if pd.api.types.is_numeric_dtype(sr) and not pd.api.types.is_bool_dtype(sr):
        return sr.astype(float)
    return None


def shape_score(meta, real, fake):
    r, f = numbers(meta, real), numbers(meta, fake)
    if r is None:
        p = real.dropna().astype(str).value_counts(normalize=True)
        q = fake.dropna().astype(str).value_counts(normalize=True)
        return 1.0 - 0.5 * float(p.subtract(q, fill_value=0.0).abs().sum())
    r, f = np.sort(r.dropna().to_numpy()), np.sort(f.dropna().to_numpy())
    if len(f) == 0:
        return 0.0
    grid = np.concatenate([r, f])
    return 1.0 - float(np.max(np.abs(np.searchsorted(r, grid, "right") / len(r)
                                     - np.searchsorted(f, grid, "right") / len(f))))


def correlation_gaps(meta, real, fake):
    """|corr(original) - corr(synthetic)| of every pair of number columns (dates left out)."""
    names = [n for n in real.columns
             if not isinstance(meta[n], DateTime) and numbers(meta[n], real[n]) is not None]
    return {(a, b): abs(np.nan_to_num(real[a].astype(float).corr(real[b].astype(float)))
                        - np.nan_to_num(fake[a].astype(float).corr(fake[b].astype(float))))
            for a, b in itertools.combinations(names, 2)}


@pytest.mark.parametrize("name, max_missing, min_shape, max_gap", [
    # measured over seeds 0-5 on 7 and on 3 threads, and on 7 again after a change of how generation
    # draws: the largest missing-share gap, the lowest column score, the largest correlation gap (the
    # frames without missing values may produce none); then again over seeds 0-5 on one thread once
    # generation drew categories at their training shares (after the #: before -> after); the lowest
    # column scores again over seeds 0-5 on 2 threads and seeds 0, 1, 6 on 3 once generation mapped
    # the numbers onto their training values (after the last ->; the bound 0.06 or so below)
    ("example", 0.05, 0.89, 0.39),          # 0.072, 0.888, 0.294 -> 0.018, 0.902, 0.342 (a 10 %-missing column) -> 0.952
    ("cars", 0.06, 0.78, 0.33),             # 0.036, 0.841 (car names, as the bootstrap's 0.84), 0.233 -> 0.011, 0.841, 0.142 -> 0.841
    ("diamonds", 0.0, 0.89, 0.37),          # -, 0.823, 0.277 -> -, 0.861, 0.231 -> 0.957
    # penguins' correlation gap (beak length against depth) has a long tail: over seeds 0-11 on 2
    # threads 0.052-0.379 with the step of many small operations and 0.138-0.423 with the packed one
    # (the same step to float tolerance; rounding becomes another trajectory within a few steps);
    # with the packed step and the training shares, seeds 0-7 on 1 and 2 threads: 0.088-0.430
    ("penguins", 0.12, 0.88, 0.45),         # 0.077 (sex: 3 % missing), 0.843, 0.271 -> 0.007, 0.850, 0.362 -> 0.948
    ("seattle-weather", 0.0, 0.90, 0.40),   # -, 0.765 (precipitation: half zeros), 0.300 -> -, 0.800, 0.184 -> 0.964
    ("stocks", 0.0, 0.84, 0.0),             # -, 0.729 (the five symbols), a single number column -> -, 0.878 -> 0.899
    ("taxis", 0.03, 0.85, 0.68),            # 0.009, 0.802, 0.583 (tolls: mostly zero; the bootstrap's 0.10) -> 0.005, 0.775, 0.449 -> 0.907
    ("titanic", 0.10, 0.85, 0.39),          # 0.064 (age), 0.794, 0.286 -> 0.022, 0.791, 0.215 -> 0.914
])
def test_synthesis_follows_the_learned_frame(learned, shared_frame, name, max_missing, min_shape, max_gap):
    df, meta, synth = learned(name, shared_frame)
    out = synth.synthesize(SYNTHESIZED)
    assert len(out) == SYNTHESIZED and list(out.columns) == list(meta.columns) == list(df.columns)
    pd.testing.assert_series_equal(out.dtypes, df.dtypes)

    # Every column: its missing share within the bound, some missing values where the original has
    # at least 1 % of them, none where it has none.
    shares = pd.DataFrame({"original": df.isna().mean(), "synthetic": out.isna().mean()})
    wrong = shares[((shares.original - shares.synthetic).abs() > max_missing)
                   | ((shares.original >= 0.01) & (shares.synthetic == 0))
                   | ((shares.original == 0) & (shares.synthetic > 0))]
    assert wrong.empty, f"missing shares differ:\n{wrong}"

    scores = pd.Series({n: shape_score(meta[n], df[n], out[n]) for n in df.columns})
    assert (scores >= min_shape).all(), f"column scores below {min_shape}:\n{scores[scores < min_shape]}"

    gaps = correlation_gaps(meta, df, out)
    assert all(gap <= max_gap for gap in gaps.values()), {p: round(g, 3) for p, g in gaps.items() if g > max_gap}


@pytest.mark.parametrize("zone, freq", [
    ("Europe/Paris", "D"),
    ("America/New_York", "D"),
    ("UTC", "D"),
    (None, "D"),
    ("Australia/Adelaide", "H"),  # half an hour off UTC, and summer time too
], ids=["paris-days", "new-york-days", "utc-days", "naive-days", "adelaide-hours"])
def test_zoned_date_times_are_synthesized_on_the_local_grid_of_their_zone(zone, freq):
    """Days at local midnight (hours on the local hour) across the changes of summer time come back
    at local midnight (on the local hour), in the column's own zone."""
    np.random.seed(0)
    torch.manual_seed(0)
    grid = pd.date_range("2020-01-01", periods=400 if freq == "D" else 24 * 400, freq=freq, tz=zone)
    df = pd.DataFrame({"when": grid[np.random.permutation(len(grid))[:400]], "x": np.random.normal(size=400)})
    synth = TarskSynthesizer(MetaExtractor.extract(df))
    synth.learn(df, num_iterations=20, verbose=0)
    out = synth.synthesize(1000)["when"]
    assert out.dtype == df["when"].dtype
    off_grid = (out.dt.minute != 0) | (out.dt.second != 0) | (out.dt.nanosecond != 0) | (out.dt.microsecond != 0)
    if freq == "D":
        off_grid |= out.dt.hour != 0
    assert not off_grid.any(), out[off_grid].head(3).tolist()


def test_open_ended_learning_stops_by_itself():
    # Open-ended runs take thousands of steps: a small network and batch keep each step cheap.
    rng = np.random.default_rng(0)
    x = rng.normal(size=200)
    df = pd.DataFrame({"x": x, "y": 2.0 * x + rng.normal(scale=0.1, size=200)})
    torch.manual_seed(0)
    np.random.seed(0)
    config = TarskConfig(batch_size=64, capacity=16, latent_size=4, num_layers=1)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=config)
    assert type(synth._engine) is TarskEngine
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        synth.learn(df, verbose=0)
    steps = int(synth.optimizer.iterations)
    assert PATIENCE_STEPS <= steps < OPEN_ENDED_CAP and steps == 50 * synth.n_training_epochs
    assert not [w for w in record if "hasn't finished learning" in str(w.message)]
    out = synth.synthesize(1000)
    assert len(out) == 1000 and out["x"].corr(out["y"]) > 0.8


def test_a_fresh_process_restores_a_model_that_synthesizes_the_same(learned, shared_frame, tmp_path):
    _, _, synth = learned("taxis", shared_frame)
    path = tmp_path / "model.bin"
    with open(path, "wb") as fp:
        synth.export_model(fp)
    torch.manual_seed(5)
    np.random.seed(5)
    expected = synth.synthesize(300)
    script = (
        "import sys, numpy as np, torch\n"
        "from orvane.complex.tarsk import TarskSynthesizer\n"
        "synth = TarskSynthesizer.import_model(sys.argv[1])\n"
        "torch.manual_seed(5); np.random.seed(5)\n"
        "synth.synthesize(300).to_pickle(sys.argv[2])\n"
    )
    out = tmp_path / "out.pkl"
    build = os.path.dirname(os.path.dirname(os.path.abspath(orvane.__file__)))
    env = dict(os.environ, PYTHONPATH=build)
    run = subprocess.run([sys.executable, "-c", script, str(path), str(out)], capture_output=True, text=True,
                         env=env)
    assert run.returncode == 0, run.stderr
    pd.testing.assert_frame_equal(pd.read_pickle(out), expected)



def objects_column(cell, missing_share, marker, rows=400):
    """An object column of `cell(truth, row)` with `marker` in a share of the rows; True in about
    60 % of the others."""
    rng = np.random.default_rng(1)
    truths, missing = rng.random(rows) < 0.6, rng.random(rows) < missing_share
    return pd.Series([marker if gone else cell(bool(t), i) for i, (t, gone) in enumerate(zip(truths, missing))],
                     dtype=object)


TRUTHS, TEXTS = {bool, np.bool_}, {str}


@pytest.mark.parametrize("cell, missing_share, marker, kind, given_back", [
    # Truth values held as objects come back as truth values.
    (lambda t, i: t, 0.3, None, "Bool", TRUTHS),
    (lambda t, i: t, 0.1, None, "Bool", TRUTHS),
    (lambda t, i: t, 0.3, np.nan, "Bool", TRUTHS),
    (lambda t, i: t, 0.3, pd.NA, "Bool", TRUTHS),
    (lambda t, i: np.bool_(t), 0.3, None, "Bool", TRUTHS),
    # Truth values among numbers, and their texts, stay what they were.
    (lambda t, i: t if i % 2 else int(t), 0.3, None, "String", TEXTS),
    (lambda t, i: str(t), 0.3, None, "String", TEXTS),
], ids=["none", "few-missing", "nan", "pd-na", "numpy-bool", "with-ints", "texts"])
def test_truth_values_held_as_objects_come_back_as_truth_values(cell, missing_share, marker, kind, given_back):
    flag = objects_column(cell, missing_share, marker)
    df = pd.DataFrame({"flag": flag, "x": np.random.default_rng(2).normal(size=len(flag))})
    _, synth = learn_briefly(df, steps=60)
    assert type(synth.df_meta["flag"]).__name__ == kind
    out = synth.synthesize(1000)["flag"]

    assert out.notna().any() and {type(v) for v in out.dropna()} <= given_back
    assert abs(out.isna().mean() - flag.isna().mean()) < 0.1
    if given_back is TRUTHS:
        assert (out.isin([True, False]) | out.isna()).all() and set(out.dropna()) == {True, False}
        assert out.dtype == "boolean"
