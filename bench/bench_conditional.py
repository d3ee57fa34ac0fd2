"""The conditional sampler's and the data imputer's own cost beside the synthesizer's: a tabular
synthesizer learns diamonds (and titanic) for a bounded number of steps, then each call is timed
whole while the wrapped synthesizer's `synthesize` (or `_encode_deterministic`) calls are timed
and summed in the same run.  The overhead is the whole call less the synthesizer's time.

- `ConditionalSampler.synthesize(1,000,000)` with marginals over cut (5 shares) and price
  (4 intervals), 20 joint rules, and one generic rule; then without marginals, with the same
  generic rule and with none.
- `alter_distributions` of diamonds towards other cut shares (the real rows' filtering is
  overhead), for as many rows as diamonds has and for 1,000,000.
- `DataImputer.impute_nans` on titanic repeated to 1,000,000 rows.

Beside the times: rows per second, trials, rows requested, and a check that the counts were met.

    bench_conditional.py
    bench_conditional.py --iterations 200 --threads 4 --repeats 3
"""
import argparse
import os
import resource
import statistics
import time
import warnings

import numpy as np
import pandas as pd
import torch

import common  # noqa: F401  (puts the build tree on the path)
import orvane
from orvane.metadata.rules.comparator import GreaterThan
from orvane.metadata.rules.marginals import Marginals
from orvane.metadata.rules.node import Column, Value

CUTS = [("Fair", 0.1), ("Good", 0.15), ("Very Good", 0.25), ("Premium", 0.25), ("Ideal", 0.25)]
PRICES = [("[0, 1000)", 0.25), ("[1000, 2500)", 0.25), ("[2500, 6000)", 0.25), ("[6000, inf]", 0.25)]
ALTERED = [("Fair", 0.2), ("Good", 0.2), ("Very Good", 0.2), ("Premium", 0.2), ("Ideal", 0.2)]


def learned(df, iterations, threads, seed=0):
    """A synthesizer learned on df; on `threads` threads (a busy shared machine makes a learning
    run on many threads far slower than on one), the measured calls then on the bench's own."""
    np.random.seed(seed)
    torch.manual_seed(seed)
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        synthesizer = orvane.TarskSynthesizer(orvane.MetaExtractor.extract(df))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            synthesizer.learn(df, num_iterations=iterations, verbose=0)
    finally:
        torch.set_num_threads(before)
    return synthesizer


