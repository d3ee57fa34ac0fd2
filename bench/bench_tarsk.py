"""The tabular synthesizer end to end: open-ended learning (the learning manager stops it), then
synthesis, on the embedded example data, every shared data set and a generated frame of 1,000,000
rows and 15 columns.  Each frame runs alone in a fresh process, so that its peak memory is its own.
For each: the wall time of learn() and its training steps, training rows per second (steps x the
stream's batch / learn time), synthesis rows per second (a call of at least 100,000 rows, after the call that
gives the sample scored), the peak resident set of the process after learning and after synthesis
(the frame included; the scoring comes after the readings), and a quality score beside the scores
of two baselines: every column resampled on its own (no dependency between columns) and a
bootstrap resample of the rows (the best a sampler of the true distribution does at this size).

Score: column shapes are 1 - KS statistic for numbers and dates (date texts included) and
1 - total-variation distance for categories; column pairs are 1 - |difference of Pearson
correlation| / 2 for two numbers and 1 - total-variation distance of the normalised contingency
tables for any other pair (numbers and dates binned into 10 quantile bins of the original); the
score is the mean of the shapes' average and the pairs' average.  The synthetic sample scored has
as many rows as the original; frames above 100,000 rows are scored on 100,000 rows of each.

The 1,000,000-row frame ("million") is taxis resampled with noise: both date-times shifted by the
same random seconds, the amounts scaled by 1 + N(0, 0.02), the trip's minutes added as a column.

    bench_tarsk.py                          the defaults on every frame
    bench_tarsk.py --frames million         the large frame alone
    bench_tarsk.py --frames diamonds --grid batch_size=256,1024 learning_rate=0.003,0.01
    bench_tarsk.py --step-times diamonds    the median training step, native stream and Python one
    bench_tarsk.py --frames diamonds --pairs 3 --iterations 600
                                            two trainings at once against one alone
    bench_tarsk.py --threads 7 ...          OMP_NUM_THREADS=7 for every run (the user's count:
                                            training keeps it); 0, the default, is the library's

--step-times runs 200 timed steps (after 20 of warm-up) at the default batch of 256 twice in one
process on the same synthesizer: on the stream `create_tf_dataset` gives, and on that stream read
through a Python iterator (the engine then takes the interpreter lock for every batch).  A step is
the time from one batch end to the next, as a callback records it (median and quartiles); then
the mean step of runs of 200 steps without any callback (median, least and most of five runs of
each stream in turn), and the time to read one batch of the stream from Python.
"""
import argparse
import itertools
import json
import os
import resource
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd

import common  # noqa: F401  (puts the build tree on the path)

SCORE_ROWS = 100_000
MIN_SYNTHESIZED = 100_000
MILLION = 1_000_000


def csv(name, dates=None):
    return lambda: pd.read_csv(os.path.join(common.DATA, name + ".csv"), parse_dates=dates)


def example():
    from orvane.util.gavrel import get_gavrel

    return get_gavrel()


def million():
    """taxis resampled to 1,000,000 rows with noise, plus the trip's minutes: 15 columns."""
    taxis = csv("taxis", ["pickup", "dropoff"])()
    rng = np.random.default_rng(0)
    df = taxis.iloc[rng.integers(0, len(taxis), MILLION)].reset_index(drop=True)
    shift = pd.to_timedelta(rng.integers(-1800, 1801, MILLION), unit="s")
    df["pickup"] += shift
    df["dropoff"] += shift
    for name in ["distance", "fare", "tip", "tolls", "total"]:
        df[name] = (df[name] * rng.normal(1.0, 0.02, MILLION)).round(2)
    df.insert(2, "minutes", ((df["dropoff"] - df["pickup"]).dt.total_seconds() / 60.0).round(1))
    return df


FRAMES = {
    "example": example,
    "cars": csv("cars"),
    "diamonds": csv("diamonds"),
    "penguins": csv("penguins"),
    "seattle-weather": csv("seattle-weather"),
    "stocks": csv("stocks"),
    "taxis": csv("taxis", ["pickup", "dropoff"]),
    "titanic": csv("titanic"),
    "million": million,
}


