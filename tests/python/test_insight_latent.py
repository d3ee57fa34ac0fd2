"""Latent-space insight: the usage of latent dimensions, the divergence of new rows' latent codes
from original ones on the fixed grid (log-space where densities underflow), and the quality of a
data set by chunk; the arithmetic against NumPy with a stand-in synthesizer, the layouts with the
real one."""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import torch
from scipy.special import logsumexp

import orvane.insight.latent as latent
from orvane.complex.tarsk import TarskSynthesizer
from orvane.metadata.factory import MetaExtractor

GRID = -5 + np.arange(500) * 0.02


class Encoded:
    """A learned synthesizer stand-in: its latent frame is given, rows are picked by the "row"
    column of the frame to encode; learn records its calls."""

    def __init__(self, latent_frame):
        self.latent = latent_frame
        self.learned = []
        self.encoded = 0

    def learn(self, df_train, num_iterations=None, callbacks=None, verbose=1):
        self.learned.append((df_train, num_iterations, callbacks, verbose))

    def _encode(self, df_encode):
        self.encoded += 1
        return self.latent.iloc[df_encode["row"].to_numpy()].reset_index(drop=True)


class LibraryEncoded(Encoded):
    """The same latent frame behind the library's own encoding: its transformer passes the rows
    through and its engine hands back their means and spreads, so the encoding is the library's."""

    _encode = TarskSynthesizer.__dict__["_encode"]

    def __init__(self, latent_frame):
        super().__init__(latent_frame)
        k = len(latent_frame.columns) // 2
        means = torch.tensor(latent_frame.iloc[:, :k].to_numpy())
        stds = torch.tensor(latent_frame.iloc[:, k:].to_numpy())
        owner = self

        class Transformer:
            def transform(self, df, inplace):
                owner.encoded += 1
                return df

        class Engine:
            def encode(self, xs):
                return means[xs["row"]], stds[xs["row"]]

        self._df_transformer, self._engine = Transformer(), Engine()

    def _get_data_feed_dict(self, df):
        return {"row": torch.as_tensor(df["row"].to_numpy())}


def latent_frame(n, k, seed=0, spread=(0.05, 1.0)):
    rng = np.random.default_rng(seed)
    means = {f"m_{i}": rng.normal(scale=0.3 + i, size=n) for i in range(k)}
    stds = {f"s_{i}": rng.uniform(*spread, size=n) for i in range(k)}
    return pd.DataFrame({**means, **stds})


def rows(n, start=0):
    return pd.DataFrame({"row": np.arange(start, start + n)}, index=np.arange(start, start + n) * 3)


def reference_divergence(new, orig, dims):
    """The formula as NumPy reads it, each density in log space (log-sum-exp) and 0 * ln(0 / q) as 0."""
    total = 0.0
    for d in dims:
        parts = []
        for frame in (new, orig):
            m, v = frame[f"m_{d}"].to_numpy(), frame[f"s_{d}"].to_numpy() ** 2
            z = -0.5 * np.log(2 * np.pi * v) - (GRID[:, None] - m) ** 2 / (2 * v)
            parts.append(logsumexp(z, axis=1) - np.log(len(m)))
        log_p, log_q = parts
        p = np.exp(log_p)
        terms = np.where(p == 0, 0.0, p * (log_p - log_q))
        total += 0.02 * terms.sum()
    return total


def plain_divergence(new, orig, dims):
    """The formula exactly as written, without log space."""
    total = 0.0
    for d in dims:
        ys = []
        for frame in (new, orig):
            m, v = frame[f"m_{d}"].to_numpy(), frame[f"s_{d}"].to_numpy() ** 2
            ys.append(((2.0 * np.pi * v) ** -0.5 * np.exp(-(GRID[:, None] - m) ** 2 / (2 * v))).sum(1) / len(m))
        with np.errstate(all="ignore"):
            total += 0.02 * np.sum(ys[0] * np.log(ys[0] / ys[1]))
    return total


@pytest.fixture
def few_threads():
    """Training on a shared machine: libtorch's threads would otherwise outnumber the free cores."""
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    torch.manual_seed(0)
    np.random.seed(0)
    yield
    torch.set_num_threads(before)


# --- usage -------------------------------------------------------------------------------------------


def test_usage_of_the_two_row_example():
    df = pd.DataFrame({"m_0": [0.0, 2.0], "m_1": [1.0, 1.0], "s_0": [5.0, 1.0], "s_1": [0.0, 3.0]})
    table = latent.latent_dimension_usage(df)
    expected = pd.DataFrame({"dimension": [1, 0], "usage": [0.0, 1.414], "rank": [0, 1]})
    pd.testing.assert_frame_equal(table, expected)
    pd.testing.assert_frame_equal(latent.latent_dimension_usage(df, "mean"), expected)
    assert latent.total_latent_space_usage(df) == 1.414


