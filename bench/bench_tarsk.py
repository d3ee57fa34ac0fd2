"""The tabular synthesizer end to end: open-ended learning (the learning manager stops it), then as
many rows as the original has, on diamonds, the embedded example data and taxis.  Beside the time
and the number of training steps stands a quality score and the scores of two baselines: every
column resampled on its own (no dependency between columns) and a bootstrap resample of the rows
(the best a sampler of the true distribution does at this size).

Score: column shapes are 1 - KS statistic for numbers and dates and 1 - total-variation distance
for categories; column pairs are 1 - |difference of Pearson correlation| / 2 for two numbers and
1 - total-variation distance of the normalised contingency tables for any other pair (numbers and
dates binned into 10 quantile bins of the original); the score is the mean of the shapes' average
and the pairs' average.

    bench_tarsk.py                          the defaults on every frame
    bench_tarsk.py --frames diamonds --grid batch_size=256,1024 learning_rate=0.003,0.01
"""
import argparse
import itertools
import os
import time
import warnings

import numpy as np
import pandas as pd
import torch

import common  # noqa: F401  (puts the build tree on the path)
import orvane
from orvane.config import TarskConfig
from orvane.util.gavrel import get_gavrel

FRAMES = {
    "diamonds": lambda: pd.read_csv(os.path.join(common.DATA, "diamonds.csv")),
    "example": get_gavrel,
    "taxis": lambda: pd.read_csv(os.path.join(common.DATA, "taxis.csv"),
                                 parse_dates=["pickup", "dropoff"]),
}


def kind(sr):
    if pd.api.types.is_datetime64_any_dtype(sr):
        return "date"
    if pd.api.types.is_numeric_dtype(sr) and not pd.api.types.is_bool_dtype(sr):
        return "number"
    return "category"


def as_numbers(real, fake):
    """Both columns as floats (dates as nanoseconds), the synthetic one in the original's kind."""
    if kind(real) == "date":
        return (real.astype("int64").astype(float).where(real.notna()),
                pd.to_datetime(fake, errors="coerce").astype("int64").astype(float)
                .where(pd.to_datetime(fake, errors="coerce").notna()))
    return real.astype(float), pd.to_numeric(fake, errors="coerce").astype(float)


def shape_score(real, fake):
    """1 - KS statistic for numbers and dates, 1 - total-variation distance for categories."""
    if kind(real) != "category":
        real, fake = as_numbers(real, fake)
    real, fake = real.dropna(), fake.dropna()
    if len(real) == 0 or len(fake) == 0:
        return float(len(real) == len(fake))
    if kind(real) != "category":
        a, b = np.sort(real.to_numpy()), np.sort(fake.to_numpy())
        grid = np.concatenate([a, b])
        ks = np.max(np.abs(np.searchsorted(a, grid, "right") / len(a)
                           - np.searchsorted(b, grid, "right") / len(b)))
        return 1.0 - float(ks)
    p = real.astype(str).value_counts(normalize=True)
    q = fake.astype(str).value_counts(normalize=True)
    return 1.0 - 0.5 * float(p.subtract(q, fill_value=0.0).abs().sum())


def labels(real, fake):
    """Both columns as category labels: numbers and dates in 10 quantile bins of the original."""
    if kind(real) == "category":
        return real.astype(str), fake.astype(str)
    real, fake = as_numbers(real, fake)
    edges = np.unique(np.nanquantile(real.to_numpy(), np.linspace(0, 1, 11)))
    if len(edges) < 2:
        return real.notna().astype(str), fake.notna().astype(str)
    inner = edges[1:-1]

    def binned(x):
        codes = np.searchsorted(inner, x.to_numpy(), "right").astype(object)
        codes[np.isnan(x.to_numpy())] = "nan"
        return pd.Series(codes.astype(str), index=x.index)

    return binned(real), binned(fake)


def pair_score(real, fake, a, b):
    if kind(real[a]) == "number" and kind(real[b]) == "number":
        ra, rb = real[a].astype(float), real[b].astype(float)
        fa, fb = pd.to_numeric(fake[a], errors="coerce"), pd.to_numeric(fake[b], errors="coerce")
        r, f = ra.corr(rb), fa.corr(fb)
        r = 0.0 if np.isnan(r) else r
        f = 0.0 if np.isnan(f) else f
        return 1.0 - abs(r - f) / 2.0
    ra, fa = labels(real[a], fake[a])
    rb, fb = labels(real[b], fake[b])
    p = pd.crosstab(ra, rb, normalize=True).stack()
    q = pd.crosstab(fa, fb, normalize=True).stack()
    return 1.0 - 0.5 * float(p.subtract(q, fill_value=0.0).abs().sum())


def score(real, fake):
    """The mean of the column-shape average and the column-pair average, with both."""
    fake = fake.reset_index(drop=True)
    names = list(real.columns)
    shapes = [shape_score(real[n], fake[n]) if n in fake else 0.0 for n in names]
    pairs = [pair_score(real, fake, a, b) if a in fake and b in fake else 0.0
             for a, b in itertools.combinations(names, 2)]
    s, p = float(np.mean(shapes)), float(np.mean(pairs)) if pairs else 1.0
    return (s + p) / 2.0, s, p


def independent(df, rng):
    return pd.DataFrame({n: df[n].to_numpy()[rng.integers(0, len(df), len(df))] for n in df.columns})


def bootstrap(df, rng):
    return df.iloc[rng.integers(0, len(df), len(df))].reset_index(drop=True)


def synthesize(df, settings, seed):
    np.random.seed(seed)
    torch.manual_seed(seed)
    meta = orvane.MetaExtractor.extract(df)
    config = TarskConfig(**settings) if settings else None
    synthesizer = orvane.TarskSynthesizer(meta, config=config)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synthesizer.learn(df, verbose=0)
    learned = time.perf_counter() - start
    steps = int(synthesizer._engine.optimizer.iterations) if hasattr(synthesizer, "_engine") else -1
    start = time.perf_counter()
    sample = synthesizer.synthesize(len(df))
    return sample, learned, time.perf_counter() - start, steps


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", default="diamonds,example,taxis")
    parser.add_argument("--grid", nargs="*", default=[], help="field=v1,v2 ... of TarskConfig")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seeds", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"build {common.build_type()}, {args.threads} threads")
    for frame in args.frames.split(","):
        df = FRAMES[frame]()
        rng = np.random.default_rng(0)
        ind = np.mean([score(df, independent(df, rng))[0] for _ in range(3)])
        boot = np.mean([score(df, bootstrap(df, rng))[0] for _ in range(3)])
        print(f"\n{frame}: {len(df)} rows x {len(df.columns)} columns; "
              f"baselines: independent columns {ind:.3f}, bootstrap rows {boot:.3f}")
        print(f"  {'settings':<48} {'learn s':>8} {'steps':>6} {'synth s':>8} "
              f"{'shapes':>7} {'pairs':>7} {'score':>7}")
        for settings in parse_grid(args.grid):
            for seed in range(args.seeds):
                sample, learned, synth, steps = synthesize(df, settings, seed)
                total, shapes, pairs = score(df, sample)
                text = " ".join(f"{k}={v}" for k, v in settings.items()) or "defaults"
                print(f"  {text:<48} {learned:8.1f} {steps:6d} {synth:8.2f} "
                      f"{shapes:7.3f} {pairs:7.3f} {total:7.3f}", flush=True)


if __name__ == "__main__":
    main()