# --- the score ---------------------------------------------------------------------------------------

def date_numbers(sr):
    """A column as nanoseconds since the epoch (NaN where missing or not a date), or None when the
    column holds no dates: datetime columns and texts every one of which reads as a date."""
    if pd.api.types.is_datetime64_any_dtype(sr):
        return sr.astype("int64").astype(float).where(sr.notna())
    if sr.dtype != object:
        return None
    texts = pd.Series(pd.unique(sr.dropna()))
    if len(texts) == 0 or not all(isinstance(t, str) for t in texts):
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        parsed = pd.to_datetime(texts, errors="coerce")
    if parsed.isna().any():
        return None
    lookup = pd.Series(parsed.astype("int64").astype(float).to_numpy(), index=texts.to_numpy())
    return sr.map(lookup).astype(float)


def kind(sr):
    if date_numbers(sr) is not None:
        return "date"
    if pd.api.types.is_numeric_dtype(sr) and not pd.api.types.is_bool_dtype(sr):
        return "number"
    return "category"


def as_numbers(k, sr):
    """A column as floats in the original's kind (dates as nanoseconds); NaN where it is not."""
    if k == "date":
        if pd.api.types.is_datetime64_any_dtype(sr):
            return sr.astype("int64").astype(float).where(sr.notna())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            d = pd.to_datetime(sr, errors="coerce")
        return d.astype("int64").astype(float).where(d.notna())
    return pd.to_numeric(sr, errors="coerce").astype(float)


def shape_score(k, real, fake):
    """1 - KS statistic for numbers and dates, 1 - total-variation distance for categories."""
    if k != "category":
        real, fake = as_numbers(k, real), as_numbers(k, fake)
    real, fake = real.dropna(), fake.dropna()
    if len(real) == 0 or len(fake) == 0:
        return float(len(real) == len(fake))
    if k != "category":
        a, b = np.sort(real.to_numpy()), np.sort(fake.to_numpy())
        grid = np.concatenate([a, b])
        ks = np.max(np.abs(np.searchsorted(a, grid, "right") / len(a)
                           - np.searchsorted(b, grid, "right") / len(b)))
        return 1.0 - float(ks)
    p = real.astype(str).value_counts(normalize=True)
    q = fake.astype(str).value_counts(normalize=True)
    return 1.0 - 0.5 * float(p.subtract(q, fill_value=0.0).abs().sum())


def labels(k, real, fake):
    """Both columns as category labels: numbers and dates in 10 quantile bins of the original."""
    if k == "category":
        return real.astype(str), fake.astype(str)
    real, fake = as_numbers(k, real), as_numbers(k, fake)
    edges = np.unique(np.nanquantile(real.to_numpy(), np.linspace(0, 1, 11)))
    if len(edges) < 2:
        return real.notna().astype(str), fake.notna().astype(str)
    inner = edges[1:-1]

    def binned(x):
        codes = np.searchsorted(inner, x.to_numpy(), "right").astype(object)
        codes[np.isnan(x.to_numpy())] = "nan"
        return pd.Series(codes.astype(str), index=x.index)

    return binned(real), binned(fake)


def score(real, fake):
    """The mean of the column-shape average and the column-pair average, with both."""
    real, fake = real.reset_index(drop=True), fake.reset_index(drop=True)
    names = list(real.columns)
    kinds = {n: kind(real[n]) for n in names}
    shapes = [shape_score(kinds[n], real[n], fake[n]) if n in fake else 0.0 for n in names]
    binned = {n: labels(kinds[n], real[n], fake[n]) for n in names if n in fake}
    numbers = {n: (as_numbers("number", real[n]), as_numbers("number", fake[n]))
               for n in binned if kinds[n] == "number"}
    pairs = []
    for a, b in itertools.combinations(names, 2):
        if a not in binned or b not in binned:
            pairs.append(0.0)
        elif a in numbers and b in numbers:
            r = numbers[a][0].corr(numbers[b][0])
            f = numbers[a][1].corr(numbers[b][1])
            pairs.append(1.0 - abs(np.nan_to_num(r) - np.nan_to_num(f)) / 2.0)
        else:
            p = pd.crosstab(binned[a][0], binned[b][0], normalize=True).stack()
            q = pd.crosstab(binned[a][1], binned[b][1], normalize=True).stack()
            pairs.append(1.0 - 0.5 * float(p.subtract(q, fill_value=0.0).abs().sum()))
    s, p = float(np.mean(shapes)), float(np.mean(pairs)) if pairs else 1.0
    return (s + p) / 2.0, s, p