@pytest.mark.parametrize("value,usage", [(1.0, 0.0), (0.0, 1.0), (0.5, 0.75), (2.0, -3.0)])
def test_usage_under_stddev(value, usage):
    df = pd.DataFrame({"m_0": [0.0, 1.0, 2.0], "s_0": [value] * 3})
    assert latent.latent_dimension_usage(df, usage_type="stddev")["usage"].tolist() == [usage]


def test_usage_follows_pandas_std_and_mean_of_squares():
    df = latent_frame(50, 6, seed=4)
    df.iloc[3, 2] = np.nan
    mean = latent.latent_dimension_usage(df)
    expected = df.filter(like="m").std().round(3).to_numpy()
    assert mean.sort_values("dimension")["usage"].tolist() == expected.tolist()
    stddev = latent.latent_dimension_usage(df, "stddev").sort_values("dimension")["usage"]
    np.testing.assert_array_equal(stddev, 1.0 - (df.filter(like="s") ** 2).mean().round(3).to_numpy())
    assert mean["usage"].is_monotonic_increasing and mean["rank"].tolist() == list(range(6))
    assert mean.index.tolist() == list(range(6))
    assert [str(t) for t in mean.dtypes] == ["int64", "float64", "int64"]


@pytest.mark.parametrize("n", [0, 1], ids=["no-rows", "one-row"])
def test_too_few_rows_give_missing_usages_sorted_last(n):
    df = latent_frame(n, 3)
    table = latent.latent_dimension_usage(df)
    assert len(table) == 3 and table["usage"].isna().all() and table["rank"].tolist() == [0, 1, 2]
    assert np.isnan(latent.total_latent_space_usage(df))
    assert latent.latent_dimension_usage(df, "stddev")["usage"].isna().all() == (n == 0)


def test_missing_usages_come_after_present_ones():
    df = pd.DataFrame({"m_0": [np.nan, np.nan, 1.0], "m_1": [1.0, 3.0, 5.0], "m_2": [0.0, 0.0, 0.0]})
    table = latent.latent_dimension_usage(df)
    assert table["dimension"].tolist() == [2, 1, 0] and np.isnan(table["usage"].iloc[-1])


@pytest.mark.parametrize("usage_type,error", [("Mean", ValueError), ("", ValueError), ("std", ValueError),
                                              (None, TypeError), (1, TypeError)])
def test_usage_type_must_be_one_of_two_texts(usage_type, error):
    df = latent_frame(4, 2)
    for f in (latent.latent_dimension_usage, latent.total_latent_space_usage):
        with pytest.raises(error) as e:
            f(df, usage_type=usage_type)
        if error is ValueError:
            assert e.value.args == ()
        else:
            assert "usage_type" in str(e.value)


# --- density and divergence --------------------------------------------------------------------------


@pytest.mark.parametrize("m,v,expected", [([0.0], [1.0], 0.3989422804014327), ([0.0, 0.0], [1.0, 1.0], 0.7978845608028654),
                                          ([1.0, -2.0], [0.25, 4.0], None)])
def test_density_sums_normal_densities(m, v, expected):
    if expected is None:
        m_, v_ = np.array(m), np.array(v)
        expected = ((2 * np.pi * v_) ** -0.5 * np.exp(-(0.3 - m_) ** 2 / (2 * v_))).sum()
        assert latent.density(0.3, m, v) == pytest.approx(expected, rel=1e-15)
    else:
        assert latent.density(0.0, m, v) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "num_dims,dims",
    [(3, [4, 3, 2]), (16, [4, 3, 2, 1, 0]), (0, [4, 3, 2, 1, 0]), (-2, [4, 3, 2]), (10**30, [4, 3, 2, 1, 0]),
     (-(10**30), [])],
    ids=["three", "more-than-there-are", "zero", "negative", "beyond-64-bits", "negative-beyond-64-bits"],
)
def test_divergence_equals_numpy_on_the_most_used_dimensions(num_dims, dims):
    orig = latent_frame(3000, 5, seed=1)
    synth = Encoded(orig)
    new = rows(1200, start=600)
    got = latent.latent_kl_difference(synth=synth, df_latent_orig=orig, new_data=new, num_dims=num_dims)
    expected = plain_divergence(orig.iloc[600:1800], orig, dims)
    assert got == pytest.approx(expected, rel=1e-9)
    if dims:
        assert got != pytest.approx(plain_divergence(orig.iloc[600:1800], orig, [0]), rel=1e-3)