class Timed:
    """Replaces `name` on the synthesizer instance by a wrapper that sums the time of its calls and
    counts them and the rows they were asked for."""

    def __init__(self, synthesizer, name):
        self.seconds, self.calls, self.rows = 0.0, 0, 0
        inner = getattr(synthesizer, name)

        def wrapper(*args, **kwargs):
            start = time.perf_counter()
            try:
                return inner(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
                self.calls += 1
                self.rows += kwargs.get("num_rows", len(args[0]) if args else 0)

        setattr(synthesizer, name, wrapper)
        self.restore = lambda: delattr(synthesizer, name)

    def reset(self):
        self.seconds, self.calls, self.rows = 0.0, 0, 0


def measure(label, call, timer, repeats, check):
    """Runs call() `repeats` times (after a warm-up) and prints the medians of the whole time, the
    wrapped synthesizer's time and their difference."""
    call()
    runs = []
    for seed in range(repeats):
        np.random.seed(seed)
        torch.manual_seed(seed)
        timer.reset()
        start = time.perf_counter()
        result = call()
        whole = time.perf_counter() - start
        runs.append((whole, timer.seconds, timer.calls, timer.rows, result))
    whole = statistics.median(r[0] for r in runs)
    inner = statistics.median(r[1] for r in runs)
    overhead = statistics.median(r[0] - r[1] for r in runs)
    last = runs[-1]
    print(f"  {label:58s} {whole:7.2f} s  synthesizer {inner:7.2f} s  overhead {overhead:6.3f} s "
          f"= {overhead / inner if inner else float('inf'):5.3f}x   {len(last[4]) / whole:11,.0f} rows/s   "
          f"calls {last[2]:3d}  rows requested {last[3]:>10,}   {check(last[4])}")


def numpy_shuffle(synthesizer, n, repeats):
    """The floor of the shuffle the sampler's result must have: NumPy alone joining the columns of
    n synthesized rows (in the sampler's requests of 65,536) and taking them in a random order."""
    pieces = [synthesizer.synthesize(num_rows=min(65536, n - k)) for k in range(0, n, 65536)]
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        order = np.random.permutation(n)
        _ = {c: np.concatenate([p[c].to_numpy() for p in pieces])[order] for c in pieces[0].columns}
        times.append(time.perf_counter() - start)
    print(f"  {'reference: NumPy join and random take of the same rows':58s} {statistics.median(times):7.2f} s")


def counts_met(marginals, num_rows):
    joined = marginals.get_joined_probs()

    def check(out):
        short = sum(max(0, round(p * num_rows) - len(rule.filter(out))) for rule, p in joined)
        return f"rows {len(out):,}, short {short:,}"

    return check


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--iterations", type=int, default=300, help="training steps per frame")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--learn-threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"build {common.build_type()}, {torch.get_num_threads()} threads, load {os.getloadavg()[0]:.1f}")
    n = args.rows

    diamonds = pd.read_csv(os.path.join(common.DATA, "diamonds.csv"))
    synthesizer = learned(diamonds, args.iterations, args.learn_threads)
    print(f"\ndiamonds: {len(diamonds)} rows, {args.iterations} training steps")
    sampler = orvane.ConditionalSampler(synthesizer)
    carat = GreaterThan(Column("carat"), Value(0.25))
    carat.set_meta(synthesizer.df_meta)
    explicit = {"cut": CUTS, "price": PRICES}
    marginals = Marginals(explicit, synthesizer._df_model)
    none_asked = Marginals({}, synthesizer._df_model)
    timer = Timed(synthesizer, "synthesize")
    measure(f"synthesize({n:,}), 20 joint rules, 1 generic rule",
            lambda: sampler.synthesize(n, explicit_marginals=explicit, generic_rules=[carat], max_trials=None),
            timer, args.repeats, counts_met(marginals, n))
    measure(f"synthesize({n:,}), no marginals, 1 generic rule",
            lambda: sampler.synthesize(n, generic_rules=[carat], max_trials=None),
            timer, args.repeats, counts_met(none_asked, n))
    measure(f"synthesize({n:,}), no marginals, no rules",
            lambda: sampler.synthesize(n, max_trials=None), timer, args.repeats, counts_met(none_asked, n))
    numpy_shuffle(synthesizer, n, args.repeats)
    altered = Marginals({"cut": ALTERED}, synthesizer._df_model)
    for rows in (len(diamonds), n):
        measure(f"alter_distributions({rows:,}), cut towards 5 equal shares",
                lambda: sampler.alter_distributions(diamonds, rows, explicit_marginals={"cut": ALTERED},
                                                    max_trials=None),
                timer, args.repeats, counts_met(altered, rows))
    timer.restore()

    titanic = pd.read_csv(os.path.join(common.DATA, "titanic.csv"))
    synthesizer = learned(titanic, args.iterations, args.learn_threads)
    big = titanic.iloc[np.arange(n) % len(titanic)].reset_index(drop=True)
    print(f"\ntitanic: {len(titanic)} rows, {args.iterations} training steps; repeated to {len(big):,} rows, "
          f"{int(big.isna().any(axis=1).sum()):,} with a missing cell")
    imputer = orvane.DataImputer(synthesizer)
    timer = Timed(synthesizer, "_encode_deterministic")
    measure(f"impute_nans({n:,} rows)", lambda: imputer.impute_nans(big), timer, args.repeats,
            lambda out: f"missing left {int(out.isna().sum().sum()):,}")
    timer.restore()
    print(f"\npeak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