def scored_rows(df):
    """The rows of the original a score compares with: all, or SCORE_ROWS of them at random."""
    if len(df) <= SCORE_ROWS:
        return df
    return df.iloc[np.random.default_rng(1).choice(len(df), SCORE_ROWS, replace=False)]


def independent(df, rows, rng):
    return pd.DataFrame({n: df[n].to_numpy()[rng.integers(0, len(df), rows)] for n in df.columns})


def bootstrap(df, rows, rng):
    return df.iloc[rng.integers(0, len(df), rows)].reset_index(drop=True)


def baselines(df):
    """The (score, shapes, pairs) of each baseline, means over three draws."""
    real = scored_rows(df)
    rng = np.random.default_rng(0)
    return (tuple(np.mean([score(real, independent(df, len(real), rng)) for _ in range(3)], axis=0)),
            tuple(np.mean([score(real, bootstrap(df, len(real), rng)) for _ in range(3)], axis=0)))


# --- one run, in a process of its own ------------------------------------------------------------

def load(frame, cut=None):
    """The frame, or its first `cut` rows."""
    df = FRAMES[frame]()
    return df if cut is None else df.head(cut).reset_index(drop=True)


def run(frame, settings, seed, threads, iterations=None, cut=None):
    """Learns and synthesizes `frame` (its first `cut` rows when given) in this process: the
    figures as a dictionary.  `threads` 0 leaves the intra-op threads to the library (training
    takes its own share, synthesis all); `iterations` None is the open-ended run."""
    import torch

    import orvane
    from orvane.config import TarskConfig

    if threads:
        torch.set_num_threads(threads)
    df = load(frame, cut)
    np.random.seed(seed)
    torch.manual_seed(seed)
    meta = orvane.MetaExtractor.extract(df)
    synthesizer = orvane.TarskSynthesizer(meta, config=TarskConfig(**settings) if settings else None)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synthesizer.learn(df, num_iterations=iterations, verbose=0)
    learned = time.perf_counter() - start
    learn_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    steps = int(synthesizer.optimizer.iterations)
    # The stream's batch (a small frame is batched by fewer rows than the configured batch).
    batch = synthesizer.create_tf_dataset(pd.DataFrame(index=range(len(df)))).stages[-1][1]
    real = scored_rows(df)
    sample = synthesizer.synthesize(len(real))  # the sample scored; it also warms synthesis up
    rows = max(len(df), MIN_SYNTHESIZED)
    start = time.perf_counter()
    synthesizer.synthesize(rows)
    synthesized = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    total, shapes, pairs = score(real, sample)
    return {"learn": learned, "steps": steps, "train_rows_s": steps * batch / learned,
            "synth_rows_s": rows / synthesized, "learn_mb": learn_peak, "peak_mb": peak, "shapes": shapes,
            "pairs": pairs, "score": total}


class StepClock:
    """Records the time of every batch end."""

    def __init__(self):
        self.times = []

    def on_train_batch_end(self, batch, logs=None):
        self.times.append(time.perf_counter())