def test_a_frame_diverges_nothing_from_itself():
    orig = latent_frame(500, 4, seed=2)
    assert latent.latent_kl_difference(Encoded(orig), orig, rows(500)) == 0.0


def test_underflowing_densities_count_as_their_limit():
    # Narrow new components: at the grid's ends every one of them underflows, and the plain formula
    # turns 0 * ln(0 / q) into NaN.
    rng = np.random.default_rng(7)
    orig = pd.DataFrame({"m_0": rng.normal(size=400), "s_0": np.full(400, 1.0)})
    new = pd.DataFrame({"m_0": rng.normal(scale=0.1, size=40), "s_0": np.full(40, 0.05)})
    both = pd.concat([new, orig], ignore_index=True)
    synth = Encoded(both)
    assert np.isnan(plain_divergence(new, orig, [0]))
    got = latent.latent_kl_difference(synth, orig, rows(40), num_dims=1)
    assert np.isfinite(got)
    assert got == pytest.approx(reference_divergence(new, orig, [0]), rel=1e-9)


def test_an_empty_side_gives_nan_and_a_lopsided_one_is_not_symmetric():
    orig = latent_frame(300, 2, seed=3)
    synth = Encoded(orig)
    assert np.isnan(latent.latent_kl_difference(synth, orig, rows(0)))
    first, second = orig.iloc[:150].reset_index(drop=True), orig.iloc[150:].reset_index(drop=True)
    ab = latent.latent_kl_difference(Encoded(first), second, rows(150))
    ba = latent.latent_kl_difference(Encoded(second), first, rows(150))
    assert ab != ba


@pytest.mark.parametrize("num_dims", [True, 2.0, None, np.int64(2)], ids=["bool", "float", "none", "numpy-int"])
def test_num_dims_must_be_a_plain_integer(num_dims):
    orig = latent_frame(10, 2)
    synth = Encoded(orig)
    with pytest.raises(TypeError, match="Argument 'num_dims' has incorrect type"):
        latent.latent_kl_difference(synth, orig, rows(10), num_dims=num_dims)
    assert synth.encoded == 0


def test_latent_frames_of_different_sizes_fail_on_the_missing_label():
    orig = latent_frame(20, 4)
    smaller = Encoded(latent_frame(20, 2))
    with pytest.raises(KeyError):
        latent.latent_kl_difference(smaller, orig, rows(20))


def test_a_replaced_density_is_called_per_grid_point(monkeypatch):
    orig = latent_frame(400, 3, seed=5)
    synth = Encoded(orig)
    native = latent.latent_kl_difference(synth, orig, rows(100), num_dims=2)
    calls = []
    own = latent.density

    def counting(x, m, v):
        calls.append(x)
        return own(x, m, v)

    monkeypatch.setattr(latent, "density", counting)
    assert latent.latent_kl_difference(synth, orig, rows(100), num_dims=2) == pytest.approx(native, rel=1e-9)
    assert len(calls) == 2 * 2 * 500


# --- quality by chunk --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n,progress",
    [
        (10, [0, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100]),
        (7, [0, 50, 57, 64, 71, 78, 85, 92, 100]),
        (3, [0, 50, 66, 83, 100]),
        (1, [0, 50, 100]),
    ],
)
@pytest.mark.parametrize("kind", [LibraryEncoded, Encoded], ids=["library-encoding", "other-encoding"])
def test_quality_by_chunk_is_each_prefixs_divergence(n, progress, kind):
    orig = latent_frame(1000, 20, seed=6)
    synth = kind(orig)
    seen = []
    out = latent.dataset_quality_by_chunk(rows(1000), n=n, synth=synth, progress_callback=seen.append)
    size = 1000 // n
    # The library's encoding is row by row: the whole frame is encoded once and the prefixes'
    # rows taken from it; another encoding is asked for every prefix.
    assert seen == progress and synth.learned == [] and synth.encoded == (1 if kind is LibraryEncoded else 1 + n)
    assert out.index.name == "num_rows" and out.index.tolist() == [size * (i + 1) for i in range(n)]
    assert out.columns.tolist() == ["quality"]
    usage = latent.latent_dimension_usage(orig)
    dims = usage["dimension"].tolist()[-16:][::-1]
    for i, q in enumerate(out["quality"]):
        assert q == pytest.approx(plain_divergence(orig.iloc[: size * (i + 1)], orig, dims), rel=1e-9, abs=1e-12)


