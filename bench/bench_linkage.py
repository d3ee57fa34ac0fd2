"""The linkage attack on diamonds-sized frames.

- get_attacks: 30,000 diamonds as the original frame and another 30,000 as the attacker's (keys
  carat, cut, color, clarity; sensitive price, depth; t_closeness and k_distance 0.2,
  max_n_vulnerable 10); then both frames at 300,000 rows (diamonds repeated, numeric columns with
  noise).  Baseline in the same run: scikit-learn's NearestNeighbors(n_neighbors=1) fitted on the
  original's key and sensitive columns (categories ordinal-coded, all standardised) and asked for
  the attacker's rows.
- Quality beside the speed: the groups reported and the original rows they expose.
- Peak RSS of each size's get_attacks in a fresh process.
- With --reference, the plain pandas/NumPy rendering of the tests (tests/python/linkage_reference.py)
  on the 30,000-row pair as well (tens of seconds).

Usage: bench_linkage.py [--reference]
"""
import os
import sys

import numpy as np
import pandas as pd

from common import DATA, build_type, peak_rss, run_child, timed, timed_result

KEYS = ["carat", "cut", "color", "clarity"]
SENSITIVE = ["price", "depth"]
REPEATS = 3


def frames(rows):
    df = pd.read_csv(os.path.join(DATA, "diamonds.csv"))
    if rows <= len(df):
        return (df.sample(rows, random_state=1).reset_index(drop=True),
                df.sample(rows, random_state=2).reset_index(drop=True))
    out = []
    for seed in (1, 2):
        rng = np.random.default_rng(seed)
        big = df.iloc[rng.integers(0, len(df), rows)].reset_index(drop=True)
        big["carat"] = (big["carat"] * rng.normal(1, 0.02, rows)).round(2)
        big["depth"] = (big["depth"] + rng.normal(0, 0.3, rows)).round(1)
        big["price"] = (big["price"] * rng.normal(1, 0.02, rows)).round().astype("int64")
        out.append(big)
    return tuple(out)


def attack(original):
    from orvane.privacy.pellow import LinkageAttack

    return LinkageAttack(original, 0.2, 0.2, 10, key_columns=KEYS, sensitive_columns=SENSITIVE)


def nearest_neighbours(original, attacker):
    from sklearn.neighbors import NearestNeighbors

    columns = KEYS + SENSITIVE

    def coded(df):
        out = df[columns].copy()
        for c in ("cut", "color", "clarity"):
            out[c] = pd.Categorical(out[c], categories=sorted(original[c].unique())).codes
        return out.to_numpy(float)

    a, b = coded(original), coded(attacker)
    mean, std = a.mean(0), a.std(0)
    model = NearestNeighbors(n_neighbors=1).fit((a - mean) / std)
    return model.kneighbors((b - mean) / std)


def exposed(report):
    if report is None:
        return 0, 0
    lists = report.xs("original_values", axis=1, level=1)
    rows = lists.apply(lambda r: max(len(v) if isinstance(v, list) else 0 for v in r), axis=1)
    return len(report), int(rows.sum())


def stage(name, rows):
    original, attacker = frames(rows)
    if name == "attacks":
        attack(original).get_attacks(attacker)
    else:
        nearest_neighbours(original, attacker)


def main():
    if run_child(stage):
        return
    print(f"build {build_type()}, {os.cpu_count()} cores")
    # A child's peak resident set counts its parent's at the fork, so the peaks are taken while
    # this process is still small.
    script = os.path.abspath(__file__)
    peaks = {(name, rows): peak_rss(script, name, rows) for rows in (30_000, 300_000) for name in ("attacks", "nearest")}
    base = None
    print(f"{'rows':>8} {'stage':<12} {'median s':>9} {'spread':>7} {'x NN':>6} {'x 30k':>6} {'groups':>7} "
          f"{'exposed':>8} {'peak MB':>8}")
    for rows in (30_000, 300_000):
        original, attacker = frames(rows)
        nn, _ = timed(lambda: nearest_neighbours(original, attacker), REPEATS)
        report, t, spread = timed_result(lambda: attack(original).get_attacks(attacker), REPEATS)
        base = base or t
        groups, rows_exposed = exposed(report)
        print(f"{rows:>8,} {'get_attacks':<12} {t:>9.3f} {spread:>7.3f} {t / nn:>6.2f} {t / base:>6.2f} "
              f"{groups:>7,} {rows_exposed:>8,} {peaks['attacks', rows]:>8,}")
        print(f"{rows:>8,} {'nearest':<12} {nn:>9.3f} {'':>7} {'':>6} {'':>6} {'':>7} {'':>8} "
              f"{peaks['nearest', rows]:>8,}")
    if "--reference" in sys.argv:
        import time

        import linkage_reference

        original, attacker = frames(30_000)
        start = time.perf_counter()
        linkage_reference.attacks(original, attacker, KEYS, SENSITIVE, 0.2, 0.2, 10)
        print(f"{30_000:>8,} {'plain pandas':<12} {time.perf_counter() - start:>9.3f}")


if __name__ == "__main__":
    main()