def step_times(frame, steps=200, warmup=20, threads=8):
    """The median and the quartiles of a training step in milliseconds, on the synthesizer's own
    stream and on that stream read through a Python iterator."""
    import torch

    import orvane

    if threads:
        torch.set_num_threads(threads)
    df = FRAMES[frame]()
    np.random.seed(0)
    torch.manual_seed(0)
    synthesizer = orvane.TarskSynthesizer(orvane.MetaExtractor.extract(df))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        data = synthesizer.create_tf_dataset(synthesizer.preprocess_df(df))
    engine = synthesizer._engine
    streams = (("own stream", lambda: data), ("Python iterator", lambda: (b for b in iter(data))))
    figures = {}
    for name, stream in streams:
        clock = StepClock()
        engine.fit(stream(), steps_per_epoch=warmup + steps + 1, epochs=1, callbacks=[clock], verbose=0)
        ms = np.diff(np.array(clock.times[warmup:])) * 1000.0
        figures[name] = (float(np.median(ms)), float(np.percentile(ms, 25)), float(np.percentile(ms, 75)))
    # Without any callback: whole runs of `steps` steps, the two streams in turn, five times each.
    means = {name: [] for name, _ in streams}
    for _ in range(5):
        for name, stream in streams:
            start = time.perf_counter()
            engine.fit(stream(), steps_per_epoch=steps, epochs=1, callbacks=None, verbose=0)
            means[name].append((time.perf_counter() - start) * 1000.0 / steps)
    for name, values in means.items():
        figures[name + ", no callback"] = (float(np.median(values)), min(values), max(values))
    it = iter(data)
    start = time.perf_counter()
    for _ in range(steps):
        next(it)
    figures["one batch from Python"] = ((time.perf_counter() - start) * 1000.0 / steps, float("nan"), float("nan"))
    return type(data).__name__, synthesizer.config.batch_size, figures


def child_env(threads):
    """The environment of a child: OMP_NUM_THREADS only when a count is asked for, since a count
    in the environment is the user's choice and training keeps it."""
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    return env


def start_child(frame, settings, seed, threads, iterations=None, cut=None):
    return subprocess.Popen([sys.executable, __file__, "--child", json.dumps([frame, settings, seed, threads,
                                                                              iterations, cut])],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(threads))


def child_result(child, what):
    stdout, stderr = child.communicate()
    if child.returncode != 0:
        sys.exit(f"{what} failed:\n{stderr[-4000:]}")
    return json.loads(stdout.strip().splitlines()[-1])


def in_child(frame, settings, seed, threads, iterations=None, cut=None):
    """`run` in a fresh process of this script."""
    return child_result(start_child(frame, settings, seed, threads, iterations, cut),
                        f"{frame} {settings} seed {seed}")


def pairs(frames, threads, iterations, repeats):
    """Two trainings at once against one alone: learn times of the same run, alone and beside a
    copy of itself, in turn `repeats` times; the load average before each."""
    print(f"two trainings at once / one alone, {iterations} steps, threads "
          f"{threads or 'the library default'}; each run in a fresh process")
    for frame in frames:
        for _ in range(repeats):
            load = os.getloadavg()[0]
            alone = in_child(frame, {}, 0, threads, iterations)["learn"]
            both = [start_child(frame, {}, seed, threads, iterations) for seed in (0, 1)]
            together = [child_result(c, frame)["learn"] for c in both]
            print(f"  {frame:<16} load {load:5.1f}  alone {alone:6.1f} s  together {together[0]:6.1f} s, "
                  f"{together[1]:6.1f} s  ratio {max(together) / alone:5.2f}", flush=True)


def parse_grid(items):
    axes = []
    for item in items:
        name, values = item.split("=", 1)
        axes.append([(name, type_of(v)) for v in values.split(",")])
    return [dict(c) for c in itertools.product(*axes)] if axes else [{}]


def type_of(text):
    for cast in (int, float):
        try:
            return cast(text)
        except ValueError:
            pass
    return {"true": True, "false": False}.get(text.lower(), text)