def test_rows_beyond_the_last_chunk_are_encoded_but_in_no_prefix():
    orig = latent_frame(105, 3, seed=8)
    out = latent.dataset_quality_by_chunk(rows(105), n=10, synth=LibraryEncoded(orig))
    assert out.index.tolist() == list(range(10, 101, 10))
    assert out["quality"].iloc[-1] == pytest.approx(plain_divergence(orig.iloc[:100], orig, [2, 1, 0]), rel=1e-9)


def test_a_replaced_divergence_is_asked_per_prefix(monkeypatch):
    orig = latent_frame(400, 3, seed=9)
    fast = latent.dataset_quality_by_chunk(rows(400), n=4, synth=LibraryEncoded(orig))
    seen = []
    own = latent.latent_kl_difference

    def recording(synth, df_latent_orig, new_data, num_dims):
        seen.append((len(new_data), num_dims))
        return own(synth=synth, df_latent_orig=df_latent_orig, new_data=new_data, num_dims=num_dims)

    monkeypatch.setattr(latent, "latent_kl_difference", recording)
    slow = latent.dataset_quality_by_chunk(rows(400), n=4, synth=LibraryEncoded(orig))
    assert seen == [(100, 16), (200, 16), (300, 16), (400, 16)]
    np.testing.assert_allclose(slow["quality"], fast["quality"], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("n,error", [(2.0, TypeError), (True, TypeError), (None, TypeError), (11, ValueError),
                                     (10**30, ValueError)],
                         ids=["float", "bool", "none", "more-than-rows", "beyond-64-bits"])
def test_a_bad_chunk_count_is_refused_before_anything(n, error):
    seen = []
    synth = Encoded(latent_frame(10, 2))
    for f in (latent.dataset_quality_by_chunk, latent.dataset_quality_by_chunk_old):
        with pytest.raises(error):
            f(rows(10), n=n, synth=synth, progress_callback=seen.append)
    assert seen == [] and synth.learned == [] and synth.encoded == 0


def test_no_chunks_and_negative_chunks():
    synth = Encoded(latent_frame(10, 2))
    seen = []
    with pytest.raises(ZeroDivisionError):
        latent.dataset_quality_by_chunk(rows(10), n=0, synth=synth, progress_callback=seen.append)
    assert seen == [0, 50]
    seen.clear()
    for n in (-1, -(10**30)):
        seen.clear()
        out = latent.dataset_quality_by_chunk(rows(10), n=n, synth=synth, progress_callback=seen.append)
        assert seen == [0, 50] and out.shape == (0, 0) and out.index.name == "num_rows" and out.index.dtype == "int64"
        seen.clear()
        out = latent.dataset_quality_by_chunk_old(rows(10), n=n, synth=synth, progress_callback=seen.append)
        assert seen == [0, 5] and out.shape == (0, 0) and out.index.name == "num_rows"
    seen.clear()
    with pytest.raises(ZeroDivisionError):
        latent.dataset_quality_by_chunk_old(rows(10), n=0, synth=synth, progress_callback=seen.append)
    assert seen == [0, 5]


def _most_threads_while(f):
    """The most threads the process held while f ran (sampled by a thread of its own)."""
    import os
    import threading

    most, done = [0], threading.Event()

    def watch():
        while not done.is_set():
            most[0] = max(most[0], len(os.listdir("/proc/self/task")))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        result = f()
    finally:
        done.set()
        watcher.join()
    return most[0], result


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
def test_the_divergence_keeps_to_one_thread_when_the_user_sets_one():
    orig = latent_frame(40_000, 16, seed=2)
    synth = Encoded(orig)
    new = rows(30_000)

    def divergence():
        return latent.latent_kl_difference(synth=synth, df_latent_orig=orig, new_data=new, num_dims=16)

    before = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        idle = len(os.listdir("/proc/self/task")) + 1  # and the watcher
        most, alone = _most_threads_while(divergence)
    finally:
        torch.set_num_threads(before)
    assert most <= idle
    assert alone == pytest.approx(divergence(), rel=1e-12)


def test_the_divergence_keeps_to_one_thread_under_omp_num_threads():
    code = """
import os, threading, numpy as np, pandas as pd
import orvane.insight.latent as latent
rng = np.random.default_rng(2)
frame = pd.DataFrame({**{f"m_{i}": rng.normal(size=40000) for i in range(16)},
                      **{f"s_{i}": rng.uniform(0.05, 1, size=40000) for i in range(16)}})
class Synth:
    def _encode(self, df_encode):
        return frame.iloc[:30000]
most, done = [0], threading.Event()
def watch():
    while not done.is_set():
        most[0] = max(most[0], len(os.listdir("/proc/self/task")))
idle = len(os.listdir("/proc/self/task")) + 1
watcher = threading.Thread(target=watch)
watcher.start()
latent.latent_kl_difference(synth=Synth(), df_latent_orig=frame, new_data=None, num_dims=16)
done.set()
watcher.join()
print(most[0] - idle)
"""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert int(run.stdout.split()[-1]) <= 0


def test_old_quality_trains_on_every_chunk_and_sums_the_used_dimensions():
    orig = latent_frame(200, 4, seed=10, spread=(0.1, 0.2))
    orig["m_0"] = 0.05 * orig["m_0"]
    synth = Encoded(orig)
    seen = []
    out = latent.dataset_quality_by_chunk_old(rows(200), n=50, synth=synth, progress_callback=seen.append)
    assert seen == [0, 5] + [(i + 1) * 100 // 50 for i in range(50)]
    assert [len(df) for df, *_ in synth.learned] == [4] * 50
    assert all(it is None for _, it, _, _ in synth.learned)
    assert synth.learned[1][0]["row"].tolist() == [4, 5, 6, 7]
    last = latent.latent_dimension_usage(orig)["usage"]
    assert out["quality"].iloc[-1] == pytest.approx(last[last > 0.1].sum())
    assert out.index.tolist()[-1] == 200


def test_data_quality_learns_the_new_rows_then_scores_both():
    orig = latent_frame(60, 3, seed=11)
    synth = Encoded(orig)
    score = latent.get_data_quality(synth, rows(20), rows(40, start=20), verbose=0, callbacks=[])
    (df, iterations, callbacks, verbose), = synth.learned
    assert df["row"].tolist() == list(range(20, 60)) and iterations is None and callbacks == [] and verbose == 0
    assert score == latent.total_latent_space_usage(orig)
    assert latent.get_data_quality(synth, None, rows(40, start=20)) == latent.total_latent_space_usage(orig.iloc[20:])
    for taken in ("df_train", "num_iterations"):
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{taken}'"):
            latent.get_data_quality(synth, None, rows(40), **{taken: None})
    assert len(synth.learned) == 2


# --- with the real synthesizer -----------------------------------------------------------------------


def test_latent_space_of_penguins_has_the_mean_and_spread_columns(shared_frame, few_threads):
    df = shared_frame("penguins.csv")
    out = latent.get_latent_space(df, num_iterations=100)
    k = len(out.columns) // 2
    assert out.columns.tolist() == [f"m_{i}" for i in range(k)] + [f"s_{i}" for i in range(k)]
    assert out.index.tolist() == list(range(len(df))) and k == 32
    assert np.isfinite(out.to_numpy()).all() and (out.filter(like="s_") > 0).all().all()


def _learned(df, iterations=100):
    synth = TarskSynthesizer(df_meta=MetaExtractor.extract(df))
    synth.learn(df_train=df, num_iterations=iterations, verbose=0)
    return synth


def test_encoding_is_row_by_row_and_a_frame_diverges_nothing_from_itself(shared_frame, few_threads, monkeypatch):
    df = shared_frame("diamonds.csv").sample(6000, random_state=0).reset_index(drop=True)
    synth = _learned(df)
    whole = synth._encode(df_encode=df)
    prefix = synth._encode(df_encode=df.iloc[:700])
    np.testing.assert_allclose(prefix.to_numpy(), whole.iloc[:700].to_numpy(), rtol=1e-4, atol=1e-5)
    assert latent.latent_kl_difference(synth, whole, df, num_dims=16) == 0.0
    assert np.isfinite(latent.latent_kl_difference(synth, whole, df.iloc[:500], num_dims=16))
    # The prefixes taken from the whole frame's encoding score as the prefixes encoded anew.
    fast = latent.dataset_quality_by_chunk(df, n=3, synth=synth)
    own = latent.latent_kl_difference
    monkeypatch.setattr(latent, "latent_kl_difference", lambda **kw: own(**kw))
    slow = latent.dataset_quality_by_chunk(df, n=3, synth=synth)
    np.testing.assert_allclose(fast["quality"], slow["quality"], rtol=1e-3, atol=1e-6)


def test_quality_by_chunk_of_diamonds(shared_frame, few_threads):
    df = shared_frame("diamonds.csv")
    synth = _learned(df)
    seen = []
    out = latent.dataset_quality_by_chunk(df, n=10, synth=synth, progress_callback=seen.append)
    assert len(out) == 10 and np.isfinite(out["quality"]).all()
    assert seen == [0, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100]
    assert abs(out["quality"].iloc[-1]) < 1e-9