def aims(results):
    """The project's aims against what was measured (the defaults' runs only)."""
    lines = []
    diamonds = results.get("diamonds")
    if diamonds:
        r, (ind, boot) = diamonds
        lines.append(f"diamonds learned in {r['learn']:.1f} s (aim <= 30 s), score {r['score']:.3f} "
                     f"against independent {ind[0]:.3f} and bootstrap {boot[0]:.3f} (aim: well above the "
                     "first, close to the second)")
    if results:
        train = max(r["train_rows_s"] for r, _ in results.values())
        synth = max(r["synth_rows_s"] for r, _ in results.values())
        lines.append(f"training up to {train:,.0f} rows/s (aim >= 50,000)")
        lines.append(f"synthesis up to {synth:,.0f} rows/s (aim >= 1,000,000)")
    if "million" in results:
        r = results["million"][0]
        lines.append(f"1,000,000 x 15 learned in a peak of {r['learn_mb']:,.0f} MB (aim <= 4,096 MB), "
                     f"{r['peak_mb']:,.0f} MB with the synthesis of 1,000,000 rows")
    return lines


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        print(json.dumps(run(*json.loads(sys.argv[2]))))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", default="all", help="comma-separated of: all, " + ", ".join(FRAMES))
    parser.add_argument("--grid", nargs="*", default=[], help="field=v1,v2 ... of TarskConfig")
    parser.add_argument("--threads", type=int, default=0, help="intra-op threads (0: the library's choice)")
    parser.add_argument("--iterations", type=int, default=None, help="fixed training steps (default open-ended)")
    parser.add_argument("--pairs", type=int, metavar="REPEATS", help="two trainings at once against one alone")
    parser.add_argument("--seeds", type=int, default=1)
    parser.add_argument("--step-times", metavar="FRAME", help="time single training steps on FRAME")
    parser.add_argument("--cut", default=None,
                        help="comma-separated row counts: each frame cut to its first rows (e.g. 50,100,500)")
    args = parser.parse_args()
    if args.step_times:
        kind, batch, figures = step_times(args.step_times, threads=args.threads)
        print(f"build {common.build_type()}, {args.threads} threads; {args.step_times}, batch {batch}, "
              f"stream {kind}")
        for name, (median, q1, q3) in figures.items():
            spread = "" if q1 != q1 else f"  ({q1:.2f}-{q3:.2f})"
            print(f"  {name:<30} {median:7.3f} ms{spread}")
        return
    frames = list(FRAMES) if args.frames == "all" else args.frames.split(",")
    unknown = [f for f in frames if f not in FRAMES]
    if unknown:
        parser.error(f"unknown frames: {', '.join(unknown)}")
    if args.pairs:
        pairs(frames, args.threads, args.iterations or 1000, args.pairs)
        return
    print(f"build {common.build_type()}, {args.threads or 'default'} threads; each run in a fresh process; "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'frame':<16} {'rows x cols':>15} {'settings':<28} {'learn s':>8} {'steps':>6} {'train r/s':>10} "
          f"{'synth r/s':>11} {'learn MB':>8} {'peak MB':>8} {'shapes':>7} {'pairs':>7} {'score':>7} "
          f"{'indep shapes/pairs/score':>25} {'boot shapes/pairs/score':>24}")
    results = {}
    cuts = [None] if args.cut is None else [int(c) for c in args.cut.split(",")]
    for frame in frames:
        for cut in cuts:
            df = load(frame, cut)
            size = f"{len(df):,} x {len(df.columns)}"
            ind, boot = baselines(df)
            del df
            for settings in parse_grid(args.grid):
                for seed in range(args.seeds):
                    r = in_child(frame, settings, seed, args.threads, args.iterations, cut)
                    if not settings and seed == 0 and cut is None:
                        results[frame] = (r, (ind, boot))
                    text = " ".join(f"{k}={v}" for k, v in settings.items()) or "defaults"
                    mark = "" if r["shapes"] >= ind[1] and r["pairs"] >= ind[2] else "  below indep."
                    print(f"{frame:<16} {size:>15} {text:<28} {r['learn']:8.1f} {r['steps']:6d} "
                          f"{r['train_rows_s']:10,.0f} {r['synth_rows_s']:11,.0f} {r['learn_mb']:8,.0f} "
                          f"{r['peak_mb']:8,.0f} {r['shapes']:7.3f} {r['pairs']:7.3f} {r['score']:7.3f} "
                          f"{ind[1]:9.3f} {ind[2]:7.3f} {ind[0]:7.3f} {boot[1]:9.3f} {boot[2]:7.3f} {boot[0]:7.3f}"
                          f"{mark}", flush=True)
    for line in aims(results):
        print(line)


if __name__ == "__main__":
    main()
